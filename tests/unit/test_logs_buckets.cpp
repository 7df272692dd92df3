// The count series of the execution log: bucket keys and labels for dates where calendars go
// wrong (month and year ends, Monday week numbers, week 00), and the counting against stored runs.
// Expected values were taken from Python's datetime.strftime for the same dates.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "db/schema.hpp"
#include "logs/logs.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using pemrox::Json;
namespace db = pemrox::db;
namespace logs = pemrox::logs;
using namespace std::chrono;

namespace {

// Builds the date without checking it, so the caller must pass a day that exists.
logs::Date date(int y, unsigned m, unsigned d) { return year{y} / month{m} / day{d}; }

using Pairs = std::vector<std::pair<std::string, std::string>>;  // key, label

// Reduces the buckets to plain pairs that compare with the literal lists below, keeping their
// order from oldest to newest.
Pairs buckets(const std::string& type, logs::Date today) {
  Pairs out;
  for (const auto& b : logs::summary_buckets(type, today)) out.emplace_back(b.key, b.label);
  return out;
}

// One question to the calendar; why is shown when the case fails.
struct BucketCase {
  const char* why;
  const char* type;
  logs::Date today;
  Pairs expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BucketCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const BucketCase& c, std::ostream* os) { *os << c.type << ": " << c.why; }

class BucketKeys : public ::testing::TestWithParam<BucketCase> {};

TEST_P(BucketKeys, MatchTheCalendar) {
  const BucketCase& c = GetParam();
  EXPECT_EQ(buckets(c.type, c.today), c.expected) << c.why;
}

// Shared by three cases whose days, Monday 2026-12-28, Friday 2027-01-01 and Sunday 2027-01-03,
// all lie in one week.
const Pairs kEndOf2026Weeks = {{"2026-49", "12월 49주"},
                               {"2026-50", "12월 50주"},
                               {"2026-51", "12월 51주"},
                               {"2026-52", "12월 52주"}};

// Each series ends with the current bucket: six months, four weeks or seven days. A week is named
// after its Monday, numbered from the year's first Monday: for 2026 that is 5 January, so 28
// December, 51 weeks later, is week 52. In 2024 the year starts on a Monday, which makes 30
// December week 53. The 30 June case guards against stepping back by month from a day that
// February lacks.
INSTANTIATE_TEST_SUITE_P(
    Series, BucketKeys,
    ::testing::Values(
        BucketCase{"asked in January, the months step back into the year before",
                   "monthly",
                   date(2027, 1, 15),
                   {{"2026-08", "2026-08"},
                    {"2026-09", "2026-09"},
                    {"2026-10", "2026-10"},
                    {"2026-11", "2026-11"},
                    {"2026-12", "2026-12"},
                    {"2027-01", "2027-01"}}},
        BucketCase{"asked in February, from September of the year before",
                   "monthly",
                   date(2026, 2, 10),
                   {{"2025-09", "2025-09"},
                    {"2025-10", "2025-10"},
                    {"2025-11", "2025-11"},
                    {"2025-12", "2025-12"},
                    {"2026-01", "2026-01"},
                    {"2026-02", "2026-02"}}},
        BucketCase{"asked on the last day of a 30-day month",
                   "monthly",
                   date(2026, 6, 30),
                   {{"2026-01", "2026-01"},
                    {"2026-02", "2026-02"},
                    {"2026-03", "2026-03"},
                    {"2026-04", "2026-04"},
                    {"2026-05", "2026-05"},
                    {"2026-06", "2026-06"}}},
        BucketCase{"on a Friday in the new year the current week is the old year's last", "weekly",
                   date(2027, 1, 1), kEndOf2026Weeks},
        BucketCase{"on the Monday itself", "weekly", date(2026, 12, 28), kEndOf2026Weeks},
        BucketCase{"on the Sunday ending that week", "weekly", date(2027, 1, 3), kEndOf2026Weeks},
        BucketCase{"a year that begins on a Monday has no week 00 Monday: 01",
                   "weekly",
                   date(2024, 1, 3),
                   {{"2023-50", "12월 50주"},
                    {"2023-51", "12월 51주"},
                    {"2023-52", "12월 52주"},
                    {"2024-01", "01월 01주"}}},
        BucketCase{"a Monday of week 53 (ISO would call it week 1 of the next year)",
                   "weekly",
                   date(2024, 12, 31),
                   {{"2024-50", "12월 50주"},
                    {"2024-51", "12월 51주"},
                    {"2024-52", "12월 52주"},
                    {"2024-53", "12월 53주"}}},
        BucketCase{"labels carry the Monday's month, not today's",
                   "weekly",
                   date(2026, 5, 13),
                   {{"2026-16", "04월 16주"},
                    {"2026-17", "04월 17주"},
                    {"2026-18", "05월 18주"},
                    {"2026-19", "05월 19주"}}},
        BucketCase{"across the end of February",
                   "daily",
                   date(2026, 3, 2),
                   {{"2026-02-24", "02-24"},
                    {"2026-02-25", "02-25"},
                    {"2026-02-26", "02-26"},
                    {"2026-02-27", "02-27"},
                    {"2026-02-28", "02-28"},
                    {"2026-03-01", "03-01"},
                    {"2026-03-02", "03-02"}}},
        BucketCase{"across a leap day",
                   "daily",
                   date(2024, 3, 1),
                   {{"2024-02-24", "02-24"},
                    {"2024-02-25", "02-25"},
                    {"2024-02-26", "02-26"},
                    {"2024-02-27", "02-27"},
                    {"2024-02-28", "02-28"},
                    {"2024-02-29", "02-29"},
                    {"2024-03-01", "03-01"}}},
        BucketCase{"across a year end",
                   "daily",
                   date(2027, 1, 3),
                   {{"2026-12-28", "12-28"},
                    {"2026-12-29", "12-29"},
                    {"2026-12-30", "12-30"},
                    {"2026-12-31", "12-31"},
                    {"2027-01-01", "01-01"},
                    {"2027-01-02", "01-02"},
                    {"2027-01-03", "01-03"}}},
        BucketCase{"an unknown type has no buckets", "yearly", date(2026, 5, 13), {}},
        BucketCase{"the type is matched exactly", "Daily", date(2026, 5, 13), {}}));

// The keys are bare hours without a date, so it is up to the counting to keep other days out.
TEST(HourlyBuckets, AreTheTwentyFourHoursOfTheDayInOrder) {
  const Pairs got = buckets("hourly", date(2026, 5, 13));
  ASSERT_EQ(got.size(), 24u);
  for (int h = 0; h < 24; ++h) {
    // Two digits and five characters, each with room for the closing NUL.
    char key[3], label[6];
    std::snprintf(key, sizeof key, "%02d", h);
    std::snprintf(label, sizeof label, "%02d:00", h);
    EXPECT_EQ(got[h].first, key);
    EXPECT_EQ(got[h].second, label);
  }
}

// --- counting against stored runs ---------------------------------------------------------

class SeriesCounts : public pemrox::testing::TempDatabaseTest {
 protected:
  // The base class has to set up first, because the insert needs its database. The workflow row
  // matters too: runs whose workflow is missing are not counted.
  void SetUp() override {
    TempDatabaseTest::SetUp();
    db::Connection c;
    c.run("INSERT INTO workflow (workflow_id, type, name, scripts) VALUES ('wf', 't', 'W', 'a')");
  }
  // Writes the log row directly, so a test can choose any start time, any status, and a workflow
  // id that has no row.
  void run_at(const std::string& started_at, const std::string& workflow_id = "wf",
              const char* status = "success") {
    db::Connection c;
    c.run("INSERT INTO log (workflow_id, started_at, status) VALUES (?, ?, ?)", workflow_id,
          started_at, status);
  }
  // name -> count of one series, in bucket order.
  static std::vector<std::pair<std::string, std::int64_t>> series(const std::string& type,
                                                                  logs::Date today) {
    // The day is passed in rather than taken from the clock, so the expected buckets stay the same
    // whenever the test runs.
    Json answer = logs::get_log_summary(type, today);
    EXPECT_EQ(answer.at("status"), true);
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const Json& b : answer.at("summary_data"))
      out.emplace_back(b.at("name").get<std::string>(), b.at("count").get<std::int64_t>());
    return out;
  }
};

// A run is keyed by its own date, while a bucket is keyed by its Monday. 1 January 2027 comes
// before that year's first Monday, 4 January, so its runs get week 00 although their Monday lies
// in week 52 of 2026. Of the six runs three are counted: two in week 52 and one in week 49.
TEST_F(SeriesCounts, WeekDaysInTheNewYearCountNowhere) {
  // Today is Friday 2027-01-01; its week began on Monday 2026-12-28 ("2026-52").
  run_at("2026-12-28 10:00:00");  // Monday of the current week
  run_at("2026-12-31 23:59:59");  // Thursday, still 2026
  run_at("2027-01-01 00:00:00");  // key "2027-00": matches no bucket
  run_at("2027-01-01 12:00:00");
  run_at("2026-12-07 00:00:00");  // Monday of the oldest bucket
  run_at("2026-12-06 23:59:59");  // the Sunday before it: too old
  EXPECT_EQ(series("weekly", date(2027, 1, 1)),
            (std::vector<std::pair<std::string, std::int64_t>>{
                {"12월 49주", 1}, {"12월 50주", 0}, {"12월 51주", 0}, {"12월 52주", 2}}));
}

// The key holds the year as well as the month, which is what keeps December 2024 out of the
// December 2025 bucket. The runs of 31 July and 1 August check the lower edge to the second.
TEST_F(SeriesCounts, MonthlyInJanuaryCountsDecemberOfTheYearBefore) {
  run_at("2025-12-31 23:00:00");
  run_at("2026-01-02 08:00:00");
  run_at("2025-08-01 00:00:00");  // the oldest bucket's first day
  run_at("2025-07-31 23:59:59");  // before it
  run_at("2024-12-15 00:00:00");  // same month a year earlier: no bucket
  EXPECT_EQ(series("monthly", date(2026, 1, 20)),
            (std::vector<std::pair<std::string, std::int64_t>>{{"2025-08", 1},
                                                               {"2025-09", 0},
                                                               {"2025-10", 0},
                                                               {"2025-11", 0},
                                                               {"2025-12", 1},
                                                               {"2026-01", 1}}));
}

// Five runs fall on or around 09:00 of the three days with an existing workflow, and three of them
// on the day asked for: one success, one error and one still marked run. The fourth run of that
// day belongs to "gone", which has no workflow row.
TEST_F(SeriesCounts, EveryStatusCountsButRunsOfDeletedWorkflowsDoNot) {
  run_at("2026-05-13 09:15:00", "wf", "success");
  run_at("2026-05-13 09:45:00", "wf", "error");
  run_at("2026-05-13 09:50:00", "wf", "run");
  run_at("2026-05-13 09:55:00", "gone", "success");
  run_at("2026-05-12 09:30:00", "wf", "success");  // yesterday: not in today's hours
  run_at("2026-05-14 09:30:00", "wf", "success");  // tomorrow: not either
  const auto hourly = series("hourly", date(2026, 5, 13));
  ASSERT_EQ(hourly.size(), 24u);
  for (int h = 0; h < 24; ++h) EXPECT_EQ(hourly[h].second, h == 9 ? 3 : 0) << hourly[h].first;

  const auto daily = series("daily", date(2026, 5, 13));
  ASSERT_EQ(daily.size(), 7u);
  // Seven days end with today at index 6, so yesterday is at 5. Tomorrow's run has no bucket to
  // fall into.
  EXPECT_EQ(daily[5], (std::pair<std::string, std::int64_t>{"05-12", 1}));
  EXPECT_EQ(daily[6], (std::pair<std::string, std::int64_t>{"05-13", 3}));
}

// A run is stored, so the empty list comes from the type and not from an empty log. The answer
// still has status true: an unknown type isn't treated as an error.
TEST_F(SeriesCounts, AnUnknownTypeAnswersAnEmptyList) {
  run_at("2026-05-13 09:15:00");
  Json answer = logs::get_log_summary("yearly", date(2026, 5, 13));
  EXPECT_EQ(answer, (Json{{"status", true}, {"summary_data", Json::array()}}));
}

TEST_F(SeriesCounts, WeekKeysAgreeWithTheDatabasesWeekNumbers) {
  // Runs are matched by the database's strftime('%Y-%W'); a bucket key that differs from it for
  // any Monday would lose that week's runs.
  db::Connection c;
  // A Monday whose week reaches into 2020, so the first pass already crosses a year end. The 624
  // steps go on to December 2031, through years that begin on different weekdays.
  sys_days monday{date(2019, 12, 30)};
  for (int w = 0; w < 52 * 12; ++w, monday += days{7}) {
    // The Thursday of the week, so summary_buckets has to find the Monday itself. In the first
    // pass it is asked on 2020-01-02 and must answer "2019-52".
    const logs::Date today{monday + days{3}};
    const std::string expected =
        c.one("SELECT strftime('%Y-%W', ?) AS k", logs::date_text(logs::Date{monday}))
            ->at("k")
            .get<std::string>();
    // The last bucket is the current week. The check is fatal, so the first differing Monday is
    // reported and the loop ends there.
    ASSERT_EQ(logs::summary_buckets("weekly", today).back().key, expected)
        << logs::date_text(logs::Date{monday});
  }
}

}  // namespace
