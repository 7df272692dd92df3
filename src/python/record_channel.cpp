/*
 * Turns the bytes a Python child writes into log calls, a loaded flag and one stored result. Bytes
 * enter through feed, which cuts them at newlines and keeps an unfinished tail in buffer_;
 * handle_line parses a complete line and acts on the key it finds, and end settles the tail when
 * the channel closes. Overflow is final: feed then reads nothing more, while a record or loaded
 * flag already set stays.
 */
#include "python/record_channel.hpp"

#include <fmt/format.h>

#include "core/pyvalue.hpp"
#include "core/text.hpp"

namespace pemrox::python {
namespace {

// The match is exact and case-sensitive; other names, "INFO" and "debug" among them, log as info.
log::Level level_of(std::string_view name) {
  if (name == "DEBUG") return log::Level::debug;
  if (name == "WARNING") return log::Level::warning;
  if (name == "ERROR") return log::Level::error;
  if (name == "CRITICAL") return log::Level::critical;
  return log::Level::info;
}

std::string text_member(const Json& record, const char* name, std::string fallback) {
  auto it = record.find(name);
  if (it == record.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return core::python_str(*it);
}

}  // namespace

Record Record::failure(std::string type, std::string message, std::string traceback) {
  Record r;
  r.success = false;
  r.error_type = std::move(type);
  r.error_message = std::move(message);
  r.traceback = std::move(traceback);
  return r;
}

Record parse_record(const Json& record) {
  Record r;
  if (!record.is_object()) return r;
  auto ok = record.find("success");
  // Only a JSON true counts as success. The type is tested first because get<bool>() throws on a
  // number or string.
  r.success = ok != record.end() && ok->is_boolean() && ok->get<bool>();
  if (r.success) {
    r.result = record.value("result", Json());
    r.result_str = text_member(record, "result_str", "");
    if (auto t = record.find("result_text"); t != record.end() && t->is_string())
      r.result_text = t->get<std::string>();
  } else {
    r.error_type = text_member(record, "error_type", "Exception");
    r.error_message = text_member(record, "error_message", "Unknown error");
    r.traceback = text_member(record, "traceback", "");
  }
  return r;
}

RecordChannel::RecordChannel(LogSink sink, std::size_t cap) : sink_(std::move(sink)), cap_(cap) {}

bool RecordChannel::feed(std::string_view bytes) {
  while (!overflowed_ && !bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    // A message longer than the cap is refused before it is held.
    if (buffer_.size() + piece.size() > cap_) {
      // The newline is not counted: with a cap of 10 and 8 bytes held, a piece of 2 passes and a
      // piece of 3 overflows.
      overflow();
      break;
    }
    if (nl == std::string_view::npos) {
      // A long message gets its room once, rather than by doubling (which would hold old and new).
      if (buffer_.size() + piece.size() > 65536 && buffer_.capacity() < cap_) buffer_.reserve(cap_);
      buffer_.append(piece);
      break;
    }
    // A line that lies whole in `bytes` is parsed in place, without a copy; only one split over
    // several feeds is joined in buffer_.
    if (buffer_.empty()) {
      handle_line(piece);
    } else {
      buffer_.append(piece);
      handle_line(buffer_);
      buffer_.clear();
    }
    bytes.remove_prefix(nl + 1);
    // Tested here and not in handle_line, whose argument may be a view of the buffer_ that
    // overflow() frees.
    if (unreadable_ > cap_) overflow();
  }
  return !overflowed_;
}

void RecordChannel::end(bool at_end_of_file) {
  if (at_end_of_file && !overflowed_) handle_line(buffer_);
  // Assigning a new string gives the memory back, where clear() may keep the capacity.
  buffer_ = std::string();
}

void RecordChannel::overflow() {
  overflowed_ = true;
  buffer_ = std::string();
}

void RecordChannel::handle_line(std::string_view line) {
  if (line.empty()) return;
  auto message = core::try_parse_json(line);
  if (!message || !message->is_object()) {
    // The 1 is the line's newline. Empty lines returned above and cost nothing.
    unreadable_ += line.size() + 1;
    if (unreadable_ <= cap_)
      sink_(log::Level::warning, fmt::format("Unreadable message from a script process: {}",
                                             core::cut_code_points(line, 200)));
    return;
  }
  if (message->contains("ready")) {
    loaded_ = true;
    return;
  }
  if (auto it = message->find("record"); it != message->end()) {
    if (!record_) record_ = parse_record(*it);
    return;
  }
  if (auto it = message->find("log"); it != message->end()) {
    std::string level = it->is_string() ? it->get<std::string>() : "INFO";
    sink_(level_of(level), text_member(*message, "msg", ""));
  }
}

}  // namespace pemrox::python
