/*
 * Answers questions about the host on Linux, from constants, getpid and /proc.
 */
#include "platform/host.hpp"

#include <unistd.h>

#include <stdexcept>
#include <system_error>

namespace pemrox::platform {

std::string_view os_name() { return "Linux"; }

bool backslash_separates_paths() { return false; }

long own_process_id() { return static_cast<long>(::getpid()); }

std::filesystem::path own_executable() {
  std::error_code ec;
  // The kernel keeps this link to the running binary, so neither argv[0] nor the search path
  // matters.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot find the agent's own executable: " + ec.message());
  return exe;
}

}  // namespace pemrox::platform
