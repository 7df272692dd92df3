/*
 * Builds plain-text mail messages, sends them through the Gmail REST API, and reads the account's
 * address and label count. Requests go through call, which adds the bearer token and turns a
 * refusal or an answer that is not a JSON object into a GmailError, so the public functions only
 * pick fields from an object. build_message returns readable CRLF text, while send_raw_message
 * forwards its argument unchanged; the base64url encoding the API expects in "raw" has to happen
 * between the two.
 */
#include "gmail/api.hpp"

#include <fmt/format.h>

#include "config/settings.hpp"
#include "core/base64.hpp"
#include "core/pyvalue.hpp"
#include "core/text.hpp"

namespace pemrox::gmail {
namespace {

// RFC 5322 limit of a line, line break excluded.
constexpr std::size_t kLineLimit = 998;
constexpr std::size_t kBase64Line = 76;
// The longest encoded word MIME allows in a header, counting its charset and delimiters.
constexpr std::size_t kEncodedWordLimit = 75;
// 8 MiB, the cap passed along with each request for the size of its answer.
constexpr std::size_t kAnswerLimit = 8 << 20;

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Trailing slashes of the configured base are dropped, so path must bring its own leading slash.
// "me" stands for the account the token belongs to.
std::string api_url(const std::string& path) {
  std::string base = config::settings().gmail_api;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/gmail/v1/users/me" + path;
}

// The API's own text of a refusal ({"error": {"code": .., "message": ..}}), else the status.
std::string refusal_text(const central::Reply& reply) {
  std::string message;
  if (auto body = reply.json(); body && body->is_object())
    if (auto e = body->find("error"); e != body->end()) {
      if (e->is_object() && e->contains("message"))
        message = core::python_str((*e)["message"]);
      else if (e->is_string())
        message = e->get<std::string>();
    }
  if (message.empty()) return fmt::format("Gmail API answered HTTP {}", reply.status);
  return fmt::format("Gmail API answered HTTP {}: {}", reply.status, message);
}

Json call(const Credentials& c, const std::string& method, const std::string& path,
          std::optional<std::string> body = std::nullopt) {
  // Checked first, so that a missing token fails before a request is made and is not dereferenced
  // below.
  if (!c.token) throw GmailError("HttpError", "no access token");
  central::Fetch f;
  f.method = method;
  f.url = api_url(path);
  f.headers = {{"Authorization", "Bearer " + *c.token}, {"Accept", "application/json"}};
  // Has to come before body is moved into the request on the next line.
  if (body) f.headers.emplace_back("Content-Type", "application/json");
  f.body = std::move(body);
  f.timeout = kApiTimeout;
  f.max_body = kAnswerLimit;
  const central::Reply reply = fetch_from_google(std::move(f), "PEMROX_GMAIL_API");
  if (reply.status < 200 || reply.status > 299) throw GmailError("HttpError", refusal_text(reply));
  auto answer = reply.json();
  if (!answer || !answer->is_object())
    throw GmailError("HttpError", "Gmail API answered something other than a JSON object");
  return *answer;
}

// Lines joined by CRLF, whatever breaks they had.
std::string crlf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      // Skips the second half of a CRLF pair so that it gives one break, not two; a lone CR or LF
      // also becomes one CRLF.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

// Expects breaks already normalised by crlf_lines, since a lone LF would not end a line here. With
// a final CRLF, start equals the size and one last empty line is measured before the loop ends.
bool lines_fit(std::string_view crlf_text) {
  std::size_t start = 0;
  while (start <= crlf_text.size()) {
    std::size_t end = crlf_text.find("\r\n", start);
    if (end == std::string_view::npos) end = crlf_text.size();
    if (end - start > kLineLimit) return false;
    start = end + 2;
  }
  return true;
}

// 76 is a multiple of 4, so no Base64 group is split across lines. Each line, the last included,
// ends in CRLF.
std::string base64_lines(std::string_view bytes) {
  const std::string all = core::base64_encode(bytes);
  std::string out;
  for (std::size_t i = 0; i < all.size(); i += kBase64Line) {
    out += all.substr(i, kBase64Line);
    out += "\r\n";
  }
  return out;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

std::string get_profile_address(const Credentials& c) {
  const Json profile = call(c, "GET", "/profile");
  auto it = profile.find("emailAddress");
  if (it == profile.end() || !it->is_string() || it->get<std::string>().empty())
    throw GmailError("HttpError", "Gmail API profile has no emailAddress");
  return it->get<std::string>();
}

std::size_t count_labels(const Credentials& c) {
  const Json answer = call(c, "GET", "/labels");
  auto it = answer.find("labels");
  return it != answer.end() && it->is_array() ? it->size() : 0;
}

void send_raw_message(const Credentials& c, const std::string& raw) {
  // The answer is dropped; a failed send shows only as the exception from call.
  call(c, "POST", "/messages/send", Json{{"raw", raw}}.dump());
}

std::string encode_header_text(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  // Each word holds whole characters: at most 45 bytes give 60 Base64 characters, and with
  // "=?utf-8?b?" and "?=" a word of 72.
  constexpr std::size_t kChunk = (kEncodedWordLimit - 12) / 4 * 3;
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size()) {
      std::size_t len = 1;
      core::decode_utf8_at(text, end, len);
      if (len == 0) len = 1;
      // Stops before the character that would pass 45 bytes. Three-byte characters fill a word
      // exactly with 15; two-byte ones stop at 22, or 44 bytes, because another would make 46.
      if (end + len - pos > kChunk) break;
      end += len;
    }
    // Takes at least one byte, so the outer loop always advances.
    if (end == pos) end = pos + 1;
    // A CRLF and a space fold the header onto a continuation line. Readers drop the white space
    // between adjacent encoded words, so the decoded text gains no space.
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?" + core::base64_encode(text.substr(pos, end - pos)) + "?=";
    pos = end;
  }
  return out;
}

std::string build_message(const std::string& to, const std::string& subject,
                          const std::string& body) {
  // A break inside a value would end that header early and turn the rest into further header lines
  // or body.
  if (has_line_break(to) || has_line_break(subject))
    throw GmailError("ValueError", "a mail header may not hold a line break");
  const std::string text = crlf_lines(body);
  // 7bit allows only ASCII in lines of at most 998 characters. One line of 999, or one non-ASCII
  // byte, switches the whole body to Base64 and the charset to utf-8.
  const bool plain = is_ascii(body) && lines_fit(text);
  std::string m;
  m += plain ? "Content-Type: text/plain; charset=\"us-ascii\"\r\n"
             : "Content-Type: text/plain; charset=\"utf-8\"\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += plain ? "Content-Transfer-Encoding: 7bit\r\n" : "Content-Transfer-Encoding: base64\r\n";
  m += "to: " + encode_header_text(to) + "\r\n";
  m += "subject: " + encode_header_text(subject) + "\r\n";
  // The empty line ends the headers; what follows is the body.
  m += "\r\n";
  m += plain ? text : base64_lines(body);
  return m;
}

}  // namespace pemrox::gmail
