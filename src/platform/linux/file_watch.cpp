/*
 * Watches a file through inotify on its folder: the constructor sets up the descriptor, and
 * consume() empties its queue and compares entry names with the file's. A caller waiting on the
 * descriptor has to call consume() after each wake-up, or it stays readable.
 */
#include "platform/file_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pemrox::platform {

FileWatch::FileWatch(const std::filesystem::path& file) : name_(file.filename()) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  std::filesystem::path folder = file.parent_path();
  // A bare name such as "a.log" has an empty parent path, which inotify cannot watch.
  if (folder.empty()) folder = ".";
  const std::uint32_t mask = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                             IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
  if (::inotify_add_watch(fd_, folder.c_str(), mask) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FileWatch::~FileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileWatch::consume() {
  if (fd_ < 0) return false;
  bool concerned = false;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // With the queue empty, the non-blocking read fails with EAGAIN and ends the loop.
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      // Notices about the folder itself, and an overflowed queue, may concern the file too.
      if (ev->len == 0 || (ev->mask & IN_Q_OVERFLOW) || name_ == ev->name) concerned = true;
      // Records vary in size: a 16-byte header with len 16 moves `at` by 32.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return concerned;
}

}  // namespace pemrox::platform
