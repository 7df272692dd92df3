/*
 * Answers questions about the host system and this process from macOS calls and fixed values.
 */
#include "platform/host.hpp"

#include <mach-o/dyld.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

namespace pemrox::platform {

std::string_view os_name() { return "Darwin"; }

bool backslash_separates_paths() { return false; }

long own_process_id() { return static_cast<long>(::getpid()); }

std::filesystem::path own_executable() {
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);  // tells the size needed
  std::string path(size, '\0');
  if (::_NSGetExecutablePath(path.data(), &size) != 0)
    throw std::runtime_error("cannot find the agent's own executable");
  // The reported size includes the terminating NUL, which must not stay in the path.
  path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));
  std::error_code ec;
  // Resolves symbolic links and dot segments, so the result is the real file's absolute path.
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) throw std::runtime_error("cannot find the agent's own executable: " + ec.message());
  return resolved;
}

}  // namespace pemrox::platform
