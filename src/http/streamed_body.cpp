// Routes that read their own body, chunk by chunk, straight from the connection.
#include "http/server_impl.hpp"

namespace pemrox::http {

using asio::use_awaitable;

// The handler pulls the body through Request::read_body, so the body never sits in memory.
// "100 Continue" goes out only once the handler asks for the body, so a refused upload is never
// sent. Whatever the handler leaves unread is read and dropped (up to kDrainLimit) so that the
// client gets to see the answer; beyond that, or when the client still waits for "100 Continue",
// the connection is closed after the answer.
asio::awaitable<bool> Server::Impl::serve_streamed(beast::tcp_stream& stream,
                                                   beast::flat_buffer& buffer,
                                                   bhttp::request_parser<bhttp::empty_body>& head,
                                                   Request& req, Router::Match& match,
                                                   unsigned version) {
  constexpr std::uint64_t kDrainLimit = 8u << 20;
  bhttp::request_parser<bhttp::buffer_body> parser(std::move(head));
  parser.body_limit(boost::none);
  // Each read takes what fits the buffer's free room: room for 64 KiB keeps reads large.
  buffer.reserve(buffer.size() + 64 * 1024);
  bool awaiting_continue = parser.get()[bhttp::field::expect] == "100-continue";
  bool broken = false;
  req.body_source = [&](char* buf, std::size_t n) -> asio::awaitable<std::size_t> {
    if (awaiting_continue) {
      awaiting_continue = false;
      co_await write_continue(stream, version);
    }
    while (!parser.is_done()) {
      auto& body = parser.get().body();
      body.data = buf;
      body.size = n;
      stream.expires_after(kIdleTimeout);
      beast::error_code ec;
      co_await bhttp::async_read_some(stream, buffer, parser,
                                      asio::redirect_error(use_awaitable, ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        broken = true;
        throw boost::system::system_error(ec);
      }
      if (const std::size_t got = n - body.size) co_return got;
    }
    co_return 0;
  };
  Response res = co_await dispatch(req, match);
  req.body_source = nullptr;
  bool keep_alive = parser.get().keep_alive() && !stopping;
  if (!parser.is_done()) {
    if (broken || awaiting_continue) {
      keep_alive = false;
    } else {
      std::uint64_t dropped = 0;
      char scrap[64 * 1024];
      beast::error_code ec;
      while (!parser.is_done() && dropped <= kDrainLimit && !ec) {
        auto& body = parser.get().body();
        body.data = scrap;
        body.size = sizeof scrap;
        stream.expires_after(kIdleTimeout);
        co_await bhttp::async_read_some(stream, buffer, parser,
                                        asio::redirect_error(use_awaitable, ec));
        if (ec == bhttp::error::need_buffer) ec = {};
        dropped += sizeof scrap - body.size;
      }
      if (!parser.is_done()) keep_alive = false;
    }
  }
  co_await respond(stream, res, req, version, keep_alive);
  if (!req.background.empty())
    asio::co_spawn(event_loop(), run_background_jobs(req.background), asio::detached);
  co_return keep_alive;
}

}  // namespace pemrox::http
