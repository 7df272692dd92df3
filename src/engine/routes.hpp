#pragma once
// The workflow engine's routes, mounted under /workflow.
#include "http/router.hpp"

namespace pemrox::engine {

// Adds every route of the engine.
void add_routes(http::Routes routes);

// One group of routes each, defined next to its handlers; add_routes calls them all.
void add_requirements_routes(http::Routes& routes);  // /requirements
void add_run_routes(http::Routes& routes);           // /action
void add_approval_routes(http::Routes& routes);      // /approval/...
void add_catalogue_routes(http::Routes& routes);     // "", /detail, /delete

}  // namespace pemrox::engine
