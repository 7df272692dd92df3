#pragma once
// How long one system wait of the process layer may sleep, on every system.
#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/process.hpp"

namespace pemrox::platform {

// Milliseconds until `deadline` and at most `cap` (negative: no cap), never below 0 and never
// above a minute: the callers look again after every wake-up, so a wait without a deadline
// still wakes now and then.
inline long long wait_bound_ms(std::optional<SteadyClock::time_point> deadline,
                               std::chrono::milliseconds cap) {
  long long ms = cap.count() < 0 ? -1 : cap.count();
  if (deadline) {
    auto left = *deadline - SteadyClock::now();
    long long until = left <= SteadyClock::duration::zero()
                          ? 0
                          : std::chrono::ceil<std::chrono::milliseconds>(left).count();
    ms = ms < 0 ? until : std::min(ms, until);
  }
  if (ms < 0 || ms > 60'000) ms = 60'000;
  return ms;
}

}  // namespace pemrox::platform
