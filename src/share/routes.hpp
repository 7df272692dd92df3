#pragma once
// Peer sharing's routes and its parts of the start-up and shutdown.
#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"

namespace pemrox::share {

void add_share_routes(http::Routes routes);        // under /share
void add_share_socket_route(http::Routes routes);  // under /ws/share

// Whether the share service runs (the health check's "bot" mode).
bool share_service_running();

// Shutdown: every peer link closed, then the service withdrawn. On the event loop.
boost::asio::awaitable<void> close_share();

}  // namespace pemrox::share
