/*
 * Holds a path by an exclusive flock on its open file and tells whether the file was new, already
 * there, or locked by another. The constructor settles this without waiting for the lock.
 * Afterwards write and remove act only while handle_ holds the locked descriptor, and return
 * quietly otherwise. The destructor closes the descriptor but leaves the file, so a later opener
 * finds it as left_behind.
 */
#include "platform/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pemrox::platform {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

// What the file begins with (nothing when it cannot be read).
std::string first_bytes(int fd, std::size_t limit) {
  std::string text(limit, '\0');
  ssize_t n;
  do {
    n = ::pread(fd, text.data(), limit, 0);
  } while (n < 0 && errno == EINTR);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

}  // namespace

LockFile::LockFile(const std::filesystem::path& path) : path_(path) {
  // Never inherited: a child that outlived the agent would otherwise keep the lock.
  bool created = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) fail("cannot open", path);
  // Read before the lock is tried, so content_ is filled in the held state too.
  if (!created) content_ = first_bytes(fd, kContentLimit);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may change errno.
    const int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) {
      errno = err;
      fail("cannot lock", path);
    }
    state_ = State::held;
    return;
  }
  handle_ = fd;
  state_ = created ? State::created : State::left_behind;
}

LockFile::~LockFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void LockFile::write(std::string_view text) {
  const int fd = static_cast<int>(handle_);
  if (fd < 0) return;
  if (::ftruncate(fd, 0) != 0) fail("cannot empty", path_);
  std::size_t done = 0;
  while (done < text.size()) {
    // Writes at an explicit offset, so a short write resumes at done.
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write", path_);
    done += static_cast<std::size_t>(n);
  }
}

void LockFile::remove() {
  if (handle_ < 0) return;
  // Unlinked while the lock is still held; a name already gone counts as deleted.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) fail("cannot delete", path_);
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace pemrox::platform
