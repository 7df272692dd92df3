#pragma once
// The agent's one listening socket: HTTP and WebSocket, with the access gate and CORS in front.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "http/router.hpp"

namespace pemrox::http {

struct ServerOptions {
  std::string address = "0.0.0.0";
  unsigned short port = 8008;
  std::vector<std::string> allowed_origins;  // console origins allowed by CORS and the gate
  std::size_t body_limit = 16u << 20;
  std::size_t websocket_message_limit = 64u << 20;
  // Open connections above which new ones are closed at once; those of other hosts have their own,
  // smaller cap, so that the console on this computer always finds room.
  std::size_t connection_limit = 1024;
  std::size_t remote_connection_limit = 64;
  // How long any one write may make no progress before the connection is dropped.
  std::chrono::milliseconds write_timeout{30000};
};

class Server {
 public:
  Server(const Router& router, ServerOptions options);
  ~Server();
  // Binds the socket (throws when the address is taken) and accepts until stop().
  boost::asio::awaitable<void> serve();
  // Stops accepting and closes every open connection; call on the event loop.
  void stop();
  unsigned short bound_port() const;

  struct Impl;  // defined and used inside the HTTP layer only

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pemrox::http
