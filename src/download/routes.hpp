#pragma once
// POST /download: installs a workflow package that the console ordered from the central server.
#include "core/folder_claims.hpp"
#include "http/router.hpp"

namespace pemrox::download {

// What the downloads share: the package folders held by the downloads under way. Built before
// the routes and kept until the worker pool that runs the downloads has been joined.
struct Downloads {
  core::FolderClaims package_folders;
};

// Under "/download": POST /download.
void add_routes(http::Routes routes, Downloads& downloads);

}  // namespace pemrox::download
