#pragma once
// Outgoing HTTP(S) and the calls the agent makes to the central server.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pyjson.hpp"

namespace pemrox::central {

struct Reply {
  long status = 0;
  std::string body;
  // The body as JSON, or nothing when it is not JSON.
  std::optional<Json> json() const;
};

// No answer: no connection, a TLS failure, the time limit, or a body over the size limit.
struct TransportError : std::runtime_error {
  TransportError(std::string what, bool timed_out)
      : std::runtime_error(std::move(what)), timed_out(timed_out) {}
  bool timed_out;
};

struct Fetch {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{30000};
  std::size_t max_body = 64u << 20;
  bool https_only = false;  // refuse plain HTTP, redirects included
  bool follow_redirects = true;
};

// One request with TLS verification, redirects followed and a time limit for the whole exchange.
Reply fetch(const Fetch& request);

// The stop: every call in flight ends at once with TransportError (kAbandonedText), and every
// later one is refused the same way. Any thread.
void abandon_calls();
inline constexpr const char* kAbandonedText = "abandoned: the agent is stopping";

// Percent-encoding of everything but the unreserved characters (RFC 3986), and a body or query of
// "name=value" pairs joined by '&' in that form (application/x-www-form-urlencoded).
std::string url_encode(std::string_view text);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

inline constexpr std::chrono::seconds kRunEventTimeout{5};
inline constexpr std::chrono::seconds kAuthorizeTimeout{15};

std::string run_event_url();
std::string authorize_url();
std::string refresh_workers_url();

// POST of a finished run's log row; the login file's members are the request headers.
Reply post_run_event(const Json& login_headers, const Json& log_row);
// POST of every worker row for leave to run; "Bearer " and the token as Authorization.
Reply authorize_workers(const std::string& token, const Json& workers);
// GET of the user's current worker list.
Reply refresh_workers(const std::string& token);

}  // namespace pemrox::central
