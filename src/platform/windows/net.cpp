#include "platform/net.hpp"

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>

#include <cerrno>

namespace pemrox::platform {

// Handles made without WSA_FLAG_NO_HANDLE_INHERIT would pass to every child started with
// inheritance; with it they never do.
int open_socket(int family, int type, int protocol) {
  const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -::WSAGetLastError();
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  return static_cast<int>(s);
}

// Nothing waiting is -EAGAIN, as on the other systems, so that the caller waits for the next one.
int accept_connection(int listening) {
  const SOCKET s = ::accept(static_cast<SOCKET>(listening), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return -EAGAIN;
    if (error == WSAECONNRESET) return -ECONNABORTED;
    return -error;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(s);
}

}  // namespace pemrox::platform
