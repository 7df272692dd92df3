#include "platform/process.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdexcept>
#include <system_error>

// Task-script children, their channels and their groups (job objects) are not built for Windows
// yet: starting one fails with a clear text. Detached openers and the program lookup work.
namespace pemrox::platform {
namespace {

[[noreturn]] void unsupported() {
  throw std::system_error(std::make_error_code(std::errc::function_not_supported),
                          "child processes with channels are not supported on Windows yet");
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}
void Fd::reset(int fd) { fd_ = fd; }

FdPair make_pipe() { unsupported(); }
FdPair make_socket_pair() { unsupported(); }
void set_nonblocking(int) { unsupported(); }
long read_some(int, char*, std::size_t) { return kFailed; }
long write_some(int, const char*, std::size_t) { return kFailed; }
void wait_ready(int, bool, int, std::optional<SteadyClock::time_point>, std::chrono::milliseconds) {
}
void wait_any_readable(const std::vector<int>&, std::optional<SteadyClock::time_point>) {}

Process::Process(const SpawnOptions&) { unsupported(); }
Process::~Process() = default;
Process::Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
bool Process::running() { return false; }
bool Process::ended() { return true; }
bool Process::wait_until(SteadyClock::time_point) { return true; }
void Process::wait() {}
void Process::terminate() {}
void Process::kill() {}
void Process::stop(SteadyClock::duration) {}
void Process::terminate_group() {}
void Process::kill_group() {}
void Process::stop_group(SteadyClock::duration) {}
void Process::release_group() {}
bool Process::reap(bool) { return true; }
void Process::signal_group(int) {}

Completed run_with_limit(const std::vector<std::string>&, SteadyClock::duration, std::size_t) {
  unsupported();
}

int child_ended_signal() { return 0; }

void start_process_guard() {}
void reap_children() {}
void end_owned_children(SteadyClock::duration) {}

std::string find_executable(const std::string& name) {
  char found[MAX_PATH];
  const char* ext = name.size() > 4 && name.substr(name.size() - 4) == ".exe" ? nullptr : ".exe";
  DWORD n = SearchPathA(nullptr, name.c_str(), ext, MAX_PATH, found, nullptr);
  return n > 0 && n < MAX_PATH ? std::string(found, n) : std::string();
}

static std::string quote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::string exe = find_executable(argv[0]);
  if (exe.empty()) return false;
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + quote(a);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace pemrox::platform
