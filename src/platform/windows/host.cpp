#include "platform/host.hpp"

#include <stdexcept>
#include <string>
#include <system_error>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace pemrox::platform {

std::string_view os_name() { return "Windows"; }

bool backslash_separates_paths() { return true; }

long own_process_id() { return static_cast<long>(::GetCurrentProcessId()); }

std::filesystem::path own_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) throw std::runtime_error("cannot find the agent's own executable");
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) throw std::runtime_error("the agent's own path is too long");
    path.resize(path.size() * 2);
  }
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  return ec ? std::filesystem::path(path) : resolved;
}

}  // namespace pemrox::platform
