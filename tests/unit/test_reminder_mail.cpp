// Reminder texts, the mail they travel in, and the Gmail token record: placeholder order, the
// default message, MIME and encoded words, the authorised-user record's round trips and expiry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.hpp"
#include "gmail/api.hpp"
#include "gmail/credentials.hpp"
#include "gmail/link.hpp"
#include "reminder/reminder.hpp"
#include "support.hpp"

namespace {

using pemrox::Json;
namespace gmail = pemrox::gmail;
namespace reminder = pemrox::reminder;
using namespace std::chrono_literals;

// Shared by the cases that need a finished run. Its 1250 ms shows up in two forms: "1250" where a
// template asks for {duration_ms}, and "1.25초" in the default message.
const Json kRow = {{"started_at", "2024-05-01 09:00:00"},
                   {"finished_at", "2024-05-01 09:00:01"},
                   {"duration_ms", 1250}};

// Runs compose_message over a table. Each case pairs a template with a name, a row and a status,
// and the whole text must match, so order and spacing count too.
TEST(ReminderMessage, TemplatesAndDefaults) {
  struct Case {
    std::optional<Json> name;
    // No row and a row with null members differ: without a row the run's placeholders stay in the
    // text, while null members fill them with empty text, or with 0 for the duration.
    std::optional<Json> row;
    std::string status;
    // An absent template and an empty one both give the default message; the last cases use both
    // forms.
    std::optional<std::string> tmpl;
    std::string expected;
  };
  // In a template the null times come out empty and the null duration as 0. In the default message
  // the line with the running time is left out, just as for a duration of 0.
  const Json no_times = {
      {"started_at", nullptr}, {"finished_at", nullptr}, {"duration_ms", nullptr}};
  // The default message shows seconds with two decimals: 250 ms gives 0.25, and 12345678 ms is
  // 12345.678 s, rounded to 12345.68. Placeholders that are not known, such as {other}, and a lone
  // brace pass through unchanged, and a placeholder used twice is filled twice.
  const std::vector<Case> cases = {
      {Json("보고"), kRow, "success",
       "{workflow_name}:{status}:{started_at}~{finished_at}:{duration_ms}",
       "보고:성공:2024-05-01 09:00:00~2024-05-01 09:00:01:1250"},
      {Json("보고"), kRow, "error", "{status}{status} {other} {", "실패실패 {other} {"},
      // Replacements run in order: a name holding a later placeholder has it filled too.
      {Json("{status}/{duration_ms}"), kRow, "success", "{workflow_name}", "성공/1250"},
      // The status is replaced before it could name the workflow.
      {Json("x"), kRow, "success", "{{status}workflow_name}", "{성공workflow_name}"},
      // No log row: the run's placeholders stay as typed.
      {Json("w"), std::nullopt, "success", "{started_at} {duration_ms} {workflow_name}",
       "{started_at} {duration_ms} w"},
      {Json("w"), no_times, "success", "[{started_at}][{finished_at}][{duration_ms}]", "[][][0]"},
      {std::nullopt, kRow, "success", "{workflow_name}", "Unknown"},
      {Json("w"), kRow, "success", "plain text", "plain text"},
      {Json("w"), Json{{"duration_ms", 250}}, "success", std::nullopt,
       "워크플로우 'w'가 ✅ 성공적으로 완료되었습니다.\n실행 시간: 0.25초"},
      {Json("w"), kRow, "error", "",
       "워크플로우 'w'가 ❌ 실행 중 오류가 발생했습니다.\n실행 시간: 1.25초"},
      {Json("w"), Json{{"duration_ms", 0}}, "success", "",
       "워크플로우 'w'가 ✅ 성공적으로 완료되었습니다."},
      {Json("w"), no_times, "success", "", "워크플로우 'w'가 ✅ 성공적으로 완료되었습니다."},
      {std::nullopt, std::nullopt, "error", "",
       "워크플로우 'Unknown'가 ❌ 실행 중 오류가 발생했습니다."},
      {Json("w"), Json{{"duration_ms", 12345678}}, "success", "",
       "워크플로우 'w'가 ✅ 성공적으로 완료되었습니다.\n실행 시간: 12345.68초"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reminder::compose_message(c.name, c.row, c.status, c.tmpl), c.expected)
        << c.tmpl.value_or("(none)");
}

TEST(ReminderMail, PlainAndEncodedBodies) {
  // The body is ASCII with short lines, so it may go out as 7bit, while the Korean subject must
  // become an encoded word whatever the body's form is.
  const std::string ascii =
      gmail::build_message("a@b.c", "[PEMROX] 워크플로우 실행 알림", "line 1\nline 2");
  // Comparing the whole message fixes the header order, the turning of a bare newline into CRLF,
  // and that nothing is added after the last body line.
  EXPECT_EQ(ascii,
            "Content-Type: text/plain; charset=\"us-ascii\"\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "to: a@b.c\r\n"
            "subject: =?utf-8?b?W1BFTVJPWF0g7JuM7YGs7ZSM66Gc7JqwIOyLpO2WiSDslYzrprw=?=\r\n"
            "\r\n"
            "line 1\r\nline 2");
  // One character outside ASCII is enough to change both the charset and the transfer encoding of
  // the body.
  const std::string korean = gmail::build_message("a@b.c", "s", "실행 완료");
  EXPECT_NE(korean.find("charset=\"utf-8\"\r\n"), std::string::npos);
  EXPECT_NE(korean.find("Content-Transfer-Encoding: base64\r\n"), std::string::npos);
  // The 4 steps over the CRLF pair that ends the headers. The text has 13 bytes, which makes 20
  // base64 characters, so it fits on one line and needs no wrapping to compare.
  EXPECT_EQ(korean.substr(korean.find("\r\n\r\n") + 4),
            pemrox::core::base64_encode("실행 완료") + "\r\n");
  // An ASCII line beyond the 998 octets a mail line may hold travels encoded.
  const std::string wide = gmail::build_message("a@b.c", "s", std::string(1200, 'x'));
  EXPECT_NE(wide.find("Content-Transfer-Encoding: base64\r\n"), std::string::npos);
  // Steps from one CRLF to the next, so end - start is a line's length without its line end. Text
  // after the last CRLF is not measured.
  for (std::size_t start = 0, end; (end = wide.find("\r\n", start)) != std::string::npos;
       start = end + 2)
    EXPECT_LE(end - start, 998u);
  // A header value may not smuggle a further header.
  EXPECT_THROW(gmail::build_message("a@b.c\r\nbcc: x@y.z", "s", "b"), gmail::GmailError);
}

// Takes the encoded header apart word by word and checks that each word can be decoded by itself
// and that together they give back the text.
TEST(ReminderMail, EncodedWordsSplitOnCharacters) {
  EXPECT_EQ(gmail::encode_header_text("plain"), "plain");
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "가";  // 120 bytes of three-byte characters
  const std::string encoded = gmail::encode_header_text(long_text);
  std::string decoded;
  std::size_t words = 0;
  // Words are joined by CRLF and one space, the folding of a long header. The last word has no
  // separator after it, so its end is the end of the text.
  for (std::size_t pos = 0; pos < encoded.size();) {
    std::size_t end = encoded.find("\r\n ", pos);
    if (end == std::string::npos) end = encoded.size();
    const std::string word = encoded.substr(pos, end - pos);
    // An encoded word may have 75 characters. The frame takes 12 of them, which leaves room for 60
    // of base64, or 45 bytes: 15 of these characters. The 120 bytes therefore need at least three
    // words.
    ASSERT_LE(word.size(), 75u);
    // With 0 as its start, rfind can match only at the beginning. The assertion is fatal, so the
    // next line can count on a word of at least ten characters.
    ASSERT_EQ(word.rfind("=?utf-8?b?", 0), 0u);
    ASSERT_EQ(word.substr(word.size() - 2), "?=");
    // Cuts off the 10 characters of the opening and the 2 of the closing, leaving the base64
    // alone.
    const std::string bytes = pemrox::core::base64_decode(word.substr(10, word.size() - 12));
    ASSERT_EQ(bytes.size() % 3, 0u) << "a word ends inside a character";
    decoded += bytes;
    ++words;
    // Skips the three characters of the separator, or stops at the end after the last word.
    pos = end == encoded.size() ? end : end + 3;
  }
  // Guards the test itself: with a single word the splitting would not have been tried.
  EXPECT_GT(words, 1u);
  EXPECT_EQ(decoded, long_text);
}

TEST(TokenRecord, ExpiryTexts) {
  using gmail::Clock;
  const auto t = gmail::parse_expiry("2026-12-21T03:04:05.123456Z");
  ASSERT_TRUE(t);
  // Fractions are dropped on reading, as the reference libraries do.
  EXPECT_EQ(gmail::format_expiry(*t), "2026-12-21T03:04:05.000000Z");
  // The fraction and the Z are both optional, and a time without the Z is the same moment as one
  // with it. Since t is known to hold a value, a failed parse could not compare equal.
  EXPECT_EQ(gmail::parse_expiry("2026-12-21T03:04:05Z"), t);
  EXPECT_EQ(gmail::parse_expiry("2026-12-21T03:04:05"), t);
  // 1,700,000,000 seconds after the epoch is 22:13:20 on 14 November 2023. The 42 microseconds are
  // padded to six digits, so the field has a fixed width.
  EXPECT_EQ(gmail::format_expiry(Clock::time_point{} + 1'700'000'000s + 42us),
            "2023-11-14T22:13:20.000042Z");
  // In order: nothing, no time of day, a day February lacks, an hour past 23, a space for the T, a
  // dot without digits, and a letter in the fraction.
  for (const char* bad :
       {"", "2026-12-21", "2026-02-30T00:00:00Z", "2026-12-21T24:00:00Z", "2026-12-21 03:04:05Z",
        "2026-12-21T03:04:05.Z", "2026-12-21T03:04:05.1x"})
    EXPECT_FALSE(gmail::parse_expiry(bad)) << bad;
}

TEST(TokenRecord, ValidityWithTheSkewMargin) {
  gmail::Credentials c;
  // One reading of the clock serves every check, so the cases at the edge of the margin are exact
  // and do not depend on how fast the test runs.
  const auto now = gmail::Clock::now();
  EXPECT_FALSE(c.valid(now));  // no access token
  c.token = "t";
  EXPECT_TRUE(c.valid(now));  // no expiry recorded: never expired
  c.expiry = now + gmail::kExpirySkew + 1s;
  EXPECT_TRUE(c.valid(now));
  // The edge belongs to the expired side: a token whose remaining time is exactly the margin is
  // already refused, and one second more makes it valid.
  c.expiry = now + gmail::kExpirySkew;
  EXPECT_TRUE(c.expired(now));
  EXPECT_FALSE(c.valid(now));
  c.expiry = now - 1s;
  EXPECT_FALSE(c.refreshable());
  // Only the refresh token changes between the two checks, so it alone turns the answer.
  c.refresh_token = "r";
  EXPECT_TRUE(c.refreshable());
}

TEST(TokenRecord, RoundTripsOfTheReferenceForm) {
  // Written by the reference libraries, with and without their optional members.
  const std::vector<std::string> files = {
      R"({"token": "a", "refresh_token": "r", "token_uri": "https://oauth2.googleapis.com/token", "client_id": "c", "client_secret": "s", "scopes": ["https://mail.google.com/"], "universe_domain": "googleapis.com", "account": "", "expiry": "2026-12-21T03:04:05.123456Z"})",
      R"({"token": "a", "refresh_token": "r", "token_uri": "https://oauth2.googleapis.com/token", "client_id": "c", "client_secret": "s", "scopes": ["https://mail.google.com/"], "expiry": "2026-12-21T03:04:05Z"})",
      R"({"refresh_token": "r", "client_id": "c", "client_secret": "s"})",
      R"({"token": "a", "refresh_token": "r", "token_uri": "https://t", "client_id": "c", "client_secret": "s", "scopes": ["https://mail.google.com/"], "rapt_token": "p", "quota_project_id": "q", "universe_domain": "googleapis.com", "account": "me@x", "expiry": "2026-12-21T03:04:05.000000Z"})",
  };
  pemrox::testing::TempDir dir;
  for (const auto& text : files) {
    const Json info = Json::parse(text);
    const gmail::Credentials c = gmail::credentials_from_json(info);
    const Json written = gmail::credentials_to_json(c);
    // Goes through the members that were read, so each must come back with its value. Members that
    // the writer adds of its own are not checked here.
    for (const auto& [k, v] : info.items()) {
      if (k != "expiry") {
        EXPECT_EQ(written.at(k), v) << k << " of " << text;
      }
    }
    // The first 19 characters reach to the seconds, as in 2026-12-21T03:04:05. The rest may
    // differ, because the fraction is lost on reading and written back as zeros.
    if (info.contains("expiry"))
      EXPECT_EQ(written["expiry"].get<std::string>().substr(0, 19),
                info["expiry"].get<std::string>().substr(0, 19));
    else
      EXPECT_FALSE(written.contains("expiry"));
    // Through the file: the same record comes back.
    const auto path = dir.path() / "gmail" / "gmail.json";
    // The test makes no gmail folder, so saving must create it. From the second record on, saving
    // also replaces a file that is already there.
    gmail::save_credentials(path, c);
    EXPECT_EQ(gmail::credentials_to_json(gmail::load_credentials(path)), written);
    // The file holds tokens and the client secret, so its mode must be exactly 0600, with nothing
    // for group or others.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // A member without a value is left out, as the libraries write it.
  const auto c = gmail::credentials_from_json(Json::parse(
      R"({"token": null, "refresh_token": null, "client_id": "c", "client_secret": "s"})"));
  // A null refresh_token is accepted on reading, whereas a record that lacks the member is refused
  // as incomplete.
  const Json written = gmail::credentials_to_json(c);
  EXPECT_FALSE(written.contains("token"));
  EXPECT_FALSE(written.contains("refresh_token"));
}

TEST(TokenRecord, RefusedRecords) {
  // The messages are compared in full. The one for missing fields names them in alphabetical
  // order, and the one for a bad time quotes the text it was given.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "Authorized user info must be a JSON object"},
      {R"({"token": "a"})",
       "Authorized user info was not in the expected format, missing fields client_id, "
       "client_secret, refresh_token."},
      {R"({"refresh_token": 5, "client_id": "c", "client_secret": "s"})",
       "Authorized user info member refresh_token must be text"},
      {R"({"refresh_token": "r", "client_id": "c", "client_secret": "s", "expiry": "soon"})",
       "time data 'soon' does not match format '%Y-%m-%dT%H:%M:%S'"},
      {R"({"refresh_token": "r", "client_id": "c", "client_secret": "s", "scopes": 1})",
       "Authorized user info member scopes must be a list"},
  };
  for (const auto& [text, message] : cases) {
    try {
      gmail::credentials_from_json(Json::parse(text));
      // Reached only if nothing was thrown. It does not end the test, so the remaining records are
      // still tried.
      ADD_FAILURE() << text;
    } catch (const gmail::GmailError& e) {
      EXPECT_EQ(e.kind, "ValueError");
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // Not JSON: the parser's text, which quotes the file, is not passed on.
  pemrox::testing::TempDir dir;
  const auto path = dir.path() / "t.json";
  // The JSON breaks off inside the token's text, which is where a parser's own message would be
  // likely to quote it.
  pemrox::core::write_file_atomic(path, R"({"token": "secret-value)", true);
  try {
    gmail::load_credentials(path);
    ADD_FAILURE();
  } catch (const gmail::GmailError& e) {
    EXPECT_EQ(e.kind, "JSONDecodeError");
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
  }
}

TEST(TokenRecord, SecretsTravelOnlyOverTls) {
  // https is accepted for any host and in any letter case; plain http only for this machine, by
  // name, IPv4 or IPv6 address, with or without a port.
  for (const char* ok : {"https://oauth2.googleapis.com/token", "HTTPS://x", "http://127.0.0.1:9/t",
                         "http://localhost/t", "http://[::1]:80/"})
    EXPECT_NO_THROW(gmail::require_secure_url(ok, "u")) << ok;
  for (const char* bad : {"http://oauth2.googleapis.com/token", "http://127.0.0.1.evil.com/",
                          "http://localhost@evil.com/", "ftp://127.0.0.1/", "file:///etc/passwd"})
    EXPECT_THROW(gmail::require_secure_url(bad, "u"), gmail::GmailError) << bad;
}

TEST(LinkFlow, ConsentAddressAndChallenge) {
  // RFC 7636, appendix B.
  EXPECT_EQ(gmail::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The space in the id shows the percent encoding, and the secret has a value that would stand
  // out if it reached the address.
  const gmail::ClientConfig client{"id 1", "never-in-the-url", "https://accounts.example/auth",
                                   "https://t"};
  // The & in the state must arrive as %26; left as it is, it would end the state and start another
  // parameter.
  const std::string url = gmail::consent_url(client, "http://127.0.0.1:5/", "st&ate", "E9Mel");
  EXPECT_EQ(
      url,
      "https://accounts.example/auth?response_type=code&client_id=id%201&redirect_uri=http%3A%"
      "2F%2F127.0.0.1%3A5%2F&scope=https%3A%2F%2Fmail.google.com%2F&state=st%26ate&code_"
      "challenge=E9Mel&code_challenge_method=S256&access_type=offline&prompt=consent");
}

}  // namespace
