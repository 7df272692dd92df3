// The WebSocket handshake of an accepted upgrade.
#include "http/ws_session.hpp"

namespace pemrox::http {

asio::awaitable<bool> WsSession::accept(bhttp::request<bhttp::empty_body> upgrade,
                                        const ServerOptions& options) {
  websocket::stream_base::timeout t{};
  // Covers the upgrade answer and the closing handshake, both writes.
  t.handshake_timeout = options.write_timeout;
  t.idle_timeout = std::chrono::seconds(120);
  t.keep_alive_pings = true;
  ws_.set_option(t);
  ws_.read_message_max(options.websocket_message_limit);
  beast::get_lowest_layer(ws_).expires_never();
  beast::error_code ec;
  co_await ws_.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace pemrox::http
