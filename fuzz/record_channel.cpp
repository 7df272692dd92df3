// The record channel of a Python child (python::RecordChannel), read with a cap of 200 bytes so
// that the fuzzer's inputs reach it. Input: the bytes the child writes.
// Properties:
//  - the bytes fed whole, byte by byte, or in pieces of sizes drawn from the input give the same
//    log lines, the same result record and the same overflow;
//  - it throws nothing;
//  - it never holds more than the cap, and holds nothing once over it;
//  - every line is one message: fed line by line, each line alone, the same is read;
//  - a log line's text and a record's texts are those the message's JSON gives.
#include "python/record_channel.hpp"

#include <string>
#include <vector>

#include "driver/check.hpp"

namespace {

namespace python = pemrox::python;
using pemrox::Json;

constexpr std::size_t kCap = 200;

struct Read {
  std::vector<std::string> lines;  // level and text of each line written to the log
  std::optional<std::string> record;
  bool overflowed = false;
  bool operator==(const Read&) const = default;
};

std::string shown(const python::Record& r) {
  return std::string(r.success ? "ok\n" : "failed\n") + r.result.dump() + '\n' + r.result_str +
         '\n' + r.result_text.value_or("-") + '\n' + r.error_type + '\n' + r.error_message + '\n' +
         r.traceback;
}

// The bytes in pieces of the sizes `next` gives.
template <class Next>
Read read(std::string_view bytes, Next next) {
  Read out;
  python::RecordChannel channel(
      [&](pemrox::log::Level level, std::string_view text) {
        out.lines.push_back(std::to_string(static_cast<int>(level)) + ' ' + std::string(text));
      },
      kCap);
  while (!bytes.empty()) {
    const std::size_t n = std::min(next(bytes.size()), bytes.size());
    const bool open = channel.feed(bytes.substr(0, n));
    FUZZ_CHECK(open == !channel.overflowed());
    FUZZ_CHECK(channel.held() <= kCap);
    if (channel.overflowed()) FUZZ_CHECK(channel.held() == 0);
    bytes.remove_prefix(n);
  }
  channel.end(true);
  FUZZ_CHECK(channel.held() == 0);
  out.overflowed = channel.overflowed();
  if (channel.record()) out.record = shown(*channel.record());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = pemrox::fuzz::text_of(data, size);

  const Read whole = read(bytes, [](std::size_t left) { return left; });
  FUZZ_CHECK(read(bytes, [](std::size_t) { return std::size_t{1}; }) == whole);
  pemrox::fuzz::Pieces pieces(pemrox::fuzz::seed_of(bytes));
  FUZZ_CHECK(read(bytes, [&](std::size_t left) { return pieces.next(left); }) == whole);
  std::string_view rest = bytes;
  FUZZ_CHECK(read(bytes, [&](std::size_t) {
               const std::size_t nl = rest.find('\n');
               const std::size_t n = nl == std::string_view::npos ? rest.size() : nl + 1;
               rest.remove_prefix(n);
               return n;
             }) == whole);

  // What each line says, read on its own.
  if (whole.overflowed) return 0;
  std::size_t logged = 0, unreadable = 0;
  std::optional<std::string> record;
  for (std::string_view lines = bytes; !lines.empty();) {
    const auto split = pemrox::fuzz::fields(lines, '\n', 2);
    lines = split.size() > 1 ? split[1] : std::string_view();
    const auto message = pemrox::core::try_parse_json(split[0]);
    if (!split[0].empty() && (!message || !message->is_object())) {
      unreadable += split[0].size() + 1;  // warned about while within the cap
      if (unreadable > kCap) continue;
      FUZZ_CHECK(logged < whole.lines.size());
      FUZZ_CHECK(whole.lines[logged++].find(" Unreadable message from a script process: ") !=
                 std::string::npos);
      continue;
    }
    if (!message) continue;
    if (message->contains("record")) {
      if (!record) record = shown(python::parse_record(message->at("record")));
      continue;
    }
    if (!message->contains("log")) continue;
    FUZZ_CHECK(logged < whole.lines.size());
    const Json msg = message->value("msg", Json());
    if (msg.is_string())
      FUZZ_CHECK(whole.lines[logged].substr(whole.lines[logged].find(' ') + 1) ==
                 msg.get<std::string>());
    ++logged;
  }
  FUZZ_CHECK(logged == whole.lines.size());
  FUZZ_CHECK(record == whole.record);
  return 0;
}
