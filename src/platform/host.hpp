#pragma once
// Facts about the host system that the agent's behaviour depends on.
#include <filesystem>
#include <string>
#include <string_view>

namespace pemrox::platform {

// The system's name as Python's platform.system() gives it: "Windows", "Darwin" or "Linux".
std::string_view os_name();

// Whether a backslash separates path components in file names (on Windows it does).
bool backslash_separates_paths();

// The id of this process.
long own_process_id();
// The computer's host name ("" when the system gives none).
std::string host_name();

// The IPv4 address of the interface that traffic to other networks leaves by, dotted; "127.0.0.1"
// when there is no such route. Nothing is sent: a UDP socket is connected to 10.254.254.254 and
// its local address read.
std::string host_address();

// The file this process was started from, its symbolic links resolved; std::runtime_error when
// the system does not tell.
std::filesystem::path own_executable();

}  // namespace pemrox::platform
