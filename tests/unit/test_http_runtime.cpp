// Work handed to the event loop from another thread: what it captured lives as long as it runs.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/runtime.hpp"

namespace http = pemrox::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// What happened, in order; written from the loop and from destructors on any thread.
struct Events {
  std::mutex mutex;
  std::vector<std::string> seen;
  void add(std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
  }
  std::vector<std::string> wait_for(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex);
        if (seen.size() >= n) return seen;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mutex);
    return seen;
  }
};
Events events;

// Held by the callable's captures alone: its end is the end of the last copy of the callable.
struct Sentinel {
  ~Sentinel() { events.add("captures destroyed"); }
};

TEST(RunOnLoopAndWait, TheCallableOutlivesAWaitThatGaveUp) {
  auto& loop = http::event_loop();
  loop.restart();
  auto work = asio::make_work_guard(loop);
  std::thread runner([&] { loop.run(); });
  {
    auto sentinel = std::make_shared<Sentinel>();
    std::function<asio::awaitable<bool>()> make = [sentinel]() -> asio::awaitable<bool> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      pause.expires_after(200ms);
      co_await pause.async_wait(asio::use_awaitable);
      // Here the coroutine may use what it captured: the caller stopped waiting long ago.
      events.add(sentinel ? "resumed with its captures" : "resumed without");
      co_return true;
    };
    sentinel.reset();
    EXPECT_THROW(http::run_on_loop_and_wait<bool>(std::move(make), false, 20ms),
                 std::runtime_error);
  }
  EXPECT_EQ(events.wait_for(2),
            (std::vector<std::string>{"resumed with its captures", "captures destroyed"}));
  work.reset();
  loop.stop();
  runner.join();
}

}  // namespace
