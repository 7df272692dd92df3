#pragma once
// Precompiled for the HTTP layer only: Beast and Boost.URL stay inside src/http/.
#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url.hpp>
#include <nlohmann/json.hpp>
