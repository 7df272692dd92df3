/*
 * Fills a buffer from the kernel's random source and takes whatever is still missing from
 * std::random_device.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <random>

namespace pemrox::platform {

void random_bytes(unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // May deliver fewer bytes than asked for, so each round continues behind those already there.
    const ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;  // a kernel without getrandom: the library's source below
    }
    got += static_cast<std::size_t>(r);
  }
  if (got == n) return;
  std::random_device rd;
  for (std::size_t i = got; i < n; i += 4) {
    const std::uint32_t r = rd();
    // With 6 bytes missing, the second value supplies only its two low bytes.
    for (std::size_t k = 0; k < 4 && i + k < n; ++k)
      buf[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
}

}  // namespace pemrox::platform
