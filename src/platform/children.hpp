#pragma once
// The processes this process started, for an exit that has no time to stop each one in order.
namespace pemrox::platform {

// Kills every child process of this one at once (and the process group of a child that leads
// its own), without waiting for them.
void kill_child_processes();

}  // namespace pemrox::platform
