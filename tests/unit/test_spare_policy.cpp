// How many spare interpreters the pool holds: the base count while steps come one at a time, one
// more for each step that finds the pool short, never beyond the bound, and back to the base a
// quiet while after the last such step. The time is the test's own.
#include <gtest/gtest.h>

#include <vector>

#include "python/spare_policy.hpp"

namespace pemrox::python {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using TimePoint = SparePolicy::TimePoint;

// One event on the test's clock: a take (with the pool as the step found it) or a look at the
// count, and the count expected right after it.
struct Event {
  milliseconds at;
  enum { take, look } what;
  std::size_t waiting = 0;
  std::size_t starting = 0;
  std::size_t expect = 0;
};

struct Case {
  const char* name;
  std::size_t base;
  std::size_t most;
  std::vector<Event> events;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SparePolicyTest : public ::testing::TestWithParam<Case> {};

constexpr milliseconds kQuiet = seconds(60);

TEST_P(SparePolicyTest, HoldsWhatTheStepsNeed) {
  const Case& c = GetParam();
  SparePolicy policy(kQuiet);
  policy.configure(c.base, c.most);
  const TimePoint zero{};
  for (std::size_t i = 0; i < c.events.size(); ++i) {
    const Event& e = c.events[i];
    if (e.what == Event::take) policy.taken(zero + e.at, e.waiting, e.starting);
    EXPECT_EQ(policy.target(zero + e.at), e.expect) << "event " << i << " at " << e.at.count();
  }
}

constexpr auto T = Event::take;
constexpr auto L = Event::look;

INSTANTIATE_TEST_SUITE_P(
    Cases, SparePolicyTest,
    ::testing::Values(
        // One at a time, each finding a loaded spare: nothing grows.
        Case{"one_at_a_time",
             1,
             4,
             {{milliseconds(0), L, 0, 0, 1},
              {milliseconds(0), T, 1, 0, 1},
              {milliseconds(500), T, 1, 0, 1},
              {seconds(10), T, 1, 0, 1}}},
        // A step that takes the replacement while it still starts, and one that takes the last
        // loaded spare while others start: one more each time, up to the bound and no further.
        Case{"quick_steps_grow_to_the_bound",
             1,
             3,
             {{milliseconds(0), T, 1, 0, 1},
              {milliseconds(8), T, 0, 1, 2},
              {milliseconds(16), T, 1, 1, 3},
              {milliseconds(24), T, 0, 2, 3},
              {milliseconds(32), T, 0, 3, 3}}},
        // Several loaded spares left, or none on the way (an empty pool after a change of the
        // settings, or the very first step): the pool is not short.
        Case{"not_short",
             2,
             6,
             {{milliseconds(0), T, 2, 5, 2},
              {milliseconds(1), T, 0, 0, 2},
              {milliseconds(2), T, 1, 0, 2},
              {milliseconds(3), T, 1, 1, 3}}},
        // The extras go a quiet while after the last step that found the pool short, at once
        // back to the base; a step that was not short does not keep them.
        Case{"extras_go_after_a_quiet_while",
             1,
             4,
             {{milliseconds(0), T, 0, 1, 2},
              {milliseconds(10), T, 0, 1, 3},
              {milliseconds(10) + seconds(30), T, 3, 0, 3},
              {milliseconds(10) + kQuiet - milliseconds(1), L, 0, 0, 3},
              {milliseconds(10) + kQuiet, L, 0, 0, 1},
              {milliseconds(10) + kQuiet + seconds(1), T, 0, 1, 2}}},
        // Each short step starts the quiet while again.
        Case{"short_steps_keep_the_extras",
             1,
             2,
             {{seconds(0), T, 0, 1, 2},
              {seconds(50), T, 1, 1, 2},
              {seconds(100), L, 0, 0, 2},
              {seconds(110), L, 0, 0, 1}}},
        // No spares wanted: none, whatever the bound says.
        Case{"base_zero", 0, 8, {{milliseconds(0), T, 0, 1, 0}, {milliseconds(1), T, 0, 1, 0}}},
        // A bound below the base is the base.
        Case{"bound_below_base",
             3,
             1,
             {{milliseconds(0), L, 0, 0, 3}, {milliseconds(1), T, 1, 2, 3}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(SparePolicy, ALowerBoundTakesTheExtrasAtOnce) {
  SparePolicy policy(kQuiet);
  policy.configure(1, 4);
  const TimePoint zero{};
  for (int i = 0; i < 3; ++i) policy.taken(zero + milliseconds(i), 0, 1);
  EXPECT_EQ(policy.target(zero + milliseconds(3)), 4u);
  policy.configure(1, 2);
  EXPECT_EQ(policy.target(zero + milliseconds(4)), 2u);
  policy.configure(2, 2);
  EXPECT_EQ(policy.target(zero + milliseconds(5)), 2u);
  // The bound raised again with a lower base: the pool is at the base and grows only with the
  // next short step.
  policy.configure(1, 4);
  EXPECT_EQ(policy.target(zero + milliseconds(6)), 1u);
  policy.taken(zero + milliseconds(7), 0, 1);
  EXPECT_EQ(policy.target(zero + milliseconds(7)), 2u);
}

TEST(SparePolicy, NextFallIsWhenTheExtrasGo) {
  SparePolicy policy(kQuiet);
  policy.configure(1, 4);
  const TimePoint zero{};
  EXPECT_FALSE(policy.next_fall());
  policy.taken(zero + seconds(5), 0, 1);
  ASSERT_TRUE(policy.next_fall());
  EXPECT_EQ(*policy.next_fall(), zero + seconds(5) + kQuiet);
  policy.taken(zero + seconds(7), 1, 2);
  EXPECT_EQ(*policy.next_fall(), zero + seconds(7) + kQuiet);
  EXPECT_EQ(policy.target(*policy.next_fall()), 1u);
  EXPECT_FALSE(policy.next_fall());
}

}  // namespace
}  // namespace pemrox::python
