#include "platform/tray.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "platform/own_files.hpp"
#include "tray_plugin/plugin.h"

namespace pemrox::platform {
namespace {

using RunFn = int (*)(const pemrox_tray_desc*);
using StopFn = void (*)();

std::mutex plugin_mutex;
bool stop_requested = false;  // under plugin_mutex
StopFn plugin_stop = nullptr;

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// A desktop session: a display to show on and a session bus to register with.
bool desktop_session() {
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return false;
  if (set("DBUS_SESSION_BUS_ADDRESS")) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && *runtime && ::access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
}

// The plugin is installed with the agent (or lies beside it in a build tree).
std::filesystem::path plugin_path() {
  auto path = find_own_file(OwnFiles::kPlugins, "pemrox-tray.so");
  if (path.empty()) throw std::runtime_error("the tray plugin pemrox-tray.so is not installed");
  return path;
}

void call_item(void* data) {
  const auto* item = static_cast<const TrayItem*>(data);
  if (item->action) item->action();
}

}  // namespace

bool run_tray(const TrayIcon& icon) {
  if (!desktop_session()) return false;
  const std::string path = plugin_path().string();
  void* plugin = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!plugin) throw std::runtime_error(std::string("cannot load the tray plugin: ") + ::dlerror());
  auto run = reinterpret_cast<RunFn>(::dlsym(plugin, "pemrox_tray_run"));
  auto stop = reinterpret_cast<StopFn>(::dlsym(plugin, "pemrox_tray_stop"));
  if (!run || !stop) throw std::runtime_error("the tray plugin lacks its entry points");
  {
    std::lock_guard lock(plugin_mutex);
    plugin_stop = stop;
    if (stop_requested) stop();  // asked before the plugin was there: it never shows the icon
  }
  std::error_code ec;
  const std::string image = std::filesystem::absolute(icon.icon, ec).string();
  std::vector<pemrox_tray_item> items;
  for (const TrayItem& item : icon.items)
    items.push_back({item.label.c_str(), call_item, const_cast<TrayItem*>(&item)});
  char error[512] = "";
  pemrox_tray_desc desc{
      icon.name.c_str(), image.c_str(), items.data(), static_cast<int>(items.size()), error,
      sizeof error};
  // The plugin stays loaded: GTK cannot be unloaded once it has started.
  if (run(&desc) != 0) throw std::runtime_error(error);
  return true;
}

void stop_tray() {
  std::lock_guard lock(plugin_mutex);
  stop_requested = true;
  if (plugin_stop) plugin_stop();
}

}  // namespace pemrox::platform
