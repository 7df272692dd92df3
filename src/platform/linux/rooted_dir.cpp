// The kernel's one-step resolution below a folder (openat2 with RESOLVE_BENEATH, Linux 5.6) and
// its exclusive rename.
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/rooted_dir_system.hpp"

namespace pemrox::platform::system {

int open_beneath(int root, const char* below, int flags) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  // Magic links (/proc/<pid>/fd/...) jump anywhere without a path: never through them.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, below, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
  return -1;
#else
  (void)root, (void)below, (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

int rename_exclusive(int from_folder, const char* from, int to_folder, const char* to) {
  return ::renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE);
}

}  // namespace pemrox::platform::system
