#include "app/frame.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/settings.hpp"
#include "central/client.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "crypto/content_key.hpp"
#include "db/schema.hpp"
#include "download/routes.hpp"
#include "engine/routes.hpp"
#include "engine/runner.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "library/routes.hpp"
#include "logs/logs.hpp"
#include "notify/notify.hpp"
#include "platform/browser.hpp"
#include "platform/process.hpp"
#include "setting/routes.hpp"

namespace pemrox::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr const char* kVersion = "1.1.1";
constexpr const char* kConsoleOutputFile = "console_output.txt";

constexpr const char* kFolders[] = {"scripts",           "storage",       "storage/cache",
                                    "storage/downloads", "storage/token", "storage/token/gmail"};

http::Response health_check(http::Request&) {
  return Json{{"status", true},
              {"message", "RPA 서버가 정상 작동 중입니다."},
              {"mode", "normal"},
              {"version", kVersion}};
}

http::Router build_routes() {
  http::Router router;
  router.under("").get("/", health_check);
  notify::add_app_routes(router.under(""));
  notify::add_workflow_routes(router.under("/workflow"));
  setting::add_routes(router.under("/setting"));
  engine::add_routes(router.under("/workflow"));
  library::add_routes(router.under("/library"));
  logs::add_log_routes(router.under("/log"));
  logs::add_dashboard_routes(router.under("/dashboard"));
  download::add_routes(router.under(""));
  return router;
}

// Up to ten plain GETs of the console, half a second apart; the first 200 opens the window.
asio::awaitable<void> open_console() {
  const Settings& s = settings();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int attempt = 0; attempt < 10; ++attempt) {
    long status = 0;
    try {
      central::Fetch probe;
      probe.url = s.console_url;
      probe.timeout = std::chrono::milliseconds(static_cast<long>(s.console_probe_timeout * 1000));
      status = co_await http::run_blocking([&] { return central::fetch(probe).status; });
    } catch (const std::exception&) {
      status = 0;
    }
    if (status == 200) {
      platform::open_console_window(s.console_url, 1200, 800);
      co_return;
    }
    pause.expires_after(std::chrono::milliseconds(500));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> start_up() {
  if (!settings().dev) co_await open_console();
  log::info("READY >> 클라이언트 오픈 완료");
  db::init_db();
  log::info("READY >> DB 준비 완료");
  db::db_log_check();
  // A write interrupted by a kill leaves its temporary (a login token among them) behind.
  core::remove_atomic_write_leftovers("keys");
  core::remove_atomic_write_leftovers("storage/cache", 1);
  log::info("READY >> DB > Log 점검 완료");
}

void shut_down() { log::info("SHUTDOWN >> RPA 서버 종료"); }

// Reaps what ends without an owner: detached openers and what a script's processes orphaned.
void watch_children(asio::signal_set& children) {
  children.async_wait([&children](const boost::system::error_code& ec, int) {
    if (ec) return;
    platform::reap_children();
    watch_children(children);
  });
}

// After the event loop has stopped: every step still running is ended with its group, its run is
// recorded as interrupted (as the next start would), and the worker pool is joined.
void end_owned_work() {
  platform::end_owned_children(std::chrono::seconds(2));
  try {
    db::db_log_check();
  } catch (const std::exception& e) {
    log::error("Failed to record interrupted runs: {}", e.what());
  }
  http::stop_worker_pool();
  engine::wait_for_step_preparations();
}

// Start-up, serving until a stop signal, shutdown. An error escapes to the caller.
void serve(const http::Router& router) {
  const Settings& s = settings();
  http::worker_pool();  // its threads start while the tables are made
  http::ServerOptions options;
  options.port = s.port;
  options.allowed_origins = allowed_origins(s);
  options.body_limit = s.body_limit;
  options.websocket_message_limit = s.websocket_message_limit;
  http::Server server(router, options);

  auto& loop = http::event_loop();
  asio::signal_set signals(loop, SIGINT, SIGTERM);
  asio::signal_set children(loop, SIGCHLD);
  watch_children(children);
  bool stopped_by_signal = false;
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    stopped_by_signal = true;
    server.stop();
  });

  std::exception_ptr failure;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        co_await start_up();
        co_await server.serve();
        if (stopped_by_signal) shut_down();
      },
      [&](std::exception_ptr e) {
        failure = e;
        signals.cancel();
        children.cancel();
        loop.stop();
      });
  loop.run();
  end_owned_work();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

int run_agent(int argc, char** argv) {
  // Process initialisation. The guard is forked first, while this is the only thread.
  platform::start_process_guard();
  core::set_korean_time_zone();
  // The crypto library's locked-memory pool costs tens of milliseconds at the first key load and
  // guards nothing here: the content key lives in ordinary memory for the life of the process.
  ::setenv("BOTAN_MLOCK_POOL_SIZE", "0", 0);
  Settings s;
  try {
    s = load_settings(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "pemrox-agent: " << e.what() << '\n';
    return 2;
  }
  set_settings(s);
  if (!s.dev && !std::freopen(kConsoleOutputFile, "w", stdout)) {
    std::cerr << "pemrox-agent: cannot open " << kConsoleOutputFile << '\n';
    return 1;
  }
  try {
    crypto::set_content_key(crypto::unwrap_content_key("keys/private.pem", "keys/aes_key.enc"));
  } catch (const std::exception& e) {
    std::cerr << "pemrox-agent: cannot unwrap the content key: " << e.what() << '\n';
    return 1;
  }
  try {
    for (const char* folder : kFolders) fs::create_directories(folder);
    log::open_file("app.log");
  } catch (const std::exception& e) {
    std::cerr << "pemrox-agent: " << e.what() << '\n';
    return 1;
  }
  const http::Router router = build_routes();

  // Main entry.
  log::info("RPA서버 시작");
  int status = 0;
  try {
    serve(router);
  } catch (const std::exception& e) {
    log::info("예외발생: {}", e.what());
    status = 1;
  }
  log::info("RPA서버 완전종료");
  std::fflush(stdout);
  // Everything the agent started has ended and been joined by now; what static objects would do
  // at exit is skipped.
  std::_Exit(status);
}

}  // namespace pemrox::app
