#pragma once
// A tray icon with a menu, shown by the desktop session.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace pemrox::platform {

struct TrayItem {
  std::string label;
  std::function<void()> action;  // called on the tray's thread
};

struct TrayIcon {
  std::string name;            // the name the icon is registered under
  std::filesystem::path icon;  // the image file
  std::vector<TrayItem> items;
};

// Shows the icon and serves its menu on the calling thread until stop_tray(), then answers true.
// False at once when there is no desktop session to show it in. Throws std::runtime_error with
// the reason when the icon cannot be shown: the tray support missing, or an image that cannot be
// read. On Linux the tray support is a plugin that
// is loaded only then, so an agent without a desktop never loads the desktop's libraries.
bool run_tray(const TrayIcon& icon);

// Takes the icon away and lets run_tray return; from any thread, also from a menu action.
void stop_tray();

}  // namespace pemrox::platform
