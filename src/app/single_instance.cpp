#include "app/single_instance.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "central/client.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "platform/browser.hpp"
#include "platform/host.hpp"
#include "platform/lock_file.hpp"

namespace pemrox::app {
namespace {

// How long the running instance's health check may take to answer.
constexpr std::chrono::milliseconds kProbeTimeout{2000};

// Held from the check to the end of the process: the lock goes with the process, whatever ends it.
std::unique_ptr<platform::LockFile> lock;

bool health_check_answers() {
  try {
    central::Fetch probe;
    probe.url = "http://127.0.0.1:" + std::to_string(config::settings().port) + "/";
    probe.timeout = kProbeTimeout;
    return central::fetch(probe).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

void open_console_of_running_instance() {
  const config::Settings& s = config::settings();
  if (platform::os_name() == "Darwin") log::console("macOS detected");
  platform::open_console_window(s.dev ? config::kDevConsoleUrl : s.console_url, 1280, 800);
}

// The process id a lock file names: decimal digits alone, as this agent writes it.
std::optional<std::uint64_t> named_process(std::string_view text) {
  std::uint64_t pid = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, pid);
  if (ec != std::errc() || at != end || text.empty() || pid == 0) return std::nullopt;
  return pid;
}

std::string reason(const platform::LockFile& taken) {
  const config::Settings& s = config::settings();
  const auto pid = named_process(taken.content());
  if (taken.state() == platform::LockFile::State::held) {
    const std::string who =
        pid ? fmt::format("process {}", *pid) : fmt::format("{} names no process", kLockFile);
    return fmt::format(
        "another agent ({}) already serves the data folder {}: stop that agent first, or give "
        "this one another data folder with --data-dir",
        who, s.data_folder);
  }
  const std::string who =
      pid ? fmt::format("process {}, which has ended", *pid) : "a process that has ended";
  return fmt::format(
      "an agent answers on port {} while {} in {} is left over from {}: stop the program on port "
      "{}, or set PEMROX_PORT to a free port",
      s.port, kLockFile, s.data_folder, who, s.port);
}

}  // namespace

std::optional<std::string> check_already_running() {
  auto taken = std::make_unique<platform::LockFile>(kLockFile);
  using State = platform::LockFile::State;
  // A lock held by a live process settles it, also while that instance is still starting and
  // does not answer yet; a file nobody holds is left over unless something answers on the port.
  bool running = taken->state() == State::held;
  if (taken->state() == State::left_behind) running = health_check_answers();
  if (running) {
    open_console_of_running_instance();
    log::console("이미 실행 중입니다.");
    return reason(*taken);
  }
  if (taken->state() == State::left_behind)
    log::console("이전 프로세스가 비정상 종료되어 잠금 파일을 삭제합니다.");
  taken->write(std::to_string(platform::own_process_id()));
  lock = std::move(taken);
  return std::nullopt;
}

void cleanup() {
  if (!lock) return;
  lock->remove();
  lock.reset();
}

}  // namespace pemrox::app
