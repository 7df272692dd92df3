#pragma once
// Precompiled for the floors above the HTTP layer: core's set plus the runtime's Asio headers
// (coroutines, the event loop and the worker pool), never Beast or Boost.URL.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/pch.hpp"
