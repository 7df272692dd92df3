#include "platform/tray.hpp"

#include <stdexcept>

// This build has no tray for this system: the agent goes on without an icon.
namespace pemrox::platform {

bool run_tray(const TrayIcon&) { throw std::runtime_error("no tray support in this build"); }
void stop_tray() {}

}  // namespace pemrox::platform
