#include "platform/random.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// needs the types of windows.h first
#include <bcrypt.h>

#include <stdexcept>

namespace pemrox::platform {

void random_bytes(unsigned char* buf, std::size_t n) {
  if (::BCryptGenRandom(nullptr, buf, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    throw std::runtime_error("the system's random source failed");
}

}  // namespace pemrox::platform
