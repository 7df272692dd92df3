#pragma once
// The agent's log file: one record per line, "YYYY-mm-dd HH:MM:SS LEVEL: message", process local
// time.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/text.hpp"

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

namespace detail {

// A text argument of a log line: it may come from outside (a peer, a script, the central server,
// a request), so it is written through core::clip_outside.
struct Clipped {
  std::string_view text;
};
template <class T>
decltype(auto) clip_arg(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return Clipped{std::string_view(v)};
  else
    return (v);
}

// The record with every text argument clipped; the format string itself is the agent's own.
template <class... A>
std::string record(fmt::string_view f, const A&... a) {
  return fmt::vformat(f, fmt::make_format_args(clip_arg(a)...));
}

}  // namespace detail

template <class... A>
void debug(fmt::format_string<A...> f, A&&... a) {
  write(Level::debug, detail::record(f, a...));
}
template <class... A>
void info(fmt::format_string<A...> f, A&&... a) {
  write(Level::info, detail::record(f, a...));
}
template <class... A>
void warning(fmt::format_string<A...> f, A&&... a) {
  write(Level::warning, detail::record(f, a...));
}
template <class... A>
void error(fmt::format_string<A...> f, A&&... a) {
  write(Level::error, detail::record(f, a...));
}

// A progress line on standard output (which the frame may have redirected to a file).
void console(std::string_view line);

}  // namespace pemrox::log

template <>
struct fmt::formatter<pemrox::log::detail::Clipped> : fmt::formatter<std::string_view> {
  auto format(const pemrox::log::detail::Clipped& c, fmt::format_context& ctx) const {
    const std::string clipped = pemrox::core::clip_outside(c.text);
    return fmt::formatter<std::string_view>::format(clipped, ctx);
  }
};
