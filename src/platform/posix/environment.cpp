/*
 * Changes single environment variables and copies out the whole environment as one text.
 */
#include "platform/environment.hpp"

#include <cstdlib>

extern char** environ;

namespace pemrox::platform {

// The last argument 0 leaves a variable that is already set as it is.
void set_environment_default(const char* name, const char* value) { ::setenv(name, value, 0); }

void set_environment(const char* name, const char* value) { ::setenv(name, value, 1); }

void unset_environment(const char* name) { ::unsetenv(name); }

// Each entry ends in a NUL: A=1 and B=2 give eight bytes.
std::string environment_text() {
  std::string text;
  for (char** entry = environ; entry && *entry; ++entry) {
    text += *entry;
    text += '\0';
  }
  return text;
}

}  // namespace pemrox::platform
