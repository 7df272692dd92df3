#pragma once
// The package archive: a ZIP file held in memory whose top-level folders are script packages.
// Every member is written below one root folder (scripts/), whatever its stored path says.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.hpp"

struct zip;

namespace pemrox::download {

// The components of a member path once it is safe to use below the root: a leading drive letter
// ("C:") and root are dropped, and so is every empty, "." and ".." component. With Windows names a
// backslash separates components too, and characters Windows refuses in names (: < > | " ? *)
// become "_", trailing dots and blanks are cut. An empty result names the root itself.
std::vector<std::string> clean_member_path(
    std::string_view name, bool windows_names = platform::backslash_separates_paths());

// The bytes are not a readable ZIP archive.
class NotAZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one archive may hold. An archive over either limit is refused before anything is written
// (the sizes its directory declares), and while writing (the bytes that really come out).
struct ArchiveLimits {
  std::size_t max_members = 10000;
  std::uint64_t max_bytes = std::uint64_t{1} << 30;  // all members unpacked together
};

class PackageArchive {
 public:
  // Opens the bytes as a ZIP archive and reads its directory. Throws NotAZipError when they are
  // not one (an empty body included), std::runtime_error when the archive is over the limits.
  explicit PackageArchive(std::string bytes, ArchiveLimits limits = {});
  ~PackageArchive();
  PackageArchive(const PackageArchive&) = delete;
  PackageArchive& operator=(const PackageArchive&) = delete;

  // The package folders: the first cleaned component of every member whose stored path holds a
  // separator, in order of first appearance, without repeats.
  const std::vector<std::string>& package_folders() const { return folders_; }

  // Writes every member below `root` at its cleaned path (made if missing), overwriting files of
  // the same path; a file is replaced as a whole, never written through a link. A member whose
  // cleaned path is empty is skipped. Folders on the way that are symbolic links, or files, stop
  // the extraction with std::runtime_error, as do read errors and the byte limit. Members that are
  // links in the archive are written as plain files holding the link text.
  void extract_to(const std::filesystem::path& root);

 private:
  struct Member {
    std::uint64_t index;
    std::string name;  // as stored, for messages
    std::vector<std::string> parts;
    bool directory;
  };

  void write_member(const std::filesystem::path& root, const Member& m, std::uint64_t& written);

  std::string bytes_;  // the archive reads from here
  ArchiveLimits limits_;
  struct zip* zip_ = nullptr;
  std::vector<Member> members_;
  std::vector<std::string> folders_;
};

}  // namespace pemrox::download
