#pragma once
// The settings router, mounted under /setting.
#include "http/router.hpp"

namespace pemrox::setting {

void add_routes(http::Routes routes);

}  // namespace pemrox::setting
