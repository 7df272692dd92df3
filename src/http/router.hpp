#pragma once
// Routes: method and path pattern ("/notification/{notification_id}") to a handler.
// Blocking handlers run on the worker pool, async ones on the event loop.
//
// Each subsystem mounts its routes under prefixes of its own: a prefix is mounted once, and a route
// belongs to the longest mounted prefix it falls under, so no two subsystems fill one prefix. A
// second route with the same method and path shape is refused when it is added (std::logic_error),
// which the frame meets at start, before it serves.
//
// Each route is registered with its declaration (http::RouteDoc) beside the handler; one whose
// declaration does not fit its pattern is refused when it is added, and the API document refuses
// a table with a route left undeclared.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "http/request.hpp"
#include "http/websocket.hpp"

namespace pemrox::http {

using BlockingHandler = std::function<Response(Request&)>;
using AsyncHandler = std::function<boost::asio::awaitable<Response>(Request&)>;
using WebSocketHandler = std::function<boost::asio::awaitable<void>(WebSocket&, Request&)>;
using Handler = std::variant<BlockingHandler, AsyncHandler, WebSocketHandler>;

// Who besides the console on this computer may call a route. The access gate reads it off the
// route a request matched, so what is allowed and what is served can never differ.
struct RouteAccess {
  bool other_hosts = false;      // callers on other hosts (peers): the health check, the peer link
  bool cross_site_read = false;  // a GET by a page of another site: plain reads without effects
};

struct Route {
  std::string method;  // "WS" for WebSocket routes
  std::string pattern;
  std::vector<std::string> segments;
  Handler handler;
  bool streamed_body = false;  // the handler reads the body itself (Request::read_body)
  RouteAccess access;
  RouteDoc doc;
};

class Router;

// Adds routes under one prefix: router.under("/setting").post("/init/worker", post_init_worker).
class Routes {
 public:
  Routes(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  Routes& get(const std::string& path, BlockingHandler h, RouteDoc doc = {});
  Routes& get_async(const std::string& path, AsyncHandler h, RouteDoc doc = {});
  Routes& post(const std::string& path, BlockingHandler h, RouteDoc doc = {});
  Routes& post_async(const std::string& path, AsyncHandler h, RouteDoc doc = {});
  // The server reads only the header; the handler pulls the body with Request::read_body, so a
  // large upload never sits in memory and the general body limit does not apply to it.
  Routes& post_streamed(const std::string& path, AsyncHandler h, RouteDoc doc = {});
  Routes& put(const std::string& path, BlockingHandler h, RouteDoc doc = {});
  Routes& del(const std::string& path, BlockingHandler h, RouteDoc doc = {});
  Routes& websocket(const std::string& path, WebSocketHandler h, RouteDoc doc = {});

 private:
  Router& router_;
  std::string prefix_;
};

class Router {
 public:
  // Claims the prefix ("" is the root) for the routes added through the answer.
  Routes under(std::string prefix);
  void add(std::string method, std::string pattern, Handler handler, bool streamed_body = false,
           const std::string& prefix = "", RouteDoc doc = {});
  // Opens the route added as `method` `pattern` (exactly as added) to more callers; a route that
  // is not there is a std::logic_error, met at start.
  void allow(std::string_view method, std::string_view pattern, RouteAccess access);

  struct Match {
    const Route* route = nullptr;  // null: no route
    bool method_mismatch = false;  // the path exists under another method
    std::vector<std::pair<std::string, std::string>> params;
  };
  // `path` as sent (percent-encoded): it is split at "/" before each component is decoded, so
  // an encoded "/" ("%2F") stays inside its component (a peer name holding one).
  Match find(std::string_view method, std::string_view path) const;

  // Every route, in the order added.
  const std::vector<Route>& routes() const { return routes_; }

 private:
  struct Mounted {
    std::string prefix;
    std::vector<std::string> segments;
  };
  const Mounted* owner_of(const std::vector<std::string>& segments) const;

  std::vector<Mounted> prefixes_;
  std::vector<Route> routes_;
  std::vector<std::string> route_prefixes_;          // the prefix each route was added through
  std::vector<std::vector<std::size_t>> by_length_;  // route indexes by segment count
};

}  // namespace pemrox::http
