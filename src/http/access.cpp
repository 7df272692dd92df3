/*
 * Decides whether a request may be served and which cross-origin headers its answer carries. The
 * check first refuses requests that browsers mark as coming from another site, then lets routes
 * open to other hosts through, and holds the rest to a loopback peer, an allowed Origin and a
 * loopback Host. One list of allowed origins, copied from the options at construction, drives both
 * the refusals and the CORS headers.
 */
#include "http/access.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace pemrox::http {

bool is_loopback_address(std::string_view address) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

bool is_loopback_host(std::string_view host) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string::npos) return false;
    // "[::1]:8080" leaves ":8080" here and "::1" for the address test; text after the bracket that
    // does not start with a colon is refused.
    std::string rest = h.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    return is_loopback_address(h.substr(1, close - 1));
  }
  if (auto colon = h.find(':'); colon != std::string::npos) h.resize(colon);
  if (h == "localhost") return true;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address_v4(h, ec);
  return !ec && a.is_loopback();
}

AccessGate::AccessGate(const ServerOptions& options) : origins_(options.allowed_origins) {}

bool AccessGate::origin_allowed(std::string_view origin) const {
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

bool AccessGate::cross_site_refused(const Request& req, const Route* route) const {
  auto site = req.header("sec-fetch-site");
  if (!site || (*site != "cross-site" && *site != "same-site")) return false;
  if (auto origin = req.header("origin"); origin && origin_allowed(*origin)) return false;
  return !(route && route->access.cross_site_read && route->method == "GET");
}

std::optional<std::string> AccessGate::check(const Request& req, const Route* route) const {
  if (cross_site_refused(req, route)) return "Cross-site request not allowed";
  // Placed after the cross-site test, so open routes still go through it. With no route the
  // loopback rules below apply, so a remote caller gets 403 for an unknown path, not 404.
  if (route && route->access.other_hosts) return std::nullopt;
  if (!is_loopback_address(req.remote_address)) return "Only this computer may call this path";
  if (auto origin = req.header("origin"); origin && !origin_allowed(*origin))
    return "Origin not allowed";
  if (auto host = req.header("host"); host && !is_loopback_host(*host)) return "Host not allowed";
  return std::nullopt;
}

bool AccessGate::is_preflight(const Request& req) const {
  return req.method == "OPTIONS" && req.header("origin") &&
         req.header("access-control-request-method");
}

HeaderList AccessGate::preflight_headers(const Request& req) const {
  HeaderList h = cors_headers(req);
  if (h.empty()) return h;
  h.emplace_back("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  if (auto asked = req.header("access-control-request-headers"))
    h.emplace_back("Access-Control-Allow-Headers", *asked);
  // A public console page asks before it may call this loopback address.
  if (auto asked = req.header("access-control-request-private-network"); asked && *asked == "true")
    h.emplace_back("Access-Control-Allow-Private-Network", "true");
  h.emplace_back("Access-Control-Max-Age", "600");
  return h;
}

HeaderList AccessGate::cors_headers(const Request& req) const {
  auto origin = req.header("origin");
  if (!origin || !origin_allowed(*origin)) return {};
  // The origin is echoed by name because browsers reject "*" on credentialed requests; Vary keeps
  // caches from reusing the answer for another origin.
  return {{"Access-Control-Allow-Origin", *origin},
          {"Access-Control-Allow-Credentials", "true"},
          {"Vary", "Origin"}};
}

}  // namespace pemrox::http
