#pragma once
// Calendar conversion through the system's time-zone database.
#include <ctime>

namespace pemrox::platform {

// Broken-down UTC and process-local time of a moment.
std::tm utc_time(std::time_t t);
std::tm local_time(std::time_t t);

// Sets the time zone of this process and the children it starts (TZ), e.g. "Asia/Seoul".
void set_time_zone(const char* zone);

}  // namespace pemrox::platform
