// Calendar triggers: the next fire times of schedule rows and crontab expressions, read in Korean
// local time, from any starting moment (no waiting).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.hpp"
#include "schedule/trigger.hpp"

using pemrox::Json;
namespace schedule = pemrox::schedule;
namespace core = pemrox::core;

namespace {

// Turns a KST text into a time point. A text that does not parse marks the test as failed and
// names itself, but the caller still gets the epoch and runs on, so look for this failure first
// when fire times near 1970 show up.
schedule::TimePoint kst(const std::string& text) {
  auto s = core::kst_seconds(text);
  EXPECT_TRUE(s) << text;
  return schedule::Clock::from_time_t(static_cast<std::time_t>(s.value_or(0)));
}

// The next `n` fire times after `after`, as KST texts.
std::vector<std::string> fires(const schedule::Trigger& t, const std::string& after, int n) {
  // Feeds each fire time back in as the next starting moment. This relies on next_after returning
  // a time strictly later than its argument; a trigger that returned the same moment would fill
  // the list with repeats.
  std::vector<std::string> out;
  schedule::TimePoint at = kst(after);
  for (int i = 0; i < n; ++i) {
    auto next = t.next_after(at);
    // A trigger with no further time ends the list early, so the result may hold fewer than n
    // entries, or none.
    if (!next) break;
    out.push_back(core::format_kst(*next));
    at = *next;
  }
  return out;
}

class Triggers : public ::testing::Test {
 protected:
  // The zone is set before each test body, because the triggers work out hours, days and weekdays
  // in local time while the expected texts are KST.
  void SetUp() override { core::set_korean_time_zone(); }
};

// One schedule row, the moment to start from and the fires that must follow. The length of
// expected also decides how many fires are asked for.
struct RowCase {
  const char* what;
  Json row;
  const char* after;
  std::vector<std::string> expected;
};

TEST_F(Triggers, ScheduleRowsFireAtTheirCalendarTimes) {
  // The starting moment itself is never a fire: 1,3,5 at 10:00, started on Wednesday 2024-05-01 at
  // exactly 10:00, gives Friday the 3rd, then Monday the 6th and Wednesday the 8th. A day that a
  // month lacks is skipped and not moved to the month's end: day 31 started on April 1st passes
  // over April and June and gives May 31st, July 31st and August 31st.
  const std::vector<RowCase> cases = {
      {"daily at 09:30",
       {{"frequency", "daily"}, {"run_hour", 9}, {"run_minute", 30}},
       "2024-05-01 08:00:00",
       {"2024-05-01 09:30:00", "2024-05-02 09:30:00"}},
      {"daily: registered at the fire time itself, the first fire is the next day",
       {{"frequency", "daily"}, {"run_hour", 9}, {"run_minute", 30}},
       "2024-05-01 09:30:00",
       {"2024-05-02 09:30:00"}},
      {"daily: a moment after the minute began does not fire in it",
       {{"frequency", "daily"}, {"run_hour", 0}, {"run_minute", 0}},
       "2024-12-31 23:59:59",
       {"2025-01-01 00:00:00", "2025-01-02 00:00:00"}},
      {"weekly, the JSON-quoted text 1,3,5: Monday, Wednesday, Friday (2024-05-01 is a Wednesday)",
       {{"frequency", "weekly"}, {"run_hour", 10}, {"run_minute", 0}, {"day_of_week", "\"1,3,5\""}},
       "2024-05-01 10:00:00",
       {"2024-05-03 10:00:00", "2024-05-06 10:00:00", "2024-05-08 10:00:00"}},
      {"weekly, a bare 3: Wednesday",
       {{"frequency", "weekly"}, {"run_hour", 7}, {"run_minute", 5}, {"day_of_week", "3"}},
       "2024-05-02 00:00:00",
       {"2024-05-08 07:05:00", "2024-05-15 07:05:00"}},
      {"weekly, single quotes and blanks; 7 is Sunday",
       {{"frequency", "weekly"}, {"run_hour", 0}, {"run_minute", 0}, {"day_of_week", "' 7 , 2 ,'"}},
       "2024-05-01 00:00:00",
       {"2024-05-05 00:00:00", "2024-05-07 00:00:00", "2024-05-12 00:00:00"}},
      {"weekly, a stored number",
       {{"frequency", "weekly"}, {"run_hour", 0}, {"run_minute", 0}, {"day_of_week", 6}},
       "2024-05-01 00:00:00",
       {"2024-05-04 00:00:00"}},
      {"monthly on the 31st: months without it have no run",
       {{"frequency", "monthly"}, {"run_hour", 8}, {"run_minute", 0}, {"day_of_month", 31}},
       "2024-04-01 00:00:00",
       {"2024-05-31 08:00:00", "2024-07-31 08:00:00", "2024-08-31 08:00:00"}},
      {"monthly on the 29th: February of a leap year",
       {{"frequency", "monthly"}, {"run_hour", 0}, {"run_minute", 0}, {"day_of_month", 29}},
       "2024-01-30 00:00:00",
       {"2024-02-29 00:00:00", "2024-03-29 00:00:00"}},
      {"monthly on the 29th: no February 29th in 2023",
       {{"frequency", "monthly"}, {"run_hour", 0}, {"run_minute", 0}, {"day_of_month", 29}},
       "2023-01-30 00:00:00",
       {"2023-03-29 00:00:00"}},
      {"monthly with a null day: the first",
       {{"frequency", "monthly"}, {"run_hour", 6}, {"run_minute", 15}, {"day_of_month", nullptr}},
       "2024-05-01 06:15:00",
       {"2024-06-01 06:15:00", "2024-07-01 06:15:00"}},
      {"monthly with day 0: the first",
       {{"frequency", "monthly"}, {"run_hour", 6}, {"run_minute", 15}, {"day_of_month", 0}},
       "2024-05-01 06:14:00",
       {"2024-05-01 06:15:00"}},
      {"cron row",
       {{"frequency", "cron"}, {"cron_expr", "*/20 9 * * *"}},
       "2024-05-01 09:15:00",
       {"2024-05-01 09:20:00", "2024-05-01 09:40:00", "2024-05-02 09:00:00"}},
  };
  for (const RowCase& c : cases) {
    auto trigger = schedule::build_trigger(c.row);
    // Asks for exactly as many fires as are listed, so a trigger that runs dry too soon yields a
    // shorter list and fails; fires after the last listed one are not looked at.
    EXPECT_EQ(fires(*trigger, c.after, static_cast<int>(c.expected.size())), c.expected) << c.what;
  }
}

// Like RowCase, but for a crontab text given straight to the parser; the expression doubles as the
// label in a failure.
struct CronCase {
  const char* expression;
  const char* after;
  std::vector<std::string> expected;  // empty: never fires
};

TEST_F(Triggers, CrontabExpressionsAreReadAsCrontabReadsThem) {
  // A step counts from the start of its range, so 8-18/5 gives 8, 13 and 18, and 5/20 runs on to
  // the end of the hour with 5, 25 and 45. Sunday may be 0 or 7, which lets 5-7 mean Friday to
  // Sunday. The February 29th case starts on 2024-03-01, so the search has to reach almost four
  // years ahead, while February 30th must end with no time at all.
  const std::vector<CronCase> cases = {
      {"*/15 9-10 * * *",
       "2024-05-01 09:50:00",
       {"2024-05-01 10:00:00", "2024-05-01 10:15:00", "2024-05-01 10:30:00", "2024-05-01 10:45:00",
        "2024-05-02 09:00:00"}},
      {"0 8-18/5 * * *",
       "2024-05-01 00:00:00",
       {"2024-05-01 08:00:00", "2024-05-01 13:00:00", "2024-05-01 18:00:00",
        "2024-05-02 08:00:00"}},
      {"5,35 1,23 * * *",
       "2024-05-01 01:05:00",
       {"2024-05-01 01:35:00", "2024-05-01 23:05:00", "2024-05-01 23:35:00",
        "2024-05-02 01:05:00"}},
      {"5/20 * * * *",
       "2024-05-01 00:00:00",
       {"2024-05-01 00:05:00", "2024-05-01 00:25:00", "2024-05-01 00:45:00",
        "2024-05-01 01:05:00"}},
      {"0 12 1 jan,JUL *", "2024-02-01 00:00:00", {"2024-07-01 12:00:00", "2025-01-01 12:00:00"}},
      {"0 12 * * mon-fri",
       "2024-05-03 12:00:00",  // Friday
       {"2024-05-06 12:00:00", "2024-05-07 12:00:00"}},
      {"0 0 * * 0", "2024-05-01 00:00:00", {"2024-05-05 00:00:00", "2024-05-12 00:00:00"}},
      {"0 0 * * 7", "2024-05-01 00:00:00", {"2024-05-05 00:00:00", "2024-05-12 00:00:00"}},
      {"0 0 * * 5-7",
       "2024-05-01 00:00:00",
       {"2024-05-03 00:00:00", "2024-05-04 00:00:00", "2024-05-05 00:00:00",
        "2024-05-10 00:00:00"}},
      // Both day fields restricted: the 13th or a Friday.
      {"0 0 13 * 5",
       "2024-09-01 00:00:00",
       {"2024-09-06 00:00:00", "2024-09-13 00:00:00", "2024-09-20 00:00:00", "2024-09-27 00:00:00",
        "2024-10-04 00:00:00", "2024-10-11 00:00:00", "2024-10-13 00:00:00"}},
      // A day field that starts with "*" leaves the other one alone: Mondays among 1, 11, 21, 31.
      {"0 0 */10 * 1",
       "2024-01-01 00:00:00",
       {"2024-03-11 00:00:00", "2024-04-01 00:00:00", "2024-07-01 00:00:00"}},
      {"0 0 29 2 *", "2024-03-01 00:00:00", {"2028-02-29 00:00:00"}},
      {"30 2 30 2 *", "2024-01-01 00:00:00", {}},
      {"0 0 31 4,6,9,11 *", "2024-01-01 00:00:00", {}},
      {"\t0  0\t1 * *  ", "2024-05-01 00:00:00", {"2024-06-01 00:00:00"}},
  };
  for (const CronCase& c : cases) {
    schedule::CronTrigger trigger(schedule::parse_crontab(c.expression));
    // An empty expected list adds one to the count. Asking for zero fires would never call
    // next_after, and the case would pass whatever the trigger did.
    EXPECT_EQ(fires(trigger, c.after, static_cast<int>(c.expected.size()) + (c.expected.empty())),
              c.expected)
        << c.expression;
  }
}

TEST_F(Triggers, MalformedCrontabExpressionsAreRefused) {
  // The texts cover a wrong number of fields, values just outside each range, a backwards range, a
  // zero step, missing parts, unknown names and a number too large for 32 bits. Each must be
  // refused while parsing, before a trigger exists.
  for (const char* expression : {"",
                                 "* * * *",
                                 "* * * * * *",
                                 "@daily",
                                 "60 * * * *",
                                 "* 24 * * *",
                                 "* * 0 * *",
                                 "* * 32 * *",
                                 "* * * 13 *",
                                 "* * * * 8",
                                 "a * * * *",
                                 "*/0 * * * *",
                                 "5-1 * * * *",
                                 "1,,2 * * * *",
                                 "1- * * * *",
                                 "-1 * * * *",
                                 "* * * foo *",
                                 "*/x * * * *",
                                 "99999999999 * * * *",
                                 "0 0 * * 1-"})
    EXPECT_THROW(schedule::parse_crontab(expression), std::invalid_argument) << expression;
}

TEST_F(Triggers, RowsThatCannotBeBuiltSayWhy) {
  // A row that must be refused, with the piece of the message that tells the user which value was
  // wrong.
  struct Bad {
    Json row;
    const char* message;  // part of the error text
  };
  // The weekday text is split at its commas before the parts are read, so "[1, 3]" is reported as
  // the two parts '[1' and '3]'. The large numbers guard the order of the checks: 4294967296 is 2
  // to the power 32, which cut down to 32 bits would become 0 and pass as midnight. Day -1 is
  // refused although day 0 is accepted as the first of the month.
  const std::vector<Bad> cases = {
      {{{"frequency", "weekly"}, {"run_hour", 1}, {"run_minute", 0}, {"day_of_week", "[1, 3]"}},
       "요일 값 변환 실패: ['[1', '3]']"},
      {{{"frequency", "weekly"}, {"run_hour", 1}, {"run_minute", 0}, {"day_of_week", "\"mon\""}},
       "요일 값 변환 실패: ['mon']"},
      {{{"frequency", "weekly"}, {"run_hour", 1}, {"run_minute", 0}, {"day_of_week", "8"}},
       "day_of_week 8"},
      {{{"frequency", "weekly"}, {"run_hour", 1}, {"run_minute", 0}, {"day_of_week", "[]"}},
       "요일 값 변환 실패"},
      {{{"frequency", "weekly"}, {"run_hour", 1}, {"run_minute", 0}, {"day_of_week", "\"\""}},
       "at least one day"},
      {{{"frequency", "daily"}, {"run_hour", 25}, {"run_minute", 0}}, "run_hour 25"},
      {{{"frequency", "daily"}, {"run_hour", nullptr}, {"run_minute", 0}}, "run_hour"},
      {{{"frequency", "daily"}, {"run_hour", 1}, {"run_minute", 60}}, "run_minute 60"},
      {{{"frequency", "monthly"}, {"run_hour", 1}, {"run_minute", 0}, {"day_of_month", -1}},
       "day_of_month -1"},
      {{{"frequency", "monthly"}, {"run_hour", 1}, {"run_minute", 0}, {"day_of_month", 32}},
       "day_of_month 32"},
      // Stored as the console sent them: any size, never converted before the range check.
      {{{"frequency", "daily"}, {"run_hour", 1e300}, {"run_minute", 0}},
       "run_hour 1e+300 is out of range (0-23)"},
      {{{"frequency", "daily"}, {"run_hour", 1}, {"run_minute", 7.777777777777778e26}},
       "run_minute 7.777777777777778e+26 is out of range (0-59)"},
      {{{"frequency", "daily"}, {"run_hour", 9223372036854775808ULL}, {"run_minute", 0}},
       "run_hour 9223372036854775808 is out of range"},
      {{{"frequency", "daily"}, {"run_hour", 4294967296LL}, {"run_minute", 0}},
       "run_hour 4294967296 is out of range"},
      {{{"frequency", "daily"}, {"run_hour", -1}, {"run_minute", 0}},
       "run_hour -1 is out of range"},
      {{{"frequency", "daily"}, {"run_hour", 1.5}, {"run_minute", 0}},
       "run_hour must be a whole number, not 1.5"},
      {{{"frequency", "daily"}, {"run_hour", "x"}, {"run_minute", 0}},
       "run_hour must be a whole number, not x"},
      {{{"frequency", "daily"}, {"run_hour", true}, {"run_minute", 0}},
       "run_hour must be a whole number, not True"},
      {{{"frequency", "monthly"}, {"run_hour", 1}, {"run_minute", 0}, {"day_of_month", -1e19}},
       "day_of_month -1e+19 is out of range (1-31)"},
      {{{"frequency", "cron"}, {"cron_expr", "61 * * * *"}}, "minute value 61"},
      {{{"frequency", "cron"}, {"cron_expr", nullptr}}, "cron_expr"},
      {{{"frequency", "custom"}, {"cron_expr", "* * * * *"}}, "지원하지 않는 frequency: custom"},
      {{{"frequency", nullptr}}, "지원하지 않는 frequency: None"},
  };
  for (const Bad& c : cases) {
    try {
      schedule::build_trigger(c.row);
      // Reached only when nothing was thrown; it records the failure and lets the remaining rows
      // run.
      ADD_FAILURE() << "built: " << c.row.dump();
    } catch (const std::invalid_argument& e) {
      // Compares a part of the message, so wording around it may change. An exception of another
      // type is not caught here and ends the test as failed.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.row.dump() << " -> " << e.what();
    }
  }
}

TEST_F(Triggers, IntervalsCountFromTheirStartAndNeverFireAtIt) {
  const auto start = kst("2024-05-01 10:00:00");
  schedule::IntervalTrigger t(std::chrono::minutes(1), start);
  EXPECT_EQ(fires(t, "2024-05-01 10:00:00", 2),
            (std::vector<std::string>{"2024-05-01 10:01:00", "2024-05-01 10:02:00"}));
  // Fires stay on the grid laid from the start: asked at 10:00:59, the answer is still 10:01:00
  // and not a minute after the question.
  EXPECT_EQ(t.next_after(start + std::chrono::seconds(59)), start + std::chrono::minutes(1));
  // Asked an hour before the start, the first fire is still 10:01:00; the grid does not reach back
  // before the start, and the start itself is no fire.
  EXPECT_EQ(t.next_after(start - std::chrono::hours(1)), start + std::chrono::minutes(1));
  // Asked exactly on a grid point, minute 90, the trigger gives minute 91, which keeps a caller
  // that passes in the last fire time from getting it again.
  EXPECT_EQ(t.next_after(start + std::chrono::minutes(90)), start + std::chrono::minutes(91));
}

}  // namespace
