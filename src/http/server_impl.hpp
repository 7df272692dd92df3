#pragma once
// Inside the server: the state its parts share (the accept loop, HTTP connections, WebSocket
// sessions, streamed bodies). Only src/http/ includes this.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <memory>
#include <set>
#include <string>

#include "http/access.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"

namespace pemrox::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// How long a connection may wait for the next bytes of a request.
inline constexpr auto kIdleTimeout = std::chrono::seconds(60);

Response error_response(int status, Json detail);

class WsSession;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(const Router& r, ServerOptions o)
      : router(r), options(std::move(o)), gate(options), acceptor(event_loop()) {}

  const Router& router;
  ServerOptions options;
  AccessGate gate;
  tcp::acceptor acceptor;
  std::set<std::shared_ptr<beast::tcp_stream>> streams;
  std::set<std::shared_ptr<WsSession>> ws_sessions;
  std::size_t open_connections = 0;
  std::size_t open_remote_connections = 0;
  bool stopping = false;

  // The accept loop's verdict on a new connection: whether it may be served.
  bool admit(bool remote) const;

  // One connection from its first byte to its end; whatever ends it, it is closed and counted out.
  asio::awaitable<void> session(tcp::socket socket, std::string remote, bool is_remote);

  // The request behind the gate, handed to the route it matched (matched once, by the session).
  asio::awaitable<Response> dispatch(Request& req, Router::Match& match);
  // Writes an answer with the gate's CORS headers; every write has the write time-out.
  asio::awaitable<void> respond(beast::tcp_stream& stream, const Response& r, const Request& req,
                                unsigned version, bool keep_alive);
  // An answer whose body is a file (a 404 when it cannot be opened).
  asio::awaitable<void> respond_file(beast::tcp_stream& stream, const Response& r,
                                     const Request& req, unsigned version, bool keep_alive);
  asio::awaitable<void> write_continue(beast::tcp_stream& stream, unsigned version);

  // A route that reads its own body; answers whether the connection may carry another request.
  asio::awaitable<bool> serve_streamed(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       bhttp::request_parser<bhttp::empty_body>& head, Request& req,
                                       Router::Match& match, unsigned version);

  // An upgrade request: refused with an answer, or handed to its WebSocket handler until it ends.
  asio::awaitable<void> run_websocket(std::shared_ptr<beast::tcp_stream> stream,
                                      bhttp::request<bhttp::empty_body> upgrade, Request req);
  void close_websockets();
};

}  // namespace pemrox::http
