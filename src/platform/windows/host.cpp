#include "platform/host.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace pemrox::platform {

std::string_view os_name() { return "Windows"; }

bool backslash_separates_paths() { return true; }

long own_process_id() { return static_cast<long>(::GetCurrentProcessId()); }

}  // namespace pemrox::platform
