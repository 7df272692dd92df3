// Crontab lines (schedule::parse_crontab) and their fire times (schedule::CronTrigger), in Korean
// time. Input: the line, then optionally a line feed and the start as seconds after 1990-01-01
// 00:00 KST (decimal); without it the start is drawn from the input.
// Properties:
//  - parsing throws nothing but std::invalid_argument; what it gives allows at least one value of
//    every field and nothing outside the field's range;
//  - each next fire time (three in a row) is later than the moment before it, on a whole minute,
//    allowed by every field (the day when either day field allows it if both are restricted, else
//    when both do), and no minute between the two (within three days) is allowed;
//  - there is no next time only when no month has an allowed day that it holds.
// Korean time has had no summer time since 1988, so the check reads local time as UTC + 9 h.
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "core/clock.hpp"
#include "driver/check.hpp"
#include "schedule/trigger.hpp"

namespace {

using namespace std::chrono;
namespace schedule = pemrox::schedule;

constexpr sys_seconds kEpoch = sys_days(1990y / 1 / 1) - hours(9);
constexpr long long kSpan = 150LL * 366 * 24 * 3600;  // starts up to about 2140

struct Civil {
  year_month_day date;
  unsigned weekday;  // 0 = Sunday
  int hour, minute, second;
};

Civil civil(sys_seconds t) {
  const auto local = t + hours(9);
  const auto day = floor<days>(local);
  const hh_mm_ss<seconds> time(local - day);
  return {year_month_day(day), weekday(day).c_encoding(), static_cast<int>(time.hours().count()),
          static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count())};
}

bool allowed(const schedule::CronFields& f, const Civil& c) {
  if (!f.minute[static_cast<std::size_t>(c.minute)] || !f.hour[static_cast<std::size_t>(c.hour)] ||
      !f.month[static_cast<unsigned>(c.date.month())])
    return false;
  const bool dom = f.day[static_cast<unsigned>(c.date.day())];
  const bool dow = f.weekday[c.weekday];
  return !f.day_star && !f.weekday_star ? dom || dow : dom && dow;
}

// Some month has an allowed day that it holds (February the 29th).
bool some_day_exists(const schedule::CronFields& f) {
  constexpr unsigned kLength[] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (unsigned m = 1; m <= 12; ++m)
    for (unsigned d = 1; d <= kLength[m]; ++d)
      if (f.month[m] && f.day[d]) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool zone = (pemrox::core::set_korean_time_zone(), true);
  (void)zone;
  const std::string_view input = pemrox::fuzz::text_of(data, size);
  const auto split = pemrox::fuzz::fields(input, '\n', 2);

  schedule::CronFields f;
  try {
    f = schedule::parse_crontab(split[0]);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  FUZZ_CHECK(f.minute.any() && f.hour.any() && f.day.any() && f.month.any() && f.weekday.any());
  FUZZ_CHECK(!f.day[0] && !f.month[0]);

  long long offset = 0;
  if (split.size() > 1) {
    const std::string_view digits = split[1];
    std::from_chars(digits.data(), digits.data() + digits.size(), offset);
  } else {
    offset = static_cast<long long>(pemrox::fuzz::seed_of(input) >> 1);
  }
  offset = std::llabs(offset % kSpan);
  sys_seconds t = kEpoch + seconds(offset);

  const schedule::CronTrigger trigger(f);
  for (int fire = 0; fire < 3; ++fire) {
    const auto next = trigger.next_after(schedule::Clock::time_point(t));
    if (!next) {
      // Both day fields restricted: any day of the week it allows is a match.
      FUZZ_CHECK(f.day_star || f.weekday_star);
      if (f.weekday.all()) FUZZ_CHECK(!some_day_exists(f));
      return 0;
    }
    const sys_seconds at = floor<seconds>(*next);
    FUZZ_CHECK(at == *next);
    FUZZ_CHECK(at > t);
    FUZZ_CHECK(at.time_since_epoch().count() % 60 == 0);
    FUZZ_CHECK(allowed(f, civil(at)));
    // No allowed minute is skipped.
    const sys_seconds window_end = std::min(at, t + days(3));
    for (sys_seconds m = floor<minutes>(t) + minutes(1); m < window_end; m += minutes(1))
      FUZZ_CHECK(!allowed(f, civil(m)));
    t = at;
  }
  return 0;
}
