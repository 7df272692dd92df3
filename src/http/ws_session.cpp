// WebSocket sessions: reads, the write queue under the write time-out, close.
#include "http/ws_session.hpp"

namespace pemrox::http {

using asio::use_awaitable;

// Any read error, the peer's orderly close included, ends the session: the caller gets nullopt,
// and later calls return at once without touching the stream.
asio::awaitable<std::optional<std::string>> WsSession::receive() {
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

asio::awaitable<bool> WsSession::send(std::string text) {
  return send_shared(std::make_shared<const std::string>(std::move(text)));
}

// Queues the message and waits on its timer, which never expires by itself; write_queue cancels it
// once the message is written or skipped.
asio::awaitable<bool> WsSession::send_shared(std::shared_ptr<const std::string> text) {
  if (!open_) co_return false;
  auto item = std::make_shared<Outgoing>(std::move(text), ws_.get_executor());
  queue_.push_back(item);
  // Beast allows one async_write at a time, so a single write_queue drains the deque; one already
  // running also takes this item.
  if (!writing_)
    asio::co_spawn(ws_.get_executor(), write_queue(shared_from_this()), asio::detached);
  beast::error_code ignored;
  // Cancelling a timer wakes only those already waiting, so without the done test an item finished
  // earlier would wait forever.
  if (!item->done) co_await item->signal.async_wait(asio::redirect_error(use_awaitable, ignored));
  co_return item->ok;
}

asio::awaitable<void> WsSession::close() { return close(websocket::close_code::normal, ""); }

asio::awaitable<void> WsSession::close(int code, std::string reason) {
  if (!open_) co_return;
  // Cleared before the await, so a second close returns at once and write_queue skips what is
  // still queued.
  open_ = false;
  auto self = shared_from_this();  // the closing handshake may outlive every other holder
  beast::error_code ec;
  websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
  co_await ws_.async_close(why, asio::redirect_error(use_awaitable, ec));
}

void WsSession::drop() {
  open_ = false;
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

asio::awaitable<void> WsSession::write_queue(std::shared_ptr<WsSession> self) {
  writing_ = true;
  asio::steady_timer guard(ws_.get_executor());
  while (!queue_.empty()) {
    auto item = queue_.front();
    queue_.pop_front();
    if (open_) {
      // If the guard of write 7 fires just as that write completes, writes_done_ is 7, and 7 < 7
      // keeps the session.
      const std::uint64_t write = ++writes_started_;
      guard.expires_after(write_timeout_);
      guard.async_wait([weak = std::weak_ptr<WsSession>(self), write](beast::error_code ec) {
        // A time-out that lost the race against the write's completion drops nothing.
        auto session = weak.lock();
        if (!ec && session && session->writes_done_ < write) session->drop();
      });
      beast::error_code ec;
      ws_.text(true);
      co_await ws_.async_write(asio::buffer(*item->text), asio::redirect_error(use_awaitable, ec));
      writes_done_ = write;
      guard.cancel();
      // A close or drop begun during the write makes it count as failed.
      item->ok = !ec && open_;
      if (!item->ok) open_ = false;
    }
    // Items skipped after the session closed also get here, with ok still false, so their senders
    // wake.
    item->done = true;
    item->signal.cancel();
  }
  writing_ = false;
}

}  // namespace pemrox::http
