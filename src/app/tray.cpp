#include "app/tray.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/single_instance.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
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

// The one place where the tray's quit ends the children of running steps before the process
// goes: no task script may outlive the agent. The spare interpreters go first, so that none is
// started again in their place.
void end_running_steps() {
  python::stop_spares();
  platform::end_owned_children(std::chrono::seconds(2));
}

// Ends the process at once: no shutdown sequence, no final log line.
void on_exit() {
  end_running_steps();
  try {
    cleanup();
  } catch (const std::exception& e) {
    log::error("{}", e.what());
  }
  platform::stop_tray();
  log::info("트레이 아이콘이 종료되어 프로그램을 종료합니다.");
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
