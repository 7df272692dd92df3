#pragma once
// Outgoing WebSocket connections (peer links), behind the same session interface as the server's.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "http/websocket.hpp"

namespace pemrox::http {

struct WebSocketClientOptions {
  // Name lookup, TCP connection and the upgrade together; also the closing handshake's limit.
  std::chrono::milliseconds open_timeout{10000};
  std::size_t message_limit = 64u << 20;  // largest message read
  std::chrono::milliseconds write_timeout{30000};
};

// Opens ws://host:port/target on the event loop. Throws std::runtime_error with the failure's
// text (refused, unreachable, time-out, an upgrade that was not accepted).
boost::asio::awaitable<std::shared_ptr<WebSocket>> open_websocket(std::string host,
                                                                  unsigned short port,
                                                                  std::string target,
                                                                  WebSocketClientOptions options);

}  // namespace pemrox::http
