// WebSocket sessions: the upgrade, the handler's session and its write queue.
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <deque>

#include "core/log.hpp"
#include "http/server_impl.hpp"
#include "http/websocket.hpp"

namespace pemrox::http {

namespace websocket = boost::beast::websocket;
using asio::use_awaitable;

// One WebSocket session; every member runs on the event loop.
class WsSession final : public WebSocket, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream stream, std::chrono::milliseconds write_timeout)
      : ws_(std::move(stream)), write_timeout_(write_timeout) {}

  websocket::stream<beast::tcp_stream>& stream() { return ws_; }

  asio::awaitable<std::optional<std::string>> receive() override {
    if (!open_) co_return std::nullopt;
    beast::flat_buffer buf;
    beast::error_code ec;
    co_await ws_.async_read(buf, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      open_ = false;
      co_return std::nullopt;
    }
    co_return beast::buffers_to_string(buf.data());
  }

  asio::awaitable<bool> send(std::string text) override {
    if (!open_) co_return false;
    auto item = std::make_shared<Outgoing>(std::move(text), ws_.get_executor());
    queue_.push_back(item);
    if (!writing_)
      asio::co_spawn(ws_.get_executor(), write_queue(shared_from_this()), asio::detached);
    beast::error_code ignored;
    if (!item->done) co_await item->signal.async_wait(asio::redirect_error(use_awaitable, ignored));
    co_return item->ok;
  }

  asio::awaitable<void> close() override {
    if (!open_) co_return;
    open_ = false;
    beast::error_code ec;
    co_await ws_.async_close(websocket::close_code::normal,
                             asio::redirect_error(use_awaitable, ec));
  }

  bool is_open() const override { return open_; }

  // Ends the session at once: no closing handshake, every pending read and write fails.
  void drop() {
    open_ = false;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  struct Outgoing {
    Outgoing(std::string t, asio::any_io_executor ex)
        : text(std::move(t)), signal(ex, asio::steady_timer::time_point::max()) {}
    std::string text;
    asio::steady_timer signal;  // cancelled once written
    bool done = false;
    bool ok = false;
  };

  // Holds the session until the queue is written, also when its handler has already returned.
  // A message the peer does not take within the write time-out drops the session.
  asio::awaitable<void> write_queue(std::shared_ptr<WsSession> self) {
    writing_ = true;
    asio::steady_timer guard(ws_.get_executor());
    while (!queue_.empty()) {
      auto item = queue_.front();
      queue_.pop_front();
      if (open_) {
        const std::uint64_t write = ++writes_started_;
        guard.expires_after(write_timeout_);
        guard.async_wait([weak = std::weak_ptr<WsSession>(self), write](beast::error_code ec) {
          // A time-out that lost the race against the write's completion drops nothing.
          auto session = weak.lock();
          if (!ec && session && session->writes_done_ < write) session->drop();
        });
        beast::error_code ec;
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(item->text), asio::redirect_error(use_awaitable, ec));
        writes_done_ = write;
        guard.cancel();
        item->ok = !ec && open_;
        if (!item->ok) open_ = false;
      }
      item->done = true;
      item->signal.cancel();
    }
    writing_ = false;
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::chrono::milliseconds write_timeout_;
  std::deque<std::shared_ptr<Outgoing>> queue_;
  std::uint64_t writes_started_ = 0;
  std::uint64_t writes_done_ = 0;
  bool writing_ = false;
  bool open_ = true;
};

asio::awaitable<void> Server::Impl::run_websocket(std::shared_ptr<beast::tcp_stream> stream,
                                                  bhttp::request<bhttp::empty_body> upgrade,
                                                  Request req) {
  Router::Match m = router.find("WS", req.path);
  if (!m.route) {
    Response r = error_response(404, "Not Found");
    co_await respond(*stream, r, req, upgrade.version(), false);
    co_return;
  }
  if (auto refusal = gate.check(req)) {
    Response r = error_response(403, *refusal);
    co_await respond(*stream, r, req, upgrade.version(), false);
    co_return;
  }
  req.path_params = std::move(m.params);
  streams.erase(stream);
  auto session = std::make_shared<WsSession>(std::move(*stream), options.write_timeout);
  auto& ws = session->stream();
  websocket::stream_base::timeout t{};
  // Covers the upgrade answer and the closing handshake, both writes.
  t.handshake_timeout = options.write_timeout;
  t.idle_timeout = std::chrono::seconds(120);
  t.keep_alive_pings = true;
  ws.set_option(t);
  ws.read_message_max(options.websocket_message_limit);
  beast::get_lowest_layer(ws).expires_never();
  beast::error_code ec;
  co_await ws.async_accept(upgrade, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  ws_sessions.insert(session);
  try {
    co_await std::get<WebSocketHandler>(m.route->handler)(*session, req);
  } catch (const std::exception& e) {
    log::error("WebSocket handler {} failed: {}", req.path, e.what());
  }
  ws_sessions.erase(session);
  if (session->is_open()) co_await session->close();
}

void Server::Impl::close_websockets() {
  for (auto& ws : ws_sessions) ws->drop();
}

}  // namespace pemrox::http
