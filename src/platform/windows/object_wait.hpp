#pragma once
// Waiting on the event loop for a system object (an event, a process) with a deadline.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <chrono>

namespace pemrox::platform::windows {

// Resumes once `object` is signalled (true) or `deadline` passes (false). A wait on an object
// takes no per-operation cancellation, so it cannot be raced against a timer (the race would end
// only with the object): a timer of its own cancels the wait at the deadline instead. For a loop
// run by one thread.
boost::asio::awaitable<bool> wait_signalled(boost::asio::windows::object_handle& object,
                                            std::chrono::steady_clock::time_point deadline);

}  // namespace pemrox::platform::windows
