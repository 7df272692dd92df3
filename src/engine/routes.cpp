/*
 * Registers the engine's route groups on one router, passing the pipeline to those that need it.
 */
#include "engine/routes.hpp"

namespace pemrox::engine {

void add_routes(http::Routes routes, Pipeline& pipeline) {
  add_requirements_routes(routes);
  add_run_routes(routes, pipeline);
  add_approval_routes(routes, pipeline);
  add_stop_routes(routes, pipeline);
  add_catalogue_routes(routes);
}

}  // namespace pemrox::engine
