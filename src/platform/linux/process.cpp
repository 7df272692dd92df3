/*
 * Wraps three Linux process calls; only the first reports failure.
 */
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/posix/process_system.hpp"

namespace pemrox::platform::system {

int open_process_fd(int pid) {
  // On failure errno still holds the kernel's reason.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return -1;
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

// Orphaned descendants are reparented to this process, which then has to reap them.
void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

void set_process_name(const char* name) { ::prctl(PR_SET_NAME, name, 0, 0, 0); }

}  // namespace pemrox::platform::system
