#pragma once
// Wall-clock texts. Every stored timestamp is "%Y-%m-%d %H:%M:%S" without zone, meant as Korean
// time.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pemrox::core {

using Clock = std::chrono::system_clock;

// Korean time (UTC+9, no daylight saving) whatever the process time zone is.
std::string get_kst_now();
std::string format_kst(Clock::time_point t);

// The process's local clock; the frame sets TZ=Asia/Seoul, so this is Korean time too.
std::string local_now_text();
std::string format_local(Clock::time_point t);

// Seconds since the epoch of a stored KST timestamp text, or nothing when it does not read as one.
std::optional<std::int64_t> kst_seconds(std::string_view text);

// Sets TZ=Asia/Seoul for this process and its children (first thing at start).
void set_korean_time_zone();

}  // namespace pemrox::core
