#pragma once
// The linked Gmail account's credentials: the token file in the authorised-user form that Google's
// OAuth client libraries read and write, their validity, and the refresh at the token endpoint.
// Nothing here logs or shows a token or the client secret.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "central/client.hpp"
#include "core/pyjson.hpp"

namespace pemrox::gmail {

using Clock = std::chrono::system_clock;

// Full mailbox access: every load of the credentials and the link flow use it.
inline constexpr const char* kScope = "https://mail.google.com/";
inline constexpr const char* kDefaultTokenUri = "https://oauth2.googleapis.com/token";
inline constexpr const char* kDefaultUniverse = "googleapis.com";
// An access token counts as expired this long before its recorded expiry, so that a call made
// with it does not meet the expiry halfway.
inline constexpr auto kExpirySkew = std::chrono::seconds(3 * 60 + 45);
// The largest token file read.
inline constexpr std::size_t kTokenFileLimit = 1 << 20;

// A failure with the kind name the log lines show before its text ("RefreshError: ...").
struct GmailError : std::runtime_error {
  GmailError(std::string kind, const std::string& what)
      : std::runtime_error(what), kind(std::move(kind)) {}
  std::string kind;
};

struct Credentials {
  std::optional<std::string> token;  // the access token
  std::optional<std::string> refresh_token;
  std::string token_uri = kDefaultTokenUri;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::vector<std::string> scopes{kScope};
  std::optional<std::string> rapt_token;
  std::optional<std::string> quota_project_id;
  std::string universe_domain = kDefaultUniverse;
  std::string account;
  std::optional<Clock::time_point> expiry;  // UTC

  // An expiry is recorded and now is within kExpirySkew of it, or past it.
  bool expired(Clock::time_point now = Clock::now()) const;
  // An access token is present and not expired.
  bool valid(Clock::time_point now = Clock::now()) const;
  bool refreshable() const { return refresh_token.has_value() && !refresh_token->empty(); }
};

// "2026-12-21T03:04:05.123456Z": UTC with microseconds.
std::string format_expiry(Clock::time_point t);
// "YYYY-MM-DDTHH:MM:SS" with optional fractions and an optional "Z", read as UTC; fractions are
// dropped, as the reference libraries do. Nothing when the text is not of that form.
std::optional<Clock::time_point> parse_expiry(std::string_view text);

// The record as the reference libraries read it: refresh_token, client_id and client_secret must
// be members (null allowed), every other member is optional; the scopes are those given.
// GmailError "ValueError" otherwise.
Credentials credentials_from_json(const Json& info);
// The record as they write it: members without a value are left out.
Json credentials_to_json(const Credentials& c);

// storage/token/<app>/<app>.json in the working directory.
std::filesystem::path token_file(const std::string& app);
// The file's JSON (any JSON value); GmailError "OSError" or "JSONDecodeError".
Json read_token_record(const std::filesystem::path& path);
Credentials load_credentials(const std::filesystem::path& path);
// Replaces the file as a whole, owner-only (its folder is made when missing).
void save_credentials(const std::filesystem::path& path, const Credentials& c);

// Refuses (GmailError "ValueError") a URL that would carry a secret in clear: HTTPS, or plain
// HTTP to this computer only.
void require_secure_url(const std::string& url, std::string_view what);

// One exchange with Google after require_secure_url: no redirects followed, a failure without an
// answer as GmailError "TransportError".
central::Reply fetch_from_google(central::Fetch f, std::string_view what);

// Applies a token endpoint's answer: the new access token, its expiry, a new refresh token when
// one is given. GmailError "RefreshError" for a refusal or an answer without a token.
void apply_token_answer(Credentials& c, const central::Reply& reply);
// POSTs `form` to `token_uri` (no redirects, bounded by `timeout`) and applies the answer.
void request_tokens(Credentials& c, const std::vector<std::pair<std::string, std::string>>& form,
                    std::chrono::milliseconds timeout);
// The refresh grant at the credentials' token_uri.
void refresh(Credentials& c, std::chrono::milliseconds timeout);

// refresh_gmail_token: true when the Gmail credentials are valid or were refreshed and written.
bool refresh_gmail_token(std::chrono::seconds timeout = std::chrono::seconds(10));

}  // namespace pemrox::gmail
