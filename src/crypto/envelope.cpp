/*
 * Seals and opens script text with AES-EAX. Both directions get a keyed Botan mode from make_eax
 * and then work in one buffer that finish() transforms in place. Botan keeps the tag behind the
 * ciphertext while the stored form keeps it in front, so opening and sealing each rearrange the
 * parts. open_envelope_file adds the file checks and the reading, then hands over to
 * open_envelope.
 */
#include "crypto/envelope.hpp"

#include <botan/aead.h>
#include <botan/auto_rng.h>
#include <botan/exceptn.h>
#include <botan/secmem.h>

#include <memory>
#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"

namespace pemrox::crypto {
namespace {

namespace fs = std::filesystem;

// A sealed script is its source and 32 bytes: a file far larger is not one.
constexpr std::size_t kEnvelopeFileLimit = 64u << 20;

std::unique_ptr<Botan::AEAD_Mode> make_eax(const std::vector<std::uint8_t>& key,
                                           Botan::Cipher_Dir direction) {
  if (!is_aes_key_length(key.size())) {
    throw CryptoError("content key must be 16, 24 or 32 bytes long, not " +
                      std::to_string(key.size()));
  }
  // The key length in bits selects the cipher: 32 bytes give "AES-256/EAX".
  const std::string name = "AES-" + std::to_string(key.size() * 8) + "/EAX";
  try {
    auto mode = Botan::AEAD_Mode::create_or_throw(name, direction);
    // The offsets in open_envelope and seal_envelope assume this tag size; another one would shift
    // the split between tag and ciphertext.
    if (mode->tag_size() != kEnvelopeTagSize) {
      throw CryptoError(name + " has an unexpected tag size");
    }
    mode->set_key(key.data(), key.size());
    return mode;
  } catch (const Botan::Exception& e) {
    throw CryptoError(name + " is not available: " + e.what());
  }
}

const std::uint8_t* as_bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace

std::string open_envelope(const std::vector<std::uint8_t>& key, std::string_view envelope_bytes) {
  if (envelope_bytes.size() < kEnvelopeHeaderSize) {
    throw CryptoError("envelope is too short: " + std::to_string(envelope_bytes.size()) +
                      " bytes, at least " + std::to_string(kEnvelopeHeaderSize) + " expected");
  }
  auto mode = make_eax(key, Botan::DECRYPTION);
  const auto* bytes = as_bytes(envelope_bytes);
  const auto* nonce = bytes;
  const auto* tag = bytes + kEnvelopeNonceSize;
  const auto* ciphertext = bytes + kEnvelopeHeaderSize;
  // The length check above keeps this from wrapping below zero; an envelope of exactly 32 bytes
  // has an empty ciphertext and, if its tag matches, opens to an empty string.
  const std::size_t ciphertext_size = envelope_bytes.size() - kEnvelopeHeaderSize;

  // Botan expects the ciphertext followed by the tag, and checks the tag in finish().
  Botan::secure_vector<std::uint8_t> buffer;
  buffer.reserve(ciphertext_size + kEnvelopeTagSize);
  buffer.insert(buffer.end(), ciphertext, ciphertext + ciphertext_size);
  buffer.insert(buffer.end(), tag, tag + kEnvelopeTagSize);
  try {
    mode->start(nonce, kEnvelopeNonceSize);
    // On success buffer shrinks to the plaintext alone; with a wrong tag finish() throws and
    // nothing is returned.
    mode->finish(buffer);
  } catch (const Botan::Invalid_Authentication_Tag&) {
    // This handler must stand before the general one, because the tag error is itself a
    // Botan::Exception.
    throw CryptoError(
        "envelope failed authentication: wrong content key, or the file was damaged or altered");
  } catch (const Botan::Exception& e) {
    throw CryptoError(std::string("envelope could not be decrypted: ") + e.what());
  }

  std::string plaintext(buffer.begin(), buffer.end());
  if (!core::is_valid_utf8(plaintext)) {
    throw CryptoError("envelope plaintext is not valid UTF-8");
  }
  return plaintext;
}

std::string open_envelope_file(const std::vector<std::uint8_t>& key,
                               const std::filesystem::path& file) {
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (!fs::exists(status)) {
    throw CryptoError("envelope file not found: " + file.string());
  }
  if (!fs::is_regular_file(status)) {
    throw CryptoError("envelope file is not a regular file: " + file.string());
  }
  std::string bytes;
  try {
    bytes = core::read_file(file, kEnvelopeFileLimit);
  } catch (const std::runtime_error& e) {
    throw CryptoError(std::string("cannot read envelope file: ") + e.what());
  }
  try {
    return open_envelope(key, bytes);
  } catch (const CryptoError& e) {
    // Adds the path, which open_envelope does not know, to its message.
    throw CryptoError(file.string() + ": " + e.what());
  }
}

std::string seal_envelope(const std::vector<std::uint8_t>& key, std::string_view plaintext) {
  auto mode = make_eax(key, Botan::ENCRYPTION);
  Botan::secure_vector<std::uint8_t> nonce;
  Botan::secure_vector<std::uint8_t> buffer(as_bytes(plaintext),
                                            as_bytes(plaintext) + plaintext.size());
  try {
    Botan::AutoSeeded_RNG rng;
    // Each seal needs its own nonce: repeating one under the same key would break the secrecy EAX
    // gives.
    nonce = rng.random_vec(kEnvelopeNonceSize);
    mode->start(nonce);
    mode->finish(buffer);  // buffer is now ciphertext followed by the tag
  } catch (const Botan::Exception& e) {
    throw CryptoError(std::string("cannot seal envelope: ") + e.what());
  }
  // A 5-byte plaintext leaves finish() as 21 bytes, so the ciphertext is the first 5 and the
  // result is 16 + 16 + 5 = 37 bytes long.
  const std::size_t ciphertext_size = buffer.size() - kEnvelopeTagSize;
  std::string out;
  out.reserve(kEnvelopeHeaderSize + ciphertext_size);
  out.append(nonce.begin(), nonce.end());
  out.append(buffer.begin() + ciphertext_size, buffer.end());
  out.append(buffer.begin(), buffer.begin() + ciphertext_size);
  return out;
}

}  // namespace pemrox::crypto
