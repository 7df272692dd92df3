#include "http/server.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <deque>
#include <set>

#include "core/log.hpp"
#include "http/access.hpp"
#include "http/runtime.hpp"

namespace pemrox::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

constexpr auto kIdleTimeout = std::chrono::seconds(60);

// One WebSocket session; every member runs on the event loop.
class WsSession final : public WebSocket, public std::enable_shared_from_this<WsSession> {
 public:
  explicit WsSession(beast::tcp_stream stream) : ws_(std::move(stream)) {}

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

  void mark_closed() { open_ = false; }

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
  asio::awaitable<void> write_queue(std::shared_ptr<WsSession> self) {
    writing_ = true;
    while (!queue_.empty()) {
      auto item = queue_.front();
      queue_.pop_front();
      if (open_) {
        beast::error_code ec;
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(item->text), asio::redirect_error(use_awaitable, ec));
        item->ok = !ec;
        if (ec) open_ = false;
      }
      item->done = true;
      item->signal.cancel();
    }
    writing_ = false;
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::deque<std::shared_ptr<Outgoing>> queue_;
  bool writing_ = false;
  bool open_ = true;
};

Request make_request(const bhttp::request_header<>& h, const std::string& remote) {
  Request req;
  req.method = std::string(h.method_string());
  req.remote_address = remote;
  for (const auto& field : h) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    req.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  auto target = boost::urls::parse_origin_form(h.target());
  if (!target) throw HttpError(400, "Invalid request target");
  req.path = target->path();
  for (auto param : target->params()) req.query_params.emplace_back(param.key, param.value);
  return req;
}

Response error_response(int status, Json detail) {
  return Response(Json{{"detail", std::move(detail)}}, status);
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(const Router& r, ServerOptions o)
      : router(r), options(std::move(o)), gate(options), acceptor(event_loop()) {}

  const Router& router;
  ServerOptions options;
  AccessGate gate;
  tcp::acceptor acceptor;
  std::set<std::shared_ptr<beast::tcp_stream>> streams;
  bool stopping = false;

  asio::awaitable<Response> dispatch(Request& req) {
    try {
      if (auto refusal = gate.check(req)) co_return error_response(403, *refusal);
      if (gate.is_preflight(req)) {
        Response res = Response::text("OK", "text/plain; charset=utf-8");
        for (auto& h : gate.preflight_headers(req)) res.headers.push_back(std::move(h));
        co_return res;
      }
      auto match = router.find(req.method, req.path);
      if (!match.route) {
        if (match.method_mismatch) co_return error_response(405, "Method Not Allowed");
        co_return error_response(404, "Not Found");
      }
      req.path_params = std::move(match.params);
      const Handler& handler = match.route->handler;
      if (auto* blocking = std::get_if<BlockingHandler>(&handler))
        co_return co_await run_blocking([&] { return (*blocking)(req); });
      co_return co_await std::get<AsyncHandler>(handler)(req);
    } catch (const HttpError& e) {
      co_return error_response(e.status, e.detail);
    } catch (const ValidationError& e) {
      co_return error_response(422, e.errors);
    } catch (const std::exception& e) {
      log::error("Exception in request {} {}: {}", req.method, req.path, e.what());
      co_return error_response(500, "Internal Server Error");
    }
  }

  // g++ 12 mishandles non-trivial temporaries inside co_await expressions, so every job is
  // moved into a named local before it is awaited.
  asio::awaitable<void> run_background(BackgroundJobs jobs) {
    for (;;) {
      std::optional<BackgroundJobs::Job> job = jobs.take_next();
      if (!job) break;
      try {
        if (auto* blocking = std::get_if<BackgroundJobs::Blocking>(&*job)) {
          BackgroundJobs::Blocking fn = std::move(*blocking);
          co_await run_blocking([&fn] { fn(); });
        } else {
          BackgroundJobs::Async fn = std::move(std::get<BackgroundJobs::Async>(*job));
          asio::awaitable<void> running = fn();
          co_await std::move(running);
        }
      } catch (const std::exception& e) {
        log::error("Background job failed: {}", e.what());
      }
    }
  }

  template <class Body>
  asio::awaitable<void> write(beast::tcp_stream& stream, bhttp::response<Body>& res,
                              const Response& r, const Request& req, bool keep_alive) {
    res.set(bhttp::field::content_type, r.content_type);
    for (const auto& [k, v] : r.headers) res.set(k, v);
    for (const auto& [k, v] : gate.cors_headers(req)) res.set(k, v);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    stream.expires_never();
    co_await bhttp::async_write(stream, res, use_awaitable);
  }

  asio::awaitable<void> respond(beast::tcp_stream& stream, const Response& r, const Request& req,
                                unsigned version, bool keep_alive) {
    if (r.file_path) {
      bhttp::response<bhttp::file_body> res{static_cast<bhttp::status>(r.status), version};
      beast::error_code ec;
      res.body().open(r.file_path->c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        co_await write(stream, res, r, req, keep_alive);
        co_return;
      }
      Response missing = error_response(404, "File not found");
      bhttp::response<bhttp::string_body> alt{bhttp::status::not_found, version, missing.body};
      co_await write(stream, alt, missing, req, keep_alive);
      co_return;
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version, r.body};
    co_await write(stream, res, r, req, keep_alive);
  }

  asio::awaitable<void> run_websocket(std::shared_ptr<beast::tcp_stream> stream,
                                      bhttp::request<bhttp::empty_body> upgrade, Request req) {
    Match m = router.find("WS", req.path);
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
    auto session = std::make_shared<WsSession>(std::move(*stream));
    auto& ws = session->stream();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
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
  using Match = Router::Match;
  std::set<std::shared_ptr<WsSession>> ws_sessions;

  // A route that reads its own body: the handler pulls it through Request::read_body, chunk by
  // chunk, so the body never sits in memory. "100 Continue" goes out only once the handler asks
  // for the body, so a refused upload is never sent. Whatever the handler leaves unread is read
  // and dropped (up to kDrainLimit) so that the client gets to see the answer; beyond that, or
  // when the client still waits for "100 Continue", the connection is closed after the answer.
  // Answers whether the connection may carry another request.
  asio::awaitable<bool> serve_streamed(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       bhttp::request_parser<bhttp::empty_body>& head, Request& req,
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
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
        co_await bhttp::async_write(stream, cont, use_awaitable);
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
    Response res = co_await dispatch(req);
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
      asio::co_spawn(event_loop(), run_background(req.background), asio::detached);
    co_return keep_alive;
  }

  asio::awaitable<void> session(tcp::socket socket) {
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    streams.insert(stream);
    std::string remote;
    beast::error_code ec;
    auto ep = beast::get_lowest_layer(*stream).socket().remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string();
    beast::flat_buffer buffer;
    try {
      for (;;) {
        stream->expires_after(kIdleTimeout);
        bhttp::request_parser<bhttp::empty_body> head;
        head.header_limit(64 * 1024);
        // The header parser would refuse a Content-Length above its default limit (1 MiB) before
        // the route is known; the limit that applies is set below.
        head.body_limit(boost::none);
        co_await bhttp::async_read_header(*stream, buffer, head, use_awaitable);
        Request req;
        std::optional<Response> bad_target;
        try {
          req = make_request(head.get(), remote);
        } catch (const HttpError& e) {
          bad_target = error_response(e.status, e.detail);
        }
        if (bad_target) {
          co_await respond(*stream, *bad_target, req, head.get().version(), false);
          break;
        }
        if (websocket::is_upgrade(head.get())) {
          co_await run_websocket(stream, head.release(), std::move(req));
          co_return;
        }
        const unsigned version = head.get().version();
        const auto* route = router.find(req.method, req.path).route;
        if (route && route->streamed_body) {
          const bool keep_alive = co_await serve_streamed(*stream, buffer, head, req, version);
          if (!keep_alive) break;
          continue;
        }
        // A declared length is judged before the body is invited; a chunked body while it is read.
        const auto declared = head.content_length();
        beast::error_code read_ec = declared && *declared > options.body_limit
                                        ? beast::error_code(bhttp::error::body_limit)
                                        : beast::error_code();
        if (!read_ec && head.get()[bhttp::field::expect] == "100-continue") {
          bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
          co_await bhttp::async_write(*stream, cont, use_awaitable);
        }
        bhttp::request_parser<bhttp::string_body> full(std::move(head));
        full.body_limit(options.body_limit);
        if (!read_ec)
          co_await bhttp::async_read(*stream, buffer, full,
                                     asio::redirect_error(use_awaitable, read_ec));
        if (read_ec == bhttp::error::body_limit) {
          const Response too_large = error_response(413, "Request body too large");
          co_await respond(*stream, too_large, req, version, false);
          break;
        }
        if (read_ec) break;
        req.body = std::move(full.get().body());
        const bool keep_alive = full.get().keep_alive() && !stopping;
        Response res = co_await dispatch(req);
        co_await respond(*stream, res, req, version, keep_alive);
        if (!req.background.empty())
          asio::co_spawn(event_loop(), run_background(req.background), asio::detached);
        if (!keep_alive) break;
      }
    } catch (const boost::system::system_error&) {
      // The peer went away or timed out.
    }
    if (streams.erase(stream)) {
      beast::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }
};

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_shared<Impl>(router, std::move(options))) {}

Server::~Server() = default;

asio::awaitable<void> Server::serve() {
  auto impl = impl_;
  auto& acc = impl->acceptor;
  tcp::endpoint ep(asio::ip::make_address(impl->options.address), impl->options.port);
  acc.open(ep.protocol());
  acc.set_option(asio::socket_base::reuse_address(true));
  acc.bind(ep);
  acc.listen(asio::socket_base::max_listen_connections);
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acc.async_accept(asio::redirect_error(use_awaitable, ec));
    if (impl->stopping || !acc.is_open()) break;
    if (ec) continue;
    asio::co_spawn(event_loop(), impl->session(std::move(socket)), asio::detached);
  }
}

void Server::stop() {
  impl_->stopping = true;
  beast::error_code ec;
  impl_->acceptor.close(ec);
  for (auto& s : impl_->streams) s->socket().close(ec);
  impl_->streams.clear();
  for (auto& ws : impl_->ws_sessions) {
    ws->mark_closed();
    beast::get_lowest_layer(ws->stream()).socket().close(ec);
  }
}

unsigned short Server::bound_port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

}  // namespace pemrox::http
