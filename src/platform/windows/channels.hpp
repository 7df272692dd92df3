#pragma once
// The agent's ends of the pipes it makes for its children (windows/channels.cpp). A descriptor
// number of the process layer is a handle's value on Windows (kernel handles fit in 32 bits, so
// the value survives the trip through an int); the agent's end of a pipe or a socket pair is a
// named pipe opened for overlapped I/O, with a read kept posted ahead into a buffer of its own
// and a write in flight at most. Each direction has an event that is signalled while a read or
// write would not have to wait: that event is what the waits of the process layer and the event
// loop wait for. The child's end is an ordinary (synchronous) handle, as any program expects.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstddef>

#include "platform/process.hpp"

namespace pemrox::platform::windows {

inline HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }
inline int fd_of(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }

// A pipe: the agent's end (overlapped, registered here) and the child's end. `duplex`: both
// ends read and write (the stand-in for a socket pair).
FdPair make_channel(bool duplex);

// True when `fd` is the agent's end of a channel.
bool is_channel(int fd);

// A new handle to what a wait on `fd` waits for, closed by the caller: the channel's read (or
// write) event, with a read posted so that the event means something; for any other descriptor
// a copy of the handle itself (a process is signalled when it ends). nullptr when `fd` is no
// handle.
HANDLE wait_object(int fd, bool for_write);

long channel_read(int fd, char* buf, std::size_t n);
long channel_write(int fd, const char* data, std::size_t n);
void channel_set_nonblocking(int fd);

// Closes a channel's end. A write still in flight is finished first (by the system's wait
// threads, without holding the caller): what was written before the close reaches the reader,
// as with a socket's buffer. False when `fd` is no channel.
bool close_channel(int fd);

}  // namespace pemrox::platform::windows
