// The trigger of a schedule row (schedule::build_trigger): the row's columns as a JSON object,
// stored as the client sent them (any JSON type, any number).
// Properties:
//  - building throws nothing but std::invalid_argument, and no number is converted out of range
//    (the sanitizers watch the conversions);
//  - a daily, weekly or monthly rule always has a next fire time, later than the start, on a
//    whole minute, at the row's run_hour:run_minute in Korean time, on one of its days of the
//    week (weekly) or on its day of the month (monthly; none or 0 is the 1st);
//  - a crontab rule's next time, when it has one, is later than the start and on a whole minute.
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "core/clock.hpp"
#include "core/pyjson.hpp"
#include "driver/check.hpp"
#include "schedule/trigger.hpp"

namespace {

using namespace std::chrono;
using pemrox::Json;
namespace schedule = pemrox::schedule;

// A column the built trigger has read as a whole number.
long long whole(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  FUZZ_CHECK(v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>() &&
             std::fabs(v.get<double>()) < 1e6);
  return static_cast<long long>(v.get<double>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool zone = (pemrox::core::set_korean_time_zone(), true);
  (void)zone;
  const auto row = pemrox::core::try_parse_json(pemrox::fuzz::text_of(data, size));
  if (!row || !row->is_object()) return 0;

  std::unique_ptr<schedule::Trigger> trigger;
  try {
    trigger = schedule::build_trigger(*row);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  FUZZ_CHECK(trigger != nullptr);
  const std::string frequency = row->at("frequency").get<std::string>();

  // Starts around the turns of a day, a month and a year, and one in the middle of a minute.
  constexpr sys_seconds kStarts[] = {
      sys_days(2024y / 2 / 28) + hours(14) + minutes(59),
      sys_days(2025y / 12 / 31) + hours(15),
      sys_days(2031y / 6 / 15) + hours(3) + minutes(7) + seconds(31),
  };
  for (const sys_seconds start : kStarts) {
    const auto next = trigger->next_after(schedule::Clock::time_point(start));
    if (frequency == "cron") {
      if (next) FUZZ_CHECK(*next > start && floor<minutes>(*next) == *next);
      continue;
    }
    FUZZ_CHECK(next.has_value());
    FUZZ_CHECK(*next > start && floor<minutes>(*next) == *next);
    const auto local = floor<seconds>(*next) + hours(9);
    const auto day = floor<days>(local);
    const hh_mm_ss<seconds> time(local - day);
    FUZZ_CHECK(time.hours().count() == whole(row->at("run_hour")));
    FUZZ_CHECK(time.minutes().count() == whole(row->at("run_minute")));
    if (frequency == "weekly") {
      const std::vector<int> days = schedule::parse_weekdays(row->value("day_of_week", Json()));
      const int monday_first = static_cast<int>(weekday(day).iso_encoding()) - 1;
      FUZZ_CHECK(std::find(days.begin(), days.end(), monday_first) != days.end());
    }
    if (frequency == "monthly") {
      const Json dom = row->value("day_of_month", Json());
      const long long expected = dom.is_null() || dom == 0 ? 1 : whole(dom);
      FUZZ_CHECK(static_cast<unsigned>(year_month_day(day).day()) == expected);
    }
  }
  return 0;
}
