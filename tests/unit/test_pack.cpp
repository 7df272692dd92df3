// The pemrox-pack tool, run as a separate process: key sets, sealing, opening and packaging.
#include <botan/auto_rng.h>
#include <botan/data_src.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/x509_key.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "crypto/content_key.hpp"
#include "crypto/envelope.hpp"
#include "support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using pemrox::testing::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

using pemrox::testing::Result;
using pemrox::testing::run_pack;

// Every member of a zip archive, name -> bytes, read back with libzip.
std::map<std::string, std::string> read_zip(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) {
    throw std::runtime_error("cannot open " + path.string());
  }
  std::map<std::string, std::string> members;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive, i, 0, &st) != 0) {
      zip_discard(archive);
      throw std::runtime_error("cannot stat a member");
    }
    std::string data(st.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    const zip_int64_t n = file ? zip_fread(file, data.data(), st.size) : -1;
    if (file) zip_fclose(file);
    if (n != static_cast<zip_int64_t>(st.size)) {
      zip_discard(archive);
      throw std::runtime_error(std::string("cannot read ") + st.name);
    }
    members[st.name] = std::move(data);
  }
  zip_discard(archive);
  return members;
}

std::set<std::string> names_of(const std::map<std::string, std::string>& members) {
  std::set<std::string> names;
  for (const auto& [name, data] : members) names.insert(name);
  return names;
}

// ---------------------------------------------------------------------------------------------
// keygen

TEST(PackKeygen, WritesAConsistentOwnerOnlyKeySet) {
  const struct {
    const char* name;
    std::vector<std::string> flags;
    const char* header;
  } cases[] = {{"pkcs8", {}, "-----BEGIN PRIVATE KEY-----\n"},
               {"pkcs1", {"--pkcs1"}, "-----BEGIN RSA PRIVATE KEY-----\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path base = dir.path() / "not" / "yet" / "there";
    std::vector<std::string> args{"keygen"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(base.string());
    const Result r = run_pack(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;

    const fs::path keys = base / "keys";
    struct stat folder {};
    ASSERT_EQ(::stat(keys.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);  // not what the umask would leave (0755)
    std::set<std::string> entries;
    for (const auto& e : fs::directory_iterator(keys)) entries.insert(e.path().filename());
    EXPECT_EQ(entries, (std::set<std::string>{"aes_key.enc", "private.pem", "public.pem"}));
    for (const auto& name : entries) {
      struct stat st {};
      ASSERT_EQ(::stat((keys / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }

    const std::string private_text = read_file(keys / "private.pem");
    EXPECT_EQ(private_text.rfind(c.header, 0), 0u);
    EXPECT_EQ(read_file(keys / "public.pem").rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    EXPECT_EQ(fs::file_size(keys / "aes_key.enc"), 256u);  // one RSA-2048 block

    // public.pem belongs to private.pem, and is a 2048-bit RSA key.
    const std::unique_ptr<Botan::Public_Key> pub(
        Botan::X509::load_key((keys / "public.pem").string()));
    EXPECT_EQ(pub->algo_name(), "RSA");
    EXPECT_EQ(pub->key_length(), 2048u);
    Botan::AutoSeeded_RNG rng;
    Botan::PK_Encryptor_EME enc(*pub, rng, "EME1(SHA-160)");
    const std::string probe_text = "probe";
    const auto probe = enc.encrypt(reinterpret_cast<const std::uint8_t*>(probe_text.data()),
                                   probe_text.size(), rng);
    const fs::path probe_file = dir.path() / "probe.enc";
    write_file(probe_file, std::string(probe.begin(), probe.end()));
    // A 5-byte payload is no AES key, so unwrapping must decrypt it and then refuse its length.
    try {
      pemrox::crypto::unwrap_content_key(keys / "private.pem", probe_file);
      ADD_FAILURE() << "a 5-byte key was accepted";
    } catch (const pemrox::crypto::CryptoError& e) {
      EXPECT_NE(std::string(e.what()).find("5 bytes"), std::string::npos) << e.what();
    }

    EXPECT_EQ(pemrox::crypto::unwrap_content_key(keys / "private.pem", keys / "aes_key.enc").size(),
              32u);
  }
}

TEST(PackKeygen, EachRunMakesFreshKeys) {
  TempDir dir;
  ASSERT_EQ(run_pack({"keygen", (dir.path() / "a").string()}, dir.path()).status, 0);
  ASSERT_EQ(run_pack({"keygen", (dir.path() / "b").string()}, dir.path()).status, 0);
  const auto key = [&](const char* set) {
    const fs::path keys = dir.path() / set / "keys";
    return pemrox::crypto::unwrap_content_key(keys / "private.pem", keys / "aes_key.enc");
  };
  EXPECT_NE(read_file(dir.path() / "a/keys/private.pem"),
            read_file(dir.path() / "b/keys/private.pem"));
  EXPECT_NE(key("a"), key("b"));
}

TEST(PackKeygen, KeepsAnExistingKeySetUnlessForced) {
  TempDir dir;
  const std::string base = (dir.path() / "agent").string();
  const fs::path keys = dir.path() / "agent" / "keys";
  ASSERT_EQ(run_pack({"keygen", base}, dir.path()).status, 0);
  const std::string old_private = read_file(keys / "private.pem");
  const std::string old_wrapped = read_file(keys / "aes_key.enc");

  const Result refused = run_pack({"keygen", base}, dir.path());
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("private.pem"), std::string::npos) << refused.err;
  EXPECT_EQ(read_file(keys / "private.pem"), old_private);
  EXPECT_EQ(read_file(keys / "aes_key.enc"), old_wrapped);

  // The owner's own choice of the folder's mode stays.
  fs::permissions(keys, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const Result forced = run_pack({"keygen", "--force", base}, dir.path());
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(fs::status(keys).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_NE(read_file(keys / "private.pem"), old_private);
  EXPECT_NE(read_file(keys / "aes_key.enc"), old_wrapped);
  EXPECT_EQ(pemrox::crypto::unwrap_content_key(keys / "private.pem", keys / "aes_key.enc").size(),
            32u);
}

// ---------------------------------------------------------------------------------------------
// command line

TEST(PackCommandLine, UsageErrorsExitWithTwoAndTheUsageText) {
  const std::vector<std::vector<std::string>> cases{
      {},
      {"bogus"},
      {"keygen"},
      {"keygen", "a", "b"},
      {"keygen", "--nope", "dir"},
      {"seal", "keys", "in"},
      {"seal", "keys", "in", "out", "extra"},
      {"open", "keys"},
      {"package"},
      {"package", "keys", "src"},
      {"package", "keys", "-o", "out.zip"},
      {"package", "keys", "src", "-o"},
      {"package", "keys", "src", "-o", "a.zip", "-o", "b.zip"},
      {"package", "keys", "--raw", "no-equals-sign", "-o", "out.zip"},
      {"package", "keys", "--raw", "=path", "-o", "out.zip"},
      {"package", "keys", "--raw", "name=", "-o", "out.zip"},
  };
  TempDir dir;
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Result r = run_pack(args, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "out.zip"));
}

// ---------------------------------------------------------------------------------------------
// seal, open, package: share one key set

class PackWithKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    for (const char* set : {"main", "other"}) {
      const Result r = run_pack({"keygen", (dir_->path() / set).string()}, dir_->path());
      if (r.status != 0) setup_error_ += r.err;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(setup_error_.empty()) << setup_error_; }

  static fs::path base() { return dir_->path(); }
  static std::string keys(const char* set = "main") {
    return (dir_->path() / set / "keys").string();
  }
  static std::vector<std::uint8_t> content_key(const char* set = "main") {
    return pemrox::crypto::unwrap_content_key(fs::path(keys(set)) / "private.pem",
                                              fs::path(keys(set)) / "aes_key.enc");
  }
  static Result pack(const std::vector<std::string>& args) { return run_pack(args, base()); }

  static TempDir* dir_;
  static std::string setup_error_;
};

TempDir* PackWithKeys::dir_ = nullptr;
std::string PackWithKeys::setup_error_;

TEST_F(PackWithKeys, SealAndOpenRoundTrip) {
  const std::string script = "import os\nprint('gr\xc3\xbc\xc3\x9f dich')";  // no final newline
  const fs::path in = base() / "round.py";
  const fs::path out = base() / "round.py.enc";
  write_file(in, script);
  const Result sealed = pack({"seal", keys(), in.string(), out.string()});
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_EQ(fs::file_size(out), 32 + script.size());
  EXPECT_EQ(pemrox::crypto::open_envelope_file(content_key(), out), script);

  const Result opened = pack({"open", keys(), out.string()});
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, script);

  // The tool opens what the library sealed, too.
  write_file(out, pemrox::crypto::seal_envelope(content_key(), "print('from the library')\n"));
  EXPECT_EQ(pack({"open", keys(), out.string()}).out, "print('from the library')\n");
}

TEST_F(PackWithKeys, SealAndOpenFailuresExitWithOne) {
  const fs::path in = base() / "fail.py";
  const fs::path env = base() / "fail.py.enc";
  write_file(in, "print(1)\n");
  ASSERT_EQ(pack({"seal", keys(), in.string(), env.string()}).status, 0);
  std::string tampered = read_file(env);
  tampered[20] ^= 0x10;
  const fs::path bad = base() / "tampered.enc";
  write_file(bad, tampered);

  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"missing input", {"seal", keys(), (base() / "absent.py").string(), env.string()}, "absent"},
      {"missing key folder",
       {"seal", (base() / "nokeys").string(), in.string(), (base() / "x.enc").string()},
       "not found"},
      {"tampered envelope", {"open", keys(), bad.string()}, "authentication"},
      {"other key set", {"open", keys("other"), env.string()}, "authentication"},
      {"missing envelope", {"open", keys(), (base() / "absent.enc").string()}, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = pack(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_FALSE(fs::exists(base() / "x.enc"));
}

TEST_F(PackWithKeys, PackageSealsScriptsAndCopiesTheRest) {
  const fs::path src = base() / "src";
  const std::string run_py = "print('http test')\n";
  const std::string require_py = "requests>=2\n";
  const std::string info_py = "INFO = {'name': 'http_test'}\n";
  const std::string binary("\x00\xff\x10 data", 8);
  write_file(src / "http_test/run.py", run_py);
  write_file(src / "http_test/require.py", require_py);
  write_file(src / "http_test/info.py", info_py);
  write_file(src / "http_test/helper.txt", "helper\n");
  write_file(src / "http_test/lib/run.py", "nested, not sealed\n");
  write_file(src / "http_test/lib/deep/blob.bin", binary);
  write_file(src / "minimal/run.py", "print('minimal')\n");
  write_file(base() / "hostile.txt", "hostile bytes\n");
  write_file(base() / "blob.bin", binary);

  const fs::path zip = base() / "scripts.zip";
  const Result r =
      pack({"package", keys(), (src / "http_test").string() + "/", (src / "minimal").string(),
            "--raw", "../evil.txt=" + (base() / "hostile.txt").string(), "--raw",
            "/abs.txt=" + (base() / "hostile.txt").string(), "--raw",
            "top.bin=" + (base() / "blob.bin").string(), "-o", zip.string()});
  ASSERT_EQ(r.status, 0) << r.err;

  const auto members = read_zip(zip);
  EXPECT_EQ(names_of(members), (std::set<std::string>{
                                   "http_test/",
                                   "http_test/run.py.enc",
                                   "http_test/require.py.enc",
                                   "http_test/info.py",
                                   "http_test/helper.txt",
                                   "http_test/lib/run.py",
                                   "http_test/lib/deep/blob.bin",
                                   "minimal/",
                                   "minimal/run.py.enc",
                                   "../evil.txt",
                                   "/abs.txt",
                                   "top.bin",
                               }));
  const auto key = content_key();
  EXPECT_EQ(pemrox::crypto::open_envelope(key, members.at("http_test/run.py.enc")), run_py);
  EXPECT_EQ(pemrox::crypto::open_envelope(key, members.at("http_test/require.py.enc")), require_py);
  EXPECT_EQ(pemrox::crypto::open_envelope(key, members.at("minimal/run.py.enc")),
            "print('minimal')\n");
  EXPECT_EQ(members.at("http_test/info.py"), info_py);
  EXPECT_EQ(members.at("http_test/helper.txt"), "helper\n");
  EXPECT_EQ(members.at("http_test/lib/run.py"), "nested, not sealed\n");
  EXPECT_EQ(members.at("http_test/lib/deep/blob.bin"), binary);
  EXPECT_EQ(members.at("../evil.txt"), "hostile bytes\n");
  EXPECT_EQ(members.at("/abs.txt"), "hostile bytes\n");
  EXPECT_EQ(members.at("top.bin"), binary);
}

TEST_F(PackWithKeys, PackageOfRawMembersOnlyNeedsNoKeys) {
  write_file(base() / "raw.txt", "just bytes");
  const fs::path zip = base() / "raw-only.zip";
  const Result r = pack({"package", (base() / "no-such-keys").string(), "--raw",
                         "a/b.txt=" + (base() / "raw.txt").string(), "-o", zip.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_zip(zip), (std::map<std::string, std::string>{{"a/b.txt", "just bytes"}}));
}

TEST_F(PackWithKeys, PackageFailuresWriteNoArchive) {
  const fs::path src = base() / "bad-src";
  write_file(src / "no_run/info.py", "INFO = {}\n");
  write_file(src / "one/run.py", "print(1)\n");
  write_file(src / "again/one/run.py", "print(2)\n");
  write_file(base() / "bytes.txt", "x");
  const std::string raw = (base() / "bytes.txt").string();

  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"folder without run.py", {(src / "no_run").string()}, "run.py"},
      {"not a folder", {raw}, "not a folder"},
      {"missing folder", {(src / "absent").string()}, "absent"},
      {"two folders with one name", {(src / "one").string(), (src / "again/one").string()}, "one"},
      {"raw member clashes with a script member",
       {(src / "one").string(), "--raw", "one/run.py.enc=" + raw},
       "twice"},
      {"raw member given twice", {"--raw", "x=" + raw, "--raw", "x=" + raw}, "twice"},
      {"raw source missing", {"--raw", "x=" + (base() / "absent.bin").string()}, "absent.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path zip = base() / "failed.zip";
    std::vector<std::string> args{"package", keys()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", zip.string()});
    const Result r = pack(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(zip));
  }
}

}  // namespace
