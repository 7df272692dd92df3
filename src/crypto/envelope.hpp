#pragma once
// The script envelope: how script files are stored on disk. One file, no header:
//   bytes 0..15   nonce
//   bytes 16..31  authentication tag
//   bytes 32..    ciphertext
// AES (128, 192 or 256 after the key length) in EAX mode with the content key and the stored
// nonce, no associated data. The tag is checked before any plaintext is returned.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/content_key.hpp"

namespace pemrox::crypto {

inline constexpr std::size_t kEnvelopeNonceSize = 16;
inline constexpr std::size_t kEnvelopeTagSize = 16;
inline constexpr std::size_t kEnvelopeHeaderSize = kEnvelopeNonceSize + kEnvelopeTagSize;

// Returns the plaintext. Throws CryptoError if the key is not an AES key, the envelope is shorter
// than 32 bytes, the tag does not match, or the plaintext is not valid UTF-8.
std::string open_envelope(const std::vector<std::uint8_t>& key, std::string_view envelope_bytes);

// Reads `file` whole and opens it. Throws CryptoError, also when the file is missing.
std::string open_envelope_file(const std::vector<std::uint8_t>& key,
                               const std::filesystem::path& file);

// Seals `plaintext` under a fresh random nonce; returns nonce + tag + ciphertext.
// Throws CryptoError if the key is not an AES key.
std::string seal_envelope(const std::vector<std::uint8_t>& key, std::string_view plaintext);

}  // namespace pemrox::crypto
