#include "core/log.hpp"

#include <cstdio>
#include <mutex>

#include "core/clock.hpp"

namespace pemrox::log {
namespace {

std::mutex log_mutex;
std::FILE* log_file = nullptr;  // under log_mutex
bool closed = false;            // under log_mutex: the last record is written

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

void open_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "abe");  // "e": close-on-exec
  if (!f) throw std::runtime_error("cannot open log file " + path.string());
  std::lock_guard lock(log_mutex);
  if (log_file) std::fclose(log_file);
  log_file = f;
}

namespace {

void write_record(Level level, std::string_view message, bool last) {
  std::string line = core::local_now_text();
  line += ' ';
  line += level_name(level);
  line += ": ";
  line += message;
  line += '\n';
  std::lock_guard lock(log_mutex);
  if (!log_file || closed) return;
  std::fwrite(line.data(), 1, line.size(), log_file);
  std::fflush(log_file);
  closed = last;
}

}  // namespace

void write(Level level, std::string_view message) { write_record(level, message, false); }

void write_last(Level level, std::string_view message) { write_record(level, message, true); }

void console(std::string_view line) {
  static std::mutex console_mutex;
  std::lock_guard lock(console_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace pemrox::log
