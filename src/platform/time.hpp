#pragma once
// Calendar conversion through the system's time-zone database.
#include <ctime>

namespace pemrox::platform {

// Broken-down UTC and process-local time of a moment.
std::tm utc_time(std::time_t t);
std::tm local_time(std::time_t t);
// The moment a broken-down process-local time names (tm_isdst -1: the zone decides).
std::time_t from_local_time(std::tm tm);

// Sets the time zone of this process and the children it starts (TZ), e.g. "Asia/Seoul".
void set_time_zone(const char* zone);

}  // namespace pemrox::platform
