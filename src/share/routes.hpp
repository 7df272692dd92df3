#pragma once
// Peer sharing's routes; they serve and use the one `Share` they are given.
#include "http/router.hpp"
#include "share/share.hpp"

namespace pemrox::share {

void add_share_routes(http::Routes routes, Share& share);        // under /share
void add_share_socket_route(http::Routes routes, Share& share);  // under /ws/share

}  // namespace pemrox::share
