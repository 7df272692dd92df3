#pragma once
// Who may call what: the console on this computer for everything, other hosts only for the open
// paths, pages of other sites only for plain reads; cross-origin rules for the console's origins.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/request.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace pemrox::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool is_loopback_address(std::string_view address);
// A Host header value naming this computer: localhost, 127.0.0.0/8 or [::1], with or without port.
bool is_loopback_host(std::string_view host);

class AccessGate {
 public:
  explicit AccessGate(const ServerOptions& options);
  // The refusal text when the request must be answered 403. `route` is the one the request
  // matched (null: none), whose access it is judged by.
  std::optional<std::string> check(const Request& req, const Route* route) const;
  // A request a browser marks as sent by a page of another site (Sec-Fetch-Site), without an
  // allowed Origin, and that is not a plain read of a route open to such reads.
  bool cross_site_refused(const Request& req, const Route* route) const;
  bool origin_allowed(std::string_view origin) const;
  bool is_preflight(const Request& req) const;
  HeaderList preflight_headers(const Request& req) const;
  HeaderList cors_headers(const Request& req) const;

 private:
  std::vector<std::string> origins_;
};

}  // namespace pemrox::http
