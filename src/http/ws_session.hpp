#pragma once
// A WebSocket session of the server (inside src/http only).
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "http/server_impl.hpp"
#include "http/websocket.hpp"

namespace pemrox::http {

namespace websocket = boost::beast::websocket;

// One WebSocket session; every member runs on the event loop.
class WsSession final : public WebSocket, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream stream, std::chrono::milliseconds write_timeout)
      : ws_(std::move(stream)), write_timeout_(write_timeout) {}

  websocket::stream<beast::tcp_stream>& stream() { return ws_; }

  // Answers the upgrade under the server's limits; false when the handshake failed.
  asio::awaitable<bool> accept(bhttp::request<bhttp::empty_body> upgrade,
                               const ServerOptions& options);

  asio::awaitable<std::optional<std::string>> receive() override;
  asio::awaitable<bool> send(std::string text) override;
  // Written from the shared buffer, which the queue holds until the write is done.
  asio::awaitable<bool> send_shared(std::shared_ptr<const std::string> text) override;
  asio::awaitable<void> close() override;
  asio::awaitable<void> close(int code, std::string reason) override;
  bool is_open() const override { return open_; }
  std::shared_ptr<WebSocket> shared() override { return shared_from_this(); }

  // Ends the session at once: no closing handshake, every pending read and write fails.
  void drop();

 private:
  struct Outgoing {
    Outgoing(std::shared_ptr<const std::string> t, asio::any_io_executor ex)
        : text(std::move(t)), signal(ex, asio::steady_timer::time_point::max()) {}
    std::shared_ptr<const std::string> text;
    asio::steady_timer signal;  // cancelled once written
    bool done = false;
    bool ok = false;
  };

  // Holds the session until the queue is written, also when its handler has already returned.
  // A message the peer does not take within the write time-out drops the session.
  asio::awaitable<void> write_queue(std::shared_ptr<WsSession> self);

  websocket::stream<beast::tcp_stream> ws_;
  std::chrono::milliseconds write_timeout_;
  std::deque<std::shared_ptr<Outgoing>> queue_;
  std::uint64_t writes_started_ = 0;
  std::uint64_t writes_done_ = 0;
  bool writing_ = false;
  bool open_ = true;
};

}  // namespace pemrox::http
