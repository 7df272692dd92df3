/*
 * Sends SIGKILL to the direct children, at most 4096 of them.
 */
#include "platform/children.hpp"

#include <libproc.h>
#include <signal.h>
#include <unistd.h>

#include <vector>

namespace pemrox::platform {

void kill_child_processes() {
  const pid_t self = ::getpid();
  std::vector<pid_t> pids(4096);
  const int n =
      ::proc_listchildpids(self, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  for (int i = 0; i < n; ++i) {
    // A child whose group id is its own pid leads that group; the negative pid signals all its
    // members.
    if (::getpgid(pids[i]) == pids[i]) ::kill(-pids[i], SIGKILL);
    ::kill(pids[i], SIGKILL);
  }
}

}  // namespace pemrox::platform
