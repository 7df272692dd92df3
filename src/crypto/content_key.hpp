#pragma once
// The content key: the AES key that protects script files at rest. It is shipped wrapped with the
// agent's RSA key (RSA-OAEP, SHA-1, MGF1-SHA-1, empty label) and unwrapped once at start-up.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace pemrox::crypto {

// Every failure of this folder (unreadable files, bad keys, failed decryption or authentication).
// Messages describe what went wrong but never carry key material.
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True for the lengths of an AES key: 16, 24 or 32 bytes.
bool is_aes_key_length(std::size_t length) noexcept;

// Reads an unencrypted RSA private key in PEM form ("PRIVATE KEY", PKCS#8, or "RSA PRIVATE KEY",
// PKCS#1) and the raw bytes of `wrapped_key`, and decrypts the latter with RSA-OAEP (SHA-1,
// MGF1-SHA-1, empty label). The result must be 16, 24 or 32 bytes long. Throws CryptoError.
std::vector<std::uint8_t> unwrap_content_key(const std::filesystem::path& private_pem,
                                             const std::filesystem::path& wrapped_key);

// The process-wide content key. Contract: set_content_key is called during start-up, before any
// other thread that reads the key exists; afterwards the key is only read, so content_key() needs
// no locking. set_content_key throws CryptoError unless the key has an AES key length;
// content_key() throws CryptoError if no key has been set.
void set_content_key(std::vector<std::uint8_t> key);
const std::vector<std::uint8_t>& content_key();

}  // namespace pemrox::crypto
