#include "app/frame.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "admin/routes.hpp"
#include "app/services.hpp"
#include "app/single_instance.hpp"
#include "app/start_failure.hpp"
#include "app/tray.hpp"
#include "central/client.hpp"
#include "config/settings.hpp"
#include "config/switches.hpp"
#include "config/version.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/pyjson.hpp"
#include "crypto/content_key.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/upkeep.hpp"
#include "download/routes.hpp"
#include "engine/catalogue.hpp"
#include "engine/routes.hpp"
#include "engine/runner.hpp"
#include "gmail/routes.hpp"
#include "http/openapi.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "library/routes.hpp"
#include "logs/logs.hpp"
#include "notify/notify.hpp"
#include "platform/allocator.hpp"
#include "platform/browser.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/stop_request.hpp"
#include "python/spare.hpp"
#include "reminder/routes.hpp"
#include "schedule/reminder_job.hpp"
#include "schedule/routes.hpp"
#include "schedule/scheduler.hpp"
#include "setting/routes.hpp"
#include "share/routes.hpp"
#include "streams/streams.hpp"

namespace pemrox::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr const char* kConsoleOutputFile = "console_output.txt";

constexpr const char* kFolders[] = {"scripts",           "storage",       "storage/cache",
                                    "storage/downloads", "storage/token", "storage/token/gmail"};

http::Response health_answer(const share::Share& share) {
  return Json{{"status", true},
              {"message", "RPA 서버가 정상 작동 중입니다."},
              {"mode", share.share_service_running() ? "bot" : "normal"},
              {"version", config::kVersion}};
}

// Answered on the event loop: it does no blocking work, so it takes no trip to the worker pool.
// (The answer is built outside the coroutine: g++ 12 mishandles literal arrays in its frames.)
asio::awaitable<http::Response> health_check(const share::Share& share) {
  co_return health_answer(share);
}

constexpr const char* kApiIntroduction =
    "The local agent's API, for the console on this computer and the scripts and monitors built "
    "beside it. Calls from other hosts reach only the health check (GET /) and the peer link "
    "(/ws/share); any other route answers them 403, and so does a request with a foreign Origin "
    "or Host.\n\n"
    "## Answers\n\n"
    "Every route but the library's file download answers a JSON object. Most carry a boolean "
    "`status` and a `message`: a refusal is usually `status` false with HTTP 200, the reason in "
    "`message` (user-facing texts are Korean). Where a route lists another status, its answer is "
    "`{\"detail\": ...}`, the reason in `detail`.\n\n"
    "A missing or mistyped parameter, or a missing or malformed JSON body, is answered 422 "
    "before the route's handler runs, with `detail` a list of `{type, loc, msg, input}` objects "
    "(`loc` names where: `[\"query\", name]`, `[\"path\", name]` or `[\"body\", ...]`). An "
    "error the handler does not expect is answered 500 with `{\"detail\": \"Internal Server "
    "Error\"}`; its cause goes to app.log. A body over the size limit is answered 413, and a "
    "full worker pool 503.\n\n"
    "Results of runs reach the console as notifications on /ws/core and as log rows (GET /log), "
    "not in the answer of the call that started them.";

// Answered from the text written once at start.
asio::awaitable<http::Response> api_document(const std::string& document) {
  co_return http::Response::text(document, "application/json");
}

http::Router build_routes(Services& services) {
  http::Router router;
  auto document = std::make_shared<std::string>();
  // One prefix, one owner: the router refuses a prefix mounted twice and a route under another's.
  router.under("")
      .get_async(
          "/", [&share = services.share](http::Request&) { return health_check(share); },
          {.summary = "Health check",
           .description = "Says the agent runs, in which mode (\"bot\" while the share service "
                          "runs, else \"normal\") and at which version. Open to other hosts "
                          "and to pages of other sites.",
           .answer =
               http::doc::message_answer({{"mode", http::doc::string("\"bot\" or \"normal\"")},
                                          {"version", http::doc::string()}},
                                         {"mode", "version"})})
      .get_async(
          "/openapi.json", [document](http::Request&) { return api_document(*document); },
          {.summary = "This API document",
           .description = "The OpenAPI 3.1 document of every route, written once at start from "
                          "the route table's declarations; the WebSocket paths are described in "
                          "its info.description.",
           .answer = http::doc::object({{"openapi", http::doc::string()},
                                        {"info", http::doc::object({})},
                                        {"paths", http::doc::object({})}},
                                       {"openapi", "info", "paths"})});
  notify::add_notification_routes(router.under("/notification"));
  notify::add_core_socket_route(router.under("/ws/core"), services.connect_manager);
  notify::add_workflow_routes(router.under("/workflow/notification"));
  setting::add_routes(router.under("/setting"));
  admin::add_routes(router.under("/setting/admin"));
  reminder::add_routes(router.under("/setting/reminder"));
  gmail::add_token_routes(router.under("/setting/token"));
  gmail::add_tokens_routes(router.under("/setting/tokens"), services.gmail_link);
  engine::add_routes(router.under("/workflow"), services.pipeline);
  schedule::add_schedule_routes(router.under("/schedule"));
  schedule::add_workflow_schedule_routes(router.under("/workflow/schedule"));
  library::add_routes(router.under("/library"));
  logs::add_log_routes(router.under("/log"));
  logs::add_dashboard_routes(router.under("/dashboard"));
  download::add_routes(router.under("/download"), services.downloads);
  streams::add_log_route(router.under("/ws/log"));
  streams::add_metrics_route(router.under("/ws/metrics"), services.metrics);
  share::add_share_routes(router.under("/share"), services.share);
  share::add_share_socket_route(router.under("/ws/share"), services.share);
  // Other hosts reach the health check and the peer link alone; pages of other sites may read the
  // health check and open the library's download link (the console opens it as a navigation).
  router.allow("GET", "/", {.other_hosts = true, .cross_site_read = true});
  router.allow("WS", "/ws/share", {.other_hosts = true});
  router.allow("GET", "/library/file/download", {.cross_site_read = true});
  *document = http::openapi_document(
      router, {.title = "pemrox-agent",
               .version = config::kVersion,
               .description = kApiIntroduction,
               .server_url = "http://127.0.0.1:" + std::to_string(config::settings().port),
               .license = "Proprietary"});
  return router;
}

// Up to ten plain GETs of the console, half a second apart; the first 200 opens the window.
asio::awaitable<void> open_console() {
  const config::Settings& s = config::settings();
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
  // The first spare interpreter starts while the rest gets ready.
  python::start_spares();
  if (!config::settings().dev) co_await open_console();
  log::info("READY >> 클라이언트 오픈 완료");
  db::init_db();
  log::info("READY >> DB 준비 완료");
  db::db_log_check();
  // A write interrupted by a kill leaves its temporary (a login token among them) behind.
  core::remove_atomic_write_leftovers("keys");
  core::remove_atomic_write_leftovers("storage/cache", 1);
  log::info("READY >> DB > Log 점검 완료");
  db::start_upkeep();
  schedule::start_scheduler();
  schedule::load_schedules();
  log::info("READY >> 스케줄러 준비 완료");
  schedule::register_reminder_job();
  log::info("READY >> 리마인더 처리 작업 등록 완료");
}

void shut_down() {
  schedule::stop_scheduler();
  log::info("READY >> 스케줄러 종료 완료");
  db::stop_upkeep();
  db::close_idle_connections();
  log::info("SHUTDOWN >> RPA 서버 종료");
}

// Every few seconds the allocator's free pages go back to the system, so that the level after a
// burst of runs or of large log lines is the level of what is in use. Ends with the loop.
asio::awaitable<void> give_back_memory() {
  constexpr auto kPeriod = std::chrono::seconds(10);
  constexpr std::size_t kFreeBytes = 256u << 10;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    pause.expires_after(kPeriod);
    co_await pause.async_wait(asio::use_awaitable);
    try {
      co_await http::run_blocking([] { platform::release_free_memory(kFreeBytes); });
    } catch (const std::exception&) {
      // A pool with no room: the next period tries again.
    }
  }
}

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
void end_owned_work(Services& services) {
  services.metrics.stop();
  python::stop_spares();
  platform::end_owned_children(std::chrono::seconds(2));
  try {
    db::db_log_check();
  } catch (const std::exception& e) {
    log::error("Failed to record interrupted runs: {}", e.what());
  }
  http::stop_worker_pool();
  engine::wait_for_step_preparations();
  services.gmail_link.join_link_flows();
  // The record of interrupted runs and the last jobs gave their connections back to the pool:
  // closing the last one checkpoints the log and removes data.db-wal and -shm.
  db::close_idle_connections();
}

// With --dev, where the agent serves, on standard output (nothing when it does not listen).
void announce_address(const http::Server& server) {
  const unsigned short port = server.bound_port();
  if (port == 0) return;
  log::console(
      fmt::format("pemrox-agent: serving http://127.0.0.1:{}/ (on all interfaces), data "
                  "folder {}",
                  port, config::settings().data_folder));
}

// Start-up, serving until the system asks for a stop, shutdown. An error escapes to the caller.
// `stop_requests` listen from the process's start, so a stop asked for during start-up waits for
// its turn.
void serve(const http::Router& router, platform::StopRequests& stop_requests, Services& services) {
  const config::Settings& s = config::settings();
  http::worker_pool();  // made before the tables (its threads start with the first jobs)
  http::ServerOptions options;
  options.port = s.port;
  options.allowed_origins = config::allowed_origins(s);
  options.body_limit = s.body_limit;
  options.websocket_message_limit = s.websocket_message_limit;
  options.connection_limit = s.connection_limit;
  options.remote_connection_limit = s.remote_connection_limit;
  options.write_timeout = std::chrono::milliseconds(static_cast<long>(s.write_timeout * 1000));
  http::Server server(router, options);
  // A deleted workflow's schedule stops firing at once.
  engine::on_schedule_deleted(schedule::remove_schedule_from_scheduler);

  auto& loop = http::event_loop();
  asio::signal_set children(loop);
  if (const int ended = platform::child_ended_signal()) {
    children.add(ended);
    watch_children(children);
  }
  bool stopped_by_request = false;
  stop_requests.async_wait([&] {
    stopped_by_request = true;
    // A call to the central server (or Google) that hangs must not hold the stop for its time
    // limit: what is in flight ends now, and nothing new goes out.
    central::abandon_calls();
    // Peer links are closed and the share service withdrawn before the connections go.
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          try {
            co_await services.share.close_share();
          } catch (const std::exception& e) {
            log::error("Closing the share service failed: {}", e.what());
          }
          server.stop();
        },
        asio::detached);
  });

  std::exception_ptr failure;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        co_await start_up();
        asio::co_spawn(loop, give_back_memory(), asio::detached);
        // Runs once serve() waits for its first connection: the socket listens by then.
        if (s.dev) asio::post(loop, [&] { announce_address(server); });
        try {
          co_await server.serve();
        } catch (const boost::system::system_error& e) {
          if (server.bound_port() == 0) throw port_failure(s.port, e);
          throw;
        }
        if (stopped_by_request) shut_down();
      },
      [&](std::exception_ptr e) {
        failure = e;
        stop_requests.cancel();
        children.cancel();
        loop.stop();
      });
  loop.run();
  end_owned_work(services);
  if (failure) std::rethrow_exception(failure);
}

// --help, --version and --data-dir, before anything else: answers the exit status when the
// process ends here.
std::optional<int> take_switches(int argc, char** argv) {
  config::Switches switches;
  try {
    switches = config::parse_switches(argc, argv);
    if (switches.help) {
      std::cout << config::help_text() << std::flush;
      return 0;
    }
    if (switches.version) {
      std::cout << "pemrox-agent " << config::kVersion << '\n' << std::flush;
      return 0;
    }
    // A data folder that is not there is not made: a mistyped name must not start an agent
    // without keys in a new folder.
    if (switches.data_dir) platform::change_working_directory(*switches.data_dir);
  } catch (const fs::filesystem_error& e) {
    tell("cannot change into the data folder " + e.path1().string() + ": " + e.code().message());
    return 2;
  } catch (const std::exception& e) {
    tell(e.what());
    return 2;
  }
  return std::nullopt;
}

}  // namespace

int run_agent(int argc, char** argv) {
  if (auto status = take_switches(argc, argv)) return *status;
  // Process initialisation. The guard is forked first, while this is the only thread.
  platform::start_process_guard();
  // A stop asked for from here on is kept until the event loop takes it (none is lost to the
  // default action while the agent starts).
  platform::StopRequests stop_requests(http::event_loop().get_executor());
  core::set_korean_time_zone();
  // The crypto library's locked-memory pool costs tens of milliseconds at the first key load and
  // guards nothing here: the content key lives in ordinary memory for the life of the process.
  platform::set_environment_default("BOTAN_MLOCK_POOL_SIZE", "0");
  config::Settings s;
  try {
    s = config::load_settings(argc, argv);
  } catch (const std::exception& e) {
    tell(e.what());
    return 2;
  }
  try {
    s.data_folder = fs::current_path().string();
  } catch (const fs::filesystem_error& e) {
    tell("the working directory cannot be named: " + e.code().message());
    return 2;
  }
  config::set_settings(s);
  platform::limit_allocator_arenas(s.malloc_arenas);  // before the pools' threads start
  core::set_json_depth_limit(s.json_depth);
  if (!s.dev && !std::freopen(kConsoleOutputFile, "w", stdout)) {
    tell(
        fmt::format("cannot open {} for standard output ({}): the data folder {} must be "
                    "writable by this user",
                    kConsoleOutputFile, std::strerror(errno), s.data_folder));
    return 1;
  }
  try {
    crypto::set_content_key(crypto::unwrap_content_key("keys/private.pem", "keys/aes_key.enc"));
  } catch (const std::exception& e) {
    tell(keys_line(s.data_folder, e.what()));
    return 1;
  }
  platform::close_on_exec_all();  // the crypto library's random device is open by now
  try {
    for (const char* folder : kFolders) fs::create_directories(folder);
    log::open_file("app.log", {s.log_max_bytes, s.log_files});
  } catch (const std::exception& e) {
    tell(
        fmt::format("cannot make the data folder's tree or app.log: {}; the data folder {} must "
                    "be writable by this user",
                    e.what(), s.data_folder));
    return 1;
  }
  // Lives until the process ends: the routes hold references into it.
  Services services;
  http::Router router;
  try {
    router = build_routes(services);
  } catch (const std::logic_error& e) {  // two parts of the agent claim one route
    log::error("Route table refused: {}", e.what());
    tell(e.what());
    return 1;
  }

  // Main entry.
  log::info("RPA서버 시작");
  if (const auto& unheard = stop_requests.unheard(); !unheard.empty()) log::warning("{}", unheard);
  int status = 0;
  bool another_instance = false;
  try {
    const auto running = check_already_running();  // before anything touches data.db
    another_instance = running.has_value();
    if (running) {
      tell(*running);
    } else {
      if (!config::settings().dev) start_tray();
      serve(router, stop_requests, services);
    }
  } catch (const std::exception& e) {
    log::info("예외발생: {}", e.what());
    tell(start_failure_line(e, s.data_folder));
    status = 1;
  }
  stop_tray();
  if (another_instance) {
    status = 1;  // the lock file is the running instance's
  } else {
    try {
      cleanup();
    } catch (const std::exception& e) {
      log::info("예외발생: {}", e.what());
      status = 1;
    }
  }
  log::info("RPA서버 완전종료");
  std::fflush(stdout);
  // Everything the agent started has ended and been joined by now; what static objects would do
  // at exit is skipped.
  std::_Exit(status);
}

}  // namespace pemrox::app
