#pragma once
// Message digests.
#include <string>
#include <string_view>

namespace pemrox::crypto {

// The 32 bytes of SHA-256 over `bytes`.
std::string sha256(std::string_view bytes);

}  // namespace pemrox::crypto
