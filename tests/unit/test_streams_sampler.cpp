// The metrics sampler: one sample per period for every connection, a first sample taken after a
// connection joined, each connection's CPU figure since its own previous sample, a connection that
// does not read holding nobody, and the sampler's end with its last connection and at the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/pyjson.hpp"
#include "streams/sampler.hpp"

namespace pemrox::streams {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kPeriod = 300ms;

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A connection as the sampler sees it. One that does not read never finishes a send.
class FakeSocket final : public http::WebSocket, public std::enable_shared_from_this<FakeSocket> {
 public:
  struct Message {
    Clock::time_point arrived;
    Json body;
  };

  FakeSocket(asio::io_context& loop, bool reads)
      : signal_(loop, Clock::time_point::max()), reads_(reads) {}

  asio::awaitable<std::optional<std::string>> receive() override {
    co_await wait_closed();
    co_return std::nullopt;
  }
  asio::awaitable<bool> send(std::string text) override {
    ++sends;
    if (!reads_) {
      co_await wait_closed();
      co_return false;
    }
    if (!open_) co_return false;
    received.push_back({Clock::now(), Json::parse(text)});
    co_return true;
  }
  asio::awaitable<void> close() override {
    hang_up();
    co_return;
  }
  asio::awaitable<void> close(int, std::string) override {
    hang_up();
    co_return;
  }
  bool is_open() const override { return open_; }
  std::shared_ptr<http::WebSocket> shared() override { return shared_from_this(); }

  void hang_up() {
    open_ = false;
    signal_.cancel();
  }

  std::vector<Message> received;
  int sends = 0;
  Clock::time_point joined;
  std::optional<std::string> ended;  // why serve() ended

 private:
  asio::awaitable<void> wait_closed() {
    boost::system::error_code ignored;
    while (open_) co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  asio::steady_timer signal_;
  bool open_ = true;
  bool reads_;
};

// Samples whose CPU seconds grow with time (so a connection's figure depends on which previous
// sample it is measured from); each names its job, kind and marks in the message.
class Takes {
 public:
  std::optional<Sample> take(SampleKind kind, const std::atomic<bool>& abandon) {
    if (hook) hook(kind, abandon);
    Sample s;
    s.cpu.at = Clock::now();
    const double t = std::chrono::duration<double>(s.cpu.at - origin_).count();
    s.cpu.cpu_seconds = t * t;
    std::size_t job;
    {
      std::lock_guard lock(m_);
      kinds_.push_back(kind);
      job = kinds_.size();
    }
    const Json rest{{"job", job},
                    {"kind", static_cast<int>(kind)},
                    {"at_ns", s.cpu.at.time_since_epoch().count()},
                    {"cpu_s", s.cpu.cpu_seconds}};
    s.rest = "," + rest.dump().substr(1);
    return s;
  }
  std::vector<SampleKind> kinds() {
    std::lock_guard lock(m_);
    return kinds_;
  }
  std::size_t count(SampleKind kind) {
    std::size_t n = 0;
    for (SampleKind k : kinds()) n += k == kind;
    return n;
  }
  // Runs on the sampler's thread before each sample: may wait, or throw.
  std::function<void(SampleKind, const std::atomic<bool>&)> hook;
  std::atomic<int> releases{0};

 private:
  std::mutex m_;
  std::vector<SampleKind> kinds_;
  Clock::time_point origin_ = Clock::now();
};

struct Forward final : SampleSource {
  explicit Forward(Takes& t) : takes(t) {}
  std::optional<Sample> take(SampleKind kind, const std::atomic<bool>& abandon) override {
    return takes.take(kind, abandon);
  }
  void release() override { ++takes.releases; }
  Takes& takes;
};

CpuMark mark_of(const Json& m) {
  return {Clock::time_point(Clock::duration(m["at_ns"].get<Clock::rep>())),
          m["cpu_s"].get<double>()};
}

class SamplerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSocket> connect(bool reads = true) {
    auto ws = std::make_shared<FakeSocket>(loop, reads);
    ws->joined = Clock::now();
    asio::co_spawn(loop, serve_one(sampler, ws), asio::detached);
    sockets.push_back(ws);
    return ws;
  }
  static asio::awaitable<void> serve_one(MetricsSampler& sampler, std::shared_ptr<FakeSocket> ws) {
    ws->ended = co_await sampler.serve(*ws);
  }
  // Runs `script` on the loop and the loop until everything on it has ended.
  void run(std::function<asio::awaitable<void>()> script) {
    asio::co_spawn(loop, std::move(script), asio::detached);
    loop.run();
  }
  // Every message of `ws` measured its CPU from the one before it (0.0 for the first).
  static void expect_own_cpu_figures(const FakeSocket& ws) {
    std::optional<CpuMark> previous;
    for (const auto& m : ws.received) {
      EXPECT_EQ(m.body["cpu"].get<double>(), cpu_percent(mark_of(m.body), previous));
      previous = mark_of(m.body);
    }
  }

  asio::io_context loop;
  Takes takes;
  MetricsSampler sampler{std::make_unique<Forward>(takes), kPeriod};
  std::vector<std::shared_ptr<FakeSocket>> sockets;
};

TEST(CpuPercent, SinceThePreviousSampleToOneDecimal) {
  const Clock::time_point t0{};
  struct Case {
    Clock::duration wall;
    double used;
    double expected;
  };
  const Case cases[] = {
      {1s, 0.5, 50.0}, {2s, 0.2468, 12.3}, {1s, 2.5, 250.0}, {0s, 1.0, 0.0}, {3s, 0.0, 0.0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cpu_percent({t0 + c.wall, 10.0 + c.used}, CpuMark{t0, 10.0}), c.expected)
        << c.used << " s in " << std::chrono::duration<double>(c.wall).count() << " s";
  EXPECT_EQ(cpu_percent({t0 + 1s, 5.0}, std::nullopt), 0.0);  // a connection's first
}

TEST(SampleMessage, StatusAndTheConnectionsCpuBeforeTheRest) {
  Sample s;
  s.rest = R"(,"ram_mb":1.5,"folder_size":7})";
  EXPECT_EQ(s.message(0.0), R"({"status":true,"cpu":0.0,"ram_mb":1.5,"folder_size":7})");
  EXPECT_EQ(s.message(12.3), R"({"status":true,"cpu":12.3,"ram_mb":1.5,"folder_size":7})");
}

TEST_F(SamplerTest, ConnectionsShareEachPeriodsSample) {
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) connect();
    co_await sleep_for(kPeriod * 4 + kPeriod / 2);
    for (auto& ws : sockets) ws->hang_up();
  });
  // One whole sample to start with, one more for the three that joined after it was asked
  // for, then one per period for everybody.
  const auto kinds = takes.kinds();
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds[0], SampleKind::kStart);
  EXPECT_EQ(takes.count(SampleKind::kStart), 1u);
  EXPECT_EQ(takes.count(SampleKind::kJoin), 1u);
  const std::size_t periods = takes.count(SampleKind::kPeriod);
  EXPECT_GE(periods, 3u);
  EXPECT_LE(periods, 5u);
  std::set<int> period_jobs;
  for (auto& ws : sockets) {
    ASSERT_FALSE(ws->received.empty());
    EXPECT_EQ(ws->received[0].body["cpu"], 0.0);
    EXPECT_LT(ws->received[0].arrived - ws->joined, kPeriod / 2);  // at once
    std::set<int> got;
    for (const auto& m : ws->received)
      if (m.body["kind"] == static_cast<int>(SampleKind::kPeriod))
        got.insert(m.body["job"].get<int>());
    if (ws == sockets[0]) period_jobs = got;
    EXPECT_EQ(got, period_jobs);  // the same samples, every one of them
    expect_own_cpu_figures(*ws);
    EXPECT_EQ(ws->ended, "the client has gone");
  }
  EXPECT_EQ(period_jobs.size(), periods);
  // Period samples arrive a period apart.
  const auto& first = sockets[0]->received;
  for (std::size_t i = 2; i < first.size(); ++i) {
    const auto gap = mark_of(first[i].body).at - mark_of(first[i - 1].body).at;
    EXPECT_GT(gap, kPeriod * 9 / 10);
    EXPECT_LT(gap, kPeriod * 3 / 2);
  }
  EXPECT_FALSE(sampler.running());
}

TEST_F(SamplerTest, AJoiningConnectionGetsASampleTakenAfterItJoinedThenThePeriods) {
  std::shared_ptr<FakeSocket> early, late;
  run([&]() -> asio::awaitable<void> {
    early = connect();
    co_await sleep_for(kPeriod + kPeriod / 2);  // between two periods
    late = connect();
    co_await sleep_for(kPeriod * 2);
    early->hang_up();
    late->hang_up();
  });
  ASSERT_GE(late->received.size(), 3u);
  const Json& first = late->received[0].body;
  EXPECT_EQ(first["kind"], static_cast<int>(SampleKind::kJoin));
  EXPECT_GE(mark_of(first).at, late->joined);
  EXPECT_LT(late->received[0].arrived - late->joined, kPeriod / 2);
  EXPECT_EQ(first["cpu"], 0.0);
  // The sample taken for it went to nobody else; what follows is what the other one gets.
  for (const auto& m : early->received) EXPECT_NE(m.body["job"], first["job"]);
  for (std::size_t i = 1; i < late->received.size(); ++i) {
    const Json& m = late->received[i].body;
    EXPECT_EQ(m["kind"], static_cast<int>(SampleKind::kPeriod));
    bool shared = false;
    for (const auto& e : early->received) {
      if (e.body["job"] != m["job"]) continue;
      shared = true;
      EXPECT_EQ(e.body["at_ns"], m["at_ns"]);
      // The first one after the join is measured from different previous samples: the two
      // figures differ, each its own; from then on both measure from the same ones.
      if (i == 1)
        EXPECT_NE(e.body["cpu"], m["cpu"]);
      else
        EXPECT_EQ(e.body["cpu"], m["cpu"]);
    }
    EXPECT_TRUE(shared) << m.dump();
  }
  expect_own_cpu_figures(*early);
  expect_own_cpu_figures(*late);
  EXPECT_EQ(takes.count(SampleKind::kJoin), 1u);
}

TEST_F(SamplerTest, AConnectionThatDoesNotReadHoldsNobodyAndQueuesNothing) {
  std::shared_ptr<FakeSocket> stuck, reader;
  run([&]() -> asio::awaitable<void> {
    stuck = connect(false);
    reader = connect();
    co_await sleep_for(kPeriod * 5 + kPeriod / 2);
    EXPECT_FALSE(stuck->ended);  // still open, its first send still under way
    stuck->hang_up();
    reader->hang_up();
  });
  EXPECT_EQ(stuck->sends, 1);  // the samples it missed were replaced, not queued
  EXPECT_GE(reader->received.size(), 5u);
  for (std::size_t i = 2; i < reader->received.size(); ++i)
    EXPECT_LT(reader->received[i].arrived - reader->received[i - 1].arrived, kPeriod * 3 / 2);
  EXPECT_EQ(stuck->ended, "the client has gone");
}

TEST_F(SamplerTest, TheLastConnectionToLeaveStopsTheSamplerAndAbandonsItsWalk) {
  std::atomic<bool> abandoned{false};
  std::atomic<int> long_walks{0};
  takes.hook = [&](SampleKind kind, const std::atomic<bool>& abandon) {
    if (kind != SampleKind::kPeriod || long_walks++ > 0) return;
    const auto limit = Clock::now() + 10s;  // a walk that would take ten seconds
    while (!abandon && Clock::now() < limit) std::this_thread::sleep_for(1ms);
    abandoned = abandon.load();
  };
  std::size_t taken_when_left = 0;
  Clock::time_point left;
  run([&]() -> asio::awaitable<void> {
    auto a = connect();
    co_await sleep_for(kPeriod + kPeriod / 2);  // the period's walk is under way
    a->hang_up();
    left = Clock::now();
    co_await sleep_for(kPeriod * 3);
    taken_when_left = takes.kinds().size();
    EXPECT_FALSE(sampler.running());
    co_await sleep_for(kPeriod * 2);
    auto b = connect();  // a new run, whole again
    co_await sleep_for(kPeriod / 2);
    b->hang_up();
  });
  EXPECT_TRUE(abandoned);
  EXPECT_LT(Clock::now() - left, 7s);  // the loop ended long before the walk would have
  const auto kinds = takes.kinds();
  EXPECT_EQ(kinds.size(), taken_when_left + 1);  // nothing while nobody was connected
  EXPECT_EQ(kinds.back(), SampleKind::kStart);
  EXPECT_FALSE(sampler.running());
  // At the end of each run (the second after the loop's end, on the sampler's thread).
  for (int i = 0; i < 2000 && takes.releases < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(takes.releases, 2);
}

TEST_F(SamplerTest, AFailedSampleEndsTheConnectionsItWasFor) {
  takes.hook = [](SampleKind kind, const std::atomic<bool>&) {
    if (kind == SampleKind::kPeriod) throw std::runtime_error("cannot read the worker table");
  };
  run([&]() -> asio::awaitable<void> {
    connect();
    connect();
    co_return;
  });
  for (auto& ws : sockets) {
    EXPECT_EQ(ws->ended, "cannot read the worker table");
    EXPECT_FALSE(ws->received.empty());  // the first samples were good
  }
  EXPECT_FALSE(sampler.running());
}

TEST_F(SamplerTest, AfterTheStopAConnectionEndsAtOnce) {
  std::atomic<bool> walking{false};
  takes.hook = [&](SampleKind, const std::atomic<bool>& abandon) {
    walking = true;
    while (!abandon) std::this_thread::sleep_for(1ms);
  };
  auto guard = asio::make_work_guard(loop);
  auto a = connect();
  std::thread loop_thread([&] { loop.run(); });
  while (!walking) std::this_thread::sleep_for(1ms);
  asio::post(loop, [&] { loop.stop(); });
  loop_thread.join();
  sampler.stop();  // the walk under way is abandoned and the thread joined
  EXPECT_TRUE(a->received.empty());
  loop.restart();
  auto b = connect();
  loop.poll();
  EXPECT_EQ(b->ended, "the agent is stopping");
  a->hang_up();
  guard.reset();
}

}  // namespace
}  // namespace pemrox::streams
