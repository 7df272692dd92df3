#pragma once
// What the process layer needs from the particular system (linux/ or darwin/process.cpp).
namespace pemrox::platform::system {

// A descriptor that becomes readable when the child ends (close-on-exec), or -1.
int open_process_fd(int pid);
// Processes that this one's children orphan are handed back to it instead of init, where the
// system can do that.
void become_subreaper();
// Names the calling process in process listings, where the system allows it.
void set_process_name(const char* name);

}  // namespace pemrox::platform::system
