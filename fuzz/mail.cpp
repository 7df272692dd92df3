// The mail the agent sends through Gmail (gmail::build_message, gmail::encode_header_text).
// Input: the recipient, a NUL byte, the subject, a NUL byte, the body.
// Properties:
//  - a recipient or subject holding a CR or LF is refused (GmailError), and nothing else is;
//  - the message reads back: header lines end in CR LF and hold no other CR or LF, each is a
//    header or a folded continuation, and the headers are the five it writes, in order;
//  - "to" and "subject" give back the texts as given: as they are when ASCII, else as UTF-8 Base64
//    encoded words of at most 75 characters, whose bytes joined are the text;
//  - the body gives back the text: a 7bit body is ASCII with CR LF line ends and lines of at most
//    998 characters, the text's line breaks (CR LF, CR or LF) each one CR LF; a Base64 body is in
//    lines of at most 76 characters and decodes to the text's bytes.
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "driver/check.hpp"
#include "gmail/api.hpp"

namespace {

namespace gmail = pemrox::gmail;

bool ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::vector<std::string_view> crlf_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find("\r\n");
    FUZZ_CHECK(end != std::string_view::npos);  // every line has its CR LF
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 2);
  }
  return lines;
}

// A header's value as written (folded lines joined, the folds' blanks kept), read back.
std::string read_header_text(const std::string& value, std::string_view original) {
  if (ascii(original)) return value;
  std::string bytes;
  std::size_t pos = 0;
  while (pos <= value.size()) {
    std::size_t end = value.find(' ', pos);
    if (end == std::string::npos) end = value.size();
    const std::string_view word = std::string_view(value).substr(pos, end - pos);
    FUZZ_CHECK(word.size() <= 75);
    FUZZ_CHECK(word.size() >= 12 && word.substr(0, 10) == "=?utf-8?b?" &&
               word.substr(word.size() - 2) == "?=");
    bytes += pemrox::core::base64_decode(word.substr(10, word.size() - 12));
    pos = end + 1;
  }
  return bytes;
}

std::string normalised_breaks(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = pemrox::fuzz::fields(pemrox::fuzz::text_of(data, size), '\0', 3);
  const std::string to(parts[0]);
  const std::string subject(parts.size() > 1 ? parts[1] : "");
  const std::string body(parts.size() > 2 ? parts[2] : "");

  const bool breaks = (to + subject).find_first_of("\r\n") != std::string::npos;
  std::string message;
  try {
    message = gmail::build_message(to, subject, body);
  } catch (const gmail::GmailError&) {
    FUZZ_CHECK(breaks);
    return 0;
  }
  FUZZ_CHECK(!breaks);

  const std::size_t blank = message.find("\r\n\r\n");
  FUZZ_CHECK(blank != std::string::npos);
  const std::string_view head = std::string_view(message).substr(0, blank + 2);
  const std::string_view text = std::string_view(message).substr(blank + 4);

  std::vector<std::pair<std::string, std::string>> headers;
  for (std::string_view line : crlf_lines(head)) {
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
    FUZZ_CHECK(!line.empty());
    if (line.front() == ' ') {
      FUZZ_CHECK(!headers.empty());
      headers.back().second += line;
      continue;
    }
    const std::size_t colon = line.find(": ");
    FUZZ_CHECK(colon != std::string_view::npos);
    headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  FUZZ_CHECK(headers.size() == 5);
  FUZZ_CHECK(headers[0].first == "Content-Type" && headers[1].first == "MIME-Version" &&
             headers[2].first == "Content-Transfer-Encoding" && headers[3].first == "to" &&
             headers[4].first == "subject");
  FUZZ_CHECK(headers[1].second == "1.0");
  FUZZ_CHECK(read_header_text(headers[3].second, to) == to);
  FUZZ_CHECK(read_header_text(headers[4].second, subject) == subject);

  if (headers[2].second == "7bit") {
    FUZZ_CHECK(headers[0].second == "text/plain; charset=\"us-ascii\"");
    FUZZ_CHECK(ascii(text));
    FUZZ_CHECK(text == normalised_breaks(body));
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find("\r\n"), rest.size());
      FUZZ_CHECK(end <= 998);
      rest.remove_prefix(std::min(end + 2, rest.size()));
    }
  } else {
    FUZZ_CHECK(headers[2].second == "base64");
    FUZZ_CHECK(headers[0].second == "text/plain; charset=\"utf-8\"");
    std::string joined;
    for (std::string_view line : crlf_lines(text)) {
      FUZZ_CHECK(!line.empty() && line.size() <= 76);
      joined += line;
    }
    FUZZ_CHECK(pemrox::core::base64_decode(joined) == body);
  }
  return 0;
}
