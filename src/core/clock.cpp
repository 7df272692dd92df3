#include "core/clock.hpp"

#include <cstdlib>
#include <ctime>

namespace pemrox::core {
namespace {

std::string format_tm(const std::tm& tm) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string format_kst(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t) + 9 * 3600;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return format_tm(tm);
}

std::string get_kst_now() { return format_kst(Clock::now()); }

std::string format_local(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return format_tm(tm);
}

std::string local_now_text() { return format_local(Clock::now()); }

void set_korean_time_zone() {
  ::setenv("TZ", "Asia/Seoul", 1);
  ::tzset();
}

}  // namespace pemrox::core
