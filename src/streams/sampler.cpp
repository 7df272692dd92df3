#include "streams/sampler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "core/log.hpp"
#include "core/pyjson.hpp"
#include "http/runtime.hpp"

namespace pemrox::streams {

namespace asio = boost::asio;

std::string Sample::message(double cpu_percent) const {
  return R"({"status":true,"cpu":)" + Json(cpu_percent).dump() + rest;
}

double cpu_percent(const CpuMark& now, const std::optional<CpuMark>& previous) {
  if (!previous) return 0.0;
  const double wall = std::chrono::duration<double>(now.at - previous->at).count();
  if (wall <= 0) return 0.0;
  const double used = now.cpu_seconds - previous->cpu_seconds;
  return std::round(used / wall * 100.0 * 10.0) / 10.0;
}

struct MetricsSampler::Client {
  explicit Client(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}
  std::uint64_t joined_after = 0;  // samples asked for before it joined: its first is a later one
  bool started = false;            // a sample has been given to it
  std::shared_ptr<const Sample> pending;  // the newest sample it has not sent yet
  std::optional<std::string> failure;     // the sample for it failed: the connection ends
  bool gone = false;                      // the client's side has closed (the read has ended)
  asio::steady_timer wake;                // cancelled when one of the above changes
};

// The client only listens; what it sends is read and dropped so that its close is seen.
asio::awaitable<void> MetricsSampler::drain(http::WebSocket& ws, std::shared_ptr<Client> me) {
  for (;;) {  // (not "while (co_await ...)": g++ 12 miscompiles an await in a loop condition)
    std::optional<std::string> dropped = co_await ws.receive();
    if (!dropped) break;
  }
  me->gone = true;
  me->wake.cancel();
}

MetricsSampler::MetricsSampler(std::unique_ptr<SampleSource> source, Clock::duration period)
    : source_(std::move(source)), period_(period) {}

MetricsSampler::~MetricsSampler() { stop(); }

void MetricsSampler::stop() {
  stopped_ = true;
  abandon_ = true;
  if (!pool_) return;
  pool_->stop();
  pool_->join();
}

bool MetricsSampler::someone_waits_for_a_first_sample() const {
  for (const auto& c : clients_)
    if (!c->started) return true;
  return false;
}

void MetricsSampler::leave(const std::shared_ptr<Client>& client) {
  clients_.remove(client);
  if (!clients_.empty()) return;
  abandon_ = true;  // a walk under way for nobody ends
  if (wake_) wake_->cancel();
}

void MetricsSampler::deliver(std::uint64_t job, SampleKind kind,
                             const std::shared_ptr<const Sample>& sample,
                             const std::string& failure) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    Client& c = **it;
    // A connection's first sample is one asked for after it joined; the later ones are the
    // periods' samples.
    const bool for_it = c.started ? kind != SampleKind::kJoin : job > c.joined_after;
    if (!for_it) {
      ++it;
      continue;
    }
    c.wake.cancel();
    if (sample) {
      c.pending = sample;
      c.started = true;
      ++it;
    } else {
      c.failure = failure;
      it = clients_.erase(it);
    }
  }
}

asio::awaitable<void> MetricsSampler::run() {
  auto ex = co_await asio::this_coro::executor;
  if (!pool_) pool_.emplace(1);
  if (!wake_) wake_.emplace(ex);
  log::debug("Metrics sampler started");
  bool have_figure = false;  // a whole walk of this run is done
  Clock::time_point next_period = Clock::now();
  while (!clients_.empty() && !stopped_) {
    SampleKind kind;
    if (!have_figure) {
      kind = SampleKind::kStart;
    } else if (Clock::now() >= next_period) {
      kind = SampleKind::kPeriod;
    } else if (someone_waits_for_a_first_sample()) {
      kind = SampleKind::kJoin;
    } else {
      wake_->expires_at(next_period);
      boost::system::error_code ignored;
      co_await wake_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    const std::uint64_t job = ++jobs_;
    std::shared_ptr<const Sample> sample;
    std::string failure;
    try {
      std::optional<Sample> taken = co_await http::run_blocking_on(
          *pool_, [this, kind] { return source_->take(kind, abandon_); });
      if (!taken) continue;  // abandoned: nobody was left (someone may have come since)
      sample = std::make_shared<const Sample>(std::move(*taken));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (kind != SampleKind::kJoin) {
      next_period = (sample ? sample->cpu.at : Clock::now()) + period_;
      have_figure = have_figure || sample != nullptr;
    }
    deliver(job, kind, sample, failure);
  }
  running_ = false;
  asio::post(*pool_, [this] { source_->release(); });
  log::debug("Metrics sampler stopped");
}

asio::awaitable<std::string> MetricsSampler::serve(http::WebSocket& ws) {
  auto ex = co_await asio::this_coro::executor;
  auto me = std::make_shared<Client>(ex);
  asio::co_spawn(ex, drain(ws, me), asio::detached);
  std::string why = "the client has gone";
  boost::system::error_code ignored;
  if (stopped_) {
    why = "the agent is stopping";
  } else {
    me->joined_after = jobs_;
    clients_.push_back(me);
    abandon_ = false;
    if (!running_) {
      running_ = true;
      asio::co_spawn(ex, run(), asio::detached);
    } else if (wake_) {
      wake_->cancel();  // the run takes a sample for this connection
    }
    try {
      std::optional<CpuMark> previous;
      for (;;) {
        while (!me->pending && !me->failure && !me->gone)
          co_await me->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (me->failure) {
          why = *me->failure;
          break;
        }
        if (me->gone) break;
        const std::shared_ptr<const Sample> sample = std::move(me->pending);
        me->pending.reset();
        if (!co_await ws.send(sample->message(cpu_percent(sample->cpu, previous)))) break;
        previous = sample->cpu;
      }
    } catch (const std::exception& e) {
      why = e.what();
    }
    leave(me);
  }
  // The session must outlive the reader: close it (which ends the read) and wait for the reader.
  if (ws.is_open()) co_await ws.close();
  while (!me->gone)
    co_await me->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return why;
}

}  // namespace pemrox::streams
