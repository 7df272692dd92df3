// The system's requests to stop reach the event loop as the frame expects them: one request runs
// one waiting handler, a request that comes before the wait is kept for it, and a cancelled wait
// does not run. Here the requests are signals (SIGTERM, SIGINT); the Windows ones (taskkill,
// Ctrl+C) are driven against the agent under Wine (tests/windows/).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>

#include "platform/stop_request.hpp"

namespace pemrox::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Turns the loop until `done`, or for `most` at the longest.
void run_until(asio::io_context& loop, const bool& done, std::chrono::milliseconds most) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (!done && std::chrono::steady_clock::now() < until) {
    loop.restart();
    loop.run_for(20ms);
  }
}

TEST(PlatformStopRequests, ARequestBeforeTheWaitIsKeptForIt) {
  asio::io_context loop;
  StopRequests requests(loop.get_executor());
  std::raise(SIGTERM);
  bool stopped = false;
  requests.async_wait([&] { stopped = true; });
  run_until(loop, stopped, 10'000ms);
  EXPECT_TRUE(stopped);
}

TEST(PlatformStopRequests, OneRequestRunsOneWait) {
  asio::io_context loop;
  StopRequests requests(loop.get_executor());
  int runs = 0;
  bool first = false;
  requests.async_wait([&] {
    ++runs;
    first = true;
  });
  std::raise(SIGINT);
  run_until(loop, first, 10'000ms);
  ASSERT_TRUE(first);
  bool second = false;
  requests.async_wait([&] {
    ++runs;
    second = true;
  });
  run_until(loop, second, 300ms);
  EXPECT_FALSE(second) << "a wait ran without a request of its own";
  std::raise(SIGTERM);
  run_until(loop, second, 10'000ms);
  EXPECT_TRUE(second);
  EXPECT_EQ(runs, 2);
}

TEST(PlatformStopRequests, ACancelledWaitDoesNotRunAndTheRequestWaitsForTheNext) {
  asio::io_context loop;
  StopRequests requests(loop.get_executor());
  bool cancelled_ran = false;
  requests.async_wait([&] { cancelled_ran = true; });
  requests.cancel();
  run_until(loop, cancelled_ran, 100ms);
  std::raise(SIGTERM);
  bool next = false;
  requests.async_wait([&] { next = true; });
  run_until(loop, next, 10'000ms);
  EXPECT_TRUE(next);
  EXPECT_FALSE(cancelled_ran);
}

}  // namespace
}  // namespace pemrox::platform
