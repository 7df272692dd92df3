#pragma once
// File operations whose safe form differs between systems.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/descriptor.hpp"

namespace pemrox::platform {

// Marks every descriptor the process holds close-on-exec: for those that libraries open without
// asking (the crypto library's random device), called once they are open.
void close_on_exec_all();

// Opens `path` for appending (created when missing) as a C stream that no child inherits;
// nullptr with errno set when it cannot be opened.
std::FILE* open_for_append(const std::filesystem::path& path);

// Opens `path` for reading (read it with read_all of rooted_dir.hpp) so that the reader never
// keeps another program, or the agent itself, from replacing, renaming or removing the file
// meanwhile: on Windows it is shared for reading, writing and deletion (a replacement renamed
// over it goes through at once, and the reader goes on with the file it opened); elsewhere every
// open is. Not inherited by children. Throws std::system_error ("cannot open <path>: <reason>").
Descriptor open_for_reading(const std::filesystem::path& path);

// Standard output passes its bytes as they are, from here on (Windows would write each "\n" as
// "\r\n"); nothing to do elsewhere.
void binary_standard_output();

// Makes `folder` the working directory of the process; std::filesystem::filesystem_error with the
// system's reason when it cannot be entered (missing, not a folder, no permission).
void change_working_directory(const std::filesystem::path& folder);

// Who may read a replacement file: the replaced file's permission bits carried over (new files get
// the usual 0666 less the umask), the owner only (0600 from the moment the file exists, whatever
// the umask), or everyone (0644 less the umask).
enum class FileAccess { kKeepExisting, kOwnerOnly, kShared };

// A file that replaces `target` once it is complete. The bytes go to a hidden temporary beside
// the target (".<name>.<tag>.<random>"); commit() flushes it to disk and renames it over the
// target, so a reader sees the old file or the new one, never a part. Destroyed without commit(),
// the temporary is removed and the target is left as it was. Errors throw
// std::filesystem::filesystem_error.
//
// The folder is opened once, when the file is made: the temporary, the rename and the flush all
// go through its descriptor (a Place gives one that was resolved safely; a path is resolved then).
class ReplacementFile {
 public:
  explicit ReplacementFile(const std::filesystem::path& target,
                           FileAccess access = FileAccess::kKeepExisting,
                           std::string_view tag = "upload");
  explicit ReplacementFile(Place target, FileAccess access = FileAccess::kKeepExisting,
                           std::string_view tag = "upload");
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  void write(std::string_view bytes);
  void commit();
  const std::filesystem::path& temporary() const { return temp_; }

 private:
  Place target_;
  std::string temp_name_;
  std::filesystem::path temp_;  // for messages
  FileAccess access_;
  std::intptr_t handle_ = -1;  // a file descriptor, or a HANDLE on Windows
  bool committed_ = false;
};

}  // namespace pemrox::platform
