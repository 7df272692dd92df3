#pragma once
// The process environment, which the programs the agent starts inherit.
#include <string>

namespace pemrox::platform {

// Sets the variable unless it is set already (a value given by the user wins).
void set_environment_default(const char* name, const char* value);

// Sets the variable (replacing its value), or removes it; for the programs started from then on.
void set_environment(const char* name, const char* value);
void unset_environment(const char* name);

// The whole environment as one text (every entry followed by a NUL), to tell whether a child
// started earlier got the environment one started now would get.
std::string environment_text();

}  // namespace pemrox::platform
