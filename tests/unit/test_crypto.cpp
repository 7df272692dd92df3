// The content key (unwrapping, process-wide holder) and the script envelope.
#include <botan/aead.h>
#include <botan/auto_rng.h>
#include <botan/data_src.h>
#include <botan/pem.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/rsa.h>
#include <botan/x509_key.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "crypto/content_key.hpp"
#include "crypto/envelope.hpp"
#include "support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using pemrox::crypto::CryptoError;
using Bytes = std::vector<std::uint8_t>;

using pemrox::testing::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

// Runs pemrox-pack; answers its exit status and, when asked, its standard error.
int run_pack(const std::vector<std::string>& args, const fs::path& scratch,
             std::string* err = nullptr) {
  const auto result = pemrox::testing::run_pack(args, scratch);
  if (err != nullptr) *err = result.err;
  return result.status;
}

Bytes key_of_length(std::size_t n, std::uint8_t seed = 1) {
  Bytes key(n);
  for (std::size_t i = 0; i < n; ++i) key[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return key;
}

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CryptoError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("not a CryptoError: ") + e.what();
  }
  return "<no exception>";
}

// ---------------------------------------------------------------------------------------------
// Envelope

class EnvelopeKeyLength : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EnvelopeKeyLength, RoundTripsAndMatchesTheStoredLayout) {
  const Bytes key = key_of_length(GetParam());
  const std::vector<std::string> plaintexts{"", "x",
                                            "print('h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80')\n",
                                            std::string("a\0b", 3), std::string(100000, 'z')};
  for (const auto& plaintext : plaintexts) {
    SCOPED_TRACE(plaintext.size());
    const std::string sealed = pemrox::crypto::seal_envelope(key, plaintext);
    ASSERT_EQ(sealed.size(), 32 + plaintext.size());
    EXPECT_EQ(pemrox::crypto::open_envelope(key, sealed), plaintext);
    if (plaintext.size() >= 16) {
      EXPECT_NE(sealed.substr(32), plaintext);
    }

    // Independently of open_envelope: AES-<bits>/EAX with the nonce from bytes 0..15 accepts
    // the ciphertext from byte 32 followed by the tag from bytes 16..31.
    auto eax = Botan::AEAD_Mode::create_or_throw("AES-" + std::to_string(key.size() * 8) + "/EAX",
                                                 Botan::DECRYPTION);
    eax->set_key(key.data(), key.size());
    eax->start(reinterpret_cast<const std::uint8_t*>(sealed.data()), 16);
    const std::string reordered = sealed.substr(32) + sealed.substr(16, 16);
    Botan::secure_vector<std::uint8_t> buffer(reordered.begin(), reordered.end());
    eax->finish(buffer);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), plaintext);
  }
}

TEST_P(EnvelopeKeyLength, OpensAnEnvelopeBuiltWithBotanDirectly) {
  const Bytes key = key_of_length(GetParam(), 42);
  const std::string plaintext = "import sys\nprint(sys.argv)\n";
  const Bytes nonce = key_of_length(16, 99);
  auto eax = Botan::AEAD_Mode::create_or_throw("AES-" + std::to_string(key.size() * 8) + "/EAX",
                                               Botan::ENCRYPTION);
  eax->set_key(key.data(), key.size());
  eax->start(nonce.data(), nonce.size());
  Botan::secure_vector<std::uint8_t> buffer(plaintext.begin(), plaintext.end());
  eax->finish(buffer);  // ciphertext followed by the tag
  const std::string ct(buffer.begin(), buffer.end() - 16);
  const std::string tag(buffer.end() - 16, buffer.end());
  const std::string envelope = std::string(nonce.begin(), nonce.end()) + tag + ct;
  EXPECT_EQ(pemrox::crypto::open_envelope(key, envelope), plaintext);
}

INSTANTIATE_TEST_SUITE_P(AesKeySizes, EnvelopeKeyLength, ::testing::Values(16, 24, 32),
                         [](const auto& info) { return "bytes" + std::to_string(info.param); });

TEST(Envelope, EachSealUsesAFreshNonce) {
  const Bytes key = key_of_length(32);
  const std::string a = pemrox::crypto::seal_envelope(key, "same text");
  const std::string b = pemrox::crypto::seal_envelope(key, "same text");
  EXPECT_NE(a.substr(0, 16), b.substr(0, 16));
  EXPECT_NE(a, b);
}

TEST(Envelope, AnyAlterationFailsAuthentication) {
  const Bytes key = key_of_length(32);
  const std::string plaintext = "print('a script long enough to span blocks')\n";
  const std::string sealed = pemrox::crypto::seal_envelope(key, plaintext);
  const auto flip = [](std::size_t at) {
    return [at](std::string& s) { s[at == SIZE_MAX ? s.size() - 1 : at] ^= 0x01; };
  };
  const struct {
    const char* name;
    std::function<void(std::string&)> alter;
  } cases[] = {
      {"first nonce byte", flip(0)},
      {"last nonce byte", flip(15)},
      {"first tag byte", flip(16)},
      {"last tag byte", flip(31)},
      {"first ciphertext byte", flip(32)},
      {"last ciphertext byte", flip(SIZE_MAX)},
      {"ciphertext cut by one byte", [](std::string& s) { s.pop_back(); }},
      {"byte appended", [](std::string& s) { s.push_back('\0'); }},
      {"ciphertext removed", [](std::string& s) { s.resize(32); }},
      {"nonce and tag swapped",
       [](std::string& s) { s = s.substr(16, 16) + s.substr(0, 16) + s.substr(32); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string altered = sealed;
    c.alter(altered);
    ASSERT_NE(altered, sealed);
    EXPECT_NE(
        message_of([&] { pemrox::crypto::open_envelope(key, altered); }).find("authentication"),
        std::string::npos);
  }
}

TEST(Envelope, WrongKeyFailsAuthentication) {
  const std::string sealed = pemrox::crypto::seal_envelope(key_of_length(32, 1), "secret");
  for (const Bytes& wrong : {key_of_length(32, 2), key_of_length(16, 1), key_of_length(24, 1)}) {
    SCOPED_TRACE(wrong.size());
    EXPECT_NE(
        message_of([&] { pemrox::crypto::open_envelope(wrong, sealed); }).find("authentication"),
        std::string::npos);
  }
}

TEST(Envelope, TooShortEnvelopeIsRejected) {
  const Bytes key = key_of_length(16);
  for (std::size_t size : {0u, 1u, 16u, 31u}) {
    SCOPED_TRACE(size);
    const std::string bytes(size, '\x5a');
    EXPECT_NE(message_of([&] { pemrox::crypto::open_envelope(key, bytes); }).find("too short"),
              std::string::npos);
  }
  // Exactly the header: an empty script.
  const std::string empty = pemrox::crypto::seal_envelope(key, "");
  ASSERT_EQ(empty.size(), 32u);
  EXPECT_EQ(pemrox::crypto::open_envelope(key, empty), "");
}

TEST(Envelope, KeyOfAWrongLengthIsRejected) {
  const std::string sealed = pemrox::crypto::seal_envelope(key_of_length(16), "x");
  for (std::size_t size : {0u, 8u, 15u, 17u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    const Bytes key = key_of_length(size);
    EXPECT_THROW(pemrox::crypto::seal_envelope(key, "x"), CryptoError);
    EXPECT_THROW(pemrox::crypto::open_envelope(key, sealed), CryptoError);
  }
}

TEST(Envelope, PlaintextThatIsNotUtf8IsRejected) {
  const Bytes key = key_of_length(24);
  for (const std::string bad : {"\xff", "caf\xe9", "\xc0\xaf", "abc\xe2\x82", "\xed\xa0\x80"}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    const std::string sealed = pemrox::crypto::seal_envelope(key, bad);
    EXPECT_NE(message_of([&] { pemrox::crypto::open_envelope(key, sealed); }).find("UTF-8"),
              std::string::npos);
  }
}

TEST(Utf8, ValidatesSequencesAndTheirLimits) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii \x7f", true},
      {std::string("nul\0inside", 10), true},
      {"\xc2\x80", true},          // U+0080, shortest two-byte form
      {"\xdf\xbf", true},          // U+07FF
      {"\xe0\xa0\x80", true},      // U+0800, shortest three-byte form
      {"\xed\x9f\xbf", true},      // U+D7FF, just below the surrogates
      {"\xee\x80\x80", true},      // U+E000, just above them
      {"\xef\xbf\xbf", true},      // U+FFFF
      {"\xf0\x90\x80\x80", true},  // U+10000, shortest four-byte form
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF, the last code point
      {"\x80", false},             // continuation without a lead byte
      {"a\xbf"
       "b",
       false},                          // ditto, inside text
      {"\xc0\x80", false},              // overlong NUL
      {"\xc1\xbf", false},              // overlong U+007F
      {"\xe0\x9f\xbf", false},          // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", false},      // overlong U+FFFF
      {"\xed\xa0\x80", false},          // U+D800, a surrogate
      {"\xed\xbf\xbf", false},          // U+DFFF, a surrogate
      {"\xf4\x90\x80\x80", false},      // U+110000, past Unicode
      {"\xf8\x88\x80\x80\x80", false},  // five-byte form
      {"\xfe", false},
      {"\xff", false},
      {"\xe2\x82", false},      // truncated at the end
      {"\xe2\x28\xa1", false},  // second byte is not a continuation
      {"\xf0\x9f\x98", false},  // truncated four-byte form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pemrox::core::is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
  }
}

TEST(EnvelopeFile, OpensAFileAndRejectsMissingOrOdd) {
  TempDir dir;
  const Bytes key = key_of_length(32);
  const fs::path file = dir.path() / "run.py.enc";
  write_file(file, pemrox::crypto::seal_envelope(key, "print(42)\n"));
  EXPECT_EQ(pemrox::crypto::open_envelope_file(key, file), "print(42)\n");

  EXPECT_NE(message_of([&] {
              pemrox::crypto::open_envelope_file(key, dir.path() / "absent");
            }).find("not found"),
            std::string::npos);
  EXPECT_THROW(pemrox::crypto::open_envelope_file(key, dir.path()), CryptoError);

  write_file(file, "short");
  const std::string message = message_of([&] { pemrox::crypto::open_envelope_file(key, file); });
  EXPECT_NE(message.find("too short"), std::string::npos);
  EXPECT_NE(message.find("run.py.enc"), std::string::npos);
}

TEST(ContentKeyHolder, KeepsTheKeyAndRejectsBadLengths) {
  const Bytes first = key_of_length(32, 3);
  pemrox::crypto::set_content_key(first);
  EXPECT_EQ(pemrox::crypto::content_key(), first);

  const Bytes second = key_of_length(16, 4);
  pemrox::crypto::set_content_key(second);
  EXPECT_EQ(pemrox::crypto::content_key(), second);

  EXPECT_THROW(pemrox::crypto::set_content_key(key_of_length(20)), CryptoError);
  EXPECT_THROW(pemrox::crypto::set_content_key({}), CryptoError);
  EXPECT_EQ(pemrox::crypto::content_key(), second);  // a rejected key changes nothing
}

// ---------------------------------------------------------------------------------------------
// Unwrapping the content key, with key sets made by pemrox-pack

class UnwrapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const auto keygen = [](const std::vector<std::string>& args) {
      std::string err;
      if (run_pack(args, dir_->path(), &err) != 0) {
        setup_error_ += "pemrox-pack keygen failed: " + err;
      }
    };
    keygen({"keygen", (dir_->path() / "pkcs8").string()});
    keygen({"keygen", "--pkcs1", (dir_->path() / "pkcs1").string()});
    keygen({"keygen", (dir_->path() / "other").string()});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(setup_error_.empty()) << setup_error_; }

  static fs::path keys(const char* set) { return dir_->path() / set / "keys"; }
  static fs::path scratch() { return dir_->path(); }

  // The set's public key, for wrapping test keys.
  static std::unique_ptr<Botan::Public_Key> public_key(const char* set) {
    return std::unique_ptr<Botan::Public_Key>(
        Botan::X509::load_key((keys(set) / "public.pem").string()));
  }

  static void wrap_with(const char* set, const Bytes& plain, const std::string& padding,
                        const fs::path& out) {
    Botan::AutoSeeded_RNG rng;
    const auto pub = public_key(set);
    Botan::PK_Encryptor_EME enc(*pub, rng, padding);
    const auto wrapped = enc.encrypt(plain, rng);
    write_file(out, std::string(wrapped.begin(), wrapped.end()));
  }

  static TempDir* dir_;
  static std::string setup_error_;
};

TempDir* UnwrapTest::dir_ = nullptr;
std::string UnwrapTest::setup_error_;

TEST_F(UnwrapTest, BothPemFormsGiveTheKeyThatOpensWhatPackSealed) {
  const struct {
    const char* set;
    const char* header;
  } cases[] = {{"pkcs8", "-----BEGIN PRIVATE KEY-----"},
               {"pkcs1", "-----BEGIN RSA PRIVATE KEY-----"}};
  const std::string script = "print('sealed by pemrox-pack \xe2\x9c\x93')\n";
  write_file(scratch() / "script.py", script);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    ASSERT_EQ(read_file(keys(c.set) / "private.pem").rfind(c.header, 0), 0u);
    const Bytes key = pemrox::crypto::unwrap_content_key(keys(c.set) / "private.pem",
                                                         keys(c.set) / "aes_key.enc");
    ASSERT_EQ(key.size(), 32u);

    const fs::path sealed = scratch() / (std::string(c.set) + ".enc");
    ASSERT_EQ(run_pack({"seal", keys(c.set).string(), (scratch() / "script.py").string(),
                        sealed.string()},
                       scratch()),
              0);
    EXPECT_EQ(pemrox::crypto::open_envelope_file(key, sealed), script);
  }
}

TEST_F(UnwrapTest, PkcsOneAndPkcsEightOfOneRsaKeyUnwrapTheSameKey) {
  // Re-encode the PKCS#8 key of one set as PKCS#1 and compare the unwrapped bytes.
  Botan::DataSource_Stream source((keys("pkcs8") / "private.pem").string());
  const std::unique_ptr<Botan::Private_Key> rsa(Botan::PKCS8::load_key(source));
  const fs::path pkcs1 = scratch() / "same-key-pkcs1.pem";
  write_file(pkcs1, Botan::PEM_Code::encode(rsa->private_key_bits(), "RSA PRIVATE KEY"));

  const fs::path wrapped = keys("pkcs8") / "aes_key.enc";
  const Bytes from8 = pemrox::crypto::unwrap_content_key(keys("pkcs8") / "private.pem", wrapped);
  const Bytes from1 = pemrox::crypto::unwrap_content_key(pkcs1, wrapped);
  EXPECT_EQ(from8.size(), 32u);
  EXPECT_EQ(from8, from1);
}

TEST_F(UnwrapTest, ReturnsExactlyTheWrappedAesKeyAndRejectsOtherLengths) {
  const struct {
    std::size_t length;
    bool accepted;
  } cases[] = {{16, true},  {24, true},  {32, true},  {0, false}, {1, false},
               {20, false}, {31, false}, {33, false}, {48, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes plain = key_of_length(c.length, static_cast<std::uint8_t>(c.length));
    const fs::path wrapped = scratch() / "test_key.enc";
    wrap_with("pkcs1", plain, "EME1(SHA-160)", wrapped);
    if (c.accepted) {
      EXPECT_EQ(pemrox::crypto::unwrap_content_key(keys("pkcs1") / "private.pem", wrapped), plain);
    } else {
      EXPECT_THROW(pemrox::crypto::unwrap_content_key(keys("pkcs1") / "private.pem", wrapped),
                   CryptoError);
    }
  }
}

TEST_F(UnwrapTest, OtherOaepParametersAreNotAccepted) {
  const fs::path wrapped = scratch() / "sha256.enc";
  wrap_with("pkcs8", key_of_length(32), "EME1(SHA-256)", wrapped);
  EXPECT_THROW(pemrox::crypto::unwrap_content_key(keys("pkcs8") / "private.pem", wrapped),
               CryptoError);
  wrap_with("pkcs8", key_of_length(32), "PKCS1v15", wrapped);
  EXPECT_THROW(pemrox::crypto::unwrap_content_key(keys("pkcs8") / "private.pem", wrapped),
               CryptoError);
}

TEST_F(UnwrapTest, WrongPrivateKeyFails) {
  for (const char* set : {"other", "pkcs1"}) {
    SCOPED_TRACE(set);
    EXPECT_THROW(pemrox::crypto::unwrap_content_key(keys(set) / "private.pem",
                                                    keys("pkcs8") / "aes_key.enc"),
                 CryptoError);
  }
}

TEST_F(UnwrapTest, MissingDamagedOrWrongFilesFail) {
  const fs::path good_pem = keys("pkcs8") / "private.pem";
  const fs::path good_wrapped = keys("pkcs8") / "aes_key.enc";
  const std::string wrapped_bytes = read_file(good_wrapped);
  const std::string pem_text = read_file(good_pem);
  const auto file = [](const char* name, std::string_view content) {
    const fs::path p = scratch() / name;
    write_file(p, content);
    return p;
  };

  const struct {
    const char* name;
    fs::path pem;
    fs::path wrapped;
    const char* message;
  } cases[] = {
      {"missing private key", scratch() / "absent.pem", good_wrapped, "not found"},
      {"missing wrapped key", good_pem, scratch() / "absent.enc", "not found"},
      {"private key is a folder", scratch(), good_wrapped, "not a regular file"},
      {"not PEM at all", file("garbage.pem", "this is not a key\n"), good_wrapped, "PEM"},
      {"public key instead", keys("pkcs8") / "public.pem", good_wrapped, "PUBLIC KEY"},
      {"PKCS#1 label, junk inside",
       file("junk1.pem", Botan::PEM_Code::encode(key_of_length(64), "RSA PRIVATE KEY")),
       good_wrapped, "malformed"},
      {"PKCS#8 label, junk inside",
       file("junk8.pem", Botan::PEM_Code::encode(key_of_length(64), "PRIVATE KEY")), good_wrapped,
       "malformed"},
      {"PEM cut short", file("cut.pem", pem_text.substr(0, pem_text.size() / 2)), good_wrapped, ""},
      {"empty wrapped key", good_pem, file("empty.enc", ""), "decrypt"},
      {"wrapped key cut by one byte", good_pem,
       file("cut.enc", wrapped_bytes.substr(0, wrapped_bytes.size() - 1)), "decrypt"},
      {"wrapped key altered", good_pem,
       file("flip.enc",
            std::string(1, static_cast<char>(wrapped_bytes[0] ^ 0x40)) + wrapped_bytes.substr(1)),
       "decrypt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message =
        message_of([&] { pemrox::crypto::unwrap_content_key(c.pem, c.wrapped); });
    EXPECT_NE(message, "<no exception>");
    EXPECT_EQ(message.rfind("not a CryptoError", 0), std::string::npos) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

}  // namespace
