#pragma once
// The two execution contexts of the agent: one event-loop thread and the worker pool.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <type_traits>

namespace pemrox::http {

namespace asio = boost::asio;

// The event loop: WebSocket handlers, async handlers, background job lists, peer links.
asio::io_context& event_loop();

// The worker pool: blocking handlers and the blocking parts of runs.
asio::thread_pool& worker_pool();

// Runs a blocking function on the worker pool and resumes the awaiting coroutine with its result
// (or its exception) on the coroutine's own executor.
template <class F>
auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      worker_pool(),
      [f = std::move(f)]() mutable -> asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          f();
          co_return;
        } else {
          co_return f();
        }
      },
      asio::use_awaitable);
}

// Hands a piece of work to the event loop from any thread.
void post_to_loop(std::function<void()> fn);

}  // namespace pemrox::http
