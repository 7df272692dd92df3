// "/ws/metrics": the agent's CPU and memory, the size of its working directory and the worker
// slots, every three seconds. One sampler serves every connection (streams/sampler.hpp); the
// sample (a walk of the folder and a database read) is taken on the sampler's own thread, so
// neither the event loop nor the worker pool waits for it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/log.hpp"
#include "core/pyvalue.hpp"
#include "db/db.hpp"
#include "platform/folder_walk.hpp"
#include "platform/process_figures.hpp"
#include "streams/sampler.hpp"
#include "streams/streams.hpp"

namespace pemrox::streams {
namespace {

namespace asio = boost::asio;

constexpr auto kInterval = std::chrono::seconds(3);
// The time a sample's walk of the folder may take once there is a whole figure: a walk that
// needs longer goes on at the next period, and the samples carry the last whole figure meanwhile.
constexpr auto kWalkBudget = std::chrono::seconds(1);

// The figures of one sample.
class Figures final : public SampleSource {
 public:
  std::optional<Sample> take(SampleKind kind, const std::atomic<bool>& abandon) override {
    Sample s;
    s.cpu.at = Clock::now();
    const platform::ProcessFigures process = platform::own_process_figures();
    s.cpu.cpu_seconds = process.cpu_seconds;
    if (kind == SampleKind::kStart) walk_.reset();  // one left by an earlier run is out of date
    if (kind != SampleKind::kJoin || !folder_size_) {
      // Until a first walk is whole there is no figure to send: that one walks to its end.
      const bool whole = !folder_size_;
      const bool done =
          walk_on(whole ? Clock::time_point::max() : Clock::now() + kWalkBudget, abandon);
      if (!done && (whole || abandon)) {  // abandoned: its open folders are let go
        walk_.reset();
        return std::nullopt;
      }
    }
    Json workers = Json::array();
    std::int64_t locked = 0, unlocked = 0;
    db::Connection c;
    for (const Json& row : c.all("SELECT worker_id, type, is_locked, lock_session, "
                                 "is_locked = 1 AS counted_locked, "
                                 "(is_locked = 0 OR is_locked IS NULL) AS counted_unlocked "
                                 "FROM worker")) {
      if (row["counted_locked"] == 1) ++locked;
      if (row["counted_unlocked"] == 1) ++unlocked;
      workers.push_back(Json{{"worker_id", row["worker_id"]},
                             {"type", row["type"]},
                             {"is_locked", core::python_truthy(row["is_locked"])},
                             {"lock_session", row["lock_session"]}});
    }
    const Json rest{{"ram_mb", static_cast<double>(process.resident_bytes) / 1024.0 / 1024.0},
                    {"folder_size", *folder_size_},
                    {"locked_workers", locked},
                    {"unlocked_workers", unlocked},
                    {"workers", std::move(workers)}};
    s.rest = "," + rest.dump(-1, ' ', false, Json::error_handler_t::replace).substr(1);
    return s;
  }

  void release() override { walk_.reset(); }

 private:
  // Walks the working directory on until `deadline`; true when a walk has been completed.
  bool walk_on(Clock::time_point deadline, const std::atomic<bool>& abandon) {
    if (!walk_) walk_.emplace(".");
    if (!walk_->walk_until(deadline, abandon)) return false;
    folder_size_ = walk_->total();
    walk_.reset();
    return true;
  }

  std::optional<platform::FolderSizeWalk> walk_;  // the walk under way
  std::optional<std::uintmax_t> folder_size_;     // the last whole figure
};

// One connection. (A coroutine of its own: the route's callable may be gone before it ends.)
asio::awaitable<void> websocket_metrics(http::WebSocket& ws, MetricsSampler& sampler) {
  const std::string why = co_await sampler.serve(ws);
  log::console("WebSocket closed: " + why);
}

}  // namespace

Metrics::Metrics()
    : sampler_(std::make_unique<MetricsSampler>(std::make_unique<Figures>(), kInterval)) {}

Metrics::~Metrics() = default;

void Metrics::stop() { sampler_->stop(); }

void add_metrics_route(http::Routes r, Metrics& metrics) {
  MetricsSampler& sampler = *metrics.sampler_;
  r.websocket(
      "",
      [&sampler](http::WebSocket& ws, http::Request&) { return websocket_metrics(ws, sampler); },
      {.summary = "The agent's process figures every three seconds.",
       .description =
           "One JSON text message every three seconds: `{\"status\": true, \"cpu\": percent "
           "since the previous message (0.0 in the first; above 100 on several cores), "
           "\"ram_mb\": resident memory in MiB, \"folder_size\": bytes of every file under "
           "the data folder, \"locked_workers\", \"unlocked_workers\", \"workers\": "
           "[{worker_id, type, is_locked, lock_session}]}`. The client only listens."});
}

}  // namespace pemrox::streams
