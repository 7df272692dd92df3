#pragma once
// The operating system's source of random bytes (for session ids and unique temporary names).
#include <cstddef>
#include <string>

namespace pemrox::platform {

// Fills buf with n bytes from the system's cryptographic random source.
void random_bytes(unsigned char* buf, std::size_t n);

// `digits` random lower-case hex digits from the same source.
inline std::string random_hex(std::size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string bytes((digits + 1) / 2, '\0');
  random_bytes(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  out.resize(digits);
  return out;
}

}  // namespace pemrox::platform
