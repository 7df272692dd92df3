#include "platform/posix/process_system.hpp"

// macOS has no process descriptors, no subreaper and no list of children: the process layer
// polls for a child's end and reaps the detached children it knows of.
namespace pemrox::platform::system {

int open_process_fd(int) { return -1; }
void become_subreaper() {}
std::vector<int> child_pids() { return {}; }
void set_process_name(const char*) {}

}  // namespace pemrox::platform::system
