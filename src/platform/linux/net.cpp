/*
 * Both flags go into the creating call itself, so no fork in another thread can inherit a socket
 * before it is marked.
 */
#include "platform/net.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace pemrox::platform {

int open_socket(int family, int type, int protocol) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  return fd >= 0 ? fd : -errno;
}

int accept_connection(int listening) {
  for (;;) {
    const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return fd;
    // A signal merely interrupts the call, so it is repeated.
    if (errno != EINTR) return -errno;
  }
}

}  // namespace pemrox::platform
