/*
 * Opens listening sockets and takes connections from them through the platform layer, then hands
 * the raw descriptors to Asio. In both functions a platform::Fd owns the descriptor until Asio has
 * taken it over, and is released only then. Opening reports its errors by exception, while a
 * failed accept comes back in the caller's error code.
 */
#include "http/listening.hpp"

#include <boost/system/system_error.hpp>
#include <cerrno>

#include "platform/connection_wait.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"

namespace pemrox::http {

namespace asio = boost::asio;
using asio::ip::tcp;

void open_listening(tcp::acceptor& acceptor, const tcp::endpoint& where, int backlog,
                    bool reuse_address) {
  const auto protocol = where.protocol();
  const int fd = platform::open_socket(protocol.family(), protocol.type(), protocol.protocol());
  // A failed open comes back as a negated errno: -13 is thrown as system error 13.
  if (fd < 0) throw boost::system::system_error(-fd, boost::system::system_category(), "socket");
  platform::Fd owned(fd);
  acceptor.assign(protocol, owned.get());
  owned.release();
  // Must precede bind, which is where the option takes effect.
  if (reuse_address) acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(where);
  acceptor.listen(backlog);
}

asio::awaitable<tcp::socket> accept_connection(tcp::acceptor& acceptor,
                                               boost::system::error_code& ec) {
  tcp::socket socket(acceptor.get_executor());
  for (;;) {
    ec = {};
    // A connection already waiting is taken at once: a burst drains back to back instead of one
    // connection per turn of the loop behind everything the open ones queued meanwhile.
    int fd = platform::accept_connection(acceptor.native_handle());
    if (fd == -EAGAIN || fd == -EWOULDBLOCK) {
      co_await platform::wait_for_connection(acceptor, ec);
      if (ec) co_return socket;
      continue;
    }
    // An interrupted call, or a connection dropped while it was queued, says nothing against the
    // listener, so the loop tries again.
    if (fd == -EINTR || fd == -ECONNABORTED) continue;
    if (fd < 0) {
      ec = boost::system::error_code(-fd, boost::system::system_category());
      co_return socket;
    }
    platform::Fd owned(fd);
    socket.assign(acceptor.local_endpoint().protocol(), owned.get(), ec);
    if (!ec) owned.release();
    co_return socket;
  }
}

}  // namespace pemrox::http
