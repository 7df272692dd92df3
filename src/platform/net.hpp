#pragma once
// Sockets that are close-on-exec from the moment they exist, so that no program the agent starts
// can hold one of them (a listening port kept by a browser would block the next start).
namespace pemrox::platform {

// A new socket (as socket(2) takes its arguments), close-on-exec and non-blocking; -errno when
// it cannot be made.
int open_socket(int family, int type, int protocol);

// The next connection waiting on a listening socket, close-on-exec and non-blocking; -errno when
// there is none (-EAGAIN) or it cannot be taken.
int accept_connection(int listening);

}  // namespace pemrox::platform
