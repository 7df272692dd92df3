#include "python/spare_policy.hpp"

#include <algorithm>

namespace pemrox::python {

void SparePolicy::configure(std::size_t base, std::size_t most) {
  base_ = base;
  most_ = std::max(base, most);
  extra_ = std::min(extra_, most_ - base_);
}

void SparePolicy::taken(TimePoint now, std::size_t waiting, std::size_t starting) {
  // Without a spare on the way nothing was short: the pool was empty for another reason (just
  // started, its spares no longer fitting, or none wanted).
  if (base_ == 0 || starting == 0 || waiting > 1) return;
  last_short_ = now;
  if (base_ + extra_ < most_) ++extra_;
}

std::size_t SparePolicy::target(TimePoint now) {
  if (extra_ > 0 && now - last_short_ >= quiet_) extra_ = 0;
  return base_ + extra_;
}

std::optional<SparePolicy::TimePoint> SparePolicy::next_fall() const {
  if (extra_ == 0) return std::nullopt;
  return last_short_ + quiet_;
}

}  // namespace pemrox::python
