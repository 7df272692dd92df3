/*
 * Hashes a byte string in one pass through Botan and returns the raw digest bytes, not hex text.
 */
#include "crypto/digest.hpp"

#include <botan/hash.h>

namespace pemrox::crypto {

std::string sha256(std::string_view bytes) {
  auto hash = Botan::HashFunction::create_or_throw("SHA-256");
  hash->update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  const auto out = hash->final();
  return std::string(out.begin(), out.end());
}

}  // namespace pemrox::crypto
