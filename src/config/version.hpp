#pragma once
// The agent's version: what the health check reports, --version prints and the share service
// publishes. The package takes its version from this line too (cmake/Packaging.cmake).

namespace pemrox::config {

inline constexpr const char* kVersion = "1.1.1";

}  // namespace pemrox::config
