#pragma once
// Approval points: a run pauses before its first step or after a step until a person approves
// (the same run goes on) or rejects it.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/pyjson.hpp"
#include "engine/pipeline.hpp"
#include "engine/runner.hpp"
#include "http/request.hpp"

namespace pemrox::engine {

// The first approval point whose after_step equals the index.
std::optional<Json> needs_approval_after_step(const Json& approval_points, int step_index);

// storage/cache/<session_id>/workflow_state.json, rewritten at every pause.
void save_workflow_state(std::int64_t log_id, const std::string& session_id, int current_step,
                         const Json& contents, const std::optional<std::string>& last_result,
                         const Json& params);
std::optional<Json> load_workflow_state(const std::string& session_id);

std::int64_t create_approval_record(std::int64_t log_id, const std::string& workflow_id,
                                    int step_index, const std::string& step_name, const Json& point,
                                    const Json& intermediate_data);

// Pauses the run at the index (-1: before the first step): state file, approval record,
// "waiting_approval", the worker released, the notification (through `connect_manager`). Throws
// when a part fails.
boost::asio::awaitable<void> pause_for_approval(notify::ConnectManager& connect_manager,
                                                const RunContext& run, int step_index,
                                                const Json& records,
                                                const std::optional<ScriptResult>& result,
                                                const Json& point,
                                                const std::string& workflow_name);

// Takes a free worker for the approved run and appends its step loop to `pipeline`; HttpError
// 404/503. `live` is the run's entry among the live runs, when it has one.
void resume_workflow_after_approval(Pipeline& pipeline, std::int64_t approval_id,
                                    http::BackgroundJobs jobs,
                                    std::shared_ptr<LiveRun> live = nullptr);

// A paused run closed as rejected.
struct Rejection {
  std::int64_t approval_id = 0;  // 0 when the run had no pending approval left
  std::int64_t log_id = 0;
  std::string workflow_id;
  std::string workflow_name;
};
// Closes a run in "waiting_approval" as rejected with `reason`, its pending approval answered the
// same way, as a rejection of that approval does; nothing when the row is not waiting. Blocking.
std::optional<Rejection> reject_waiting_run(std::int64_t log_id, const std::string& reason);
// The "workflow_rejected" notification.
notify::Notification rejected_note(const Rejection& r);

}  // namespace pemrox::engine
