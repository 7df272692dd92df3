#pragma once
// The live streams of the console, on the application itself: "/ws/log" follows app.log, and
// "/ws/metrics" pushes the agent's own figures and the worker slots every three seconds.
#include "http/router.hpp"

namespace pemrox::streams {

// Under "/ws/log".
void add_log_route(http::Routes routes);
// Under "/ws/metrics".
void add_metrics_route(http::Routes routes);

}  // namespace pemrox::streams
