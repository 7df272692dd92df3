#pragma once
// The runs alive on this agent, by log id: a console or resumed run, a scheduled run and a run for
// a peer, each from the moment its row reads "run" until it is finished or paused. A stop request
// reaches the run through its entry, from the event loop or any thread.
//
// A run and a stop settle between them who closes the row: the run calls close() before it writes
// its end (a finish or a pause), the stop calls request_stop(); whichever comes first wins, so the
// row is finished once, by the run itself, with one event. A run that lost to a stop starts no
// further step and finishes as stopped.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/pyjson.hpp"
#include "engine/runner.hpp"

namespace pemrox::engine {

// What a stopped run records as its output's message, and the output itself.
inline constexpr const char* kStoppedByUserText = "사용자가 실행을 중지했습니다.";
Json stopped_output();

class LiveRuns;

class LiveRun {
 public:
  LiveRun(LiveRuns& owner, std::int64_t log_id) : owner_(owner), log_id_(log_id) {}
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  std::int64_t log_id() const { return log_id_; }

  // The run's step children start under this; a won stop ends them (their whole groups).
  StepStop& steps() { return steps_; }

  // taken: this stop won, the run will finish as stopped. stopped: an earlier stop won.
  // closing: the run is writing its own end (a finish or a pause).
  enum class Stop { taken, stopped, closing };
  Stop request_stop();
  // True once a stop won: no further step may start.
  bool stop_requested() const;

  // The run is about to write its end: true when it writes it as it stands, false when a stop
  // came first (it then finishes as stopped).
  bool close();
  // Whether the run closed as stopped (close() answered false).
  bool closed_as_stopped() const;

  // The run's entry leaves the registry; the waiters are called. Once; later calls do nothing.
  void end();
  bool ended() const;
  // Calls `f` (on whatever thread ends the run) once the run has ended; false, without calling
  // it, when it has ended already.
  bool on_end(std::function<void()> f);

 private:
  enum class State { running, stopped, closing };
  LiveRuns& owner_;
  const std::int64_t log_id_;
  StepStop steps_;
  mutable std::mutex m_;
  State state_ = State::running;
  bool closed_as_stopped_ = false;
  bool ended_ = false;
  std::vector<std::function<void()>> waiters_;
};

// Ends the run when it goes out of scope (a failure, a coroutine destroyed at shutdown).
class LiveRunEnd {
 public:
  explicit LiveRunEnd(std::shared_ptr<LiveRun> run) : run_(std::move(run)) {}
  ~LiveRunEnd() {
    if (run_) run_->end();
  }
  LiveRunEnd(const LiveRunEnd&) = delete;
  LiveRunEnd& operator=(const LiveRunEnd&) = delete;

 private:
  std::shared_ptr<LiveRun> run_;
};

class LiveRuns {
 public:
  // Adds a run under its log id, before its "run" row is committed, so that no stop finds the row
  // without its run. An id may hold more than one entry for a moment (a pause still ending while
  // its run is resumed; two answers to one approval, of which one fails): the newest is found,
  // and an entry that ends leaves the others as they are.
  std::shared_ptr<LiveRun> open(std::int64_t log_id);
  // The newest run under that id, or null.
  std::shared_ptr<LiveRun> find(std::int64_t log_id) const;
  std::size_t size() const;  // entries in all

 private:
  friend class LiveRun;
  void remove(const LiveRun& run);
  mutable std::mutex m_;
  std::map<std::int64_t, std::vector<std::shared_ptr<LiveRun>>> runs_;
  std::size_t count_ = 0;
};

// The agent's one registry.
LiveRuns& live_runs();

}  // namespace pemrox::engine
