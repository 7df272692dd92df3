#pragma once
// The application-token endpoints: /setting/token/{app} and the routes under /setting/tokens.
#include "http/router.hpp"

namespace pemrox::gmail {

// Mounted under "/setting/token".
void add_token_routes(http::Routes routes);
// Mounted under "/setting/tokens".
void add_tokens_routes(http::Routes routes);

}  // namespace pemrox::gmail
