// Files streamed from disk as answers, never held in memory.
#include <cstdint>
#include <type_traits>

#include "http/http_write.hpp"

namespace pemrox::http {

namespace {

// The system's descriptor in the file type's own form (a number, or a pointer-sized handle).
template <class Native>
Native native_of(std::intptr_t descriptor) {
  if constexpr (std::is_pointer_v<Native>)
    return reinterpret_cast<Native>(descriptor);
  else
    return static_cast<Native>(descriptor);
}

}  // namespace

asio::awaitable<void> Server::Impl::respond_file(beast::tcp_stream& stream, const Response& r,
                                                 const Request& req, unsigned version,
                                                 bool keep_alive) {
  bhttp::response<bhttp::file_body> res{static_cast<bhttp::status>(r.status), version};
  beast::error_code ec;
  // The body takes the descriptor over (and closes it); a second answer of the same Response
  // finds none.
  const std::intptr_t native = r.file_body->release();
  if (native != platform::Descriptor().native()) {
    beast::file opened;
    opened.native_handle(native_of<beast::file::native_handle_type>(native));
    res.body().reset(std::move(opened), ec);
  } else {
    ec = beast::errc::make_error_code(beast::errc::bad_file_descriptor);
  }
  if (!ec) {
    co_await write_answer(*this, stream, res, r, req, keep_alive);
    co_return;
  }
  Response missing = error_response(404, "File not found");
  co_await respond(stream, missing, req, version, keep_alive);
}

}  // namespace pemrox::http
