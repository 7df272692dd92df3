// The core socket slot of a ConnectManager: which console holds it as consoles come and go, and
// where a push goes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "notify/notify.hpp"
#include "support.hpp"

namespace pemrox {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A console that says nothing until it leaves, and takes (or refuses) what is sent to it.
class FakeConsole : public http::WebSocket {
 public:
  explicit FakeConsole(asio::any_io_executor ex)
      : left_(ex, asio::steady_timer::time_point::max()) {}

  asio::awaitable<std::optional<std::string>> receive() override {
    if (open_) {
      boost::system::error_code ec;
      co_await left_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::nullopt;
  }
  asio::awaitable<bool> send(std::string text) override {
    if (!open_ || !accepts) co_return false;
    sent.push_back(std::move(text));
    co_return true;
  }
  asio::awaitable<void> close() override {
    leave();
    co_return;
  }
  asio::awaitable<void> close(int, std::string) override {
    leave();
    co_return;
  }
  bool is_open() const override { return open_; }
  std::shared_ptr<http::WebSocket> shared() override { return nullptr; }

  void leave() {
    open_ = false;
    left_.cancel();
  }

  std::vector<std::string> sent;
  bool accepts = true;

 private:
  asio::steady_timer left_;
  bool open_ = true;
};

// One console's handler, spawned on the loop; `ended` turns true when it has returned.
struct Connection {
  Connection(asio::io_context& loop, notify::ConnectManager& manager)
      : console(loop.get_executor()) {
    asio::co_spawn(
        loop,
        [this, &manager]() -> asio::awaitable<void> {
          http::Request req;
          co_await manager.serve_core_socket(console, req);
        },
        [this](std::exception_ptr e) {
          failure = e;
          ended = true;
        });
  }
  FakeConsole console;
  bool ended = false;
  std::exception_ptr failure;
};

// Waits on the loop until `done()` holds (the handlers read the database on the worker pool).
asio::awaitable<bool> until(std::function<bool()> done) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < 5000 && !done(); ++i) {
    pause.expires_after(1ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return done();
}

// (Made outside the coroutines: g++ 12 mishandles literal arrays in their frames.)
Json download_event() { return Json{{"type", "workflow_download"}}; }
bool is_download_event(const std::string& text) {
  return core::parse_json(text).value("type", "") == "workflow_download";
}

class CoreSocketSlot : public testing::TempDatabaseTest {
 protected:
  // Runs `body` on a loop of the test's own until it and every handler it started have ended.
  void run(std::function<asio::awaitable<void>(asio::io_context&)> body) {
    asio::io_context loop;
    std::exception_ptr failure;
    asio::co_spawn(loop, body(loop), [&](std::exception_ptr e) { failure = e; });
    loop.run();
    if (failure) std::rethrow_exception(failure);
  }

  notify::ConnectManager manager;
};

TEST_F(CoreSocketSlot, WithoutAConsoleNothingIsPushed) {
  run([&](asio::io_context&) -> asio::awaitable<void> {
    EXPECT_FALSE(manager.has_console());
    EXPECT_FALSE(co_await manager.push_core_message(download_event()));
  });
}

TEST_F(CoreSocketSlot, AnOlderConsoleThatLeavesDoesNotTakeTheNewerOnesSlot) {
  run([&](asio::io_context& loop) -> asio::awaitable<void> {
    // The handlers start in the order they were spawned: the newer console takes the slot.
    Connection a(loop, manager);
    Connection b(loop, manager);
    EXPECT_TRUE(co_await until([&] { return manager.has_console(); }));
    a.console.leave();
    EXPECT_TRUE(co_await until([&] { return a.ended; }));
    EXPECT_TRUE(manager.has_console());
    EXPECT_TRUE(co_await manager.push_core_message(download_event()));
    EXPECT_TRUE(a.console.sent.empty());
    EXPECT_EQ(b.console.sent.size(), 1u);
    if (!b.console.sent.empty()) {
      EXPECT_TRUE(is_download_event(b.console.sent[0]));
    }

    b.console.leave();
    EXPECT_TRUE(co_await until([&] { return b.ended; }));
    EXPECT_FALSE(manager.has_console());
    EXPECT_FALSE(a.failure || b.failure);
  });
}

TEST_F(CoreSocketSlot, AConsoleThatRefusesAPushLeavesTheSlotAtOnce) {
  run([&](asio::io_context& loop) -> asio::awaitable<void> {
    Connection a(loop, manager);
    EXPECT_TRUE(co_await until([&] { return manager.has_console(); }));
    a.console.accepts = false;
    EXPECT_FALSE(co_await manager.push_core_message(download_event()));
    EXPECT_FALSE(manager.has_console());
    // The next push finds no console instead of waiting on the stalled one.
    EXPECT_FALSE(co_await manager.push_core_message(download_event()));
    a.console.leave();
    EXPECT_TRUE(co_await until([&] { return a.ended; }));
  });
}

}  // namespace
}  // namespace pemrox
