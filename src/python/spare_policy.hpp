#pragma once
// How many spare interpreters to hold. The base count (PEMROX_SPARE_INTERPRETERS) while steps
// come one at a time; one more each time a step comes before the pool has caught up (it takes a
// spare that is still starting, or the last one loaded while others are still starting), up to
// the bound (PEMROX_SPARE_MAX); back to the base once no step found the pool short for a quiet
// while. Bookkeeping only: the caller passes the time.
#include <cstddef>
#include <optional>

#include "platform/process.hpp"

namespace pemrox::python {

class SparePolicy {
 public:
  using TimePoint = platform::SteadyClock::time_point;
  using Duration = platform::SteadyClock::duration;

  static constexpr Duration kQuiet = std::chrono::seconds(60);

  explicit SparePolicy(Duration quiet = kQuiet) : quiet_(quiet) {}

  // The counts the settings give now; a bound below the base counts as the base.
  void configure(std::size_t base, std::size_t most);

  // A step asked for a child at `now`, when `waiting` spares that fit had their bootstrap
  // loaded and `starting` were still starting.
  void taken(TimePoint now, std::size_t waiting, std::size_t starting);

  // The count to hold at `now`.
  std::size_t target(TimePoint now);

  // When the count falls back to the base unless a step finds the pool short first; empty
  // while it is at the base.
  std::optional<TimePoint> next_fall() const;

 private:
  Duration quiet_;
  std::size_t base_ = 0;
  std::size_t most_ = 0;
  std::size_t extra_ = 0;  // held beyond the base
  TimePoint last_short_{};
};

}  // namespace pemrox::python
