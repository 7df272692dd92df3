// The dashboard's 60-second figure cache, driven by an injected wall clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "db/db.hpp"
#include "db/schema.hpp"
#include "logs/logs.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using pemrox::Json;
namespace db = pemrox::db;
namespace logs = pemrox::logs;

namespace {

constexpr const char* kFigures[] = {
    "today_duration", "total_duration", "yesterday_duration",     "avg_duration",   "success_count",
    "error_count",    "run_count",      "waiting_approval_count", "rejected_count", "worker_count"};

class DashboardCache : public pemrox::testing::TempDatabaseTest {
 protected:
  void SetUp() override {
    TempDatabaseTest::SetUp();
    db::Connection c;
    c.run("INSERT INTO workflow (workflow_id, type, name, scripts) VALUES ('wf', 't', 'W', 'a')");
    // The cache lives for the whole process: every test starts far past the previous one's.
    static double next_base = 1.0e9;
    base_ = next_base;
    next_base += 1.0e6;
  }
  void success_today(int duration_ms) {
    db::Connection c;
    c.run(
        "INSERT INTO log (workflow_id, started_at, status, duration_ms) VALUES ('wf', ?, "
        "'success', ?)",
        logs::date_text(logs::local_date(base_)) + " 00:00:01", duration_ms);
  }
  static Json figures(const Json& answer) {
    Json f = Json::object();
    for (const char* name : kFigures) f[name] = answer.at(name);
    return f;
  }
  double base_ = 0;
};

TEST_F(DashboardCache, FiguresAreCachedForSixtySecondsFromTheirComputation) {
  success_today(1000);
  const Json first = logs::get_dashboard(base_);
  EXPECT_EQ(first.at("is_cached"), false);
  EXPECT_EQ(first.at("today_duration"), 1000);
  EXPECT_EQ(first.at("logs").size(), 1u);

  success_today(500);
  // Within the minute: figures from the cache, lists read again.
  const Json early = logs::get_dashboard(base_ + 30);
  const Json late = logs::get_dashboard(base_ + 59.9);
  for (const Json* cached : {&early, &late}) {
    EXPECT_EQ(cached->at("is_cached"), true);
    EXPECT_EQ(figures(*cached), figures(first));
    EXPECT_EQ(cached->at("logs").size(), 2u);
  }

  // 60 s after the computation (not after the cached answers) the figures are computed again.
  const Json again = logs::get_dashboard(base_ + 60);
  EXPECT_EQ(again.at("is_cached"), false);
  EXPECT_EQ(again.at("today_duration"), 1500);
  EXPECT_EQ(again.at("success_count"), 2);

  // And that computation starts a new minute.
  success_today(1);
  EXPECT_EQ(logs::get_dashboard(base_ + 119.9).at("today_duration"), 1500);
  EXPECT_EQ(logs::get_dashboard(base_ + 120).at("today_duration"), 1501);
}

TEST_F(DashboardCache, CachedAndComputedAnswersHaveTheSameMembersInOrder) {
  std::vector<std::string> expected = {"status", "is_cached", "workflows", "logs"};
  expected.insert(expected.end(), std::begin(kFigures), std::end(kFigures));
  for (double at : {base_, base_ + 1}) {
    const Json answer = logs::get_dashboard(at);
    std::vector<std::string> names;
    for (auto it = answer.begin(); it != answer.end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names, expected) << "at +" << at - base_;
    EXPECT_EQ(answer.at("status"), true);
  }
}

// Each figure as its own query over the runs whose start date is today or yesterday; the
// dashboard computes them in fewer passes and must give the same values.
Json reference_figures(const std::string& today, const std::string& yesterday) {
  db::Connection c;
  auto v = [&](const std::string& sql, const std::string& day = {}) {
    Json r = day.empty() ? c.one(sql)->at("v") : c.one(sql, day)->at("v");
    return r.is_null() ? Json(0) : r;
  };
  const std::string sum = "SELECT SUM(duration_ms) AS v FROM log WHERE status = 'success'";
  const std::string on_day = " AND substr(started_at, 1, 10) = ?";
  auto count = [&](const char* status) {
    return v(std::string("SELECT COUNT(*) AS v FROM log WHERE status = '") + status + "'" + on_day,
             today);
  };
  return Json{{"today_duration", v(sum + on_day, today)},
              {"total_duration", v(sum)},
              {"yesterday_duration", v(sum + on_day, yesterday)},
              {"avg_duration", v("SELECT AVG(duration_ms) AS v FROM log WHERE status = 'success'")},
              {"success_count", count("success")},
              {"error_count", count("error")},
              {"run_count", count("run")},
              {"waiting_approval_count", count("waiting_approval")},
              {"rejected_count", count("rejected")},
              {"worker_count", v("SELECT COUNT(*) AS v FROM worker")}};
}

TEST_F(DashboardCache, FiguresEqualOneQueryPerFigure) {
  using namespace std::chrono;
  // "Today" is the date of the clock the dashboard is given.
  const sys_days day{logs::local_date(base_)};
  const std::string today = logs::date_text(logs::local_date(base_));
  const std::string yesterday = logs::date_text(logs::Date{day - days{1}});
  const char* statuses[] = {"success",          "success",  "success", "error", "run",
                            "waiting_approval", "rejected", "Success", "other"};
  const char* times[] = {"00:00:00", "00:00:01", "12:30:00", "23:59:59"};
  std::mt19937 rnd(20261221);
  db::Connection c;
  c.exec("BEGIN");
  for (int i = 0; i < 600; ++i) {
    const logs::Date d{day + days{static_cast<int>(rnd() % 5) - 3}};  // three days ago to tomorrow
    const std::string started = logs::date_text(d) + " " + times[rnd() % 4];
    Json duration = nullptr;
    if (const auto pick = rnd() % 4; pick == 1)
      duration = static_cast<std::int64_t>(rnd() % 100000);
    else if (pick == 2)
      duration = (rnd() % 1000) + 0.5;  // a real number, summed exactly
    else if (pick == 3)
      duration = static_cast<std::int64_t>(rnd() % 10);
    Json status = rnd() % 20 == 0 ? Json() : Json(statuses[rnd() % std::size(statuses)]);
    c.run("INSERT INTO log (workflow_id, started_at, status, duration_ms) VALUES ('wf', ?, ?, ?)",
          started, status, duration);
  }
  c.run("INSERT INTO worker (worker_id, type) VALUES ('a', 'local'), ('b', 'cloud')");
  c.exec("COMMIT");
  const Json expected = reference_figures(today, yesterday);
  ASSERT_GT(expected.at("yesterday_duration"), 0);
  ASSERT_GT(expected.at("run_count"), 0);
  EXPECT_EQ(figures(logs::get_dashboard(base_)), expected);
}

}  // namespace
