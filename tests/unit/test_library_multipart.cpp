// The streamed multipart/form-data parser that uploads go through, and the reader that hands a
// file field to its sink.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "http/multipart.hpp"

namespace pemrox::http {
namespace {

namespace asio = boost::asio;

// One part as the parser's callbacks report it: part_begin fills the first three fields and
// part_data appends to data, so a test compares a part's content whole, however many calls
// delivered it.
struct Recorded {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
};

// Feeds `body` in pieces of `piece` bytes (0: all at once) and records every part.
std::vector<Recorded> parse(const std::string& boundary, const std::string& body,
                            std::size_t piece = 0) {
  // The callbacks below hold parts and open by reference, so both are declared ahead of the parser
  // and outlive it.
  std::vector<Recorded> parts;
  bool open = false;
  MultipartParser parser(boundary, {.part_begin =
                                        [&](const MultipartParser::Part& p) {
                                          // Parts must not overlap: a second begin before the
                                          // previous end would send later bytes to the wrong
                                          // entry.
                                          EXPECT_FALSE(open);
                                          open = true;
                                          parts.push_back({p.name, p.filename, p.content_type, ""});
                                        },
                                    .part_data =
                                        [&](std::string_view bytes) {
                                          // ASSERT_TRUE returns from this lambda, not from parse,
                                          // so on failure back() is not called on a vector that
                                          // may be empty.
                                          ASSERT_TRUE(open);
                                          parts.back().data.append(bytes);
                                        },
                                    .part_end = [&] { open = false; }});
  // A step of 0 would keep the loop below on the same piece forever. One more than the size gives
  // a single pass, and stays above 0 for an empty body, where the loop is skipped and only
  // finish() runs.
  if (piece == 0) piece = body.size() + 1;
  for (std::size_t i = 0; i < body.size(); i += piece)
    parser.feed(std::string_view(body).substr(i, piece));
  // feed() can't know that no more bytes will follow, so a body cut short can be refused only
  // here. A MultipartError from either call leaves parse, and the checks after it are skipped.
  parser.finish();
  EXPECT_FALSE(open);
  return parts;
}

// The leading dashes belong to the boundary itself. A body puts two more in front, so a delimiter
// line starts with six.
const std::string kBoundary = "----form7MA4YWxkTrZu0gW";

// A file whose content holds near-misses of the delimiter, CR LF pairs and a NUL.
using namespace std::string_literals;
// The s suffix keeps the full length; built from a plain literal, the string would stop at the
// NUL. The near-misses have two and four dashes where the delimiter has six. The final CR stands
// right before the delimiter's own CR LF, so a parser that takes the first CR for the delimiter's
// start must give it back as content.
const std::string kTrickyContent = "line\r\n--form7MA4 not yet\r\n----form7MA4YWx\0end\r"s;

// Builds a body of three parts between a preamble and an epilogue: a plain field, a file with
// escaped quotes in its name and the tricky content, and a part with no headers. The second part
// spells its header name in lower case, so names have to match in any case.
std::string form_body() {
  return "preamble to be ignored\r\n"
         "--" +
         kBoundary +
         "\r\n"
         "Content-Disposition: form-data; name=\"note\"\r\n"
         "\r\n"
         "hello\r\n"
         "--" +
         kBoundary +
         "  \r\n"  // transport padding after the delimiter
         "content-disposition: form-data; name=\"file\"; filename=\"a \\\"q\\\".bin\"\r\n"
         "Content-Type: application/octet-stream\r\n"
         "\r\n" +
         kTrickyContent +
         "\r\n"
         "--" +
         kBoundary +
         "\r\n"
         "\r\n"  // a part without header lines
         "bare\r\n"
         "--" +
         kBoundary +
         "--\r\n"
         "epilogue, also ignored\r\n";
}

TEST(MultipartParser, ReadsPartsWhateverThePieces) {
  const std::string body = form_body();
  // Pieces of one byte split every CR LF pair and every delimiter; the larger sizes put the cuts
  // at shifting places, and 0 gives the uncut result that the others must equal.
  for (std::size_t piece : {0, 1, 2, 3, 7, 16, 41, 64, 100}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const auto parts = parse(kBoundary, body, piece);
    // Fatal, because the lines below index three parts.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "note");
    EXPECT_EQ(parts[0].filename, std::nullopt);
    EXPECT_EQ(parts[0].data, "hello");
    EXPECT_EQ(parts[1].name, "file");
    // Inside the quoted value a backslash followed by a quote stands for the quote alone.
    EXPECT_EQ(parts[1].filename, "a \"q\".bin");
    EXPECT_EQ(parts[1].content_type, "application/octet-stream");
    EXPECT_EQ(parts[1].data, kTrickyContent);
    // A part without a Content-Disposition header is still reported, with an empty name.
    EXPECT_EQ(parts[2].name, "");
    EXPECT_EQ(parts[2].data, "bare");
  }
}

// The header block and the delimiter's padding have limits (16 KiB, 1 KiB): a body just within
// them is read, and one just over them refused, however its pieces are cut.
TEST(MultipartParser, LimitsHoldWhateverThePieces) {
  // One part with one header, so the size of the header block and of the padding can be set
  // independently.
  const auto body = [](std::size_t header_value, std::size_t padding) {
    return "--b" + std::string(padding, ' ') + "\r\nX: " + std::string(header_value, 'h') +
           "\r\n\r\nx\r\n--b--";
  };
  // 16384 - 3 = 16381 value bytes, which with "X: " make exactly 16384. The line end and blank
  // line that follow do not count towards the limit.
  const std::size_t header_room = 16 * 1024 - 3;  // "X: " and the value
  for (std::size_t piece : {0, 1, 2, 3, 4, 1000, 4096}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    EXPECT_EQ(parse("b", body(header_room, 1024), piece).size(), 1u);
    // One byte over, 16385, with no padding, so the header block is the sole reason to refuse. The
    // next line does the reverse: a short header and 1025 spaces.
    EXPECT_THROW(parse("b", body(header_room + 1, 0), piece), MultipartError);
    EXPECT_THROW(parse("b", body(1, 1025), piece), MultipartError);
  }
}

// The first delimiter has no CR LF before it, and the closing one follows the blank line at once,
// so the content is empty but the part still counts. The name and filename come without quotes
// here.
TEST(MultipartParser, BodyStartingWithTheDelimiterAndEmptyContent) {
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=file; filename=e\r\n\r\n"
      "\r\n--b--";
  const auto parts = parse("b", body);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "e");
  EXPECT_EQ(parts[0].data, "");
}

// A backslash before an ordinary letter is kept, unlike the backslash before a quote in form_body,
// which is dropped.
TEST(MultipartParser, WindowsPathsInFileNamesKeepTheirBackslashes) {
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\dir\\a.txt\"\r\n\r\n"
      "x\r\n--b--\r\n";
  EXPECT_EQ(parse("b", body).at(0).filename, "C:\\dir\\a.txt");
}

// The name becomes the test's suffix through the generator at the end of the suite, so it must be
// unique and made of letters, digits or underscores.
struct BadBody {
  const char* name;
  std::string body;
};

class MalformedBodyTest : public ::testing::TestWithParam<BadBody> {};

// It doesn't matter whether feed() or finish() throws: parse lets both through.
TEST_P(MalformedBodyTest, IsRefused) { EXPECT_THROW(parse("b", GetParam().body), MultipartError); }

// The bodies that stop early fail for want of a closing delimiter. In TextAfterTheDelimiter the
// line begins with "--b" but goes on with letters, where only padding or the closing dashes may
// follow. The long cases exceed 16384 header bytes and 1024 padding bytes.
INSTANTIATE_TEST_SUITE_P(
    Bodies, MalformedBodyTest,
    ::testing::Values(
        BadBody{"NoDelimiter", "just some bytes"}, BadBody{"Empty", ""},
        BadBody{"CutInTheContent",
                "--b\r\nContent-Disposition: form-data; name=file\r\n\r\nhalf of the fi"},
        BadBody{"CutInTheHeaders", "--b\r\nContent-Disposition: form-da"},
        BadBody{"NoClosingDelimiter",
                "--b\r\nContent-Disposition: form-data; name=f\r\n\r\nx\r\n--b\r\n"},
        BadBody{"TextAfterTheDelimiter", "--bogus\r\n\r\nx\r\n--b--"},
        BadBody{"HeaderWithoutColon", "--b\r\nnot a header\r\n\r\nx\r\n--b--"},
        BadBody{"EndlessHeaders", "--b\r\nX-Long: " + std::string(20000, 'h')},
        // Over the limits in one piece, as when cut (LimitsHoldWhateverThePieces).
        BadBody{"LongHeadersWithTheirEnd",
                "--b\r\nX-Long: " + std::string(20000, 'h') + "\r\n\r\nx\r\n--b--"},
        BadBody{"LongPaddingWithItsEnd", "--b" + std::string(1100, ' ') + "\r\n\r\nx\r\n--b--"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty optional means that the content type gives no usable boundary.
struct BoundaryCase {
  const char* content_type;
  std::optional<std::string> boundary;
};

class BoundaryTest : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(BoundaryTest, FromTheContentType) {
  EXPECT_EQ(multipart_boundary(GetParam().content_type), GetParam().boundary);
}

// The media type and the parameter name match in any case, and other parameters are passed over. A
// quoted value may hold spaces and a semicolon, while an unquoted one loses its trailing space. An
// empty value counts as no boundary, and so does any type but multipart/form-data.
INSTANTIATE_TEST_SUITE_P(
    ContentTypes, BoundaryTest,
    ::testing::Values(BoundaryCase{"multipart/form-data; boundary=abc", "abc"},
                      BoundaryCase{"Multipart/Form-Data;BOUNDARY=\"a b;c\"", "a b;c"},
                      BoundaryCase{"multipart/form-data; charset=utf-8; boundary=x1 ", "x1"},
                      BoundaryCase{"multipart/form-data", std::nullopt},
                      BoundaryCase{"multipart/form-data; boundary=", std::nullopt},
                      BoundaryCase{"multipart/mixed; boundary=abc", std::nullopt},
                      BoundaryCase{"application/json", std::nullopt}));

// --- receive_form_file over a request whose body is already in memory ----------------------

template <class T>
T run(asio::awaitable<T> work) {
  // Drives a coroutine to its end on the calling thread. With use_future an exception thrown
  // inside it is stored and rethrown by get(), which is how the tests below can catch HttpError.
  asio::io_context loop;
  auto result = asio::co_spawn(loop, std::move(work), asio::use_future);
  // Has to come before get(): nothing else runs the loop, so the future would never become ready.
  loop.run();
  return result.get();
}

// Without a declared length, a reader can notice an oversized body only by counting what it reads.
Request form_request(const std::string& body, bool declare_length = true) {
  Request req;
  req.headers.emplace_back("content-type", "multipart/form-data; boundary=" + kBoundary);
  if (declare_length) req.headers.emplace_back("content-length", std::to_string(body.size()));
  req.body = body;
  return req;
}

// What one call of receive produced: the reader's answer, the bytes its sink got, and the number
// of sink calls.
struct Sunk {
  FormFile form;
  std::string bytes;
  std::size_t pieces = 0;
};

// Runs the reader for the field "file" and collects what reaches the sink. The default limit, 1
// GiB, is far above any body used here. Exceptions pass through to the test.
Sunk receive(Request& req, std::uint64_t limit = 1u << 30) {
  Sunk out;
  // A coroutine lambda reaches its captures through the lambda object, so sink has to stay alive
  // until run() returns; as a local of this function it does.
  FormFileSink sink = [&](std::string_view b) -> asio::awaitable<void> {
    out.bytes.append(b);
    ++out.pieces;
    co_return;
  };
  out.form = run(receive_form_file(req, "file", sink, limit));
  return out;
}

TEST(ReceiveFormFile, HandsTheFileFieldToTheSink) {
  Request req = form_request(form_body());
  const Sunk got = receive(req);
  EXPECT_TRUE(got.form.found);
  EXPECT_EQ(got.form.filename, "a \"q\".bin");
  EXPECT_EQ(got.bytes, kTrickyContent);
  EXPECT_EQ(got.form.size, kTrickyContent.size());
}

TEST(ReceiveFormFile, LargeFileArrivesWholeInBoundedPieces) {
  std::string content;
  // Counting numbers make a lost, repeated or swapped piece visible, and the many CR LF pairs each
  // look like the start of a delimiter.
  for (int i = 0; content.size() < 3'000'000; ++i) content += std::to_string(i) + "\r\n";
  const std::string body =
      "--" + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big\"\r\n\r\n" + content +
      "\r\n--" + kBoundary + "--\r\n";
  Request req = form_request(body);
  const Sunk got = receive(req);
  EXPECT_EQ(got.bytes, content);
  EXPECT_GT(got.pieces, 3u);  // handed over as it came, not in one piece at the end
}

TEST(ReceiveFormFile, WithoutTheFieldNothingIsFound) {
  const std::string body = "--" + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--" +
                           kBoundary + "--\r\n";
  Request req = form_request(body);
  const Sunk got = receive(req);
  EXPECT_FALSE(got.form.found);
  // The content of a field with another name must not reach the sink at all.
  EXPECT_EQ(got.pieces, 0u);
}

TEST(ReceiveFormFile, OtherContentTypesAreNotForms) {
  Request req;
  req.headers.emplace_back("content-type", "application/json");
  req.body = "{}";
  EXPECT_FALSE(receive(req).form.found);
}

// The limit applies to the whole body, preamble and delimiters included, not just to the file:
// body.size() - 1 is refused and body.size() is accepted.
TEST(ReceiveFormFile, LimitIsAnswered413WhetherDeclaredOrCounted) {
  const std::string body = form_body();
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared length" : "counted while reading");
    Request req = form_request(body, declared);
    try {
      receive(req, body.size() - 1);
      // Reached only if receive returned normally; without it a missing refusal would pass
      // unnoticed.
      ADD_FAILURE() << "no refusal";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status, 413);
    }
  }
  Request exact = form_request(body);
  EXPECT_TRUE(receive(exact, body.size()).form.found);
}

// The content breaks off before any closing delimiter. The parser alone reports such a body as
// MultipartError; through the reader it has to come out as an HttpError.
TEST(ReceiveFormFile, MalformedBodyIsAnswered400) {
  Request req =
      form_request("--" + kBoundary + "\r\nContent-Disposition: form-data; name=file\r\n\r\ncut");
  try {
    receive(req);
    ADD_FAILURE() << "no refusal";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 400);
  }
}

}  // namespace
}  // namespace pemrox::http
