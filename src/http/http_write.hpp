#pragma once
// Writing one answer to a connection, every piece under the write time-out (inside src/http only).
#include "http/server_impl.hpp"

namespace pemrox::http {

// Piece by piece, each piece under the time-out: a reader that stops taking bytes is cut off
// after the time-out, however long the whole answer (a large file) takes at a steady pace.
template <class Body>
asio::awaitable<void> write_message(beast::tcp_stream& stream, bhttp::response<Body>& res,
                                    std::chrono::milliseconds timeout) {
  bhttp::serializer<false, Body> sr(res);
  while (!sr.is_done()) {
    stream.expires_after(timeout);
    co_await bhttp::async_write_some(stream, sr, asio::use_awaitable);
  }
}

template <class Body>
asio::awaitable<void> write_answer(Server::Impl& impl, beast::tcp_stream& stream,
                                   bhttp::response<Body>& res, const Response& r,
                                   const Request& req, bool keep_alive) {
  res.set(bhttp::field::content_type, r.content_type);
  for (const auto& [k, v] : r.headers) res.set(k, v);
  for (const auto& [k, v] : impl.gate.cors_headers(req)) res.set(k, v);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  co_await write_message(stream, res, impl.options.write_timeout);
}

}  // namespace pemrox::http
