#pragma once
// Starting detached helper programs (browsers, file managers) without a shell.
#include <string>
#include <vector>

namespace pemrox::platform {

// Looks the program up on the search path; empty when it is not there.
std::string find_executable(const std::string& name);
// Starts argv[0] (looked up on the search path) with the arguments and does not wait for it.
// False when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

}  // namespace pemrox::platform
