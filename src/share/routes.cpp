// GET /share/start, /share/find, /share/status, /share/stop, /share/connect, /share/disconnect,
// /share/peer, POST /share/peer/{peer_name}/request, and the /ws/share socket; the execution
// and storage routes come from their own files.
#include "share/routes.hpp"

#include "config/settings.hpp"
#include "core/log.hpp"
#include "http/runtime.hpp"
#include "share/execute.hpp"
#include "share/peers.hpp"
#include "share/storage.hpp"
#include "share/zeroconf.hpp"

namespace pemrox::share {
namespace {

namespace asio = boost::asio;

http::Response start_share(http::Request& req, Share& share) {
  const std::string service_name = req.query("service_name");
  try {
    if (!share.zeroconf_manager.start_service(service_name, config::settings().port))
      return Json{{"status", false}, {"message", "Service is already running."}};
  } catch (const RegistrationFailed& e) {
    log::error("Zeroconf service '{}' could not be registered: {}", service_name, e.what());
    return Json{{"status", false},
                {"message",
                 "Zeroconf service '" + service_name + "' could not be registered: " + e.what()}};
  }
  return Json{{"status", true}, {"message", "Zeroconf service '" + service_name + "' started."}};
}

asio::awaitable<http::Response> find_share(Share& share) {
  Json peers = co_await share.zeroconf_manager.find_services(share.peer_manager);
  co_return Json{{"status", true}, {"peers", std::move(peers)}};
}

asio::awaitable<http::Response> share_status(Share& share) {
  Json data = share.zeroconf_manager.get_status();
  co_return Json{{"status", true}, {"data", std::move(data)}};
}

asio::awaitable<http::Response> stop_share(Share& share) {
  share.peer_manager.disconnect_all_peers();
  const bool stopped =
      co_await http::run_blocking([&share] { return share.zeroconf_manager.stop_service(); });
  if (!stopped) co_return Json{{"status", false}, {"message", "Service is not running."}};
  co_return Json{{"status", true},
                 {"message", "Zeroconf service stopped and all peers disconnected."}};
}

asio::awaitable<http::Response> connect_share(http::Request& req, Share& share) {
  const std::string service_name = req.query("service_name");
  Json peers = co_await share.zeroconf_manager.find_services(share.peer_manager);
  for (const Json& peer : peers)
    if (peer.value("name", "") == service_name) {
      Json answer = co_await share.peer_manager.connect_to_peer(peer);
      co_return answer;
    }
  co_return Json{{"status", false}, {"message", "Peer not found"}};
}

asio::awaitable<http::Response> disconnect_share(http::Request& req, Share& share) {
  const std::string service_name = req.query("service_name");
  share.peer_manager.remove_peer(service_name);
  co_return Json{{"status", true}, {"message", "Disconnected from peer: " + service_name}};
}

asio::awaitable<http::Response> peer_list(Share& share) {
  Json peers = share.peer_manager.get_peer_list();
  co_return Json{{"status", true}, {"peers", std::move(peers)}};
}

asio::awaitable<http::Response> peer_request(http::Request& req, Share& share) {
  const std::string peer_name = req.path_param("peer_name");
  const Json body = req.json_object();
  const Json path = body.value("path", Json());
  if (!path.is_string() || path.get_ref<const std::string&>().empty())
    throw http::HttpError(400, "Path is required");
  const Json method = body.value("method", Json("GET"));
  if (!method.is_string()) throw http::HttpError(400, "Method must be a text");
  Json inner = body.value("body", Json());
  if (!inner.is_null() && !inner.is_object()) throw http::HttpError(400, "Body must be an object");
  try {
    Json data = co_await share.peer_manager.send_request_to_peer(peer_name, path, method, inner);
    co_return data;
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    log::error("RPC request to {} failed: {}", peer_name, e.what());
    throw http::HttpError(500, e.what());
  }
}

}  // namespace

void add_share_routes(http::Routes r, Share& share) {
  auto& s = share;
  r.get("/start", [&s](http::Request& req) { return start_share(req, s); })
      .get_async("/find", [&s](http::Request&) { return find_share(s); })
      .get_async("/status", [&s](http::Request&) { return share_status(s); })
      .get_async("/stop", [&s](http::Request&) { return stop_share(s); })
      .get_async("/connect", [&s](http::Request& req) { return connect_share(req, s); })
      .get_async("/disconnect", [&s](http::Request& req) { return disconnect_share(req, s); })
      .get_async("/peer", [&s](http::Request&) { return peer_list(s); })
      .post_async("/peer/{peer_name}/request",
                  [&s](http::Request& req) { return peer_request(req, s); });
  add_execute_routes(r, share);
  add_storage_routes(r, share.peer_manager);
}

void add_share_socket_route(http::Routes r, Share& share) {
  r.websocket("", [&peers = share.peer_manager](http::WebSocket& ws, http::Request& req) {
    return peers.accept_link(ws, req);
  });
}

bool Share::share_service_running() const { return zeroconf_manager.is_running(); }

asio::awaitable<void> Share::close_share() {
  peer_manager.disconnect_all_peers();
  co_await http::run_blocking([this] { zeroconf_manager.stop_service(); });
}

}  // namespace pemrox::share
