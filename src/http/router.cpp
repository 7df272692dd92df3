#include "http/router.hpp"

namespace pemrox::http {
namespace {

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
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

bool is_param(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

Routes& Routes::get(const std::string& p, BlockingHandler h) {
  router_.add("GET", prefix_ + p, std::move(h));
  return *this;
}
Routes& Routes::get_async(const std::string& p, AsyncHandler h) {
  router_.add("GET", prefix_ + p, std::move(h));
  return *this;
}
Routes& Routes::post(const std::string& p, BlockingHandler h) {
  router_.add("POST", prefix_ + p, std::move(h));
  return *this;
}
Routes& Routes::post_async(const std::string& p, AsyncHandler h) {
  router_.add("POST", prefix_ + p, std::move(h));
  return *this;
}
Routes& Routes::post_streamed(const std::string& p, AsyncHandler h) {
  router_.add("POST", prefix_ + p, std::move(h), true);
  return *this;
}
Routes& Routes::put(const std::string& p, BlockingHandler h) {
  router_.add("PUT", prefix_ + p, std::move(h));
  return *this;
}
Routes& Routes::del(const std::string& p, BlockingHandler h) {
  router_.add("DELETE", prefix_ + p, std::move(h));
  return *this;
}
Routes& Routes::del_async(const std::string& p, AsyncHandler h) {
  router_.add("DELETE", prefix_ + p, std::move(h));
  return *this;
}
Routes& Routes::websocket(const std::string& p, WebSocketHandler h) {
  router_.add("WS", prefix_ + p, std::move(h));
  return *this;
}

void Router::add(std::string method, std::string pattern, Handler handler, bool streamed_body) {
  auto segments = split_path(pattern);
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(segments),
                          std::move(handler), streamed_body});
}

Router::Match Router::find(std::string_view method, std::string_view path) const {
  // "/a/b/" and "/a/b" are the same route; literal segments win over parameters.
  const auto parts = split_path(path);
  Match best;
  int best_literals = -1;
  for (const Route& route : routes_) {
    if (route.segments.size() != parts.size()) continue;
    int literals = 0;
    std::vector<std::pair<std::string, std::string>> params;
    bool ok = true;
    for (std::size_t i = 0; i < parts.size() && ok; ++i) {
      const std::string& seg = route.segments[i];
      if (is_param(seg))
        params.emplace_back(seg.substr(1, seg.size() - 2), parts[i]);
      else if (seg == parts[i])
        ++literals;
      else
        ok = false;
    }
    if (!ok) continue;
    if (route.method != method) {
      if ((route.method == "WS") == (method == "WS")) best.method_mismatch = true;
      continue;
    }
    if (literals > best_literals) {
      best_literals = literals;
      best.route = &route;
      best.params = std::move(params);
    }
  }
  return best;
}

}  // namespace pemrox::http
