/*
 * Finds this process's direct children by the parent id in /proc/<pid>/stat and sends them
 * SIGKILL, without waiting for them to end.
 */
#include "platform/children.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pemrox::platform {

void kill_child_processes() {
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // The command name may itself hold spaces or ')': in "7 (a) b) S 1 7" only the last ')' ends
    // it, and close + 2 lands on "S".
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(fields >> state >> ppid >> pgrp) || ppid != self) continue;
    const pid_t child = static_cast<pid_t>(std::stol(name));
    // A negative pid signals the whole group, so descendants still in the child's group die too.
    if (pgrp == child) ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
  }
}

}  // namespace pemrox::platform
