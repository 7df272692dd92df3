/*
 * Settles under each run's mutex whether a stop or the run's own end comes first, and keeps the
 * registry of live runs by log id. request_stop and close each check the state the other sets, so
 * the earlier call decides. end then takes the run out of the registry and calls its waiters.
 */
#include "engine/live_runs.hpp"

namespace pemrox::engine {

Json stopped_output() { return Json{{"type", "message"}, {"message", kStoppedByUserText}}; }

LiveRun::Stop LiveRun::request_stop() {
  std::lock_guard lock(m_);
  if (state_ == State::stopped) return Stop::stopped;
  if (state_ == State::closing || ended_) return Stop::closing;
  // Only the state changes here; the running step is not touched.
  state_ = State::stopped;
  return Stop::taken;
}

bool LiveRun::stop_requested() const {
  std::lock_guard lock(m_);
  return state_ == State::stopped;
}

bool LiveRun::close() {
  std::lock_guard lock(m_);
  if (state_ == State::stopped) {
    closed_as_stopped_ = true;
    return false;
  }
  state_ = State::closing;
  return true;
}

bool LiveRun::closed_as_stopped() const {
  std::lock_guard lock(m_);
  return closed_as_stopped_;
}

void LiveRun::end() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(m_);
    if (ended_) return;
    ended_ = true;
    // Swapped out so that the waiters run without the mutex and may call back into this run.
    waiters.swap(waiters_);
  }
  // This may drop the last pointer to the run, so nothing below touches a member.
  owner_.remove(*this);
  for (auto& f : waiters) f();
}

bool LiveRun::ended() const {
  std::lock_guard lock(m_);
  return ended_;
}

bool LiveRun::on_end(std::function<void()> f) {
  std::lock_guard lock(m_);
  if (ended_) return false;
  waiters_.push_back(std::move(f));
  return true;
}

std::shared_ptr<LiveRun> LiveRuns::open(std::int64_t log_id) {
  auto run = std::make_shared<LiveRun>(*this, log_id);
  std::lock_guard lock(m_);
  runs_[log_id].push_back(run);
  ++count_;
  return run;
}

std::shared_ptr<LiveRun> LiveRuns::find(std::int64_t log_id) const {
  std::lock_guard lock(m_);
  auto it = runs_.find(log_id);
  // back() needs a non-empty list, which remove keeps true by erasing empty ones.
  return it == runs_.end() ? nullptr : it->second.back();
}

std::size_t LiveRuns::size() const {
  std::lock_guard lock(m_);
  return count_;
}

void LiveRuns::remove(const LiveRun& run) {
  std::lock_guard lock(m_);
  auto it = runs_.find(run.log_id());
  if (it == runs_.end()) return;
  auto& entries = it->second;
  for (auto e = entries.begin(); e != entries.end(); ++e) {
    if (e->get() != &run) continue;
    entries.erase(e);
    --count_;
    break;
  }
  if (entries.empty()) runs_.erase(it);
}

LiveRuns& live_runs() {
  static LiveRuns registry;
  return registry;
}

}  // namespace pemrox::engine
