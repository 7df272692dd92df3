/*
 * Accepts connections on a loopback socket and answers each with one plain-text response made by
 * the caller's handler. The constructor binds the port, so port() can be read before serve()
 * starts accepting. serve() runs the io_context on the calling thread: accept_loop() spawns a
 * connection() per socket, and both share the plain flag `done`, which needs no lock because one
 * thread runs them all. An answer marked done, or the deadline, closes the acceptor and stops the
 * context for good, so an object serves once.
 */
#include "http/loopback.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>
#include <stdexcept>

#include "http/listening.hpp"

namespace pemrox::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// One request from a browser on this computer: a line and a few headers, no body worth reading.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 16 * 1024;
constexpr auto kConnectionTimeout = std::chrono::seconds(5);

}  // namespace

struct LoopbackListener::Impl {
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  bool done = false;

  asio::awaitable<void> connection(tcp::socket socket, const Handler& handler) {
    beast::tcp_stream stream(std::move(socket));
    try {
      // Set once, so reading the request, running the handler and writing the answer share the
      // same five seconds.
      stream.expires_after(kConnectionTimeout);
      beast::flat_buffer buffer(kHeaderLimit);
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
      const auto& req = parser.get();
      Answer answer;
      Incoming in;
      in.method = std::string(req.method_string());
      // Takes only the "/path?query" form; an absolute URL gets 400 without reaching the handler.
      auto target = boost::urls::parse_origin_form(req.target());
      if (!target) {
        answer = Answer{400, "Bad request.", false};
      } else {
        in.path = target->path();
        for (auto param : target->params()) in.params.emplace_back(param.key, param.value);
        // Once done is set, a connection still open gets 410, so the handler is not called again.
        answer = done ? Answer{410, "This sign-in has ended.", false} : handler(in);
      }
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer.status),
                                              req.version()};
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.set(bhttp::field::cache_control, "no-store");
      res.set(bhttp::field::connection, "close");
      res.body() = answer.text + "\n";
      res.prepare_payload();
      // Closing before the write cancels a waiting accept, so no connection is taken while the
      // last answer goes out.
      if (answer.done) {
        done = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
      }
      co_await bhttp::async_write(stream, res, asio::use_awaitable);
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    } catch (const std::exception&) {
      // A broken, slow or oversized request: dropped.
    }
    // Outside the try, so serving ends even when writing the final answer failed.
    if (done) io.stop();
  }

  asio::awaitable<void> accept_loop(const Handler& handler) {
    while (!done) {
      boost::system::error_code ec;
      tcp::socket socket = co_await accept_connection(acceptor, ec);
      if (ec) break;
      // Spawned, not awaited, so that a slow client does not hold up the next one.
      asio::co_spawn(io, connection(std::move(socket), handler), asio::detached);
    }
  }
};

LoopbackListener::LoopbackListener() : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  try {
    open_listening(impl_->acceptor, where, 16, false);
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("cannot listen on 127.0.0.1: " + e.code().message());
  }
}

LoopbackListener::~LoopbackListener() = default;

// Fails with an exception once serve() has closed the acceptor.
unsigned short LoopbackListener::port() const { return impl_->acceptor.local_endpoint().port(); }

bool LoopbackListener::serve(std::chrono::steady_clock::time_point deadline,
                             const Handler& handler) {
  // The coroutines keep a reference to the handler; it stays valid because they run only inside
  // run_until().
  asio::co_spawn(impl_->io, impl_->accept_loop(handler), asio::detached);
  impl_->io.run_until(deadline);
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->io.stop();
  // True means that the handler declared itself done, not that the browser received the answer.
  return impl_->done;
}

}  // namespace pemrox::http
