#pragma once
// Reading part of a file that another thread or process may be appending to, replacing or
// truncating (following a log file).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/descriptor.hpp"

namespace pemrox::platform {

struct FileSlice {
  FileIdentity identity;   // of the file that was read
  std::uint64_t size = 0;  // its size when it was read
  std::string bytes;       // up to `max` bytes from `offset` (none when offset >= size)
};

// Opens the file, reads up to `max` bytes from `offset` and closes it; nothing when the file
// does not exist. Throws std::system_error on other failures.
std::optional<FileSlice> read_file_slice(const std::filesystem::path& path, std::uint64_t offset,
                                         std::size_t max);

}  // namespace pemrox::platform
