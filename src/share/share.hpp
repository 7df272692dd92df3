#pragma once
// Peer sharing's state: the share service with its discovery, and the peer links. One is owned by
// the frame's services from before the routes are mounted until the process ends; the share
// routes and the peer socket are given references to it. Closed at the stop signal.
#include <boost/asio/awaitable.hpp>

#include "share/peers.hpp"
#include "share/zeroconf.hpp"

namespace pemrox::share {

class Share {
 public:
  // The runs that peers ask for start on `pipeline`.
  explicit Share(engine::Pipeline& pipeline) : peer_manager(zeroconf_manager, pipeline) {}
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Whether the share service runs (the health check's "bot" mode).
  bool share_service_running() const;

  // Shutdown: every peer link closed, then the service withdrawn. On the event loop.
  boost::asio::awaitable<void> close_share();

  ZeroconfManager zeroconf_manager;
  PeerConnectionManager peer_manager;
};

}  // namespace pemrox::share
