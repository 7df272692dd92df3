/*
 * Turns a stored JSON record into Credentials, judges whether the access token can still be used,
 * and exchanges the refresh token for a new one when it has expired. refresh_gmail_token drives
 * the path: it loads the file, then refreshes and saves only if needed. A refresh passes through
 * request_tokens and fetch_from_google, which checks the URL before sending, to
 * apply_token_answer, which changes the Credentials in place. No state is kept between calls
 * except the token file itself. Failures travel as exceptions up to refresh_gmail_token, which
 * logs them and returns false.
 */
#include "gmail/credentials.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/pyvalue.hpp"
#include "core/text.hpp"

namespace pemrox::gmail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A member that must be text when it has a value.
std::optional<std::string> text_member(const Json& info, const char* name) {
  // An absent member and a null one give the same empty result; a number, list or object throws
  // instead of being converted.
  auto it = info.find(name);
  if (it == info.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw GmailError("ValueError",
                     fmt::format("Authorized user info member {} must be text", name));
  return it->get<std::string>();
}

// The whole text must be consumed, so "5x" and "" fail. from_chars does accept a leading minus,
// which leaves range checks to the caller.
bool read_number(std::string_view s, int& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

// Without a recorded expiry a token never counts as expired. With an expiry of 12:00:00 and the
// skew of 225 s, it counts as expired from 11:56:15 on.
bool Credentials::expired(Clock::time_point now) const {
  return expiry.has_value() && now >= *expiry - kExpirySkew;
}

bool Credentials::valid(Clock::time_point now) const {
  return token.has_value() && !token->empty() && !expired(now);
}

std::string format_expiry(Clock::time_point t) {
  // floor rounds towards the past, so the time of day stays non-negative even for a moment before
  // 1970.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> tod{floor<microseconds>(t - day)};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

std::optional<Clock::time_point> parse_expiry(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  // The fraction must be all digits although its value is then dropped: "03:04:05.9" reads as
  // 03:04:05, and a bare trailing dot is refused.
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    const auto fraction = text.substr(dot + 1);
    if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    text = text.substr(0, dot);
  }
  // Exactly 19 characters must remain, which keeps every fixed offset below in range.
  // "2026-1-2T03:04:05" has 17 and is refused for its missing leading zeros.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  int y, mo, d, h, mi, s;
  if (!read_number(text.substr(0, 4), y) || !read_number(text.substr(5, 2), mo) ||
      !read_number(text.substr(8, 2), d) || !read_number(text.substr(11, 2), h) ||
      !read_number(text.substr(14, 2), mi) || !read_number(text.substr(17, 2), s))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as 30 February. The lower bounds are needed because read_number turns
  // "-1" into -1; a leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0) return std::nullopt;
  return time_point_cast<Clock::duration>(sys_days{ymd} + hours{h} + minutes{mi} + seconds{s});
}

Credentials credentials_from_json(const Json& info) {
  if (!info.is_object())
    throw GmailError("ValueError", "Authorized user info must be a JSON object");
  // Names are collected before throwing so that one message lists every missing field. A null
  // member counts as present here; refresh() is what later refuses to work without its value.
  std::vector<std::string> missing;
  for (const char* name : {"client_id", "client_secret", "refresh_token"})
    if (!info.contains(name)) missing.emplace_back(name);
  if (!missing.empty())
    throw GmailError("ValueError",
                     "Authorized user info was not in the expected format, missing fields " +
                         core::join(missing, ", ") + ".");
  Credentials c;
  c.token = text_member(info, "token");
  c.refresh_token = text_member(info, "refresh_token");
  c.client_id = text_member(info, "client_id");
  c.client_secret = text_member(info, "client_secret");
  c.token_uri = text_member(info, "token_uri").value_or(kDefaultTokenUri);
  c.rapt_token = text_member(info, "rapt_token");
  c.quota_project_id = text_member(info, "quota_project_id");
  c.universe_domain = text_member(info, "universe_domain").value_or(kDefaultUniverse);
  c.account = text_member(info, "account").value_or("");
  // Only the type is checked. The record's scopes are not copied, so c.scopes keeps its default of
  // kScope.
  if (auto scopes = info.find("scopes");
      scopes != info.end() && !scopes->is_null() && !scopes->is_string() && !scopes->is_array())
    throw GmailError("ValueError", "Authorized user info member scopes must be a list");
  // Absent or null leaves the expiry empty, but text that does not parse, "" included, rejects the
  // whole record rather than yielding a token that never expires.
  if (auto expiry = text_member(info, "expiry")) {
    c.expiry = parse_expiry(*expiry);
    if (!c.expiry)
      throw GmailError("ValueError",
                       "time data '" + *expiry + "' does not match format '%Y-%m-%dT%H:%M:%S'");
  }
  return c;
}

Json credentials_to_json(const Credentials& c) {
  Json out = Json::object();
  // Leaves a member out instead of writing null. credentials_from_json insists on refresh_token,
  // client_id and client_secret being there, so a record saved without one of them does not load
  // again; refresh() has established all three before refresh_gmail_token saves.
  const auto put = [&](const char* name, const std::optional<std::string>& v) {
    if (v) out[name] = *v;
  };
  put("token", c.token);
  put("refresh_token", c.refresh_token);
  out["token_uri"] = c.token_uri;
  put("client_id", c.client_id);
  put("client_secret", c.client_secret);
  out["scopes"] = c.scopes;
  put("rapt_token", c.rapt_token);
  put("quota_project_id", c.quota_project_id);
  out["universe_domain"] = c.universe_domain;
  out["account"] = c.account;
  if (c.expiry) out["expiry"] = format_expiry(*c.expiry);
  return out;
}

fs::path token_file(const std::string& app) {
  return fs::path("storage") / "token" / app / (app + ".json");
}

Json read_token_record(const fs::path& path) {
  std::string text;
  try {
    text = core::read_file(path, kTokenFileLimit);
  } catch (const std::exception& e) {
    throw GmailError("OSError", e.what());
  }
  // The parser's own text quotes the bytes around the fault, which may be a token: not used.
  try {
    return core::parse_json(text);
  } catch (const core::JsonError& e) {
    // A byte position of 0 is taken as "no position known" and left out of the message.
    throw GmailError("JSONDecodeError",
                     e.byte ? fmt::format("the token file is not valid JSON (byte {})", e.byte)
                            : std::string("the token file is not valid JSON"));
  }
}

Credentials load_credentials(const fs::path& path) {
  return credentials_from_json(read_token_record(path));
}

void save_credentials(const fs::path& path, const Credentials& c) {
  // The folder has to exist before the file can be written into it; an existing folder is no
  // error.
  fs::create_directories(path.parent_path());
  core::write_file_atomic(path, core::python_dumps(credentials_to_json(c)), true);
}

void require_secure_url(const std::string& url, std::string_view what) {
  const std::string lower = core::to_lower_ascii(url);
  if (lower.rfind("https://", 0) == 0) return;
  if (lower.rfind("http://", 0) == 0) {
    const auto rest = std::string_view(lower).substr(7);
    auto host = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    if (host.starts_with("[")) {
      // A bracketed IPv6 host contains colons itself, so it is cut at the bracket: "[::1]:8080"
      // gives "[::1]". With no closing bracket, npos + 1 wraps to 0, the host becomes empty and
      // the URL is refused.
      host = host.substr(0, host.find(']') + 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
      host = host.substr(0, colon);
    }
    if (is_loopback_host(host)) return;
  }
  throw GmailError(
      "ValueError",
      fmt::format("{} must be an https:// address (or http:// on this computer)", what));
}

void apply_token_answer(Credentials& c, const central::Reply& reply) {
  const auto body = reply.json();
  if (reply.status != 200) {
    // This text stands when the body is not a JSON object or has no "error". Otherwise the
    // endpoint's own words replace it, such as "invalid_grant: Bad Request".
    std::string why = fmt::format("token endpoint answered HTTP {}", reply.status);
    if (body && body->is_object() && body->contains("error")) {
      const auto text = [&](const char* name) {
        auto it = body->find(name);
        return it == body->end() ? std::string() : core::python_str(*it);
      };
      why = text("error");
      if (auto d = text("error_description"); !d.empty()) why += ": " + d;
    }
    throw GmailError("RefreshError", why);
  }
  if (!body || !body->is_object() || !(*body)["access_token"].is_string())
    throw GmailError("RefreshError", "No access token in response.");
  c.token = (*body)["access_token"].get<std::string>();
  // The old expiry belonged to the old token. If the answer gives no usable lifetime, the new
  // token is left without one and does not count as expired.
  c.expiry.reset();
  if (auto it = body->find("expires_in"); it != body->end()) {
    double seconds = 0;
    if (it->is_number())
      seconds = it->get<double>();
    else if (it->is_string())
      seconds = std::atof(it->get<std::string>().c_str());
    // Text that is not a number became 0 through atof and is skipped here. The upper bound keeps
    // the conversion to clock ticks from overflowing. A lifetime of 3600 s makes the token count
    // as expired after 3375 s.
    if (std::isfinite(seconds) && seconds > 0 && seconds < 1e9)
      c.expiry = Clock::now() + duration_cast<Clock::duration>(duration<double>(seconds));
  }
  // An answer without a new refresh token leaves the present one in place, so later refreshes
  // still work.
  if (auto it = body->find("refresh_token"); it != body->end() && it->is_string())
    c.refresh_token = it->get<std::string>();
}

void request_tokens(Credentials& c, const std::vector<std::pair<std::string, std::string>>& form,
                    std::chrono::milliseconds timeout) {
  central::Fetch f;
  f.method = "POST";
  f.url = c.token_uri;
  f.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
               {"Accept", "application/json"}};
  f.body = central::form_encode(form);
  f.timeout = timeout;
  f.max_body = 1 << 20;
  apply_token_answer(c, fetch_from_google(std::move(f), "token_uri"));
}

central::Reply fetch_from_google(central::Fetch f, std::string_view what) {
  require_secure_url(f.url, what);
  // Overrides the caller's choice: a redirect could carry the form's secrets to an address that
  // require_secure_url has not seen.
  f.follow_redirects = false;
  try {
    return central::fetch(f);
  } catch (const central::TransportError& e) {
    throw GmailError("TransportError", e.what());
  }
}

void refresh(Credentials& c, std::chrono::milliseconds timeout) {
  // The optionals are dereferenced below, so they must hold values by then.
  if (!c.refreshable() || !c.client_id || !c.client_secret)
    throw GmailError("RefreshError",
                     "The credentials do not contain the necessary fields need to refresh the "
                     "access token. You must specify refresh_token, token_uri, client_id, and "
                     "client_secret.");
  request_tokens(c,
                 {{"grant_type", "refresh_token"},
                  {"client_id", *c.client_id},
                  {"client_secret", *c.client_secret},
                  {"refresh_token", *c.refresh_token}},
                 timeout);
}

bool refresh_gmail_token(std::chrono::seconds timeout) {
  const fs::path path = token_file("gmail");
  if (!fs::exists(path)) {
    log::warning("[GMAIL] 토큰 파일이 없습니다.");
    return false;
  }
  log::info("[GMAIL] 토큰 파일 로딩 시작");
  Credentials c;
  try {
    c = load_credentials(path);
  } catch (const GmailError& e) {
    log::error("[GMAIL] 토큰 파일 로딩 중 오류 발생: {}: {}", e.kind, e.what());
    return false;
  } catch (const std::exception& e) {
    log::error("[GMAIL] 토큰 파일 로딩 중 오류 발생: Exception: {}", e.what());
    return false;
  }
  // Only a recorded expiry leads to a refresh; a record with neither token nor expiry falls
  // through to the final false.
  if (c.expired() && c.refreshable()) {
    log::info("[GMAIL] 토큰이 만료되어 갱신을 시도합니다.");
    try {
      refresh(c, timeout);
      // The new token is lost with c if this write fails, so that case is reported as false even
      // though the exchange succeeded.
      save_credentials(path, c);
    } catch (const GmailError& e) {
      log::error("[GMAIL] 토큰 갱신 중 오류 발생: {}: {}", e.kind, e.what());
      return false;
    } catch (const std::exception& e) {
      log::error("[GMAIL] 토큰 갱신 중 오류 발생: OSError: {}", e.what());
      return false;
    }
    log::info("[GMAIL] 토큰 갱신 성공");
    return true;
  }
  if (c.valid()) {
    log::info("[GMAIL] 토큰이 유효합니다.");
    return true;
  }
  return false;
}

}  // namespace pemrox::gmail
