#pragma once
// The agent's log file: one record per line, "YYYY-mm-dd HH:MM:SS LEVEL: message", process local
// time.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace pemrox::log {

enum class Level { debug, info, warning, error, critical };

// How large the log may grow: the live file is rotated before a record would take it past
// `max_bytes` (it keeps its name, the older files are "<name>.1" (the newest) to "<name>.<files>",
// the oldest dropped), so the log and its older files never hold more than (files + 1) *
// max_bytes. A record longer than kMaxRecordBytes is cut (by code points) with its full length
// named.
struct Bounds {
  std::uint64_t max_bytes = 10u << 20;
  int files = 5;
};
inline constexpr std::size_t kMaxRecordBytes = 16 * 1024;

// The name of the n-th older file of the log at `path` (n >= 1).
std::filesystem::path rotated_name(const std::filesystem::path& path, int n);

// Opens (appending, never truncating) the log file. Records written before this are dropped.
void open_file(const std::filesystem::path& path, Bounds bounds = {});
void write(Level level, std::string_view message);
// Writes the process's last record: every record asked for after it, by any thread, is dropped.
// For an end that does not wait for the agent's other threads.
void write_last(Level level, std::string_view message);

template <class... A>
void debug(fmt::format_string<A...> f, A&&... a) {
  write(Level::debug, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(fmt::format_string<A...> f, A&&... a) {
  write(Level::info, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warning(fmt::format_string<A...> f, A&&... a) {
  write(Level::warning, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(fmt::format_string<A...> f, A&&... a) {
  write(Level::error, fmt::format(f, std::forward<A>(a)...));
}

// A progress line on standard output (which the frame may have redirected to a file).
void console(std::string_view line);

}  // namespace pemrox::log
