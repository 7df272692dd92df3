/*
 * Answers questions about the machine and the running process. The name and address lookups first
 * start Winsock through one shared check and fall back to an empty string or the loopback address
 * when a step fails. The executable's path has no such fallback and throws when the system gives
 * none.
 */
#include "platform/host.hpp"

#include <stdexcept>
#include <string>
#include <system_error>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace pemrox::platform {

std::string_view os_name() { return "Windows"; }

bool backslash_separates_paths() { return true; }

long own_process_id() { return static_cast<long>(::GetCurrentProcessId()); }
namespace {
// Winsock is started once for the process and never stopped (the sockets library's use rule).
bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}
}  // namespace

std::string host_name() {
  char name[256] = {};
  if (!winsock_ready() || gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string host_address() {
  const std::string fallback = "127.0.0.1";
  if (!winsock_ready()) return fallback;
  // Connecting a UDP socket sends no packet; it makes the system choose a route, and getsockname
  // then tells the local address used for it.
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return fallback;
  std::string answer = fallback;
  u_long non_blocking = 1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(1);
  inet_pton(AF_INET, "10.254.254.254", &to.sin_addr);
  sockaddr_in local{};
  int size = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  if (ioctlsocket(s, FIONBIO, &non_blocking) == 0 &&
      connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
    answer = text;
  closesocket(s);
  return answer;
}

std::filesystem::path own_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) throw std::runtime_error("cannot find the agent's own executable");
    // A result equal to the buffer size means the path was cut off, so the buffer doubles: 260,
    // 520 and so on up to 33280, where a cut-off path throws.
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
