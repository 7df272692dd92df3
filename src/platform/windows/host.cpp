#include "platform/host.hpp"

namespace pemrox::platform {

std::string_view os_name() { return "Windows"; }

bool backslash_separates_paths() { return true; }

}  // namespace pemrox::platform
