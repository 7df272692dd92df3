#include "app/tray.hpp"

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "app/single_instance.hpp"
#include "central/client.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "http/runtime.hpp"
#include "platform/browser.hpp"
#include "platform/host.hpp"
#include "platform/own_files.hpp"
#include "platform/process.hpp"
#include "platform/tray.hpp"
#include "python/spare.hpp"

namespace pemrox::app {
namespace {

constexpr const char* kIconFile = "unnamed.ico";

void on_open() {
  const config::Settings& s = config::settings();
  if (platform::os_name() == "Darwin") log::console("macOS detected");
  platform::open_console_window(s.dev ? config::kDevConsoleUrl : s.console_url, 1280, 800);
}

// How long the quit waits for the event loop to take its hold, and for the worker pool's running
// jobs to end.
constexpr auto kHoldWait = std::chrono::seconds(2);
constexpr auto kDrainWait = std::chrono::seconds(5);

// Parks the event loop's thread for good (the process ends after the quit): from here on no
// coroutine resumes, so a run whose step is ended below stops where it stands and stays "run" in
// the database until the next start records it as interrupted. What the loop had queued before
// the hold still runs first.
void hold_event_loop() {
  auto held = std::make_shared<std::promise<void>>();
  std::future<void> taken = held->get_future();
  boost::asio::post(http::event_loop(), [held] {
    held->set_value();
    std::promise<void>().get_future().wait();  // never ready
  });
  taken.wait_for(kHoldWait);  // a loop that is not running never gets there
}

// Lets the jobs running on the worker pool end (a run that is writing its finish completes it,
// lines and all, before the tray's last line) and drops the ones not yet started. A job that
// waits for the held loop never ends: the wait is bounded, and the thread that joins the pool is
// left to the process's end.
void drain_worker_pool() {
  auto drained = std::make_shared<std::promise<void>>();
  std::future<void> done = drained->get_future();
  std::thread([drained] {
    http::stop_worker_pool();
    drained->set_value();
  }).detach();
  done.wait_for(kDrainWait);
}

// The one place where the tray's quit ends the children of running steps before the process
// goes: no task script may outlive the agent. The spare interpreters go first, so that none is
// started again in their place.
void end_running_steps() {
  python::stop_spares();
  platform::end_owned_children(std::chrono::seconds(2));
}

// Ends the process without the shutdown sequence. Everything the agent writes about its work is
// written before the last line or not at all: the event loop is held first, the steps' children
// are ended, the pool's running jobs end, and the last line closes the log.
void on_exit() {
  hold_event_loop();
  central::abandon_calls();  // a pool job waiting on a hanging call ends now, not at its limit
  end_running_steps();
  drain_worker_pool();
  try {
    cleanup();
  } catch (const std::exception& e) {
    log::error("{}", e.what());
  }
  platform::stop_tray();
  log::write_last(log::Level::info, "트레이 아이콘이 종료되어 프로그램을 종료합니다.");
  std::fflush(stdout);
  std::_Exit(0);
}

// The data folder's icon; without one there, the icon installed with the agent.
std::filesystem::path icon_file() {
  std::error_code ec;
  if (std::filesystem::exists(kIconFile, ec)) return kIconFile;
  auto installed = platform::find_own_file(platform::OwnFiles::kData, kIconFile);
  return installed.empty() ? std::filesystem::path(kIconFile) : installed;
}

void setup_tray() {
  try {
    platform::run_tray(
        {"Test", icon_file(), {{"에이전트 열기", on_open}, {"에이전트 종료", on_exit}}});
  } catch (const std::exception& e) {
    log::warning("[TRAY] 트레이 아이콘 없이 계속합니다: {}", e.what());
  }
}

std::thread tray_thread;

}  // namespace

void start_tray() { tray_thread = std::thread(setup_tray); }

void stop_tray() {
  if (!tray_thread.joinable()) return;
  platform::stop_tray();
  tray_thread.join();
}

}  // namespace pemrox::app
