#include "platform/process.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace pemrox::platform {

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
