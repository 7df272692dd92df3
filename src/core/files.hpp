#pragma once
// Whole-file reads and crash-safe replacement of files.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/descriptor.hpp"

namespace pemrox::core {

// The whole file as bytes; throws std::runtime_error naming the path on failure.
std::string read_file(const std::filesystem::path& path);
// The same, refusing (std::runtime_error naming the path) a file larger than `limit` bytes.
std::string read_file(const std::filesystem::path& path, std::size_t limit);

// Replaces target with bytes so that a reader sees either the old or the new content, never a
// mix: writes ".<name>.tmp.<random>" next to target, flushes it to disk, then renames it over
// target. owner_only creates the file with mode 0600 (else 0644, less the umask). On failure the
// temporary is removed, target is left as it was, and std::runtime_error is thrown.
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       bool owner_only);
// The same for a target named through its folder's descriptor.
void write_file_atomic(platform::Place target, std::string_view bytes, bool owner_only);

// Removes the temporaries that write_file_atomic left in `folder` when the process was killed
// halfway (".<name>.tmp.<random>"); with `depth` 1 also those in its direct subfolders. Returns
// how many were removed; failures are skipped.
int remove_atomic_write_leftovers(const std::filesystem::path& folder, int depth = 0);

}  // namespace pemrox::core
