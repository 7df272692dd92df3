#pragma once
// Following the log file: its last lines found from the end, appended bytes cut into lines, and
// one line as the console's log message.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/pyjson.hpp"
#include "platform/file_slice.hpp"

namespace pemrox::streams {

// parse_log_line: {"type": level, "timestamp", "message"} for a record line
// ("YYYY-mm-dd HH:MM:SS WORD: text"), {"type": "log", "message"} for any other line; the
// message without white space at both ends.
Json parse_log_line(std::string_view line);

// The end of a file as the tail starts from it.
struct FileTail {
  bool exists = false;
  platform::FileIdentity identity;
  std::uint64_t end = 0;           // where following goes on
  std::vector<std::string> lines;  // the last complete lines, oldest first, without line ends
  std::string partial;             // a last line still without its end (one of the `count`)
  std::string last_bytes;          // up to kCheckBytes bytes that end at `end`
};

// How many of the bytes already read the follower reads again, to see a file rewritten in place
// (truncated and written again to past the old end before it looked).
inline constexpr std::size_t kCheckBytes = 64;

// The last `count` lines, read backwards from the end in blocks, never more than `max_bytes` of
// the file (a longer line is cut at its front).
FileTail read_tail(const std::filesystem::path& path, std::size_t count, std::size_t max_bytes);

// Cuts bytes as they are appended into lines. A line without its end yet is held back until the
// end arrives; one that grows past `max_line` bytes is handed out in pieces of that size.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}
  // The lines completed by `bytes`, without their line ends ("\n", or "\r\n").
  std::vector<std::string> feed(std::string_view bytes);
  bool holding() const { return !held_.empty(); }
  // The line held back so far (and holds nothing any more).
  std::string take_held();

 private:
  std::size_t max_line_;
  std::string held_;
};

}  // namespace pemrox::streams
