#pragma once
// Figures of the agent's own process, for the console's metrics.
#include <cstdint>

namespace pemrox::platform {

struct ProcessFigures {
  double cpu_seconds = 0;            // user and system time used so far, all threads
  std::uint64_t resident_bytes = 0;  // resident memory now
};

// Throws std::runtime_error when the system does not give them.
ProcessFigures own_process_figures();

}  // namespace pemrox::platform
