#pragma once
// A WebSocket session as its handler sees it. Every member is used on the event loop only.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

namespace pemrox::http {

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next text message, or nothing once the peer closed or the session failed.
  virtual boost::asio::awaitable<std::optional<std::string>> receive() = 0;
  // Queues a text message and waits until it has been written; false when the session is closed.
  virtual boost::asio::awaitable<bool> send(std::string text) = 0;
  // The same for a message shared with other sessions: a session that can writes it from the
  // shared buffer itself (this fallback copies it).
  virtual boost::asio::awaitable<bool> send_shared(std::shared_ptr<const std::string> text) {
    return send(std::string(*text));
  }
  virtual boost::asio::awaitable<void> close() = 0;
  // The closing handshake with a status code (1008, 1011, ...) and a reason text.
  virtual boost::asio::awaitable<void> close(int code, std::string reason) = 0;
  virtual bool is_open() const = 0;
  // Shared ownership of this session, for holders that outlive the handler that received it.
  virtual std::shared_ptr<WebSocket> shared() = 0;
};

}  // namespace pemrox::http
