// Waits on the event loop end when what they wait for comes, and also when it does not come: at
// their deadline, or once the listening socket they wait on is closed (the agent's stop).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "platform/async_io.hpp"
#include "platform/connection_wait.hpp"
#include "platform/process.hpp"

namespace pemrox::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Runs the loop until `done` or a bound far beyond any of these waits; a wait that never ends
// leaves `done` unset.
void run_until(asio::io_context& loop, const bool& done) {
  const auto until = SteadyClock::now() + 20s;
  while (!done && SteadyClock::now() < until && !loop.stopped()) loop.run_one_for(100ms);
}

TEST(PlatformWait, AWatchEndsAtItsDeadlineWhenNothingComes) {
  asio::io_context loop;
  FdPair pipe = make_pipe();
  AsyncWatch watch(loop.get_executor(), pipe.first.get());
  bool done = false;
  std::optional<bool> ready;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        const std::optional<SteadyClock::time_point> deadline = SteadyClock::now() + 200ms;
        // Woken early, the caller looks again: only the deadline's answer counts.
        for (;;) {
          const bool woke = co_await watch.readable(deadline);
          if (!woke) break;
        }
        ready = false;
        done = true;
      },
      asio::detached);
  run_until(loop, done);
  ASSERT_TRUE(done) << "the wait outlived its deadline";
  EXPECT_EQ(ready, false);
}

TEST(PlatformWait, AWatchEndsWhenBytesCome) {
  asio::io_context loop;
  FdPair pipe = make_pipe();
  AsyncWatch watch(loop.get_executor(), pipe.first.get());
  asio::steady_timer later(loop, 100ms);
  later.async_wait(
      [&](const boost::system::error_code&) { write_some(pipe.second.get(), "x", 1); });
  bool done = false;
  bool woke = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        const std::optional<SteadyClock::time_point> deadline = SteadyClock::now() + 15s;
        woke = co_await watch.readable(deadline);
        done = true;
      },
      asio::detached);
  run_until(loop, done);
  ASSERT_TRUE(done);
  EXPECT_TRUE(woke);
  char byte = 0;
  set_nonblocking(pipe.first.get());
  EXPECT_EQ(read_some(pipe.first.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
}

struct ConnectionWait {
  asio::io_context loop;
  tcp::acceptor acceptor{loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  bool done = false;
  boost::system::error_code ec;

  void start() {
    asio::co_spawn(
        loop,
        [this]() -> asio::awaitable<void> {
          boost::system::error_code got;
          co_await wait_for_connection(acceptor, got);
          ec = got;
          done = true;
        },
        asio::detached);
  }
};

TEST(PlatformWait, AConnectionWaitEndsWhenTheListeningSocketIsClosed) {
  ConnectionWait w;
  w.start();
  asio::steady_timer later(w.loop, 100ms);
  later.async_wait([&](const boost::system::error_code&) { w.acceptor.close(); });
  run_until(w.loop, w.done);
  ASSERT_TRUE(w.done) << "the wait outlived the socket it waited on";
  EXPECT_EQ(w.ec, asio::error::operation_aborted);
}

TEST(PlatformWait, AConnectionWaitEndsWhenAClientConnects) {
  ConnectionWait w;
  w.start();
  tcp::socket client(w.loop);
  client.async_connect(w.acceptor.local_endpoint(), [](const boost::system::error_code&) {});
  run_until(w.loop, w.done);
  ASSERT_TRUE(w.done);
  EXPECT_FALSE(w.ec) << w.ec.message();
  // The connection is there to take.
  tcp::socket taken(w.loop);
  boost::system::error_code accept_ec;
  w.acceptor.accept(taken, accept_ec);
  EXPECT_FALSE(accept_ec) << accept_ec.message();
}

}  // namespace
}  // namespace pemrox::platform
