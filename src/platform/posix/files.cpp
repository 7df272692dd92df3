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

#include "platform/random.hpp"

namespace pemrox::platform {
namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

bool same_entry(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

int exclusive_rename(const fs::path& from, const fs::path& to) {
#ifdef __APPLE__
  return ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL);
#else
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#endif
}

// Makes a finished rename durable; best effort, as some file systems refuse fsync on folders.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void close_on_exec_all() {
  const auto mark = [](int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  };
  // The open ones where the system lists them (a few dozen), else every possible number.
  std::error_code ec;
  std::vector<int> open;
  for (fs::directory_iterator it("/dev/fd", ec), end; !ec && it != end; it.increment(ec))
    open.push_back(std::atoi(it->path().filename().c_str()));
  if (!ec) {
    for (int fd : open)
      if (fd > 2) mark(fd);
    return;
  }
  const long top = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (top > 0 && top < 65536 ? top : 65536); ++fd) mark(fd);
}

void change_working_directory(const fs::path& folder) {
  if (::chdir(folder.c_str()) != 0) {
    const int err = errno;
    throw fs::filesystem_error("cannot change into", folder, errno_code(err));
  }
}

void rename_no_replace(const fs::path& from, const fs::path& to) {
  if (exclusive_rename(from, to) == 0) return;
  int err = errno;
  if (err == EEXIST && same_entry(from, to)) {
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    err = errno;
  } else if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    // A file system without an exclusive rename: look first, then rename.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
      err = EEXIST;
    } else if (::rename(from.c_str(), to.c_str()) == 0) {
      return;
    } else {
      err = errno;
    }
  }
  throw fs::filesystem_error("cannot rename", from, to, errno_code(err));
}

ReplacementFile::ReplacementFile(const fs::path& target, FileAccess access, std::string_view tag)
    : target_(target), access_(access) {
  const mode_t mode = access == FileAccess::kOwnerOnly ? 0600
                      : access == FileAccess::kShared  ? 0644
                                                       : 0666;
  int err = EEXIST;
  for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
    temp_ = target.parent_path() /
            ("." + target.filename().string() + "." + std::string(tag) + "." + random_hex(12));
    const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      err = errno;
      continue;
    }
    handle_ = fd;
    // The umask may have narrowed 0600; an owner-only file must still be the owner's to read.
    if (access == FileAccess::kOwnerOnly && ::fchmod(fd, 0600) != 0) {
      err = errno;
      ::close(fd);
      ::unlink(temp_.c_str());
      handle_ = -1;
      break;
    }
    return;
  }
  throw fs::filesystem_error("cannot create a temporary file beside", target, errno_code(err));
}

ReplacementFile::~ReplacementFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  if (!committed_) ::unlink(temp_.c_str());
}

void ReplacementFile::write(std::string_view bytes) {
  const int fd = static_cast<int>(handle_);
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

void ReplacementFile::commit() {
  const int fd = static_cast<int>(handle_);
  struct stat old {};
  if (access_ == FileAccess::kKeepExisting && ::lstat(target_.c_str(), &old) == 0 &&
      S_ISREG(old.st_mode))
    ::fchmod(fd, old.st_mode & 07777);  // best effort: the bytes matter more than the mode
  if (::fsync(fd) != 0) {
    const int err = errno;
    throw fs::filesystem_error("cannot flush", temp_, errno_code(err));
  }
  handle_ = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    throw fs::filesystem_error("cannot close", temp_, errno_code(err));
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    throw fs::filesystem_error("cannot replace", target_, errno_code(err));
  }
  committed_ = true;
  sync_folder(target_.parent_path());
}

}  // namespace pemrox::platform
