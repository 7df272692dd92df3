// Files streamed from disk as answers, never held in memory.
#include "http/http_write.hpp"

namespace pemrox::http {

asio::awaitable<void> Server::Impl::respond_file(beast::tcp_stream& stream, const Response& r,
                                                 const Request& req, unsigned version,
                                                 bool keep_alive) {
  bhttp::response<bhttp::file_body> res{static_cast<bhttp::status>(r.status), version};
  beast::error_code ec;
  res.body().open(r.file_path->c_str(), beast::file_mode::scan, ec);
  if (!ec) {
    co_await write_answer(*this, stream, res, r, req, keep_alive);
    co_return;
  }
  Response missing = error_response(404, "File not found");
  co_await respond(stream, missing, req, version, keep_alive);
}

}  // namespace pemrox::http
