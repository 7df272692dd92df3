/*
 * Opens files, keeps descriptors from leaking into child processes, and replaces files as a whole.
 * A ReplacementFile writes to a temporary file in the target's own folder, and commit() flushes it
 * and renames it over the target, so a reader sees the old content or the new one. Both names are
 * resolved against one folder descriptor, held from construction on. Without a successful commit()
 * the destructor deletes the temporary file.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "platform/posix/rooted_dir_system.hpp"
#include "platform/random.hpp"

namespace pemrox::platform {
namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

// Makes a finished rename durable; best effort, as some file systems refuse fsync on folders.
void sync_folder(int folder) {
  // Reopens the folder through its descriptor, not its path, so a folder moved meanwhile is still
  // the one synced.
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

int fd_of(const Descriptor& d) { return static_cast<int>(d.native()); }

// The folder of a target named by its path, opened once.
Place place_of(const fs::path& target) {
  const fs::path folder = target.parent_path();
  // A bare file name has no parent path and means the current folder.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), system::kFolderName);
  if (fd < 0) {
    // Saved at once, since building the exception may itself change errno.
    const int err = errno;
    throw fs::filesystem_error("cannot create a temporary file beside", target, errno_code(err));
  }
  return Place{Descriptor(fd), target.filename().string(), target};
}

}  // namespace

// Numbers 0 to 2 are left alone, so children still inherit the standard streams.
void close_on_exec_all() {
  const auto mark = [](int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  };
  // The open ones where the system lists them (a few dozen), else every possible number.
  std::error_code ec;
  // Collected first and marked afterwards: the listing's own descriptor is among them, is closed
  // by then, and is skipped because F_GETFD fails on it.
  std::vector<int> open;
  for (fs::directory_iterator it("/dev/fd", ec), end; !ec && it != end; it.increment(ec))
    open.push_back(std::atoi(it->path().filename().c_str()));
  if (!ec) {
    for (int fd : open)
      if (fd > 2) mark(fd);
    return;
  }
  const long top = ::sysconf(_SC_OPEN_MAX);
  // An unknown limit or one above 65536 is cut to 65536, which bounds the number of calls.
  for (int fd = 3; fd < (top > 0 && top < 65536 ? top : 65536); ++fd) mark(fd);
}

// Returns null on failure, where open_for_reading throws.
std::FILE* open_for_append(const fs::path& path) {
  return std::fopen(path.c_str(), "abe");  // "e": close-on-exec
}

Descriptor open_for_reading(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    throw std::system_error(errno_code(err), "cannot open " + path.string());
  }
  return Descriptor(fd);
}

// POSIX has no text mode that would translate line ends, so there is nothing to switch.
void binary_standard_output() {}

void change_working_directory(const fs::path& folder) {
  if (::chdir(folder.c_str()) != 0) {
    const int err = errno;
    throw fs::filesystem_error("cannot change into", folder, errno_code(err));
  }
}

ReplacementFile::ReplacementFile(const fs::path& target, FileAccess access, std::string_view tag)
    : ReplacementFile(place_of(target), access, tag) {}

ReplacementFile::ReplacementFile(Place target, FileAccess access, std::string_view tag)
    : target_(std::move(target)), access_(access) {
  const mode_t mode = access == FileAccess::kOwnerOnly ? 0600
                      : access == FileAccess::kShared  ? 0644
                                                       : 0666;
  const int folder = fd_of(target_.folder);
  // A target such as "dir/" has no file name: EISDIR then skips the loop and goes straight to the
  // throw. EEXIST lets the first attempt start.
  int err = target_.name.empty() ? EISDIR : EEXIST;
  for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
    // Target "a.txt" with tag "t" gives ".a.txt.t." and a random part. Lying in the same folder
    // keeps the later rename within one file system.
    temp_name_ = "." + target_.name + "." + std::string(tag) + "." + random_hex(12);
    temp_ = target_.shown.parent_path() / temp_name_;
    // O_EXCL refuses a name that exists, symbolic links included; only that failure leads to
    // another attempt with a new name.
    const int fd = ::openat(folder, temp_name_.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      err = errno;
      continue;
    }
    handle_ = fd;
    // The umask may have narrowed 0600; an owner-only file must still be the owner's to read.
    if (access == FileAccess::kOwnerOnly && ::fchmod(fd, 0600) != 0) {
      // The destructor does not run when this constructor throws, so the new file is closed and
      // deleted here.
      err = errno;
      ::close(fd);
      ::unlinkat(folder, temp_name_.c_str(), 0);
      handle_ = -1;
      break;
    }
    return;
  }
  temp_name_.clear();
  throw fs::filesystem_error("cannot create a temporary file beside", target_.shown,
                             errno_code(err));
}

ReplacementFile::~ReplacementFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  // After a commit the temporary name is gone, and the file itself is the target.
  if (!committed_ && !temp_name_.empty()) ::unlinkat(fd_of(target_.folder), temp_name_.c_str(), 0);
}

void ReplacementFile::write(std::string_view bytes) {
  const int fd = static_cast<int>(handle_);
  // A write may take only part of the bytes; the rest goes round again.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      throw fs::filesystem_error("cannot write", temp_, errno_code(err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The order matters: mode and bytes are settled and flushed before the rename makes them visible
// under the target's name. A throw before the rename leaves the old target untouched.
void ReplacementFile::commit() {
  const int fd = static_cast<int>(handle_);
  const int folder = fd_of(target_.folder);
  struct stat old {};
  // An existing file of mode 0640 stays 0640; with no regular file there, the mode from creation
  // remains. A symbolic link is not followed, as the rename replaces the link itself.
  if (access_ == FileAccess::kKeepExisting &&
      ::fstatat(folder, target_.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(old.st_mode))
    ::fchmod(fd, old.st_mode & 07777);  // best effort: the bytes matter more than the mode
  if (::fsync(fd) != 0) {
    const int err = errno;
    throw fs::filesystem_error("cannot flush", temp_, errno_code(err));
  }
  // Cleared before the close, so the destructor cannot close the number a second time if this
  // throws.
  handle_ = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    throw fs::filesystem_error("cannot close", temp_, errno_code(err));
  }
  if (::renameat(folder, temp_name_.c_str(), folder, target_.name.c_str()) != 0) {
    const int err = errno;
    throw fs::filesystem_error("cannot replace", target_.shown, errno_code(err));
  }
  // Set before the folder is synced, because the rename has already happened.
  committed_ = true;
  sync_folder(folder);
}

}  // namespace pemrox::platform
