#include "platform/file_manager.hpp"

#include <stdexcept>
#include <string>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// needs the types of windows.h first
#include <shellapi.h>

namespace pemrox::platform {

void open_in_file_manager(const std::filesystem::path& folder) {
  // ShellExecute answers a value above 32 on success, an error code otherwise.
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32)
    throw std::runtime_error("the shell could not open the folder (error " +
                             std::to_string(static_cast<long long>(result)) + ")");
}

}  // namespace pemrox::platform
