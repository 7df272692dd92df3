#pragma once
// Showing a folder in the desktop's file manager.
#include <filesystem>

namespace pemrox::platform {

// Hands the folder to the desktop to open and returns without waiting for the window.
// Throws std::runtime_error with a readable text when the opener cannot be started.
void open_in_file_manager(const std::filesystem::path& folder);

}  // namespace pemrox::platform
