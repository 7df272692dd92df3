// Outgoing WebSocket connections: connection and upgrade each under the opening time limit, then
// the same session (reads, bounded writes, close) as an accepted upgrade.
#include "http/ws_client.hpp"

#include "http/ws_session.hpp"

namespace pemrox::http {

asio::awaitable<std::shared_ptr<WebSocket>> open_websocket(std::string host, unsigned short port,
                                                           std::string target,
                                                           WebSocketClientOptions options) {
  beast::error_code ec;
  // Peers are reached by the numeric address that discovery found: no name lookup.
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) throw std::runtime_error("not a numeric address: " + host);
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(options.open_timeout);
  co_await stream.async_connect(tcp::endpoint(address, port),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    throw std::runtime_error("connect to " + host + ":" + std::to_string(port) + ": " +
                             ec.message());
  stream.expires_never();
  auto session = std::make_shared<WsSession>(std::move(stream), options.write_timeout);
  auto& ws = session->stream();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = options.open_timeout;  // the upgrade and the closing handshake
  t.idle_timeout = std::chrono::seconds(120);
  t.keep_alive_pings = true;
  ws.set_option(t);
  ws.read_message_max(options.message_limit);
  co_await ws.async_handshake(host + ":" + std::to_string(port), target,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    throw std::runtime_error("upgrade at " + host + ":" + std::to_string(port) + ": " +
                             ec.message());
  co_return session;
}

}  // namespace pemrox::http
