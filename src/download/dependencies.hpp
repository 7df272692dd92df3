#pragma once
// What a freshly extracted script package needs before it runs: its pip packages, installed into
// task_libs/<command>/, and the programs its declaration names, installed with the commands it
// gives for this operating system.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/pyjson.hpp"
#include "platform/host.hpp"

namespace pemrox::download {

// The operating system as declarations name it: "Windows", "Darwin" or "Linux".
inline std::string_view os_name() { return platform::os_name(); }

inline constexpr std::chrono::seconds kPipTimeout{600};
inline constexpr std::chrono::seconds kLargePipTimeout{1800};  // requirements naming "torch"
inline constexpr std::chrono::seconds kSystemInstallTimeout{600};
inline constexpr std::chrono::seconds kInstallerFetchTimeout{600};

// True when a requirement text contains "torch" in any case: such a folder gets the longer time
// limit and pip runs without its cache.
bool needs_large_install(const Json& packages);

// The pip command line for one folder: the task-script interpreter, -m pip install --target
// <folder> --upgrade --no-warn-script-location [--no-cache-dir] <requirements...>. Requirements
// must be texts, and none may start with "-" (pip would read it as an option of its own):
// std::invalid_argument otherwise.
std::vector<std::string> pip_command(const std::string& folder, const Json& packages);

// Installs the pip packages and then the programs that package folder `command` declares. A
// failure is logged and ends this folder's installation only; nothing is thrown.
void install_package_dependencies(const std::string& command);

// Installs one declared program for the operating system `os` (os_name() in the agent): skipped
// when the declaration has no command for it or the program is already on the search path. The
// outcomes of installing are logged and printed, never thrown; a declaration that is not an
// object, or whose `install_commands` is not one, throws std::invalid_argument.
void install_system_dependency(const std::string& name, const Json& declaration,
                               std::string_view os);

}  // namespace pemrox::download
