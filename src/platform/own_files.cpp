/*
 * Looks for a file in the install layout first and beside the executable second, so an installed
 * copy wins over a neighbouring one.
 */
#include "platform/own_files.hpp"

#include <stdexcept>
#include <system_error>

#include "platform/host.hpp"

namespace pemrox::platform {

std::filesystem::path find_own_file(OwnFiles kind, std::string_view name) {
  std::filesystem::path folder;
  try {
    folder = own_executable().parent_path();
  } catch (const std::runtime_error&) {
    // An unknown executable path counts as "not found", not as an error.
    return {};
  }
  // The folders relative to bin/ come from the build's install layout.
  const char* installed =
      kind == OwnFiles::kPlugins ? PEMROX_PLUGIN_DIR_FROM_BIN : PEMROX_DATA_DIR_FROM_BIN;
  // Takes up file system errors, so an unreadable candidate is passed over without a throw.
  std::error_code ec;
  for (const auto& candidate : {folder / installed / name, folder / name})
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate.lexically_normal();
  return {};
}

}  // namespace pemrox::platform
