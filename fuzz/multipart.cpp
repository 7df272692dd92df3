// multipart/form-data bodies (http::MultipartParser, http::multipart_boundary).
// Input: the Content-Type's boundary parameter value up to the first line feed, then the body.
// Properties:
//  - the parser is a push parser: the body fed whole, byte by byte, or in pieces of sizes drawn
//    from the input gives the same parts (headers and bytes), the same end and the same refusal;
//  - it throws nothing but MultipartError;
//  - a part's bytes never hold the delimiter, and parts begin and end in turn;
//  - a boundary read from a Content-Type is non-empty and at most 200 bytes long, and the one the
//    test writes into a Content-Type is read back as written.
#include "http/multipart.hpp"

#include <optional>
#include <string>
#include <vector>

#include "driver/check.hpp"

namespace {

using pemrox::http::MultipartError;
using pemrox::http::MultipartParser;

struct Seen {
  std::vector<std::string> headers;  // what each part's header lines said
  std::vector<std::string> bytes;    // each part's bytes
  bool open = false;                 // a part has begun and not ended
  bool done = false;
  std::optional<std::string> error;  // feed's refusal, or finish's
  bool operator==(const Seen& o) const {
    return headers == o.headers && bytes == o.bytes && open == o.open && done == o.done &&
           error == o.error;
  }
};

// The body in pieces of the sizes `next` gives (0: all of what is left).
template <class Next>
Seen parse(const std::string& boundary, std::string_view body, Next next) {
  Seen seen;
  MultipartParser parser(boundary, {.part_begin =
                                        [&](const MultipartParser::Part& part) {
                                          FUZZ_CHECK(!seen.open);
                                          seen.open = true;
                                          seen.headers.push_back(part.name + '\0' +
                                                                 (part.filename ? "1" : "0") +
                                                                 part.filename.value_or("") + '\0' +
                                                                 part.content_type);
                                          seen.bytes.emplace_back();
                                        },
                                    .part_data =
                                        [&](std::string_view bytes) {
                                          FUZZ_CHECK(seen.open);
                                          FUZZ_CHECK(!bytes.empty());
                                          seen.bytes.back().append(bytes);
                                        },
                                    .part_end =
                                        [&] {
                                          FUZZ_CHECK(seen.open);
                                          seen.open = false;
                                        }});
  try {
    while (!body.empty()) {
      std::size_t n = next(body.size());
      if (n == 0 || n > body.size()) n = body.size();
      parser.feed(body.substr(0, n));
      body.remove_prefix(n);
    }
    seen.done = parser.done();
    parser.finish();
  } catch (const MultipartError& e) {
    seen.error = e.what();
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = pemrox::fuzz::text_of(data, size);
  const auto split = pemrox::fuzz::fields(input, '\n', 2);
  std::string boundary(split[0]);
  const std::string_view body = split.size() > 1 ? split[1] : std::string_view();

  // The boundary as a Content-Type carries it; a text it cannot carry quoted is tried bare.
  if (const auto found =
          pemrox::http::multipart_boundary("multipart/form-data; boundary=" + boundary)) {
    FUZZ_CHECK(!found->empty() && found->size() <= 200);
  }
  if (!boundary.empty() && boundary.size() <= 70 &&
      boundary.find_first_of("\"\\\r") == std::string::npos) {
    const auto quoted = pemrox::http::multipart_boundary(
        "Multipart/Form-Data; charset=x; boundary=\"" + boundary + "\"; other=1");
    FUZZ_CHECK(quoted == boundary);
  }
  if (boundary.empty()) boundary = "b";

  const Seen whole = parse(boundary, body, [](std::size_t) { return std::size_t{0}; });
  const Seen bytes = parse(boundary, body, [](std::size_t) { return std::size_t{1}; });
  FUZZ_CHECK(whole == bytes);
  pemrox::fuzz::Pieces pieces(pemrox::fuzz::seed_of(input));
  const Seen drawn = parse(boundary, body, [&](std::size_t left) { return pieces.next(left); });
  FUZZ_CHECK(whole == drawn);

  const std::string delimiter = "\r\n--" + boundary;
  for (const std::string& part : whole.bytes) FUZZ_CHECK(part.find(delimiter) == std::string::npos);
  if (!whole.error) FUZZ_CHECK(whole.done && !whole.open);
  return 0;
}
