#pragma once
// One sampler for every "/ws/metrics" connection. The figures of a period are taken once, on the
// sampler's own thread, and offered to every open connection; each connection sends them at its
// own pace and keeps its own CPU figure. A connection holds at most one sample it has not sent:
// one that does not keep up gets the newest, never a queue. The sampler runs while at least one
// connection is open.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "http/websocket.hpp"

namespace pemrox::streams {

using Clock = std::chrono::steady_clock;

// The agent's CPU time at a moment: what a connection keeps of the last sample it sent.
struct CpuMark {
  Clock::time_point at;
  double cpu_seconds = 0;
};

struct Sample {
  CpuMark cpu;
  std::string rest;  // the message's members after "cpu", as JSON text: ,"ram_mb":...}
  // The metrics message with a connection's own CPU figure.
  std::string message(double cpu_percent) const;
};

// CPU in percent of one core since the connection's previous sample, to one decimal; 0.0 for the
// first.
double cpu_percent(const CpuMark& now, const std::optional<CpuMark>& previous);

enum class SampleKind {
  kStart,   // the first of a run: a fresh walk of the folder
  kPeriod,  // a period's: the walk under way goes on
  kJoin,    // for connections that joined since the last one: no walk, the last whole figure
};

// What the sampler samples. Used on the sampler's thread only.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  // Nothing when `abandon` was set before the sample was complete (every connection has gone, or
  // the agent stops); an exception ends the connections it was for.
  virtual std::optional<Sample> take(SampleKind kind, const std::atomic<bool>& abandon) = 0;
  // The run has ended: what a walk under way holds is let go.
  virtual void release() = 0;
};

class MetricsSampler {
 public:
  MetricsSampler(std::unique_ptr<SampleSource> source, Clock::duration period);
  ~MetricsSampler();
  MetricsSampler(const MetricsSampler&) = delete;
  MetricsSampler& operator=(const MetricsSampler&) = delete;

  // One connection, on the event loop: its first sample as soon as one taken after it joined is
  // there, then one every period, until the client goes, a send fails or a sample fails. Closes
  // the connection and answers why it ended.
  boost::asio::awaitable<std::string> serve(http::WebSocket& ws);

  // Ends the sampling and joins the sampler's thread: the agent's stop, once the event loop has
  // returned. Connections still open get nothing more.
  void stop();

  // On the event loop: whether the sampler is running (a connection is open or was just left).
  bool running() const { return running_; }

 private:
  struct Client;
  static boost::asio::awaitable<void> drain(http::WebSocket& ws, std::shared_ptr<Client> me);
  boost::asio::awaitable<void> run();
  void deliver(std::uint64_t job, SampleKind kind, const std::shared_ptr<const Sample>& sample,
               const std::string& failure);
  bool someone_waits_for_a_first_sample() const;
  void leave(const std::shared_ptr<Client>& client);

  std::unique_ptr<SampleSource> source_;
  Clock::duration period_;
  std::optional<boost::asio::thread_pool> pool_;  // one thread, started by the first connection
  std::list<std::shared_ptr<Client>> clients_;
  std::optional<boost::asio::steady_timer> wake_;  // the run's pause until the next period
  std::uint64_t jobs_ = 0;                         // samples asked for so far
  bool running_ = false;
  std::atomic<bool> abandon_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace pemrox::streams
