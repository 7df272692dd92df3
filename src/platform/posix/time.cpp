/*
 * Converts between time_t and calendar fields, the local ones by the process-wide TZ that
 * set_time_zone replaces.
 */
#include "platform/time.hpp"

#include <cstdlib>

namespace pemrox::platform {

std::tm utc_time(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

std::tm local_time(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::time_t from_local_time(std::tm tm) {
  // Negative makes mktime work out itself whether daylight saving applies.
  tm.tm_isdst = -1;
  return ::mktime(&tm);
}

void set_time_zone(const char* zone) {
  ::setenv("TZ", zone, 1);
  ::tzset();
}

}  // namespace pemrox::platform
