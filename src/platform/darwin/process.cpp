#include "platform/posix/process_system.hpp"

// macOS has no process descriptors and no subreaper: the process layer polls for a child's end,
// and what a child orphans goes to the system.
namespace pemrox::platform::system {

int open_process_fd(int) { return -1; }
void become_subreaper() {}
void set_process_name(const char*) {}

}  // namespace pemrox::platform::system
