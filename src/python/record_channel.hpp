#pragma once
// The record channel of a Python child, as the agent reads it: one JSON object per line, either
// a log record ({"log": level, "msg": text}, written to app.log), the bootstrap's word that it is
// loaded ({"ready": true}), or the result
// ({"record": {...}}; the first one counts, later ones are ignored). The bytes arrive in pieces of
// any size; where they are cut changes nothing of what is read.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "core/pyjson.hpp"

namespace pemrox::python {

// The one result record of a child.
struct Record {
  bool success = false;
  Json result;             // success: the value `run` returned, in its JSON form
  std::string result_str;  // success: Python's str() of that value (empty for declarations)
  // success: the exact JSON text of the value (separators ", " and ": ", no ASCII escapes), sent
  // only when `result` cannot hold it exactly (integers beyond 64 bits).
  std::optional<std::string> result_text;
  // Failure: the exception's class name, its message and the formatted traceback. Absent fields
  // of a record read as the defaults below.
  std::string error_type = "Exception";
  std::string error_message = "Unknown error";
  std::string traceback;

  static Record failure(std::string type, std::string message, std::string traceback = {});
};

// Parses one record object as the bootstrap writes it.
Record parse_record(const Json& record);

// The longest message a child may send on its record channel (one log record or its result), and
// the most bytes outside any readable message it may send over its life. Above either the child
// is ended: the agent never holds more than this of what a script writes.
inline constexpr std::size_t kRecordChannelCap = 4 << 20;

class RecordChannel {
 public:
  // Where log records go, and the warnings about unreadable lines: app.log unless told.
  using LogSink = std::function<void(log::Level, std::string_view)>;
  explicit RecordChannel(LogSink sink = log::write, std::size_t cap = kRecordChannelCap);

  // Reads the next bytes. False once the channel is over its cap (a message longer than it, or
  // more than it of unreadable lines so far): it then holds nothing and reads nothing more.
  bool feed(std::string_view bytes);
  // The channel has closed; with `at_end_of_file`, an unterminated last line is a message too.
  // What it held is freed.
  void end(bool at_end_of_file);

  bool overflowed() const { return overflowed_; }
  // The bootstrap has said it is loaded and waits for its job ({"ready": true}).
  bool loaded() const { return loaded_; }
  const std::optional<Record>& record() const { return record_; }
  // The bytes held of a message not yet complete (at most the cap).
  std::size_t held() const { return buffer_.size(); }

 private:
  void handle_line(std::string_view line);
  void overflow();

  LogSink sink_;
  std::size_t cap_;
  std::string buffer_;
  std::size_t unreadable_ = 0;  // bytes of lines that were not readable
  bool overflowed_ = false;
  bool loaded_ = false;
  std::optional<Record> record_;
};

}  // namespace pemrox::python
