#pragma once
// Triggers: when a job fires. Calendar rules are read in the process's local time zone (the frame
// sets Korean time); every fire is at a whole minute, seconds zero.
#include <bitset>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/pyjson.hpp"

namespace pemrox::schedule {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

class Trigger {
 public:
  virtual ~Trigger() = default;
  // The first fire time strictly after `t`, or nothing when the rule has none left.
  virtual std::optional<TimePoint> next_after(TimePoint t) const = 0;
};

// Fires at start + k * interval for k = 1, 2, ...: never at its start.
class IntervalTrigger : public Trigger {
 public:
  IntervalTrigger(Clock::duration interval, TimePoint start);
  std::optional<TimePoint> next_after(TimePoint t) const override;

 private:
  Clock::duration interval_;
  TimePoint start_;
};

// The five fields of a crontab line as sets of the values they allow.
struct CronFields {
  std::bitset<60> minute;
  std::bitset<24> hour;
  std::bitset<32> day;       // 1 to 31
  std::bitset<13> month;     // 1 to 12
  std::bitset<7> weekday;    // 0 = Sunday to 6 = Saturday
  bool day_star = true;      // the day-of-month field starts with "*"
  bool weekday_star = true;  // the day-of-week field starts with "*"

  // Every minute of every day.
  static CronFields every_minute();
};

// "minute hour day-of-month month day-of-week", as crontab(5) reads them: lists, ranges, steps
// ("*/n", "a-b/n", "a/n" for a to the field's end), month and day names (three letters, any case,
// also in ranges), 0 and 7 both Sunday. Throws std::invalid_argument naming what is wrong.
CronFields parse_crontab(std::string_view expression);

// Fires at every minute the fields allow. When both day fields are restricted (neither starts
// with "*"), a day matches if either field matches; otherwise it must match both.
class CronTrigger : public Trigger {
 public:
  explicit CronTrigger(CronFields fields);
  std::optional<TimePoint> next_after(TimePoint t) const override;

 private:
  CronFields f_;
};

// The days of a "weekly" row's `day_of_week` as stored (1 = Monday ... 7 = Sunday), each less
// one (0 = Monday ... 6 = Sunday). Text loses its double and then single quotes at both ends and
// is split at commas; items are trimmed and empty ones dropped; null or empty text: no days.
// An item that is not a whole number throws std::invalid_argument "요일 값 변환 실패: [...]".
std::vector<int> parse_weekdays(const Json& day_of_week);

// build_trigger: the trigger of a schedule row (column name -> value) by its `frequency`:
// "daily", "weekly", "monthly" or "cron". Throws std::invalid_argument with the reason for a rule
// that cannot be built ("지원하지 않는 frequency: {frequency}" for any other frequency).
std::unique_ptr<Trigger> build_trigger(const Json& row);

}  // namespace pemrox::schedule
