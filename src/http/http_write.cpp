// Answers written to a connection.
#include "http/http_write.hpp"

namespace pemrox::http {

// An interim answer that invites the body. The session's buffered path sends it only after a
// declared length has passed the limit, and the final answer still follows on the same stream.
asio::awaitable<void> Server::Impl::write_continue(beast::tcp_stream& stream, unsigned version) {
  bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
  co_await write_message(stream, cont, options.write_timeout);
}

asio::awaitable<void> Server::Impl::respond(beast::tcp_stream& stream, const Response& r,
                                            const Request& req, unsigned version, bool keep_alive) {
  if (r.file_body) {
    co_await respond_file(stream, r, req, version, keep_alive);
    co_return;
  }
  // The body is copied because r is const; write_answer then adds the headers and the payload
  // length.
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version, r.body};
  co_await write_answer(*this, stream, res, r, req, keep_alive);
}

}  // namespace pemrox::http
