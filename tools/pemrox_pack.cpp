// pemrox-pack: makes agent key sets, seals and opens script envelopes, and builds script
// packages (zip archives) as the agent expects them.
//
//   pemrox-pack keygen [--pkcs1] [--force] DIR
//   pemrox-pack seal KEYS IN OUT
//   pemrox-pack open KEYS IN
//   pemrox-pack package KEYS [SRC...] [--raw NAME=PATH]... -o ZIP
//
// Exit status: 0 on success, 1 on a failure, 2 on a usage error (or a refused overwrite).
#include <botan/auto_rng.h>
#include <botan/pem.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/rsa.h>
#include <botan/x509_key.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"
#include "crypto/content_key.hpp"
#include "crypto/envelope.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace crypto = pemrox::crypto;
namespace platform = pemrox::platform;

// Runs one subcommand per call: main hands the command line to run, which picks a cmd_ function by
// exact name, and that function splits its own arguments with parse. Failures travel as exceptions
// up to main, where the exception type decides the exit status. The key folder ties the commands
// together: keygen fills it, and seal, open and package recover the content key from its
// private.pem and aes_key.enc. Packaging gathers every member in memory and checks the names
// before the archive is opened.
constexpr const char* kUsage =
    "usage:\n"
    "  pemrox-pack keygen [--pkcs1] [--force] DIR\n"
    "      create DIR/keys/ with private.pem (PKCS#8, or PKCS#1 with --pkcs1), public.pem\n"
    "      and aes_key.enc (a fresh AES-256 content key wrapped with the RSA key); a new keys/\n"
    "      folder is made for its owner alone (0700);\n"
    "      an existing private.pem is kept unless --force is given\n"
    "  pemrox-pack seal KEYS IN OUT\n"
    "      seal the file IN into the envelope OUT with the content key of the folder KEYS\n"
    "  pemrox-pack open KEYS IN\n"
    "      print the plaintext of the envelope IN\n"
    "  pemrox-pack package KEYS [SRC...] [--raw NAME=PATH]... -o ZIP\n"
    "      write the script package ZIP: one top-level folder per SRC (named after it) with\n"
    "      run.py and require.py sealed (.enc), every other file copied; --raw adds the bytes\n"
    "      of PATH as the member NAME, verbatim\n";

// A malformed command line: exit 2 with the usage text.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An operation refused to protect existing data: exit 2, no usage text.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Whoever unwraps aes_key.enc must use the same scheme, or decryption fails. With a 2048-bit key
// this padding leaves 256 - 2*20 - 2 = 214 bytes for the payload, so the 32-byte content key fits
// in one block.
constexpr const char* kWrapPadding = "EME1(SHA-160)";  // RSA-OAEP, SHA-1, MGF1-SHA-1, no label

// Callers that write key material rely on the default for owner_only; cmd_seal passes false
// because its output is an envelope and not a key.
void write_file(const fs::path& target, std::string_view data, bool owner_only = true) {
  pemrox::core::write_file_atomic(target, data, owner_only);
}

// Needs both halves of the key set: the private key unwraps the content key, so files from two
// different keygen runs do not work together.
std::vector<std::uint8_t> load_content_key(const fs::path& keys) {
  return crypto::unwrap_content_key(keys / "private.pem", keys / "aes_key.enc");
}

// The command line of one subcommand: positional arguments and options.
struct Args {
  // Order matters: for seal, open and package the first entry is the key folder, and for package
  // the rest are script folders.
  std::vector<std::string> positional;
  // A set, so repeating a flag has no further effect.
  std::set<std::string> flags;
  std::vector<std::pair<std::string, std::string>> valued;  // in command-line order
};

// Splits argv[first..] into positionals, the given flags and the given options with a value.
Args parse(int argc, char** argv, int first, const std::set<std::string>& flags,
           const std::set<std::string>& valued) {
  Args args;
  bool options_done = false;
  for (int i = first; i < argc; ++i) {
    // Options match by their whole text, so "--raw=a=b" is an unknown option while "--raw"
    // followed by "a=b" is accepted.
    const std::string arg = argv[i];
    // A lone "-" is shorter than two characters and so counts as a positional, as does everything
    // after "--", which lets a path begin with a dash.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      args.positional.push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (flags.count(arg) != 0) {
      args.flags.insert(arg);
    } else if (valued.count(arg) != 0) {
      if (i + 1 >= argc) {
        throw UsageError(arg + " needs a value");
      }
      // Stepping i here consumes the value, so the loop does not see it again as a positional. The
      // value is taken as it stands, even if it starts with a dash.
      args.valued.emplace_back(arg, argv[++i]);
    } else {
      throw UsageError("unknown option " + arg);
    }
  }
  return args;
}

void expect_positional(const Args& args, std::size_t count, const char* command) {
  if (args.positional.size() != count) {
    throw UsageError(std::string(command) + " takes " + std::to_string(count) +
                     " argument(s), got " + std::to_string(args.positional.size()));
  }
}

int cmd_keygen(int argc, char** argv) {
  const Args args = parse(argc, argv, 2, {"--pkcs1", "--force"}, {});
  expect_positional(args, 1, "keygen");
  const fs::path keys = fs::path(args.positional[0]) / "keys";
  const fs::path private_pem = keys / "private.pem";

  std::error_code ec;
  // symlink_status looks at the link itself, so a private.pem that is a dangling symlink also
  // counts as existing and is kept without --force.
  if (fs::exists(fs::symlink_status(private_pem, ec)) && args.flags.count("--force") == 0) {
    throw Refused(private_pem.string() + " already exists; use --force to replace the key set");
  }
  // The folder holds the private key: made for its owner alone, as delivered keys are installed
  // (an existing one keeps the mode its owner gave it).
  if (!keys.parent_path().empty()) fs::create_directories(keys.parent_path());
  if (fs::create_directory(keys))
    fs::permissions(keys, fs::perms::owner_all, fs::perm_options::replace);

  Botan::AutoSeeded_RNG rng;
  const Botan::RSA_PrivateKey key(rng, 2048);
  // The two forms differ in content as well as label: private_key_bits is the bare RSA structure,
  // while PKCS#8 wraps it together with an algorithm identifier.
  const std::string private_text =
      args.flags.count("--pkcs1") != 0
          ? Botan::PEM_Code::encode(key.private_key_bits(), "RSA PRIVATE KEY")
          : Botan::PKCS8::PEM_encode(key);
  const std::string public_text = Botan::X509::PEM_encode(key);

  // 32 bytes give the 256-bit content key. It is never written in the clear; only its wrapped form
  // reaches the disk.
  const auto content_key = rng.random_vec(32);
  Botan::PK_Encryptor_EME encryptor(key, rng, kWrapPadding);
  const auto wrapped = encryptor.encrypt(content_key, rng);

  // The private key last: until it is in place, a half-made set is not taken for a finished one.
  write_file(keys / "aes_key.enc",
             std::string_view(reinterpret_cast<const char*>(wrapped.data()), wrapped.size()));
  write_file(keys / "public.pem", public_text);
  write_file(private_pem, private_text);
  std::cout << "wrote " << private_pem.string() << ", " << (keys / "public.pem").string() << " and "
            << (keys / "aes_key.enc").string() << "\n";
  return 0;
}

int cmd_seal(int argc, char** argv) {
  const Args args = parse(argc, argv, 2, {}, {});
  expect_positional(args, 3, "seal");
  const auto key = load_content_key(args.positional[0]);
  const std::string plaintext = pemrox::core::read_file(args.positional[1]);
  // Only a warning: the envelope is still written and the exit status stays 0.
  if (!pemrox::core::is_valid_utf8(plaintext)) {
    std::cerr << "pemrox-pack: warning: " << args.positional[1]
              << " is not valid UTF-8; the agent will refuse to open the envelope\n";
  }
  write_file(args.positional[2], crypto::seal_envelope(key, plaintext), false);
  return 0;
}

int cmd_open(int argc, char** argv) {
  const Args args = parse(argc, argv, 2, {}, {});
  expect_positional(args, 2, "open");
  const auto key = load_content_key(args.positional[0]);
  const std::string plaintext = crypto::open_envelope_file(key, args.positional[1]);
  // Must come before the first write, since bytes already sent would not be covered by the mode
  // change.
  platform::binary_standard_output();  // the plaintext byte for byte
  std::cout.write(plaintext.data(), static_cast<std::streamsize>(plaintext.size()));
  // Flushing here brings a write error, such as a full disk, to the check below; left to program
  // exit, it would go unnoticed and the status would be 0.
  std::cout.flush();
  if (!std::cout) {
    throw std::runtime_error("cannot write to standard output");
  }
  return 0;
}

// One file entry of the archive, with its final bytes: content that needs sealing is sealed before
// it is stored here.
struct Member {
  std::string name;
  std::string data;
};

// The name of the folder `src`, also when given with a trailing slash or as ".".
std::string folder_name(const fs::path& src) {
  // For "jobs/foo/" the normalized path ends in a slash and has an empty filename, so the parent
  // step yields "foo"; "." becomes the current folder's path in the same way. The root folder
  // still ends up empty, which add_script_folder rejects.
  fs::path p = fs::absolute(src).lexically_normal();
  if (p.filename().empty()) {
    p = p.parent_path();
  }
  return p.filename().string();
}

// The members for one script folder: run.py and require.py sealed, everything else verbatim.
void add_script_folder(const fs::path& src, const std::vector<std::uint8_t>& key,
                       std::vector<Member>& members, std::vector<std::string>& folders) {
  // The overloads with an error code return false instead of throwing, so an unreadable or absent
  // path gets the messages below.
  std::error_code ec;
  if (!fs::is_directory(src, ec)) {
    throw std::runtime_error("not a folder: " + src.string());
  }
  if (!fs::is_regular_file(src / "run.py", ec)) {
    throw std::runtime_error("script folder has no run.py: " + src.string());
  }
  const std::string name = folder_name(src);
  if (name.empty() || name == "." || name == "..") {
    throw std::runtime_error("cannot name a script after the folder " + src.string());
  }
  folders.push_back(name);

  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (entry.is_regular_file()) {
      // Only regular files are collected, so an empty subfolder leaves no trace in the archive.
      files.push_back(entry.path().lexically_relative(src));
    }
  }
  // Directory iteration has no defined order; sorting gives the same member order for the same
  // tree.
  std::sort(files.begin(), files.end());
  for (const auto& relative : files) {
    // Member names in a zip use forward slashes on every platform, which generic_string provides.
    const std::string rel = relative.generic_string();
    std::string data = pemrox::core::read_file(src / relative);
    // The comparison uses the path relative to the script folder, so only top-level files match:
    // "run.py" in folder job becomes "job/run.py.enc", while "lib/run.py" is copied unsealed as
    // "job/lib/run.py".
    if (rel == "run.py" || rel == "require.py") {
      members.push_back({name + "/" + rel + ".enc", crypto::seal_envelope(key, data)});
    } else {
      members.push_back({name + "/" + rel, std::move(data)});
    }
  }
}

// Returns a copy because the text belongs to the archive and is gone once that is discarded.
std::string zip_error_text(zip_t* archive) { return zip_strerror(archive); }

void write_zip(const fs::path& target, const std::vector<std::string>& folders,
               const std::vector<Member>& members) {
  int error = 0;
  // libzip takes a file name as UTF-8 on every system.
  const std::u8string name = target.u8string();
  zip_t* archive =
      zip_open(reinterpret_cast<const char*>(name.c_str()), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // There is no archive to ask for the error here, so the text comes from the bare code and is
  // copied before zip_error_fini releases it.
  if (archive == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    const std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw std::runtime_error("cannot create " + target.string() + ": " + text);
  }
  try {
    for (const auto& folder : folders) {
      if (zip_dir_add(archive, folder.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
        throw std::runtime_error("cannot add folder " + folder + ": " + zip_error_text(archive));
      }
    }
    for (const auto& member : members) {
      // The buffers stay alive until zip_close, which is when libzip reads them.
      zip_source_t* source = zip_source_buffer(archive, member.data.data(), member.data.size(), 0);
      if (source == nullptr) {
        throw std::runtime_error("cannot add " + member.name + ": " + zip_error_text(archive));
      }
      // On success the archive takes ownership of the source; on failure it stays with the caller,
      // hence the free in this branch only.
      if (zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
        zip_source_free(source);
        throw std::runtime_error("cannot add " + member.name + ": " + zip_error_text(archive));
      }
    }
  } catch (...) {
    // Releases the archive without writing anything. The exception text was already built from it,
    // so the order is sound.
    zip_discard(archive);
    throw;
  }
  // The archive is written out here, so disk errors show up at this point. A failed close leaves
  // the handle open, and it must still be discarded after its error text is read.
  if (zip_close(archive) != 0) {
    const std::string text = zip_error_text(archive);
    zip_discard(archive);
    throw std::runtime_error("cannot write " + target.string() + ": " + text);
  }
}

int cmd_package(int argc, char** argv) {
  const Args args = parse(argc, argv, 2, {}, {"-o", "--raw"});
  if (args.positional.empty()) {
    throw UsageError("package needs the KEYS folder");
  }
  std::string output;
  std::vector<std::pair<std::string, fs::path>> raws;
  for (const auto& [option, value] : args.valued) {
    if (option == "-o") {
      if (!output.empty()) {
        throw UsageError("-o given twice");
      }
      output = value;
    } else {
      // Splits at the first "=", so "a.txt=x=y" gives the name "a.txt" and the path "x=y". An
      // empty name or path is a usage error.
      const auto eq = value.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
        throw UsageError("--raw takes NAME=PATH, got \"" + value + "\"");
      }
      raws.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    }
  }
  if (output.empty()) {
    throw UsageError("package needs -o ZIP");
  }
  const std::vector<std::string> sources(args.positional.begin() + 1, args.positional.end());
  if (sources.empty() && raws.empty()) {
    throw UsageError("package needs at least one SRC folder or --raw member");
  }

  std::vector<Member> members;
  std::vector<std::string> folders;
  // With only --raw members nothing is sealed, so the key folder argument is required but its
  // files are not read.
  if (!sources.empty()) {
    const auto key = load_content_key(args.positional[0]);
    for (const auto& src : sources) {
      add_script_folder(src, key, members, folders);
    }
  }
  for (const auto& [name, path] : raws) {
    members.push_back({name, pemrox::core::read_file(path)});
  }

  // Folder and file names share one set, folders with the trailing slash they have in the archive.
  // Sources a/job and b/job both insert "job/" and stop here; a source holding both run.py and
  // run.py.enc stops in the second loop.
  std::set<std::string> seen;
  for (const auto& folder : folders) {
    if (!seen.insert(folder + "/").second) {
      throw std::runtime_error("two script folders are named " + folder);
    }
  }
  for (const auto& member : members) {
    if (!seen.insert(member.name).second) {
      throw std::runtime_error("the archive would hold " + member.name + " twice");
    }
  }

  write_zip(output, folders, members);
  std::cout << "wrote " << output << ": " << folders.size() << " script(s), " << members.size()
            << " file(s)\n";
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2) {
    throw UsageError("no command given");
  }
  const std::string_view command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (command == "keygen") return cmd_keygen(argc, argv);
  if (command == "seal") return cmd_seal(argc, argv);
  if (command == "open") return cmd_open(argc, argv);
  if (command == "package") return cmd_package(argc, argv);
  throw UsageError("unknown command \"" + std::string(command) + "\"");
}

}  // namespace

// The order of the handlers matters: UsageError and Refused are both std::exception too, so the
// general handler placed first would turn their status 2 into 1.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "pemrox-pack: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const Refused& e) {
    std::cerr << "pemrox-pack: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "pemrox-pack: " << e.what() << "\n";
    return 1;
  }
}
