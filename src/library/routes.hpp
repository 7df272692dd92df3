#pragma once
// The library router, mounted under /library: browsing and managing files under the storage
// folder (or anywhere, with `is_danger`).
#include "http/router.hpp"

namespace pemrox::library {

void add_routes(http::Routes routes);

}  // namespace pemrox::library
