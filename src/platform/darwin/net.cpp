#include "platform/net.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pemrox::platform {
namespace {

// macOS has no flags for these at creation: they are set at once, before anything else runs here.
int prepared(int fd) {
  if (fd < 0) return -errno;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  return fd;
}

}  // namespace

int open_socket(int family, int type, int protocol) {
  return prepared(::socket(family, type, protocol));
}

int accept_connection(int listening) {
  for (;;) {
    const int fd = ::accept(listening, nullptr, nullptr);
    if (fd >= 0 || errno != EINTR) return prepared(fd);
  }
}

}  // namespace pemrox::platform
