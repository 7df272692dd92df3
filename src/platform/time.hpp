#pragma once
// Calendar conversion through the system's time-zone database.
#include <ctime>

namespace pemrox::platform {

// Broken-down UTC and process-local time of a moment.
std::tm utc_time(std::time_t t);
std::tm local_time(std::time_t t);
// The moment of a broken-down process-local time (tm_isdst is left to the zone rules); fields out
// of their range count on, as the C library does. -1 when it cannot be represented.
std::time_t from_local_time(std::tm tm);

// Sets the time zone of this process and the children it starts (TZ), e.g. "Asia/Seoul".
void set_time_zone(const char* zone);

}  // namespace pemrox::platform
