// The Gmail link's flows: a flow that outlives its wait is joined as soon as it ends, not at the
// agent's stop, and nothing is left behind however many flows time out.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "gmail/link.hpp"

namespace pemrox::gmail {
namespace {

using namespace std::chrono_literals;

// Waits up to five seconds for the flows to have no thread left unjoined.
bool all_joined(const LinkFlows& flows) {
  for (int i = 0; i < 500; ++i) {
    if (flows.unjoined() == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A flow body that ends only when the test lets it.
FlowBody held_until(std::shared_future<void> go, std::string error = "late") {
  return [go, error](std::chrono::steady_clock::time_point) {
    go.wait();
    FlowResult r;
    r.error = error;
    return r;
  };
}

TEST(LinkFlows, AFlowThatEndsInTimeAnswersItsOutcome) {
  struct Case {
    FlowResult result;
    bool finished;
  };
  FlowResult refused;
  refused.error = "Authorization failed: access_denied";
  FlowResult nothing_came;
  nothing_came.timed_out = true;
  nothing_came.error = "no authorization code arrived";
  for (const Case& c : {Case{refused, true}, Case{nothing_came, false}}) {
    LinkFlows flows;
    const LinkOutcome out = flows.run_link_flow(
        5s, [r = c.result](std::chrono::steady_clock::time_point) { return r; });
    EXPECT_EQ(out.finished, c.finished);
    EXPECT_EQ(out.error, c.result.error);
    EXPECT_FALSE(out.credentials);
    EXPECT_EQ(flows.unjoined(), 0u);  // joined by the waiter itself
  }
}

TEST(LinkFlows, AFailingBodyEndsTheFlowWithItsText) {
  LinkFlows flows;
  const LinkOutcome out =
      flows.run_link_flow(5s, [](std::chrono::steady_clock::time_point) -> FlowResult {
        throw std::runtime_error("client file unreadable");
      });
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(out.error, "client file unreadable");
}

TEST(LinkFlows, ATimedOutFlowIsJoinedWhenItEnds) {
  LinkFlows flows;
  std::promise<void> release;
  const LinkOutcome out = flows.run_link_flow(30ms, held_until(release.get_future().share()));
  EXPECT_FALSE(out.finished);
  EXPECT_EQ(out.error, "");         // an abandoned flow's outcome goes nowhere
  EXPECT_EQ(flows.unjoined(), 1u);  // still running: its thread is kept
  release.set_value();
  EXPECT_TRUE(all_joined(flows)) << flows.unjoined() << " threads left";
}

TEST(LinkFlows, ManyTimedOutFlowsLeaveNoThreadBehind) {
  LinkFlows flows;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(flows.run_link_flow(5ms, held_until(go)).finished);
  EXPECT_EQ(flows.unjoined(), 20u);
  release.set_value();
  EXPECT_TRUE(all_joined(flows)) << flows.unjoined() << " threads left";
}

TEST(LinkFlows, TheStopJoinsAFlowStillFinishing) {
  LinkFlows flows;
  std::promise<void> release;
  EXPECT_FALSE(flows.run_link_flow(5ms, held_until(release.get_future().share())).finished);
  std::thread stop([&] { flows.join_link_flows(); });
  std::this_thread::sleep_for(20ms);
  release.set_value();
  stop.join();
  EXPECT_EQ(flows.unjoined(), 0u);
}

}  // namespace
}  // namespace pemrox::gmail
