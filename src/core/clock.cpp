/*
 * Formats time points as fixed-width timestamp texts and reads a Korean one back into epoch
 * seconds. The KST side needs no zone data: it adds nine hours and breaks the sum down as UTC, and
 * kst_seconds takes the same nine hours off again. The local side follows the process time zone,
 * which set_korean_time_zone sets.
 */
#include "core/clock.hpp"

#include <charconv>
#include <ctime>

#include "platform/time.hpp"

namespace pemrox::core {
namespace {

std::string format_tm(const std::tm& tm) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

constexpr std::int64_t kKstOffset = 9 * 3600;

}  // namespace

std::string format_kst(Clock::time_point t) {
  return format_tm(platform::utc_time(Clock::to_time_t(t) + kKstOffset));
}

std::string get_kst_now() { return format_kst(Clock::now()); }

std::string format_local(Clock::time_point t) {
  return format_tm(platform::local_time(Clock::to_time_t(t)));
}

std::string local_now_text() { return format_local(Clock::now()); }

void set_korean_time_zone() { platform::set_time_zone("Asia/Seoul"); }

std::optional<std::int64_t> kst_seconds(std::string_view text) {
  // "YYYY-mm-dd HH:MM:SS": the separators at fixed places, digits everywhere else.
  if (text.size() != 19) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '0' here stands for any digit; the separators must match exactly. Since this runs before
    // the fields are read, from_chars below sees nothing but digits and its result needs no check.
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0' ? (text[i] < '0' || text[i] > '9') : text[i] != want) return std::nullopt;
  }
  const auto field = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    std::from_chars(text.data() + pos, text.data() + pos + len, v);
    return v;
  };
  const int year = field(0, 4), month = field(5, 2), day = field(8, 2);
  const int hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  // Seconds 60 and 61 pass and count on into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 61)
    return std::nullopt;
  // A day past the month's end counts on into the next month, as the C library's conversion does.
  const auto days =
      std::chrono::sys_days(std::chrono::year(year) / month / 1) + std::chrono::days(day - 1);
  // "1970-01-01 09:00:00" gives 0 days + 32400 - 32400 = 0.
  return static_cast<std::int64_t>(days.time_since_epoch().count()) * 86400 + hour * 3600 +
         minute * 60 + second - kKstOffset;
}

}  // namespace pemrox::core
