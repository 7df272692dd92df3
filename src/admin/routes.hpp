#pragma once
// The administration page's maintenance endpoints, mounted under /setting/admin: open the working
// directory, clean the storage folder, run the encryption component, create a workflow row.
#include "http/router.hpp"

namespace pemrox::admin {

void add_routes(http::Routes routes);

}  // namespace pemrox::admin
