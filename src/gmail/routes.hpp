#pragma once
// The application-token endpoints: /setting/token/{app} and the routes under /setting/tokens.
#include "gmail/link.hpp"
#include "http/router.hpp"

namespace pemrox::gmail {

// Mounted under "/setting/token".
void add_token_routes(http::Routes routes);
// Mounted under "/setting/tokens"; the link's flows run in `link_flows`.
void add_tokens_routes(http::Routes routes, LinkFlows& link_flows);

}  // namespace pemrox::gmail
