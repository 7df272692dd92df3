/*
 * Turns a wrapped AES key file into the process-wide content key. unwrap_content_key loads an RSA
 * private key from PEM, decrypts the wrapped bytes with it and checks the length of the result,
 * but does not store it. Storing is a separate step through set_content_key, after which
 * content_key returns a reference to the one shared slot. Botan exceptions caught on the way come
 * out as CryptoError.
 */
#include "crypto/content_key.hpp"

#include <botan/asn1_obj.h>
#include <botan/auto_rng.h>
#include <botan/data_src.h>
#include <botan/exceptn.h>
#include <botan/mem_ops.h>
#include <botan/pem.h>
#include <botan/pk_keys.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/rsa.h>
#include <botan/secmem.h>

#include <memory>
#include <system_error>
#include <utility>

#include "core/files.hpp"

namespace pemrox::crypto {
namespace {

namespace fs = std::filesystem;

// RSA-OAEP with the PKCS#1 defaults: SHA-1, MGF1 with SHA-1, empty label.
constexpr const char* kWrapPadding = "EME1(SHA-160)";

// A key file is a few kilobytes; a file far larger is not one.
constexpr std::size_t kKeyFileLimit = 1 << 20;

// The argument what names the file's role in the error texts. Only regular files are read, so a
// directory is refused before the read.
Botan::secure_vector<std::uint8_t> read_whole_file(const fs::path& path, const char* what) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!fs::exists(status)) {
    throw CryptoError(std::string(what) + " not found: " + path.string());
  }
  if (!fs::is_regular_file(status)) {
    throw CryptoError(std::string(what) + " is not a regular file: " + path.string());
  }
  std::string text;
  try {
    text = core::read_file(path, kKeyFileLimit);
  } catch (const std::runtime_error& e) {
    throw CryptoError(std::string("cannot read ") + what + ": " + e.what());
  }
  Botan::secure_vector<std::uint8_t> bytes(text.begin(), text.end());
  // The ordinary string would be freed with its contents intact, so it is wiped once the bytes are
  // in the secure vector.
  Botan::secure_scrub_memory(text.data(), text.size());
  return bytes;
}

std::unique_ptr<Botan::Private_Key> load_rsa_private_key(const fs::path& pem_path) {
  const auto pem = read_whole_file(pem_path, "private key file");
  std::string label;
  Botan::secure_vector<std::uint8_t> der;
  try {
    Botan::DataSource_Memory source(pem);
    der = Botan::PEM_Code::decode(source, label);
  } catch (const Botan::Exception&) {
    throw CryptoError("private key file is not valid PEM: " + pem_path.string());
  }

  std::unique_ptr<Botan::Private_Key> key;
  try {
    if (label == "PRIVATE KEY") {
      Botan::DataSource_Memory source(der);
      key = Botan::PKCS8::load_key(source);
    } else if (label == "RSA PRIVATE KEY") {
      // Botan's PKCS#8 loader does not take the bare PKCS#1 structure, so build the key from it.
      const Botan::AlgorithmIdentifier rsa("RSA", Botan::AlgorithmIdentifier::USE_NULL_PARAM);
      key = std::make_unique<Botan::RSA_PrivateKey>(rsa, der);
    } else if (label == "ENCRYPTED PRIVATE KEY") {
      // CryptoError does not derive from Botan::Exception, so this message and the next pass the
      // handler below unchanged.
      throw CryptoError("private key file is protected by a pass phrase, which is not supported: " +
                        pem_path.string());
    } else {
      throw CryptoError("private key file holds a \"" + label +
                        "\" PEM block, not an RSA private key: " + pem_path.string());
    }
  } catch (const Botan::Exception&) {
    throw CryptoError("private key file holds a malformed key: " + pem_path.string());
  }
  // A PKCS#8 block can hold another kind of key, such as an elliptic curve one, which may load
  // without error and is refused here.
  if (!key || key->algo_name() != "RSA") {
    throw CryptoError("private key file does not hold an RSA key: " + pem_path.string());
  }
  return key;
}

// An empty vector means that no key is set; set_content_key cannot store an empty one, because
// zero is no AES key length.
std::vector<std::uint8_t>& key_slot() {
  static std::vector<std::uint8_t> slot;
  return slot;
}

}  // namespace

bool is_aes_key_length(std::size_t length) noexcept {
  return length == 16 || length == 24 || length == 32;
}

std::vector<std::uint8_t> unwrap_content_key(const std::filesystem::path& private_pem,
                                             const std::filesystem::path& wrapped_key) {
  const auto key = load_rsa_private_key(private_pem);
  const auto wrapped = read_whole_file(wrapped_key, "wrapped content key file");

  Botan::secure_vector<std::uint8_t> plain;
  try {
    Botan::AutoSeeded_RNG rng;
    Botan::PK_Decryptor_EME decryptor(*key, rng, kWrapPadding);
    plain = decryptor.decrypt(wrapped);
  } catch (const Botan::Exception&) {
    throw CryptoError("cannot decrypt the content key " + wrapped_key.string() + " with " +
                      private_pem.string() + ": wrong private key or damaged file");
  }
  // Successful unpadding says nothing about the payload's length; one of 20 bytes, say, is refused
  // here.
  if (!is_aes_key_length(plain.size())) {
    throw CryptoError("the content key in " + wrapped_key.string() + " is " +
                      std::to_string(plain.size()) + " bytes long; an AES key of 16, 24 or 32 " +
                      "bytes was expected");
  }
  return std::vector<std::uint8_t>(plain.begin(), plain.end());
}

void set_content_key(std::vector<std::uint8_t> key) {
  // The check comes before the slot is touched, so a refused key leaves the earlier one in place.
  if (!is_aes_key_length(key.size())) {
    throw CryptoError("content key must be 16, 24 or 32 bytes long, not " +
                      std::to_string(key.size()));
  }
  auto& slot = key_slot();
  if (!slot.empty()) {
    // Assigning the new vector would release the old buffer without clearing it.
    Botan::secure_scrub_memory(slot.data(), slot.size());
  }
  slot = std::move(key);
}

const std::vector<std::uint8_t>& content_key() {
  const auto& key = key_slot();
  if (key.empty()) {
    throw CryptoError("no content key has been loaded");
  }
  // The reference points at the slot itself, so a later set_content_key changes what its holder
  // sees.
  return key;
}

}  // namespace pemrox::crypto
