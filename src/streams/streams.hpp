#pragma once
// The live streams of the console, on the application itself: "/ws/log" follows app.log, and
// "/ws/metrics" pushes the agent's own figures and the worker slots every three seconds.
#include <memory>

#include "http/router.hpp"

namespace pemrox::streams {

class MetricsSampler;

// The one sampler behind every "/ws/metrics" connection, owned by the frame's services. Its
// thread starts with the first connection; it samples while a connection is open.
class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;
  // Ends the sampling and joins its thread: the agent's stop, after the event loop has returned.
  void stop();

 private:
  friend void add_metrics_route(http::Routes routes, Metrics& metrics);
  std::unique_ptr<MetricsSampler> sampler_;
};

// Under "/ws/log".
void add_log_route(http::Routes routes);
// Under "/ws/metrics".
void add_metrics_route(http::Routes routes, Metrics& metrics);

}  // namespace pemrox::streams
