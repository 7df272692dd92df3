/*
 * Reports the machine's name, or an empty string on failure, and the IPv4 address it would send
 * from, or loopback when none can be found.
 */
#include "platform/host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

namespace pemrox::platform {

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string host_address() {
  const std::string fallback = "127.0.0.1";
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fallback;
  std::string answer = fallback;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(1);
  inet_pton(AF_INET, "10.254.254.254", &to.sin_addr);
  sockaddr_in local{};
  socklen_t size = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  // Connecting a datagram socket sends nothing: it only makes the system pick a route and a local
  // address, which getsockname then reads. Any failing step leaves the fallback.
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
    answer = text;
  close(fd);
  return answer;
}

}  // namespace pemrox::platform
