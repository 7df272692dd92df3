#include "platform/host.hpp"

namespace pemrox::platform {

std::string_view os_name() { return "Linux"; }

bool backslash_separates_paths() { return false; }

}  // namespace pemrox::platform
