// One HTTP connection: requests read, checked, dispatched and answered until it ends.
#include <algorithm>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstring>

#include "core/log.hpp"
#include "http/server_impl.hpp"

namespace pemrox::http {

using asio::use_awaitable;

namespace {

// A Host value as RFC 9110 has it: an IP literal in brackets, or a name or IPv4 address, then an
// optional port of up to five digits, nothing else.
bool valid_host(std::string_view value) {
  std::string_view host = value, port;
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    boost::system::error_code ec;
    asio::ip::make_address_v6(std::string(value.substr(1, close - 1)), ec);
    if (ec) return false;
    host = {};
    port = value.substr(close + 1);
  } else {
    const std::size_t colon = value.find(':');
    host = value.substr(0, colon);
    if (host.empty()) return false;
    port = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  // Unreserved, percent and sub-delimiter characters of a registered name.
  const bool name_ok = std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || (c && std::strchr("-._~%!$&'()*+,;=", c));
  });
  if (!name_ok) return false;
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  port.remove_prefix(1);
  if (port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  return port.empty() || std::stoul(std::string(port)) <= 65535;
}

Request make_request(const bhttp::request_header<>& h, const std::string& remote) {
  Request req;
  req.method = std::string(h.method_string());
  req.remote_address = remote;
  int hosts = 0;
  for (const auto& field : h) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "host") {
      // Two Host lines could each steer a different check.
      if (++hosts > 1) throw HttpError(400, "Duplicate Host header");
      if (!valid_host(field.value())) throw HttpError(400, "Invalid Host header");
    }
    req.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  auto target = boost::urls::parse_origin_form(h.target());
  if (!target) throw HttpError(400, "Invalid request target");
  req.path = target->path();
  req.encoded_path = target->encoded_path();
  for (auto param : target->params()) req.query_params.emplace_back(param.key, param.value);
  return req;
}

// A request head the parser refused: the answer it gets, or nothing when the peer left.
std::optional<Response> head_refusal(const beast::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_value).category()) return {};
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return {};
  if (ec == bhttp::error::header_limit) return error_response(431, "Request header too large");
  return error_response(400, "Bad Request");
}

}  // namespace

namespace {

// Counts a connection out and closes it, whichever way its session ends.
struct ConnectionEnd {
  Server::Impl& impl;
  std::shared_ptr<beast::tcp_stream> stream;
  bool is_remote;
  ~ConnectionEnd() {
    --impl.open_connections;
    if (is_remote) --impl.open_remote_connections;
    if (impl.streams.erase(stream)) {
      beast::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream->socket().close(ignored);
    }
  }
};

}  // namespace

asio::awaitable<void> Server::Impl::session(tcp::socket socket, std::string remote,
                                            bool is_remote) {
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  streams.insert(stream);
  ConnectionEnd end{*this, stream, is_remote};
  beast::flat_buffer buffer;
  try {
    for (;;) {
      stream->expires_after(kIdleTimeout);
      bhttp::request_parser<bhttp::empty_body> head;
      head.header_limit(64 * 1024);
      // The header parser would refuse a Content-Length above its default limit (1 MiB) before
      // the route is known; the limit that applies is set below.
      head.body_limit(boost::none);
      beast::error_code head_ec;
      co_await bhttp::async_read_header(*stream, buffer, head,
                                        asio::redirect_error(use_awaitable, head_ec));
      if (head_ec) {
        if (auto refusal = head_refusal(head_ec)) {
          const Request unread;
          co_await respond(*stream, *refusal, unread, 11, false);
        }
        break;
      }
      Request req;
      std::optional<Response> bad_head;
      try {
        req = make_request(head.get(), remote);
      } catch (const HttpError& e) {
        bad_head = error_response(e.status, e.detail);
      }
      if (bad_head) {
        const Request unread;
        co_await respond(*stream, *bad_head, unread, head.get().version(), false);
        break;
      }
      if (boost::beast::websocket::is_upgrade(head.get())) {
        co_await run_websocket(stream, head.release(), std::move(req));
        break;
      }
      const unsigned version = head.get().version();
      Router::Match match = router.find(req.method, req.encoded_path);
      if (match.route && match.route->streamed_body) {
        const bool keep_alive = co_await serve_streamed(*stream, buffer, head, req, match, version);
        if (!keep_alive) break;
        continue;
      }
      // A declared length is judged before the body is invited; a chunked body while it is read.
      const auto declared = head.content_length();
      beast::error_code read_ec = declared && *declared > options.body_limit
                                      ? beast::error_code(bhttp::error::body_limit)
                                      : beast::error_code();
      if (!read_ec && head.get()[bhttp::field::expect] == "100-continue")
        co_await write_continue(*stream, version);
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
      Response res = co_await dispatch(req, match);
      co_await respond(*stream, res, req, version, keep_alive);
      if (!req.background.empty())
        asio::co_spawn(event_loop(), run_background_jobs(req.background), asio::detached);
      if (!keep_alive) break;
    }
  } catch (const boost::system::system_error&) {
    // The peer went away or a time-out struck.
  }
}

}  // namespace pemrox::http
