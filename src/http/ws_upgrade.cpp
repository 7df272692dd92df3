// The upgrade: refused with an answer, or accepted and handed to the route's handler.
#include "core/log.hpp"
#include "http/ws_session.hpp"

namespace pemrox::http {

using asio::use_awaitable;

asio::awaitable<void> Server::Impl::run_websocket(std::shared_ptr<beast::tcp_stream> stream,
                                                  bhttp::request<bhttp::empty_body> upgrade,
                                                  Request req) {
  Router::Match m = router.find("WS", req.encoded_path);
  // Both refusals come before the handshake, while the peer can still be given an ordinary HTTP
  // answer.
  if (!m.route) {
    Response r = error_response(404, "Not Found");
    co_await respond(*stream, r, req, upgrade.version(), false);
    co_return;
  }
  if (auto refusal = gate.check(req, m.route)) {
    Response r = error_response(403, *refusal);
    co_await respond(*stream, r, req, upgrade.version(), false);
    co_return;
  }
  req.path_params = std::move(m.params);
  req.route_doc = &m.route->doc;
  // The stream is moved from on the next line, so it leaves the set first; the pointer held here
  // keeps the object alive.
  streams.erase(stream);
  auto session = std::make_shared<WsSession>(std::move(*stream), options.write_timeout);
  asio::awaitable<bool> accepting = session->accept(std::move(upgrade), options);
  if (!co_await std::move(accepting)) co_return;
  ws_sessions.insert(session);
  // An exception caught here goes no further, so the session is still erased and closed below.
  try {
    co_await std::get<WebSocketHandler>(m.route->handler)(*session, req);
  } catch (const std::exception& e) {
    log::error("WebSocket handler {} failed: {}", req.path, e.what());
  }
  ws_sessions.erase(session);
  if (session->is_open()) co_await session->close();
}

// Dropping makes a handler's pending read or write fail; the handler then returns to
// run_websocket, which erases the session itself, so the set does not change during this loop.
void Server::Impl::close_websockets() {
  for (auto& ws : ws_sessions) ws->drop();
}

}  // namespace pemrox::http
