// Route matching (http::Router) of request paths as sent, percent-encoded.
// Input: lines. "^PREFIX" mounts a prefix, "+METHOD PATTERN" adds a route under the last one
// mounted; any other line is a request "METHOD PATH". Without route lines, a table shaped like
// the agent's is used.
// Properties:
//  - adding throws nothing but std::logic_error (the refusals the router documents); matching
//    throws nothing;
//  - a match has the request's method, one segment per non-empty path component, its literal
//    segments equal to the decoded components and its parameters named as in the pattern;
//  - the decoded components written again percent-encoded (every byte but the unreserved ones,
//    upper- or lower-case hex), or with doubled and trailing slashes, match the same route with
//    the same parameters.
#include "http/router.hpp"

#include <cctype>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "driver/check.hpp"

namespace {

namespace http = pemrox::http;

http::Response answer(http::Request&) { return pemrox::Json::object(); }

void agent_table(http::Router& router) {
  router.under("").get("/", answer);
  router.under("/workflow")
      .get("", answer)
      .get("/detail", answer)
      .post("/{workflow_id}/run", answer)
      .get("/{workflow_id}/x", answer);
  router.under("/workflow/notification").get("/all", answer).del("/{notification_id}", answer);
  router.under("/share").get("/peer/{peer_name}/storage/{path}", answer).get("/peers", answer);
  router.under("/library").get("/{folder}/{name}", answer).put("/{folder}", answer);
}

bool is_param(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Every byte but the unreserved ones as %XX, in upper- or lower-case hex.
std::string encoded(const std::string& component, bool upper) {
  std::string out = pemrox::core::percent_encode(component, "-._~");
  if (!upper)
    for (std::size_t i = 0; i < out.size(); ++i)
      if (out[i] == '%') {
        out[i + 1] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i + 1])));
        out[i + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i + 2])));
      }
  return out;
}

std::size_t component_count(std::string_view path) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < path.size(); ++i)
    if (path[i] != '/' && (i == 0 || path[i - 1] == '/')) ++n;
  return n;
}

http::Router::Match find(const http::Router& router, std::string_view method,
                         std::string_view path) {
  try {
    return router.find(method, path);
  } catch (...) {
    FUZZ_CHECK(!"Router::find threw");
  }
}

void same_match(const http::Router::Match& a, const http::Router::Match& b) {
  FUZZ_CHECK(a.route == b.route);
  FUZZ_CHECK(a.params == b.params);
}

void check_request(const http::Router& router, std::string_view method, std::string_view path) {
  const auto match = find(router, method, path);
  if (!match.route) return;
  const http::Route& route = *match.route;
  FUZZ_CHECK(route.method == method);
  FUZZ_CHECK(route.segments.size() == component_count(path));

  // The decoded components: a literal segment's own text, a parameter's value.
  std::vector<std::string> decoded;
  std::size_t next_param = 0;
  for (const std::string& segment : route.segments) {
    if (!is_param(segment)) {
      decoded.push_back(segment);
      continue;
    }
    FUZZ_CHECK(next_param < match.params.size());
    FUZZ_CHECK(match.params[next_param].first == segment.substr(1, segment.size() - 2));
    decoded.push_back(match.params[next_param++].second);
  }
  FUZZ_CHECK(next_param == match.params.size());

  for (const bool upper : {true, false}) {
    std::string again, loose = "/";
    for (const std::string& component : decoded) {
      again += "/" + encoded(component, upper);
      loose += "/" + encoded(component, upper) + "/";
    }
    if (again.empty()) again = "/";
    same_match(match, find(router, method, again));
    same_match(match, find(router, method, loose));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = pemrox::fuzz::text_of(data, size);
  std::vector<std::string_view> lines;
  bool has_routes = false;
  for (std::string_view rest = input; !rest.empty();) {
    const auto split = pemrox::fuzz::fields(rest, '\n', 2);
    lines.push_back(split[0]);
    has_routes |= !split[0].empty() && (split[0][0] == '^' || split[0][0] == '+');
    rest = split.size() > 1 ? split[1] : std::string_view();
  }

  http::Router router;
  if (!has_routes) agent_table(router);
  std::string prefix;
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    const auto words = pemrox::fuzz::fields(line.substr(line[0] == '+' ? 1 : 0), ' ', 2);
    try {
      if (line[0] == '^') {
        prefix = std::string(line.substr(1));
        router.under(prefix);
      } else if (line[0] == '+') {
        router.add(std::string(words[0]), prefix + std::string(words.size() > 1 ? words[1] : ""),
                   http::BlockingHandler(answer), false, prefix);
      }
    } catch (const std::logic_error&) {
    }
    if (line[0] != '^' && line[0] != '+')
      check_request(router, words[0], words.size() > 1 ? words[1] : std::string_view());
  }
  return 0;
}
