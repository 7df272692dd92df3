/*
 * Turns the command line and the environment into one checked Settings value and holds the copy
 * the process reads. load_settings takes the switches first, then the variables, mostly through
 * small readers that fall back to a default; the number readers throw std::invalid_argument with
 * the variable's name, so a bad value stops the load instead of being replaced. The result takes
 * effect only when set_settings stores it; until then settings() shows the struct's own initial
 * values, such as zero limits.
 */
#include "config/settings.hpp"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "config/switches.hpp"

namespace pemrox::config {
namespace {

Settings current;

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

// Both lo and hi are allowed values. An unset or empty variable returns the fallback without the
// range check, so a default must itself be a sensible value.
std::int64_t env_int(const char* name, std::int64_t fallback, std::int64_t lo, std::int64_t hi) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  // from_chars skips neither blanks nor a plus sign, so " +42 " is cut down to 42 first. Blanks
  // alone leave an empty text, which is refused below.
  std::string_view text(v);
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The test of end refuses trailing text: "80x" parses as 80 but stops at the x. A number beyond
  // 64 bits sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < lo || n > hi)
    throw std::invalid_argument(std::string(name) + " must be a whole number from " +
                                std::to_string(lo) + " to " + std::to_string(hi));
  return n;
}

// A number of seconds, fractions allowed ("0.5").
double env_seconds(const char* name, double fallback, double lo, double hi) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  const std::string_view text(v);
  double n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Written as a negated "inside the range" so that "nan", which from_chars accepts, is refused:
  // both comparisons are false for it. Unlike in env_int, blanks around the number are refused.
  if (ec != std::errc() || end != text.data() + text.size() || !(n >= lo && n <= hi))
    throw std::invalid_argument(std::string(name) + " must be a number of seconds from " +
                                std::to_string(lo) + " to " + std::to_string(hi));
  return n;
}

bool is_date_text(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  const std::chrono::year_month_day d{
      std::chrono::year{std::stoi(s.substr(0, 4))},
      std::chrono::month{static_cast<unsigned>(std::stoi(s.substr(5, 2)))},
      std::chrono::day{static_cast<unsigned>(std::stoi(s.substr(8, 2)))}};
  // Checks the calendar, leap years included: 2024-02-29 passes, 2023-02-29 and 2024-13-01 do not.
  return d.ok();
}

std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // i may equal the size, for an empty text or one ending in a comma; the empty item found there
  // is dropped. "a, b," gives a and b.
  while (i <= s.size()) {
    std::size_t j = s.find(',', i);
    if (j == std::string::npos) j = s.size();
    std::string item = s.substr(i, j - i);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) out.push_back(item);
    i = j + 1;
  }
  return out;
}

// The console's origin with and without the leading "www." of its host.
std::vector<std::string> origins_of(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  auto host_start = scheme_end + 3;
  auto host_end = url.find('/', host_start);
  std::string origin = url.substr(0, host_end);
  std::string scheme = url.substr(0, host_start);
  std::string host = origin.substr(host_start);
  if (host.rfind("www.", 0) == 0) return {origin, scheme + host.substr(4)};
  return {origin, scheme + "www." + host};
}

}  // namespace

Settings load_settings(int argc, char** argv) {
  Settings s;
  const Switches switches = parse_switches(argc, argv);
  s.dev = switches.dev;
  s.reload = switches.reload;
  s.central_url = env_or("PEMROX_CENTRAL_URL", "https://api.pemrox.com");
  s.dev_central_url = env_or("PEMROX_DEV_CENTRAL_URL", "");
  s.console_url = env_or("PEMROX_CONSOLE_URL", "https://www.pemrox.com");
  const char* origins = std::getenv("PEMROX_CONSOLE_ORIGINS");
  s.console_origins = origins && *origins ? split_list(origins) : origins_of(s.console_url);
  s.python = env_or("PEMROX_PYTHON", "python3");
  s.spare_interpreters = static_cast<int>(env_int("PEMROX_SPARE_INTERPRETERS", 1, 0, 16));
  s.spare_max = static_cast<int>(env_int("PEMROX_SPARE_MAX", 4, 0, 16));
  s.port = static_cast<unsigned short>(env_int("PEMROX_PORT", 8008, 0, 65535));
  s.gmail_api = env_or("PEMROX_GMAIL_API", "https://gmail.googleapis.com");
  s.body_limit = static_cast<std::size_t>(env_int("PEMROX_BODY_LIMIT", 16 << 20, 1024, 1ll << 40));
  s.websocket_message_limit =
      static_cast<std::size_t>(env_int("PEMROX_WS_MESSAGE_LIMIT", 64 << 20, 1024, 1ll << 40));
  // The ll suffix makes the shift 64 bits wide: the default is 10737418240, more than a 32-bit int
  // holds.
  s.upload_limit =
      static_cast<std::uint64_t>(env_int("PEMROX_UPLOAD_LIMIT", 10ll << 30, 1024, 1ll << 50));
  s.console_probe_timeout =
      static_cast<double>(env_int("PEMROX_CONSOLE_PROBE_TIMEOUT", 3, 1, 3600));
  s.connection_limit =
      static_cast<std::size_t>(env_int("PEMROX_MAX_CONNECTIONS", 1024, 8, 1 << 20));
  s.remote_connection_limit =
      static_cast<std::size_t>(env_int("PEMROX_MAX_REMOTE_CONNECTIONS", 64, 0, 1 << 20));
  s.write_timeout = env_seconds("PEMROX_WRITE_TIMEOUT", 30, 0.05, 86400);
  s.json_depth = static_cast<int>(env_int("PEMROX_JSON_DEPTH", kDefaultJsonDepth, 2, 2048));
  s.log_max_bytes =
      static_cast<std::uint64_t>(env_int("PEMROX_LOG_MAX_BYTES", 10 << 20, 64 << 10, 1ll << 40));
  s.log_files = static_cast<int>(env_int("PEMROX_LOG_FILES", 5, 1, 100));
  s.malloc_arenas = static_cast<int>(env_int("PEMROX_MALLOC_ARENAS", 2, 1, 64));
  s.dev_today = env_or("PEMROX_DEV_TODAY", "");
  // Checked before the value is cleared below, so a malformed date ends the load even without
  // --dev.
  if (!s.dev_today.empty() && !is_date_text(s.dev_today))
    throw std::invalid_argument("PEMROX_DEV_TODAY must be a date of the form YYYY-MM-DD");
  if (!s.dev) s.dev_today.clear();
  s.schedule_wait_step = env_int("PEMROX_SCHEDULE_WAIT_STEP", 5, 1, 3600);
  s.schedule_wait_limit = env_int("PEMROX_SCHEDULE_WAIT_LIMIT", 600, 0, 86400);
  s.encrypt_timeout = static_cast<int>(env_int("PEMROX_ENCRYPT_TIMEOUT", 300, 1, 86400));
  s.gmail_link_wait = env_seconds("PEMROX_GMAIL_LINK_WAIT", 60, 0.1, 3600);
  s.reminder_interval = env_seconds("PEMROX_REMINDER_INTERVAL", 60, 0.1, 86400);
  s.peer_execute_timeout = env_seconds("PEMROX_PEER_EXECUTE_TIMEOUT", 3600, 1, 7 * 86400);
  // The central calls append paths that begin with a slash, so one left at the end of a base would
  // be doubled in the request URL.
  for (auto& url : {&s.central_url, &s.dev_central_url, &s.console_url})
    while (!url->empty() && url->back() == '/') url->pop_back();
  return s;
}

const Settings& settings() { return current; }
// No lock guards the value, so it has to be set before other threads read it. References from
// settings() stay bound to the same object and would show a later change.
void set_settings(Settings s) { current = std::move(s); }

std::vector<std::string> allowed_origins(const Settings& s) {
  std::vector<std::string> all{kDevConsoleUrl};
  all.insert(all.end(), s.console_origins.begin(), s.console_origins.end());
  return all;
}

}  // namespace pemrox::config
