#pragma once
// File operations whose safe form differs between systems.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace pemrox::platform {

// Renames `from` to `to` but never over another entry: when `to` is taken the rename is refused
// with std::filesystem::filesystem_error ("File exists"). A rename onto the same entry (a name
// that differs only in case on a case-insensitive file system) is carried out.
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// A file that replaces `target` once it is complete. The bytes go to a hidden temporary beside
// the target (".<name>.upload.<random>"); commit() flushes it to disk and renames it over the
// target, so a reader sees the old file or the new one, never a part. Destroyed without commit(),
// the temporary is removed and the target is left as it was. Errors throw
// std::filesystem::filesystem_error.
class ReplacementFile {
 public:
  explicit ReplacementFile(const std::filesystem::path& target);
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  void write(std::string_view bytes);
  // An existing regular file's permission bits carry over to its replacement.
  void commit();
  const std::filesystem::path& temporary() const { return temp_; }

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  std::intptr_t handle_ = -1;  // a file descriptor, or a HANDLE on Windows
  bool committed_ = false;
};

}  // namespace pemrox::platform
