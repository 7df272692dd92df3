#include "streams/tail.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace pemrox::streams {
namespace {

constexpr std::size_t kBlock = 64 * 1024;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "YYYY-mm-dd HH:MM:SS"
bool is_timestamp(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (s.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i)
    if (kShape[i] == 'd' ? !is_digit(s[i]) : s[i] != kShape[i]) return false;
  return true;
}

std::string without_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

Json parse_log_line(std::string_view line) {
  // The message ends at the line end: a record is one line.
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (is_timestamp(line) && line.size() > 19 && line[19] == ' ') {
    // The level word: letters, digits and "_" of any script ("정보" as well as "INFO").
    const std::size_t i = 20 + core::word_length(line.substr(20));
    if (i > 20 && line.substr(i, 2) == ": ")
      return Json{{"type", core::to_upper(line.substr(20, i - 20))},
                  {"timestamp", std::string(line.substr(0, 19))},
                  {"message", core::trim(line.substr(i + 2))}};
  }
  return Json{{"type", "log"}, {"message", core::trim(line)}};
}

FileTail read_tail(const std::filesystem::path& path, std::size_t count, std::size_t max_bytes) {
  FileTail tail;
  auto first = platform::read_file_slice(path, 0, 0);
  if (!first) return tail;
  tail.exists = true;
  tail.identity = first->identity;
  tail.end = first->size;
  // Blocks from the end until `count` line ends before the last line are in, the start of the
  // file, or the byte bound. Each block's line ends are counted once.
  std::vector<std::string> blocks;
  std::size_t have = 0, ends = 0;
  bool last_is_end = false;
  std::uint64_t pos = tail.end;
  while (pos > 0 && have < max_bytes && (last_is_end ? ends - 1 : ends) < count) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>({pos, kBlock, max_bytes - have}));
    auto block = platform::read_file_slice(path, pos - want, want);
    if (!block || block->identity != tail.identity || block->bytes.size() != want) {
      // Replaced or truncated while being read: follow it from its new start.
      return read_tail(path, count, max_bytes);
    }
    if (blocks.empty()) last_is_end = !block->bytes.empty() && block->bytes.back() == '\n';
    ends += static_cast<std::size_t>(std::count(block->bytes.begin(), block->bytes.end(), '\n'));
    have += want;
    pos -= want;
    blocks.push_back(std::move(block->bytes));
  }
  std::string text;
  text.reserve(have);
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) text += *it;
  tail.last_bytes = text.substr(text.size() - std::min(text.size(), kCheckBytes));
  std::vector<std::string_view> pieces;
  std::string_view rest(text);
  for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
    pieces.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  const bool has_partial = !rest.empty();
  // The first piece starts mid-line when the start of the file was not reached.
  if (pos > 0 && !pieces.empty()) pieces.erase(pieces.begin());
  std::size_t keep = count;
  if (has_partial) {
    tail.partial = std::string(rest);
    keep = count == 0 ? 0 : count - 1;
  }
  const std::size_t from = pieces.size() > keep ? pieces.size() - keep : 0;
  for (std::size_t i = from; i < pieces.size(); ++i)
    tail.lines.push_back(without_line_end(pieces[i]));
  return tail;
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::size_t room = max_line_ > held_.size() ? max_line_ - held_.size() : 0;
    if (nl == std::string_view::npos || nl > room) {
      const std::size_t take = std::min(bytes.size(), room);
      held_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (held_.size() >= max_line_) lines.push_back(take_held());
      continue;
    }
    held_.append(bytes.substr(0, nl));
    bytes.remove_prefix(nl + 1);
    lines.push_back(without_line_end(take_held()));
  }
  return lines;
}

std::string LineSplitter::take_held() {
  std::string out;
  out.swap(held_);
  return out;
}

}  // namespace pemrox::streams
