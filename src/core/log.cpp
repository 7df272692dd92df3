#include "core/log.hpp"

#include <cstdio>
#include <mutex>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"

namespace pemrox::log {
namespace {

// Appends a record's text, cut (by code points) with its full length named when it is longer than
// kMaxRecordBytes: no single line of the log or of standard output exceeds it.
void append_bounded(std::string& out, std::string_view text) {
  if (text.size() <= kMaxRecordBytes) {
    out += text;
    return;
  }
  out += core::cut_code_points(text, kMaxRecordBytes / 4);
  out += "… (" + std::to_string(text.size()) + " bytes in all)";
}

std::mutex log_mutex;
std::FILE* log_file = nullptr;   // under log_mutex
bool closed = false;             // under log_mutex: the last record is written
std::filesystem::path log_path;  // under log_mutex
Bounds log_bounds;               // under log_mutex
std::uint64_t log_size = 0;      // under log_mutex: bytes in the live file

// Moves the live file to "<name>.1" (and each older one a place further, the oldest dropped) and
// starts a new live file. Under log_mutex. A failed rename keeps writing where it was: the log is
// never lost for the sake of its bound.
void rotate() {
  std::fclose(log_file);
  log_file = nullptr;
  std::error_code ec;
  std::filesystem::remove(rotated_name(log_path, log_bounds.files), ec);
  for (int n = log_bounds.files - 1; n >= 1; --n)
    std::filesystem::rename(rotated_name(log_path, n), rotated_name(log_path, n + 1), ec);
  std::filesystem::rename(log_path, rotated_name(log_path, 1), ec);
  log_file = platform::open_for_append(log_path);
  if (!log_file) return;
  std::fseek(log_file, 0, SEEK_END);
  const long at = std::ftell(log_file);
  log_size = at > 0 ? static_cast<std::uint64_t>(at) : 0;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warning:
      return "WARNING";
    case Level::error:
      return "ERROR";
    case Level::critical:
      return "CRITICAL";
  }
  return "INFO";
}

}  // namespace

std::filesystem::path rotated_name(const std::filesystem::path& path, int n) {
  std::filesystem::path name = path;
  name += "." + std::to_string(n);
  return name;
}

void open_file(const std::filesystem::path& path, Bounds bounds) {
  std::FILE* f = platform::open_for_append(path);
  if (!f) throw std::runtime_error("cannot open log file " + path.string());
  std::fseek(f, 0, SEEK_END);
  const long at = std::ftell(f);
  std::lock_guard lock(log_mutex);
  if (log_file) std::fclose(log_file);
  log_file = f;
  log_path = path;
  log_bounds = bounds;
  log_size = at > 0 ? static_cast<std::uint64_t>(at) : 0;
}

namespace {

void write_record(Level level, std::string_view message, bool last) {
  std::string line = core::local_now_text();
  line += ' ';
  line += level_name(level);
  line += ": ";
  append_bounded(line, message);
  line += '\n';
  std::lock_guard lock(log_mutex);
  if (!log_file || closed) return;
  if (log_size > 0 && log_size + line.size() > log_bounds.max_bytes) rotate();
  if (!log_file) return;
  std::fwrite(line.data(), 1, line.size(), log_file);
  std::fflush(log_file);
  log_size += line.size();
  closed = last;
}

}  // namespace

void write(Level level, std::string_view message) { write_record(level, message, false); }

void write_last(Level level, std::string_view message) { write_record(level, message, true); }

void console(std::string_view line) {
  static std::mutex console_mutex;
  std::string text;
  append_bounded(text, line);
  std::lock_guard lock(console_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace pemrox::log
