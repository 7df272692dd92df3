#pragma once
// The files the agent brings with it (its tray plugin, its icon, the samples), found relative to
// its own executable, so that an installed agent works from whatever prefix it was installed to.
#include <filesystem>
#include <string_view>

namespace pemrox::platform {

enum class OwnFiles {
  kPlugins,  // <prefix>/lib/pemrox: what the agent loads
  kData,     // <prefix>/share/pemrox: the icon and the samples
};

// The file `name` of that kind: in the installed folder next to the executable's bin/ folder,
// else beside the executable itself (a build tree). An empty path when neither holds it.
std::filesystem::path find_own_file(OwnFiles kind, std::string_view name);

}  // namespace pemrox::platform
