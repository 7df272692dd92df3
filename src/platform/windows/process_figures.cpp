/*
 * Asks the system for the calling process's processor time and memory in use and returns both
 * together. Either query failing throws, so no half-filled figures are returned.
 */
#include "platform/process_figures.hpp"

#include <stdexcept>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// needs the types of windows.h first
#include <psapi.h>

namespace pemrox::platform {

ProcessFigures own_process_figures() {
  ProcessFigures f;
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user))
    throw std::runtime_error("GetProcessTimes failed");
  // A FILETIME comes as two 32-bit halves: high 1 and low 5 join to 4294967301 ticks.
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  f.cpu_seconds = static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns units
  PROCESS_MEMORY_COUNTERS counters{};
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters)))
    throw std::runtime_error("GetProcessMemoryInfo failed");
  f.resident_bytes = counters.WorkingSetSize;
  return f;
}

}  // namespace pemrox::platform
