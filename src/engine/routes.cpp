#include "engine/routes.hpp"

namespace pemrox::engine {

void add_routes(http::Routes routes) {
  add_requirements_routes(routes);
  add_run_routes(routes);
  add_approval_routes(routes);
  add_catalogue_routes(routes);
}

}  // namespace pemrox::engine
