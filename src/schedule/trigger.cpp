/*
 * Turns a schedule row or a crontab line into a rule that answers one question: the next fire time
 * after a given moment. build_trigger picks the rule by the row's frequency and reduces all four
 * kinds to CronFields, sets of allowed values filled from the row's columns or parsed from cron
 * text. CronTrigger then walks the local calendar over those sets. IntervalTrigger is plain
 * arithmetic from a start time, and build_trigger does not produce it. Bad input throws
 * std::invalid_argument while the rule is being built; next_after changes no state, so it can be
 * asked repeatedly.
 */
#include "schedule/trigger.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <string>

#include "core/pyvalue.hpp"
#include "core/text.hpp"
#include "platform/time.hpp"

namespace pemrox::schedule {
namespace {

using namespace std::chrono;

// Any (month, day) that a rule can name comes round within eight years (February 29th skips
// 2100); a rule with nothing in ten years has nothing at all.
constexpr int kSearchYears = 10;

constexpr std::array<const char*, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                     "jul", "aug", "sep", "oct", "nov", "dec"};
// The position is the value, so the order must stay Sunday first to agree with
// CronFields::weekday.
constexpr std::array<const char*, 7> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// The limits of one crontab field, both inclusive, with its optional names. The name also appears
// in the error texts.
struct FieldRule {
  const char* name;
  int lo;
  int hi;
  const char* const* names = nullptr;  // names[i] is the value lo_name + i
  int names_count = 0;
  int name_base = 0;
};

// Digits only: from_chars takes no "+", and a leading "-" is refused here, "-0" included. The cap
// of nine digits keeps every accepted value within int.
std::optional<int> whole_number(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text[0] == '-') return std::nullopt;
  return v;
}

int field_value(std::string_view text, const FieldRule& rule, std::string_view field) {
  if (auto n = whole_number(text)) {
    if (*n < rule.lo || *n > rule.hi)
      throw std::invalid_argument(fmt::format("{} value {} is out of range ({}-{}) in '{}'",
                                              rule.name, *n, rule.lo, rule.hi, field));
    return *n;
  }
  // Names must match in full after lowering: "MAR" is index 2 plus base 1, so 3, while "march" is
  // refused.
  const std::string lower = core::to_lower_ascii(text);
  for (int i = 0; i < rule.names_count; ++i)
    if (lower == rule.names[i]) return rule.name_base + i;
  throw std::invalid_argument(fmt::format("bad {} value '{}' in '{}'", rule.name, text, field));
}

// One field into `set` (indexes lo..hi); answers whether it starts with "*".
template <std::size_t N>
bool parse_field(std::string_view field, const FieldRule& rule, std::bitset<N>& set) {
  if (field.empty()) throw std::invalid_argument(fmt::format("empty {} field", rule.name));
  // Each comma-separated item adds its values to the same set, so overlapping items do no harm.
  for (const std::string& item : core::split(field, ',')) {
    std::string_view range = item;
    int step = 1;
    if (auto slash = range.find('/'); slash != std::string_view::npos) {
      auto n = whole_number(range.substr(slash + 1));
      if (!n || *n < 1)
        throw std::invalid_argument(fmt::format("bad step '{}' in {} field '{}'",
                                                range.substr(slash + 1), rule.name, field));
      step = *n;
      range = range.substr(0, slash);
    }
    // The bounds start as the whole field, which is why the "*" branch below has nothing to do.
    int lo = rule.lo, hi = rule.hi;
    if (range.empty()) {
      throw std::invalid_argument(fmt::format("empty item in {} field '{}'", rule.name, field));
    } else if (range == "*") {
    } else if (auto dash = range.find('-'); dash != std::string_view::npos) {
      lo = field_value(range.substr(0, dash), rule, field);
      hi = field_value(range.substr(dash + 1), rule, field);
      if (lo > hi)
        throw std::invalid_argument(
            fmt::format("range {} goes backwards in {} field '{}'", range, rule.name, field));
    } else {
      lo = field_value(range, rule, field);
      if (step == 1) hi = lo;  // "a/n" runs from a to the field's end
    }
    // Steps count from lo, not from zero: "5-30/10" sets 5, 15 and 25. The bounds were checked
    // against the rule, so v stays inside the set.
    for (int v = lo; v <= hi; v += step) set.set(static_cast<std::size_t>(v));
  }
  return field.front() == '*';
}

// The pieces are views into the given text, which must outlive them.
std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string python_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const std::string& item : items) quoted.push_back(core::python_repr_string(item));
  return "[" + core::join(quoted, ", ") + "]";
}

// A whole number column of a row, in [lo, hi].
int row_number(const Json& row, const char* name, int lo, int hi) {
  const Json v = row.contains(name) ? row[name] : Json();
  std::optional<long long> n;
  if (v.is_number_integer()) n = v.get<long long>();
  if (v.is_number_float()) {
    // Converted only when whole and within long long: converting any other double is undefined.
    const double d = v.get<double>();
    // The upper bound is exclusive because 2^63 itself does not fit long long. 9.0 passes as 9;
    // 9.5, NaN and the infinities leave n empty and are refused below.
    if (std::trunc(d) == d && d >= -0x1p63 && d < 0x1p63) n = static_cast<long long>(d);
  }
  if (!n)
    throw std::invalid_argument(
        fmt::format("{} must be a whole number, not {}", name, core::python_str(v)));
  if (*n < lo || *n > hi)
    throw std::invalid_argument(fmt::format("{} {} is out of range ({}-{})", name, *n, lo, hi));
  return static_cast<int>(*n);
}

// Shared base of the daily, weekly and monthly rules: one minute of one hour, with every day and
// month still allowed and both star flags true.
CronFields at_time(const Json& row) {
  CronFields f = CronFields::every_minute();
  f.minute.reset();
  f.hour.reset();
  f.minute.set(static_cast<std::size_t>(row_number(row, "run_minute", 0, 59)));
  f.hour.set(static_cast<std::size_t>(row_number(row, "run_hour", 0, 23)));
  return f;
}

// Converts a local calendar minute to a time point. The result means something only when ok comes
// back true.
TimePoint local_moment(year_month_day d, int hour, int minute, bool& ok) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(d.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(d.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(d.day()));
  tm.tm_hour = hour;
  tm.tm_min = minute;
  const std::time_t t = platform::from_local_time(tm);
  ok = t != static_cast<std::time_t>(-1);
  return Clock::from_time_t(t);
}

}  // namespace

IntervalTrigger::IntervalTrigger(Clock::duration interval, TimePoint start)
    : interval_(interval), start_(start) {
  if (interval_ <= Clock::duration::zero())
    throw std::invalid_argument("an interval must be longer than zero");
}

std::optional<TimePoint> IntervalTrigger::next_after(TimePoint t) const {
  // Needed because division truncates toward zero: for t 25 minutes before the start and a 10
  // minute interval, k would be -1 and the answer would lie before the start.
  if (t < start_) return start_ + interval_;
  // The + 1 makes the answer strictly later than t: with a 10 minute interval, both 20 and 25
  // minutes after the start give k = 3, so 30 minutes.
  const auto k = (t - start_) / interval_ + 1;
  return start_ + k * interval_;
}

CronFields CronFields::every_minute() {
  CronFields f;
  f.minute.set();
  f.hour.set();
  f.day.set();
  // Days and months count from 1, so bit 0 is cleared in both sets.
  f.day.reset(0);
  f.month.set();
  f.month.reset(0);
  f.weekday.set();
  return f;
}

CronFields parse_crontab(std::string_view expression) {
  const auto fields = split_blanks(expression);
  if (fields.size() != 5)
    throw std::invalid_argument(fmt::format(
        "a crontab expression has 5 fields (minute hour day month weekday), not {}: '{}'",
        fields.size(), expression));
  CronFields f;
  parse_field(fields[0], {"minute", 0, 59}, f.minute);
  parse_field(fields[1], {"hour", 0, 23}, f.hour);
  f.day_star = parse_field(fields[2], {"day-of-month", 1, 31}, f.day);
  parse_field(fields[3], {"month", 1, 12, kMonthNames.data(), 12, 1}, f.month);
  // Parsed into eight bits so that 7 is a valid value and "5-7" is not a backwards range; 7 is
  // then folded onto Sunday's bit 0.
  std::bitset<8> weekday;
  f.weekday_star = parse_field(fields[4], {"day-of-week", 0, 7, kDayNames.data(), 7, 0}, weekday);
  for (std::size_t d = 0; d < 7; ++d) f.weekday[d] = weekday[d];
  if (weekday[7]) f.weekday.set(0);
  return f;
}

CronTrigger::CronTrigger(CronFields fields) : f_(fields) {}

// Searches by local date: skips whole months that are not allowed, tests each day, then scans that
// day's minutes. A rule such as February 30th never matches and ends as nothing once the search
// years are used up.
std::optional<TimePoint> CronTrigger::next_after(TimePoint t) const {
  const std::tm now = platform::local_time(Clock::to_time_t(floor<seconds>(t)));
  year_month_day d{year(now.tm_year + 1900), month(static_cast<unsigned>(now.tm_mon + 1)),
                   day(static_cast<unsigned>(now.tm_mday))};
  const year last = d.year() + years(kSearchYears);
  // The first candidate is the minute after the one `t` falls in.
  int from = now.tm_hour * 60 + now.tm_min + 1;
  while (d.year() <= last) {
    if (!f_.month[static_cast<unsigned>(d.month())]) {
      // Goes to the 1st before adding a month, since January 31st plus one month would not be a
      // real date.
      d = year_month_day((d.year() / d.month() / 1)) + months(1);
      from = 0;
      continue;
    }
    const bool dom = f_.day[static_cast<unsigned>(d.day())];
    const bool dow = f_.weekday[weekday(sys_days(d)).c_encoding()];
    // "0 0 13 * 5" fires on each 13th and on each Friday. If one field is a plain "*", its set is
    // full and the other field decides alone.
    const bool match = (!f_.day_star && !f_.weekday_star) ? (dom || dow) : (dom && dow);
    if (match) {
      // From 23:59 the first candidate is 1440, so the loop body is skipped and the search moves
      // on to the next day.
      for (int m = from; m < 24 * 60; ++m) {
        if (!f_.hour[static_cast<std::size_t>(m / 60)]) {
          // Jumps to the hour's last minute so that ++m lands on the next hour: 545 (9:05) becomes
          // 599, then 600 (10:00).
          m = (m / 60) * 60 + 59;
          continue;
        }
        if (!f_.minute[static_cast<std::size_t>(m % 60)]) continue;
        bool ok = false;
        const TimePoint at = local_moment(d, m / 60, m % 60, ok);
        // Compares real time as well as the minute of the day, so a local minute that converts to
        // t or earlier is passed over.
        if (ok && at > t) return at;
      }
    }
    d = year_month_day(sys_days(d) + days(1));
    from = 0;
  }
  return std::nullopt;
}

// A bare number works like text: 3 gives {2}, and "1,7" gives {0, 6}. Ranges are not checked here,
// so "0" gives -1 and build_trigger has to reject it.
std::vector<int> parse_weekdays(const Json& day_of_week) {
  if (day_of_week.is_null()) return {};
  std::string text =
      day_of_week.is_string() ? day_of_week.get<std::string>() : core::python_str(day_of_week);
  if (text.empty()) return {};
  const auto strip = [&](char q) {
    std::size_t a = 0, b = text.size();
    while (a < b && text[a] == q) ++a;
    while (b > a && text[b - 1] == q) --b;
    text = text.substr(a, b - a);
  };
  strip('"');
  strip('\'');
  std::vector<std::string> items;
  for (const std::string& part : core::split(text, ',')) {
    std::string item = core::trim(part);
    if (!item.empty()) items.push_back(std::move(item));
  }
  std::vector<int> days;
  for (const std::string& item : items) {
    std::string_view digits = item;
    const bool negative = !digits.empty() && digits.front() == '-';
    // whole_number refuses signs, so one is taken off here and applied again below; "--3" still
    // fails.
    if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
    auto n = whole_number(digits);
    if (!n) throw std::invalid_argument("요일 값 변환 실패: " + python_list(items));
    days.push_back((negative ? -*n : *n) - 1);
  }
  return days;
}

// A missing or non-text frequency leaves kind empty, matches no branch and reaches the final
// throw.
std::unique_ptr<Trigger> build_trigger(const Json& row) {
  const Json frequency = row.contains("frequency") ? row["frequency"] : Json();
  const std::string kind = frequency.is_string() ? frequency.get<std::string>() : std::string();
  if (kind == "daily") return std::make_unique<CronTrigger>(at_time(row));
  if (kind == "weekly") {
    CronFields f = at_time(row);
    const std::vector<int> days = parse_weekdays(row.value("day_of_week", Json()));
    if (days.empty()) throw std::invalid_argument("a weekly rule needs at least one day");
    f.weekday.reset();
    // day_star stays true with all days set, so the weekday alone decides.
    f.weekday_star = false;
    for (int d : days) {
      if (d < 0 || d > 6)
        throw std::invalid_argument(fmt::format("day_of_week {} is out of range (1-7)", d + 1));
      // Sunday is 6 here and wraps to 0: (6 + 1) % 7.
      f.weekday.set(static_cast<std::size_t>((d + 1) % 7));  // Monday 0 is crontab's 1
    }
    return std::make_unique<CronTrigger>(f);
  }
  if (kind == "monthly") {
    CronFields f = at_time(row);
    Json dom = row.value("day_of_month", Json());
    // No day, or day 0, means the 1st. Day 31 is kept as it is, so shorter months have no fire.
    if (dom.is_null() || dom == 0) dom = 1;
    // Wrapped in a one-column row so that row_number checks the defaulted value rather than the
    // stored one.
    const int day = row_number(Json{{"day_of_month", dom}}, "day_of_month", 1, 31);
    f.day.reset();
    f.day.set(static_cast<std::size_t>(day));
    f.day_star = false;
    return std::make_unique<CronTrigger>(f);
  }
  if (kind == "cron") {
    const Json expr = row.value("cron_expr", Json());
    if (!expr.is_string()) throw std::invalid_argument("cron_expr must be a crontab expression");
    return std::make_unique<CronTrigger>(parse_crontab(expr.get<std::string>()));
  }
  throw std::invalid_argument("지원하지 않는 frequency: " + core::python_str(frequency));
}

}  // namespace pemrox::schedule
