// The listening socket: connections admitted under the caps and handed to their sessions.
#include "http/server.hpp"

#include <cerrno>

#include "core/log.hpp"
#include "http/server_impl.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"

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
  auto& acc = impl->acceptor;
  tcp::endpoint ep(asio::ip::make_address(impl->options.address), impl->options.port);
  // Made here rather than by Asio so that the socket is close-on-exec from its first moment.
  const int listening =
      platform::open_socket(ep.protocol().family(), ep.protocol().type(), ep.protocol().protocol());
  if (listening < 0)
    throw boost::system::system_error(-listening, boost::system::system_category(), "socket");
  acc.assign(ep.protocol(), listening);
  acc.set_option(asio::socket_base::reuse_address(true));
  acc.bind(ep);
  acc.listen(asio::socket_base::max_listen_connections);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  bool starved = false;
  for (;;) {
    beast::error_code ec;
    co_await acc.async_wait(tcp::acceptor::wait_read, asio::redirect_error(use_awaitable, ec));
    if (impl->stopping || !acc.is_open()) break;
    const int fd = ec ? -1 : platform::accept_connection(acc.native_handle());
    if (fd == -EAGAIN || fd == -EWOULDBLOCK || fd == -EINTR) continue;
    if (fd < 0 && !ec) ec = beast::error_code(-fd, boost::system::system_category());
    tcp::socket socket(event_loop());
    if (!ec) {
      platform::Fd accepted(fd);
      socket.assign(ep.protocol(), accepted.get(), ec);
      if (!ec) accepted.release();
    }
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
