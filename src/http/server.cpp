// The listening socket: connections admitted under the caps and handed to their sessions.
#include "http/server.hpp"

#include "core/log.hpp"
#include "http/listening.hpp"
#include "http/server_impl.hpp"

namespace pemrox::http {

using asio::use_awaitable;

namespace {

// Errors of accept that mean "no room now" (descriptors, memory): waiting, not retrying at once,
// lets other connections end and keeps the loop from spinning.
bool out_of_resources(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

constexpr auto kResourcePause = std::chrono::milliseconds(100);

}  // namespace

bool Server::Impl::admit(bool remote) const {
  if (open_connections >= options.connection_limit) return false;
  return !remote || open_remote_connections < options.remote_connection_limit;
}

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_shared<Impl>(router, std::move(options))) {}

Server::~Server() = default;

asio::awaitable<void> Server::serve() {
  auto impl = impl_;
  // A stop that came first (a SIGTERM during the start-up sequence) is not lost.
  if (impl->stopping) co_return;
  auto& acc = impl->acceptor;
  tcp::endpoint ep(asio::ip::make_address(impl->options.address), impl->options.port);
  open_listening(acc, ep, asio::socket_base::max_listen_connections, true);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  bool starved = false;
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await accept_connection(acc, ec);
    if (impl->stopping || !acc.is_open()) break;
    if (ec) {
      if (!out_of_resources(ec)) continue;
      if (!starved) log::warning("Cannot accept connections for now: {}", ec.message());
      starved = true;
      pause.expires_after(kResourcePause);
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    starved = false;
    auto peer = socket.remote_endpoint(ec);
    if (ec) continue;  // gone already; the socket closes here
    std::string remote = peer.address().to_string();
    const bool is_remote = !is_loopback_address(remote);
    // Over a cap the connection is closed unread: refusing costs no more than accepting.
    if (!impl->admit(is_remote)) continue;
    ++impl->open_connections;
    if (is_remote) ++impl->open_remote_connections;
    asio::co_spawn(event_loop(), impl->session(std::move(socket), std::move(remote), is_remote),
                   asio::detached);
  }
}

void Server::stop() {
  impl_->stopping = true;
  beast::error_code ec;
  impl_->acceptor.close(ec);
  for (auto& s : impl_->streams) s->socket().close(ec);
  impl_->streams.clear();
  impl_->close_websockets();
}

unsigned short Server::bound_port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

}  // namespace pemrox::http
