#pragma once
// POST /download: installs a workflow package that the console ordered from the central server.
#include "download/task.hpp"
#include "http/router.hpp"

namespace pemrox::download {

// Under "/download": POST /download.
void add_routes(http::Routes routes, Downloads& downloads);

}  // namespace pemrox::download
