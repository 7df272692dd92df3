/*
 * Keeps the table of routes and picks the one that answers a request. Parts of the program mount a
 * prefix and add routes through the handle they get back; each addition is checked against the
 * declaration, the mounted prefixes and the routes already there, and a conflict throws
 * std::logic_error before the table changes. Routes are grouped by their number of path
 * components, so a lookup compares only patterns of the request's length. Access is widened
 * afterwards, on a route that already exists.
 */
#include "http/router.hpp"

#include <stdexcept>
#include <string_view>

namespace pemrox::http {
namespace {

// The non-empty components of a path: "/a//b/" and "/a/b" are the same route.
template <class Part>
std::vector<Part> split_path(std::string_view path) {
  // Patterns are split into strings the route owns. A request path is split into views, which are
  // valid only while the path's text lives. "/" gives no components at all.
  std::vector<Part> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    parts.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return parts;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a character that is no hex digit; decode_component tests for it before it does
  // arithmetic.
  return -1;
}

// A path component with its %XX escapes decoded; a '%' not followed by two hex digits stays.
std::string decode_component(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '%' && i + 2 < part.size() && hex_value(part[i + 1]) >= 0 &&
        hex_value(part[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash. Decoding is a single pass: "%2541" becomes "%41"
      // and is not decoded again.
      out += static_cast<char>(hex_value(part[i + 1]) * 16 + hex_value(part[i + 2]));
      i += 2;
    } else {
      out += part[i];
    }
  }
  return out;
}

bool is_param(std::string_view segment) {
  // A parameter needs at least one character between the braces, so "{}" is a literal segment.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

bool starts_with(const std::vector<std::string>& segments, const std::vector<std::string>& head) {
  // Whole components are compared: the head "/api" covers "/api/x" but not "/apix". An empty head,
  // the root prefix, covers every path.
  if (head.size() > segments.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i)
    if (segments[i] != head[i]) return false;
  return true;
}

// Two patterns that match the same paths: parameters count as one shape whatever their names.
bool same_shape(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  // "/a/{x}" and "/a/{y}" have the same shape, while "/a/{x}" and "/a/b" do not and may both be
  // added.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (is_param(a[i]) != is_param(b[i]) || (!is_param(a[i]) && a[i] != b[i])) return false;
  return true;
}

std::string shown(const std::string& prefix) { return prefix.empty() ? "/" : prefix; }

// A declaration that the API document could not describe truthfully: its path parameters are
// not the pattern's, a name is declared twice, a fallback is not of its parameter's type.
void check_declaration(const std::string& method, const std::string& pattern,
                       const std::vector<std::string>& segments, const RouteDoc& doc) {
  const std::string route = "the route " + method + " " + pattern;
  // Throws, so each check below can rely on the ones before it having passed.
  auto refuse = [&](const std::string& why) { throw std::logic_error(route + " " + why); };
  if (doc.description.empty()) refuse("has no description");
  if (method != "WS" && doc.answer.is_null()) refuse("declares no answer");
  if (method == "WS" && (!doc.params.empty() || doc.body.kind != BodyKind::none))
    refuse("is a WebSocket route and declares parameters or a body");
  // Checked in both directions: here every parameter of the pattern must be declared, and in the
  // loop below every declared path parameter must occur in the pattern.
  for (const std::string& seg : segments)
    if (is_param(seg) && !doc.param(seg.substr(1, seg.size() - 2), ParamIn::path))
      refuse("does not declare its path parameter " + seg);
  for (std::size_t i = 0; i < doc.params.size(); ++i) {
    const Param& p = doc.params[i];
    if (p.name.empty()) refuse("declares a parameter without a name");
    // Looks only at earlier entries, so each pair is compared once. The same name in the path and
    // in the query is allowed.
    for (std::size_t j = 0; j < i; ++j)
      if (doc.params[j].name == p.name && doc.params[j].in == p.in)
        refuse("declares the parameter '" + p.name + "' twice");
    if (p.in == ParamIn::path) {
      bool in_pattern = false;
      for (const std::string& seg : segments) in_pattern |= seg == "{" + p.name + "}";
      if (!in_pattern) refuse("declares the path parameter '" + p.name + "' its pattern lacks");
      if (!p.required) refuse("declares the path parameter '" + p.name + "' optional");
    }
    if (p.required && !p.fallback.is_null())
      refuse("declares the required parameter '" + p.name + "' with a fallback");
    // No fallback always passes. An integer is accepted for a number parameter, but 1.5 is refused
    // for an integer one.
    const bool typed = p.fallback.is_null() ||
                       (p.type == ParamType::string && p.fallback.is_string()) ||
                       (p.type == ParamType::integer && p.fallback.is_number_integer()) ||
                       (p.type == ParamType::number && p.fallback.is_number()) ||
                       (p.type == ParamType::boolean && p.fallback.is_boolean());
    if (!typed) refuse("declares the parameter '" + p.name + "' with a fallback of another type");
  }
  if (doc.body.kind != BodyKind::none && !doc.body.schema.is_object())
    refuse("declares a body without its schema");
}

}  // namespace

// The pattern is a plain join of prefix and p, so p brings its own leading slash: "/api" and "x"
// would give "/apix". The prefix also goes along separately, for the ownership check in add.
// Returning the handle lets registrations be chained.
Routes& Routes::get(const std::string& p, BlockingHandler h, RouteDoc doc) {
  router_.add("GET", prefix_ + p, std::move(h), false, prefix_, std::move(doc));
  return *this;
}
Routes& Routes::get_async(const std::string& p, AsyncHandler h, RouteDoc doc) {
  router_.add("GET", prefix_ + p, std::move(h), false, prefix_, std::move(doc));
  return *this;
}
Routes& Routes::post(const std::string& p, BlockingHandler h, RouteDoc doc) {
  router_.add("POST", prefix_ + p, std::move(h), false, prefix_, std::move(doc));
  return *this;
}
Routes& Routes::post_async(const std::string& p, AsyncHandler h, RouteDoc doc) {
  router_.add("POST", prefix_ + p, std::move(h), false, prefix_, std::move(doc));
  return *this;
}
Routes& Routes::post_streamed(const std::string& p, AsyncHandler h, RouteDoc doc) {
  // The true marks the body as streamed; the other registrations pass false.
  router_.add("POST", prefix_ + p, std::move(h), true, prefix_, std::move(doc));
  return *this;
}
Routes& Routes::put(const std::string& p, BlockingHandler h, RouteDoc doc) {
  router_.add("PUT", prefix_ + p, std::move(h), false, prefix_, std::move(doc));
  return *this;
}
Routes& Routes::del(const std::string& p, BlockingHandler h, RouteDoc doc) {
  router_.add("DELETE", prefix_ + p, std::move(h), false, prefix_, std::move(doc));
  return *this;
}
Routes& Routes::websocket(const std::string& p, WebSocketHandler h, RouteDoc doc) {
  // WebSocket routes sit in the same table under the method name "WS", so a lookup for one must
  // pass "WS" as its method.
  router_.add("WS", prefix_ + p, std::move(h), false, prefix_, std::move(doc));
  return *this;
}

// The longest mounted prefix wins: with "/" and "/api" mounted, "/api/x" belongs to "/api". Two
// matching prefixes cannot be equally long, since under() refuses the same one twice. Null when no
// prefix covers the path.
const Router::Mounted* Router::owner_of(const std::vector<std::string>& segments) const {
  const Mounted* owner = nullptr;
  for (const Mounted& m : prefixes_)
    if (starts_with(segments, m.segments) && (!owner || m.segments.size() > owner->segments.size()))
      owner = &m;
  return owner;
}

Routes Router::under(std::string prefix) {
  auto segments = split_path<std::string>(prefix);
  for (const Mounted& m : prefixes_)
    if (m.segments == segments)
      throw std::logic_error("the route prefix " + shown(prefix) + " is mounted twice");
  // Routes already added through a shorter prefix must not fall under the new one.
  for (std::size_t i = 0; i < routes_.size(); ++i)
    if (starts_with(routes_[i].segments, segments) &&
        split_path<std::string>(route_prefixes_[i]).size() < segments.size())
      throw std::logic_error("the route " + routes_[i].method + " " + routes_[i].pattern +
                             " was added under " + shown(route_prefixes_[i]) + " but belongs to " +
                             shown(prefix));
  // The prefix is copied here because the handle takes the original on the next line.
  prefixes_.push_back(Mounted{prefix, std::move(segments)});
  return Routes(*this, std::move(prefix));
}

void Router::add(std::string method, std::string pattern, Handler handler, bool streamed_body,
                 const std::string& prefix, RouteDoc doc) {
  auto segments = split_path<std::string>(pattern);
  // A route whose declaration has no summary counts as undeclared and skips this check.
  if (doc.declared()) check_declaration(method, pattern, segments, doc);
  const Mounted* owner = owner_of(segments);
  // The prefix texts are compared exactly, and the route must come through the handle of its most
  // specific prefix.
  if (owner && owner->prefix != prefix)
    throw std::logic_error("the route " + method + " " + pattern + " falls under " +
                           shown(owner->prefix) + ", which another part of the agent mounted");
  // Only patterns of the same length can clash, so one group is enough. A length not seen before
  // has no group yet.
  if (segments.size() < by_length_.size())
    for (std::size_t i : by_length_[segments.size()])
      if (routes_[i].method == method && same_shape(routes_[i].segments, segments))
        throw std::logic_error("the route " + method + " " + pattern + " is added twice (" +
                               routes_[i].pattern + ")");
  if (segments.size() >= by_length_.size()) by_length_.resize(segments.size() + 1);
  // Stores the index the route is about to get, so this must come before routes_.push_back.
  // route_prefixes_ grows in step with routes_, because under() reads both with one index.
  by_length_[segments.size()].push_back(routes_.size());
  route_prefixes_.push_back(prefix);
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(segments),
                          std::move(handler), streamed_body, RouteAccess{}, std::move(doc)});
}

void Router::allow(std::string_view method, std::string_view pattern, RouteAccess access) {
  // The pattern must be the full text as added, prefix and parameter names included. add() refuses
  // duplicates, so the first hit is the only one. A mistyped pattern throws instead of leaving the
  // route's access silently unchanged.
  for (Route& route : routes_)
    if (route.method == method && route.pattern == pattern) {
      route.access = access;
      return;
    }
  throw std::logic_error("no route " + std::string(method) + " " + std::string(pattern) +
                         " to open to more callers");
}

Router::Match Router::find(std::string_view method, std::string_view path) const {
  // Literal segments win over parameters; parameters are copied for the winner only.
  std::vector<std::string> parts;
  // The path must come in still encoded. Splitting before decoding keeps "/files/a%2Fb" at two
  // components, "files" and "a/b". Literal segments are compared with decoded text, so patterns
  // are written decoded.
  for (std::string_view part : split_path<std::string_view>(path))
    parts.push_back(decode_component(part));
  Match best;
  // The path is longer than every route, so the match stays empty.
  if (parts.size() >= by_length_.size()) return best;
  // Starts below zero so that a route made only of parameters, with 0 literals, can still win.
  int best_literals = -1;
  for (std::size_t index : by_length_[parts.size()]) {
    const Route& route = routes_[index];
    int literals = 0;
    bool ok = true;
    for (std::size_t i = 0; i < parts.size() && ok; ++i) {
      const std::string& seg = route.segments[i];
      // A parameter takes any component. It is never empty, since split_path drops empty ones.
      if (is_param(seg)) continue;
      if (seg == parts[i])
        ++literals;
      else
        ok = false;
    }
    if (!ok) continue;
    if (route.method != method) {
      // Notes that the path exists under another method. WebSocket and HTTP routes don't count for
      // each other: a GET on a path with only a "WS" route is simply not found. The flag can be
      // set even when a route is found, so look at the route first.
      if ((route.method == "WS") == (method == "WS")) best.method_mismatch = true;
      continue;
    }
    // For "/jobs/last", the pattern "/jobs/last" has 2 literals and beats "/jobs/{id}" with 1. On
    // a tie the route added first stays.
    if (literals > best_literals) {
      best_literals = literals;
      // Points at the table's own entry, not at a copy.
      best.route = &route;
    }
  }
  if (best.route)
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string& seg = best.route->segments[i];
      // The braces are cut off, so "{id}" is handed over as "id" with the decoded component, in
      // pattern order.
      if (is_param(seg)) best.params.emplace_back(seg.substr(1, seg.size() - 2), parts[i]);
    }
  return best;
}

}  // namespace pemrox::http
