#include "platform/environment.hpp"

#include <cstdlib>

namespace pemrox::platform {

void set_environment_default(const char* name, const char* value) { ::setenv(name, value, 0); }

}  // namespace pemrox::platform
