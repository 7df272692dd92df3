#include "platform/host.hpp"

#include <unistd.h>

namespace pemrox::platform {

std::string_view os_name() { return "Linux"; }

bool backslash_separates_paths() { return false; }

long own_process_id() { return static_cast<long>(::getpid()); }

}  // namespace pemrox::platform
