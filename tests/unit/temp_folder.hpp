#pragma once
// A new folder under the system's temporary folder, for the unit tests' fixtures.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/random.hpp"

namespace pemrox::testing {

// Makes "<temporary folder>/<prefix>-<random>" (a name no other folder has) and gives its path.
inline std::filesystem::path make_temp_folder(const std::string& prefix) {
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto path = base / (prefix + "-" + platform::random_hex(12));
    if (std::filesystem::create_directory(path)) return path;
  }
  throw std::runtime_error("cannot make a temporary folder under " + base.string());
}

}  // namespace pemrox::testing
