#include "platform/environment.hpp"

#include <stdlib.h>

namespace pemrox::platform {

void set_environment_default(const char* name, const char* value) {
  std::size_t length = 0;
  if (::getenv_s(&length, nullptr, 0, name) == 0 && length > 0) return;
  ::_putenv_s(name, value);
}

// Through the C runtime, which passes the change on to the process' own environment block.
void set_environment(const char* name, const char* value) { ::_putenv_s(name, value); }

// An empty value removes the variable.
void unset_environment(const char* name) { ::_putenv_s(name, ""); }

std::string environment_text() {
  std::string text;
  for (char** entry = _environ; entry && *entry; ++entry) {
    text += *entry;
    text += '\0';
  }
  return text;
}

}  // namespace pemrox::platform
