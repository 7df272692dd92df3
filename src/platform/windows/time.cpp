#include "platform/time.hpp"

#include <stdlib.h>
#include <time.h>

#include <string_view>

namespace pemrox::platform {

std::tm utc_time(std::time_t t) {
  std::tm tm{};
  ::gmtime_s(&tm, &t);
  return tm;
}

std::tm local_time(std::time_t t) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

std::time_t from_local_time(std::tm tm) {
  tm.tm_isdst = -1;
  return ::mktime(&tm);
}

// The C runtime reads POSIX-style zone texts only; "Asia/Seoul" is spelt as its fixed offset.
void set_time_zone(const char* zone) {
  const bool seoul = std::string_view(zone) == "Asia/Seoul";
  ::_putenv_s("TZ", seoul ? "KST-9" : zone);
  ::_tzset();
}

}  // namespace pemrox::platform
