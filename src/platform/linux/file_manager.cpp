#include "platform/file_manager.hpp"

#include <stdexcept>

#include "platform/process.hpp"

namespace pemrox::platform {

void open_in_file_manager(const std::filesystem::path& folder) {
  // The folder is absolute, so it can never be taken for an option of the opener.
  if (find_executable("xdg-open").empty())
    throw std::runtime_error("xdg-open was not found on the search path");
  if (!spawn_detached({"xdg-open", folder.string()}))
    throw std::runtime_error("xdg-open could not be started");
}

}  // namespace pemrox::platform
