// Linked application accounts: Gmail through OAuth, Slack accepted and not linked yet.
#include "gmail/routes.hpp"

#include <filesystem>

#include "config/settings.hpp"
#include "core/log.hpp"
#include "gmail/api.hpp"
#include "gmail/credentials.hpp"
#include "gmail/link.hpp"

namespace pemrox::gmail {
namespace {

namespace fs = std::filesystem;

// The token read and the test refresh with this bound.
constexpr auto kRefreshTimeout = std::chrono::seconds(10);

const char* kUnsupported = "지원하지 않는 서비스입니다.";
const char* kNoGmailToken = "Gmail 토큰이 존재하지 않습니다.";
const char* kExpiredOrWrong = "토큰이 만료되었거나 잘못되었습니다.";

// Names compare exactly, so "Gmail" is unknown. Names that come from a caller or from the disk are
// tested here before token_file builds a path from them.
bool known_app(const std::string& app) { return app == "gmail" || app == "slack"; }

Json refusal(const std::string& message) { return Json{{"status", false}, {"message", message}}; }
Json missing_token(const std::string& app) { return refusal(app + " 토큰이 존재하지 않습니다."); }
Json ok() { return Json{{"status", true}}; }

// Valid credentials, refreshed and written back first when they have expired and can be
// refreshed; nothing when they cannot be made valid.
std::optional<Credentials> usable(Credentials c, const fs::path& path) {
  if (c.valid()) return c;
  // Expiry is the one problem a refresh is tried for; credentials that are invalid for another
  // reason, or expired without being refreshable, give nullopt and leave the file alone.
  if (!c.expired() || !c.refreshable()) return std::nullopt;
  // The refresh comes before the save, so when it throws, the stored record stays as it was. c is
  // a copy, so the caller sees the new values only through the return value.
  refresh(c, kRefreshTimeout);
  save_credentials(path, c);
  return c;
}

http::Response get_tokens(http::Request&) {
  const fs::path folder = fs::path("storage") / "token";
  // Iterating a folder that does not exist would throw, so before any token is stored the answer
  // is an empty list.
  if (!fs::is_directory(folder)) {
    log::console(folder.string());
    return Json{{"status", true}, {"tokens", Json::array()}};
  }
  Json tokens = Json::array();
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // An entry counts when it is a subfolder with a known name and its token file exists. The file
    // is not read, so an expired token is still listed.
    if (known_app(name) && entry.is_directory() && fs::exists(token_file(name)))
      tokens.push_back(name);
  }
  return Json{{"status", true}, {"tokens", tokens}};
}

http::Response get_token_app(http::Request& req) {
  const std::string app = req.path_param("app");
  if (!known_app(app) || !fs::exists(token_file(app))) return missing_token(app);
  const fs::path path = token_file(app);
  Json record = read_token_record(path);  // unreadable or not JSON: an internal error
  // A slack file gets past the checks above, yet is answered as missing, because only gmail
  // records are turned into Credentials here.
  if (app != "gmail") return missing_token(app);
  // From here a malformed record or a failed refresh becomes a status false answer with the
  // exception's text, unlike the read above, which sits outside the try.
  try {
    const Credentials loaded = credentials_from_json(record);
    // A valid token is answered with the record just as it was read; only a refreshed one is
    // rebuilt from Credentials, so that the answer carries the new values.
    if (!loaded.valid()) {
      auto c = usable(loaded, path);
      if (!c) return refusal(kExpiredOrWrong);
      record = credentials_to_json(*c);
    }
  } catch (const std::exception& e) {
    return refusal(e.what());
  }
  return Json{{"status", true}, {"token", record}};
}

http::Response get_tokens_link(http::Request& req, LinkFlows& link_flows) {
  const std::string app = req.query("app");
  if (app == "slack") return ok();
  if (app != "gmail") return refusal(kUnsupported);
  // The setting counts seconds: 60 becomes 60000 milliseconds. Multiplying before the cast keeps
  // any fraction of a second down to the millisecond.
  const auto wait =
      std::chrono::milliseconds(static_cast<long>(config::settings().gmail_link_wait * 1000));
  // Holds this handler until the user answers or the wait runs out. The handler returns a plain
  // Response, so dispatch runs it through run_blocking.
  LinkOutcome outcome = link_flows.run_link_flow(wait);
  if (!outcome.finished) {
    log::console("Gmail Timeout waiting for user authorization");
    return refusal("Timeout waiting for user authorization");
  }
  if (!outcome.credentials)
    return refusal(outcome.error.empty() ? std::string("No credentials") : outcome.error);
  // The link is reported as done only once the token is stored; a write that throws is told in the
  // answer.
  try {
    save_credentials(token_file("gmail"), *outcome.credentials);
  } catch (const std::exception& e) {
    return refusal(e.what());
  }
  return ok();
}

http::Response get_tokens_check(http::Request& req) {
  const std::string app = req.query("app");
  if (app == "slack") return ok();
  if (app != "gmail") return refusal(kUnsupported);
  // Looks for the file only; whether the token still works is what get_tokens_test finds out.
  return fs::exists(token_file("gmail")) ? ok() : refusal(kNoGmailToken);
}

// Failures of the load, the refresh and the API call end as the internal-error answer.
http::Response get_tokens_test(http::Request& req) {
  const std::string app = req.query("app");
  if (app == "slack") return ok();
  if (app != "gmail") return refusal(kUnsupported);
  const fs::path path = token_file("gmail");
  if (!fs::exists(path)) return refusal(kNoGmailToken);
  // May rewrite the token file, since usable saves a refreshed token before the API call. That
  // token stays stored even if count_labels then fails.
  auto c = usable(load_credentials(path), path);
  if (!c) return refusal(kExpiredOrWrong);
  const std::size_t labels = count_labels(*c);
  return Json{{"status", true}, {"message", "토큰이 유효합니다."}, {"labels_count", labels}};
}

http::Response get_tokens_refresh(http::Request& req) {
  const std::string app = req.query("app");
  if (app == "slack") return ok();
  if (app != "gmail") return refusal(kUnsupported);
  return refresh_gmail_token() ? ok() : refusal("Gmail 토큰 갱신에 실패했습니다.");
}

http::Response delete_token(http::Request& req) {
  const std::string app = req.query("app");
  if (!known_app(app)) return missing_token(app);
  std::error_code ec;
  // remove returns false without an error when the file is absent, so a second delete is answered
  // as missing. A failed removal gets the same answer, as this overload reports it in ec instead
  // of throwing.
  if (!fs::remove(token_file(app), ec) || ec) return missing_token(app);
  return ok();
}

}  // namespace

void add_token_routes(http::Routes routes) {
  namespace doc = http::doc;
  routes.get("/{app}", get_token_app,
             {.summary = "An application's stored token",
              .description = "The stored token record of a linked application (gmail), "
                             "refreshed first when it has expired; status false with a message "
                             "when there is none or it cannot be used.",
              .params = {doc::path_str("app", "gmail or slack").example_value("gmail")},
              .answer = doc::status_answer({{"token", doc::object({})}})});
}

void add_tokens_routes(http::Routes routes, LinkFlows& link_flows) {
  namespace doc = http::doc;
  auto app = [] { return doc::query_str("app", "gmail or slack").example_value("slack"); };
  // The link route's lambda holds link_flows by reference, so that object must outlive the routes
  // registered here.
  routes
      .get("", get_tokens,
           {.summary = "List linked applications",
            .description = "The applications with a stored token.",
            .answer = doc::status_answer({{"tokens", doc::array(doc::string())}}, {"tokens"})})
      .get("/link", [&link_flows](http::Request& req) { return get_tokens_link(req, link_flows); },
           {.summary = "Link an application",
            .description = "For gmail: opens Google's consent page in the browser and waits "
                           "for the user's answer (a time-out refuses), then stores the token. "
                           "slack needs no link.",
            .params = {app()},
            .answer = doc::status_answer()})
      .get("/check", get_tokens_check,
           {.summary = "Whether an application is linked",
            .description = "status true when the application's token is stored.",
            .params = {app()},
            .answer = doc::status_answer()})
      .get("/test", get_tokens_test,
           {.summary = "Try an application's token",
            .description = "For gmail: refreshes the token if needed and lists the mailbox's "
                           "labels, answering their number.",
            .params = {app()},
            .answer = doc::status_answer({{"labels_count", doc::integer()}})})
      .get("/refresh", get_tokens_refresh,
           {.summary = "Refresh an application's token",
            .description = "For gmail: refreshes the stored token at Google.",
            .params = {app()},
            .answer = doc::status_answer()})
      .get("/delete", delete_token,
           {.summary = "Unlink an application",
            .description = "Deletes the application's stored token.",
            .params = {app()},
            .answer = doc::status_answer()});
}

}  // namespace pemrox::gmail
