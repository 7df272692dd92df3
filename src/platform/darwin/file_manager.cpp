#include "platform/file_manager.hpp"

#include <stdexcept>

#include "platform/process.hpp"

namespace pemrox::platform {

void open_in_file_manager(const std::filesystem::path& folder) {
  // The folder is absolute, so it can never be taken for an option of "open".
  if (!spawn_detached({"open", folder.string()}))
    throw std::runtime_error("open could not be started");
}

}  // namespace pemrox::platform
