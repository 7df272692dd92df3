#pragma once
// The process environment, which the programs the agent starts inherit.

namespace pemrox::platform {

// Sets the variable unless it is set already (a value given by the user wins).
void set_environment_default(const char* name, const char* value);

}  // namespace pemrox::platform
