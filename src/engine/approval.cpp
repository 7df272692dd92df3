/*
 * Pauses a run at an approval point and later resumes or rejects it. A pause writes the run's
 * state to a file, inserts a pending approval, marks the log row as waiting and gives the worker
 * back, so a waiting run holds no worker. An answer first moves the approval out of "pending",
 * which only one caller can do; approving then claims a new worker and queues the rest of the run,
 * while rejecting closes the log row. The database holds the state these paths share, and the
 * live-run entries tell a run being resumed from one that is merely waiting. Notifications go out
 * only after the database work they report.
 */
#include "engine/approval.hpp"

#include <filesystem>
#include <limits>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/numbers.hpp"
#include "core/pyvalue.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/workers.hpp"
#include "engine/live_runs.hpp"
#include "engine/routes.hpp"
#include "engine/workflow.hpp"
#include "http/runtime.hpp"
#include "notify/notify.hpp"

namespace pemrox::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Stands in for a script name when the pause comes before the first step, at index -1.
constexpr const char* kStartStepName = "워크플로우 시작";
// The largest step index a resumed run may start after (the next index is still an int).
constexpr int kLastStepIndex = std::numeric_limits<int>::max() - 1;

// One file for each session, so a later pause of the same session replaces the earlier state.
fs::path state_file(const std::string& session_id) {
  return fs::path("storage/cache") / session_id / "workflow_state.json";
}

// A member that is missing or is not a string gives the fallback, so a title of 5 or null reads as
// the default title.
std::string point_text(const Json& point, const char* name, const char* fallback) {
  auto it = point.find(name);
  return it != point.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// The blocking part of a pause: everything up to the notification.
std::int64_t record_pause(const RunContext& run, int i, const Json& records,
                          const std::optional<ScriptResult>& result, const Json& point) {
  // Index -1 stands for the point before the first step: there is no step name, record or result
  // yet, and each choice on `i` below follows from that.
  if (i == -1)
    log::info("[APPROVAL] Workflow paused before execution for approval");
  else
    log::info("[APPROVAL] Workflow paused at step {} for approval", i);

  // Stays empty when there is no result or its value is falsy in Python's sense; otherwise the
  // text is cut to 1000 code points, not bytes, so that Korean text is not split inside a
  // character.
  std::optional<std::string> last_result;
  if (result && core::python_truthy(result->value))
    last_result = core::cut_code_points(result->text, 1000);
  // The state is on disk before the approval row exists, so nobody can answer an approval whose
  // state has not been saved yet.
  save_workflow_state(run.log_id, run.session_id, i, i == -1 ? Json::array() : records, last_result,
                      run.params);
  log::info("[APPROVAL] Saved workflow state: log_id={}, session_id={}, step={}", run.log_id,
            run.session_id, i);

  // at() throws for an index beyond the commands, which ends the pause before an approval is made.
  const std::string step_name =
      i == -1 ? kStartStepName : run.commands.at(static_cast<std::size_t>(i));
  // What the approver gets to see: before the start {"params": ...}, after a step {"result": ...}
  // with at most 1000 code points, or an empty text when the step left no result.
  Json data = i == -1 ? Json{{"params", run.params}}
                      : Json{{"result", core::cut_code_points(result ? result->text : "", 1000)}};
  // Runs on a connection of its own and is finished before the transaction below begins.
  const auto approval_id =
      create_approval_record(run.log_id, run.workflow_id, i, step_name, point, data);
  log::info("[APPROVAL] Created approval record: approval_id={}, log_id={}, step={}", approval_id,
            run.log_id, i);

  // Both updates are committed together, so the run does not show as waiting while its worker is
  // still locked. The worker is then free for other runs, which is why resuming has to claim one
  // anew.
  db::Connection c;
  db::Transaction tx(c);
  c.run("UPDATE log SET status = 'waiting_approval' WHERE log_id = ?", run.log_id);
  c.run("UPDATE worker SET is_locked = 0, lock_session = NULL WHERE worker_id = ?", run.worker_id);
  tx.commit();
  return approval_id;
}

// Carries the approval's id as its last field, where rejected_note puts the workflow's id.
notify::Notification pause_note(const std::string& name, const Json& point,
                                std::int64_t approval_id) {
  return notify::Notification{
      fmt::format("⏸️ 워크플로우 '{}'이(가) 승인 대기 중입니다: {}", name,
                  point_text(point, "title", "승인 필요")),
      "warning", "workflow_waiting_approval", std::to_string(approval_id)};
}

void log_paused(int i, std::int64_t approval_id) {
  if (i == -1)
    log::info("[APPROVAL] Workflow execution paused before start, waiting for approval_id={}",
              approval_id);
  else
    log::info("[APPROVAL] Workflow execution paused, waiting for approval_id={}", approval_id);
}

// Leaves "pending" in one statement, so that of two answers to one approval exactly one wins.
void take_pending(db::Connection& c, std::int64_t approval_id, const char* status,
                  const std::optional<std::string>& reason) {
  // The condition on 'pending' sits in the UPDATE itself, so the number of changed rows tells
  // whether this call won. A rejection's reason replaces the description; an approval leaves it
  // alone.
  const int changed = reason
                          ? c.run(
                                "UPDATE approval SET status = ?, responded_at = ?, description = ? "
                                "WHERE approval_id = ? AND status = 'pending'",
                                status, core::get_kst_now(), *reason, approval_id)
                          : c.run(
                                "UPDATE approval SET status = ?, responded_at = ? "
                                "WHERE approval_id = ? AND status = 'pending'",
                                status, core::get_kst_now(), approval_id);
  // No row changed means that the approval is unknown or was answered already, and the SELECT
  // tells which. When two approvals of one id race, the first changes 1 row; the second changes 0,
  // reads "approved" and throws 400 "Approval already approved".
  if (changed == 1) return;
  auto row = c.one("SELECT status FROM approval WHERE approval_id = ?", approval_id);
  if (!row) throw http::HttpError(404, "Approval not found");
  const Json& s = (*row)["status"];
  throw http::HttpError(400,
                        "Approval already " + (s.is_string() ? s.get<std::string>() : s.dump()));
}

// The paused run's entry among the live runs, made before its approval is taken: a stop that
// comes meanwhile finds it, and the resumed run finishes as stopped. Null for an approval that is
// unknown or answered already.
std::shared_ptr<LiveRun> open_resumed_run(std::int64_t approval_id) {
  db::Connection c;
  auto a = c.one("SELECT log_id FROM approval WHERE approval_id = ? AND status = 'pending'",
                 approval_id);
  if (!a) return nullptr;
  const auto log_id = core::json_whole_number((*a)["log_id"]);
  // A log_id that is not a whole number gives null too; the callers treat that as no live entry.
  return log_id ? live_runs().open(*log_id) : nullptr;
}

http::Response approve_workflow(http::Request& req, Pipeline& pipeline) {
  const auto approval_id = req.path_int("approval_id");
  // Must come before take_pending. Once the approval is no longer pending, reject_waiting_run
  // knows only from this entry that the run is being resumed and must not be closed as a waiting
  // one.
  std::shared_ptr<LiveRun> live = open_resumed_run(approval_id);
  try {
    {
      // The block closes the connection before the resumption opens its own.
      db::Connection c;
      take_pending(c, approval_id, "approved", std::nullopt);
    }
    // The approval stays approved even if this throws, for instance when no worker is free. The
    // log row is then still 'waiting_approval', so reject_waiting_run can close the run although
    // no approval is pending any more.
    resume_workflow_after_approval(pipeline, approval_id, req.background, live);
  } catch (...) {
    // No run will take the entry over, so it is ended here; left open, it would make
    // reject_waiting_run take the run for one being resumed. After a success the entry belongs to
    // the queued run.
    if (live) live->end();
    throw;
  }
  return Json{
      {"status", true}, {"message", "Workflow approved and resumed"}, {"approval_id", approval_id}};
}

// The text for the log row's output, the same for both ways of rejecting a run.
std::string rejected_output(const std::string& reason) {
  return core::python_dumps(Json{{"type", "rejected"}, {"message", reason}}, false);
}

// Answers the approval and closes its log row in one transaction, so neither is seen without the
// other. An approval that is unknown or already answered leaves by the exception of take_pending,
// before the log row is touched.
Rejection record_rejection(std::int64_t approval_id, const std::string& reason) {
  db::Connection c;
  db::Transaction tx(c);
  take_pending(c, approval_id, "rejected", reason);
  // The row is certain to be there: take_pending has just changed it inside this transaction.
  auto a = c.one("SELECT log_id, workflow_id FROM approval WHERE approval_id = ?", approval_id);
  Rejection r;
  r.approval_id = approval_id;
  r.log_id = core::json_whole_number((*a)["log_id"]).value_or(0);
  r.workflow_id = (*a)["workflow_id"].is_string() ? (*a)["workflow_id"].get<std::string>() : "";
  c.run("UPDATE log SET status = 'rejected', output = ? WHERE log_id = ?", rejected_output(reason),
        r.log_id);
  tx.commit();
  // Needed only for the notification, so it is looked up after the commit and does not lengthen
  // the transaction.
  r.workflow_name = workflow_name_or_unknown(r.workflow_id);
  return r;
}

void log_rejected(const Rejection& r, const std::string& reason) {
  log::info("[APPROVAL] Workflow rejected: approval_id={}, log_id={}, reason={}", r.approval_id,
            r.log_id, reason);
}

http::Response rejected_answer(std::int64_t approval_id, const Rejection& r,
                               const std::string& reason) {
  log_rejected(r, reason);
  return Json{{"status", true}, {"message", "Workflow rejected"}, {"approval_id", approval_id}};
}

asio::awaitable<http::Response> reject_workflow(http::Request& req,
                                                notify::ConnectManager& connect_manager) {
  const auto approval_id = req.path_int("approval_id");
  const std::string reason = req.query("reason", "");
  // The database work blocks, so it runs off the event loop. The lambda may capture by reference
  // because this coroutine's frame, with the id and the reason in it, lives on while the call is
  // awaited.
  const Rejection r =
      co_await http::run_blocking([&] { return record_rejection(approval_id, reason); });
  notify::Notification n = rejected_note(r);
  // Sent after the commit, so the console is not told of a rejection that was then refused.
  co_await connect_manager.send_notification(std::move(n));
  co_return rejected_answer(approval_id, r, reason);
}

http::Response get_pending_approvals(http::Request&) {
  db::Connection c;
  // The LEFT JOIN keeps approvals whose workflow row is gone; their workflow_name is null. The id
  // settles the order of approvals created at the same time.
  Json data = c.all(
      "SELECT a.approval_id, a.workflow_id, w.name AS workflow_name, a.step_index, a.step_name, "
      "a.title, a.description, a.created_at, a.intermediate_data FROM approval a "
      "LEFT JOIN workflow w ON a.workflow_id = w.workflow_id WHERE a.status = 'pending' "
      "ORDER BY a.created_at DESC, a.approval_id DESC");
  for (Json& row : data) {
    Json& d = row["intermediate_data"];
    // The column holds JSON as text, which the console gets as a value: the text {"result": "ok"}
    // becomes an object. Text that does not parse becomes null, so that one bad row does not fail
    // the whole list. Null and empty text are left as they are.
    if (d.is_string() && !d.get_ref<const std::string&>().empty()) {
      auto parsed = core::try_parse_json(d.get_ref<const std::string&>());
      d = parsed ? *parsed : Json();
    }
  }
  // Read before `data` is moved into the answer, which would leave it without its rows.
  const auto count = data.size();
  return Json{{"status", true}, {"data", std::move(data)}, {"count", count}};
}

}  // namespace

// Gives a copy of the first point set after this step; a second point for the same step is not
// reached. Points that are not a list, or entries that are not objects, count as no approval.
std::optional<Json> needs_approval_after_step(const Json& approval_points, int step_index) {
  if (!approval_points.is_array()) return std::nullopt;
  // A point's after_step equals the index as a number: 2.0 is 2, while 4294967296 or 1e300 is no
  // step at all (never step 0 by a cut to 32 bits).
  for (const Json& p : approval_points)
    if (p.is_object() && p.contains("after_step") &&
        core::json_whole_number(p["after_step"]) == step_index)
      return p;
  return std::nullopt;
}

void save_workflow_state(std::int64_t, const std::string& session_id, int current_step,
                         const Json& contents, const std::optional<std::string>& last_result,
                         const Json& params) {
  const fs::path file = state_file(session_id);
  // The session may have no folder yet; one that already exists is no error.
  fs::create_directories(file.parent_path());
  Json state{{"session_id", session_id},
             {"current_step", current_step},
             {"contents", contents},
             {"last_result", last_result ? Json(*last_result) : Json()},
             {"params", params}};
  core::write_file_atomic(file, core::python_dumps(state, false, 2), false);
}

// A state that is missing or cannot be read gives nullopt and a log line, never an exception for
// the file or its JSON, so the caller must check the result.
std::optional<Json> load_workflow_state(const std::string& session_id) {
  const fs::path file = state_file(session_id);
  std::error_code ec;
  // With an error code the check does not throw; a path that cannot be examined counts as not
  // found.
  if (!fs::exists(file, ec)) {
    log::warning("[APPROVAL] Workflow state file not found: {}", file.string());
    return std::nullopt;
  }
  try {
    Json state = core::parse_json(core::read_file(file));
    log::info("[APPROVAL] Loaded workflow state: session_id={}", session_id);
    return state;
  } catch (const std::exception& e) {
    log::error("[APPROVAL] Failed to load workflow state: {}", e.what());
    return std::nullopt;
  }
}

// Inserts the approval as 'pending', the one status from which take_pending lets it be answered.
// Empty intermediate data is stored as NULL, while {"params": {}} has a key and is stored as text.
std::int64_t create_approval_record(std::int64_t log_id, const std::string& workflow_id,
                                    int step_index, const std::string& step_name, const Json& point,
                                    const Json& intermediate_data) {
  db::Connection c;
  c.run(
      "INSERT INTO approval (log_id, workflow_id, step_index, step_name, status, title, "
      "description, intermediate_data, created_at) VALUES (?, ?, ?, ?, 'pending', ?, ?, ?, ?)",
      log_id, workflow_id, step_index, step_name, point_text(point, "title", "승인 필요"),
      point_text(point, "description", ""),
      core::python_truthy(intermediate_data)
          ? std::optional<std::string>(core::python_dumps(intermediate_data, false))
          : std::nullopt,
      core::get_kst_now());
  // Read on the connection that made the insert, since the last id is kept for each connection.
  return c.last_insert_id();
}

// Takes its arguments by reference, and the worker reads them while this coroutine is suspended,
// so the caller must keep them alive until it has finished. The blocking part runs first because
// the notification needs the approval id it returns.
asio::awaitable<void> pause_for_approval(notify::ConnectManager& connect_manager,
                                         const RunContext& run, int step_index, const Json& records,
                                         const std::optional<ScriptResult>& result,
                                         const Json& point, const std::string& workflow_name) {
  const std::int64_t approval_id = co_await http::run_blocking(
      [&] { return record_pause(run, step_index, records, result, point); });
  notify::Notification n = pause_note(workflow_name, point, approval_id);
  co_await connect_manager.send_notification(std::move(n));
  log_paused(step_index, approval_id);
}

notify::Notification rejected_note(const Rejection& r) {
  return notify::Notification{
      fmt::format("❌ 워크플로우 '{}'이(가) 거절되었습니다.", r.workflow_name), "error",
      "workflow_rejected", r.workflow_id};
}

// Rejects a run by its log id, where record_rejection starts from an approval id. Nullopt means
// that nothing was changed, because the run is not waiting or is already being resumed; the caller
// then has to deal with it as a run that is not paused.
std::optional<Rejection> reject_waiting_run(std::int64_t log_id, const std::string& reason) {
  std::optional<Rejection> r;
  {
    db::Connection c;
    db::Transaction tx(c);
    // The status is checked inside the transaction that later changes it. Leaving early, here or
    // below, skips the commit.
    auto row = c.one("SELECT workflow_id FROM log WHERE log_id = ? AND status = 'waiting_approval'",
                     log_id);
    if (!row) return std::nullopt;
    r.emplace();
    r->log_id = log_id;
    r->workflow_id =
        (*row)["workflow_id"].is_string() ? (*row)["workflow_id"].get<std::string>() : "";
    // Its pending approval, when it still has one (an approved one whose resumption found no
    // worker has none): answered as a rejection in the same transaction.
    if (auto a = c.one("SELECT approval_id FROM approval WHERE log_id = ? AND status = 'pending' "
                       "ORDER BY approval_id DESC LIMIT 1",
                       log_id)) {
      r->approval_id = core::json_whole_number((*a)["approval_id"]).value_or(0);
      // Checks 'pending' once more and throws if another answer has won, which leaves before the
      // log row is changed.
      take_pending(c, r->approval_id, "rejected", reason);
    } else if (live_runs().find(log_id)) {
      return std::nullopt;  // approved and being resumed: that run is stopped instead
    }
    c.run("UPDATE log SET status = 'rejected', output = ? WHERE log_id = ?",
          rejected_output(reason), log_id);
    tx.commit();
  }
  // Outside the block, so the transaction and its connection are closed before the name is looked
  // up and the rejection logged.
  r->workflow_name = workflow_name_or_unknown(r->workflow_id);
  log_rejected(*r, reason);
  return r;
}

// Rebuilds the run's context from the approval, its log row and the workflow, claims a worker and
// queues the rest of the run. It does not check that the approval was granted: the caller must
// have taken it out of "pending" first. `live` may be null. On an exception no worker stays
// claimed by this function's own steps after the claim, and ending `live` is left to the caller.
void resume_workflow_after_approval(Pipeline& pipeline, std::int64_t approval_id,
                                    http::BackgroundJobs jobs, std::shared_ptr<LiveRun> live) {
  db::Connection c;
  auto a = c.one("SELECT log_id, workflow_id, step_index FROM approval WHERE approval_id = ?",
                 approval_id);
  if (!a) throw http::HttpError(404, "Approval not found");
  auto l =
      c.one("SELECT session_id, worker_id, started_at FROM log WHERE log_id = ?", (*a)["log_id"]);
  if (!l) throw http::HttpError(404, "Log not found");
  RunContext run;
  run.log_id = core::json_whole_number((*a)["log_id"]).value_or(0);
  run.workflow_id = (*a)["workflow_id"].is_string() ? (*a)["workflow_id"].get<std::string>() : "";
  // -1 (before the first step) or the index of the step just finished; anything else reads -1.
  run.resume_from_step = static_cast<int>(
      core::json_whole_number((*a)["step_index"], -1, kLastStepIndex).value_or(-1));
  run.session_id = (*l)["session_id"].is_string() ? (*l)["session_id"].get<std::string>() : "";
  run.started_at = (*l)["started_at"].is_string() ? (*l)["started_at"].get<std::string>() : "";

  // The workflow is read first, so that a failure cannot leave the claimed worker locked.
  WorkflowModel wf = model_workflow(run.workflow_id);
  // Commands, params and approval points come from the workflow, not from the file saved at the
  // pause, which is not read here.
  run.commands = std::move(wf.scripts);
  run.params = std::move(wf.params);
  run.approval_points = std::move(wf.approval_points);

  // The worker of the first part was given back at the pause, so the run may go on with a
  // different one.
  auto worker = db::claim_free_worker(run.session_id, std::string("local"));
  if (!worker) {
    // This is a plain function, not a coroutine, so it uses the waiting form of the call. The log
    // row has not been touched yet and stays 'waiting_approval'.
    pipeline.connect_manager.send_notification_and_wait(
        notify::Notification{"❌ 사용 가능한 워커가 없어 워크플로우를 재개할 수 없습니다.", "error",
                             "no_worker", std::nullopt});
    throw http::HttpError(503, "No available worker");
  }
  run.worker_id = (*worker)["worker_id"].get<std::string>();
  run.live = std::move(live);
  try {
    // Stores the new worker along with the status, since the row still names the worker from
    // before the pause.
    c.run("UPDATE log SET status = 'run', worker_id = ? WHERE log_id = ?", run.worker_id,
          run.log_id);
  } catch (...) {
    // No job has been queued yet that would give the worker back, so it is released here before
    // the error goes on.
    release_worker(run.worker_id);
    throw;
  }
  // The job holds its own copies of the context and of the job list, as this function returns
  // before it runs. The pipeline is held by reference and must outlive the job.
  jobs.add_async(
      [&pipeline, run, jobs]() { return pipeline.execute_workflow_in_background(run, jobs); });
  // `run` was copied into the job, not moved, so it can still be read here.
  log::info("[APPROVAL] Workflow resumed: approval_id={}, log_id={}, from_step={}", approval_id,
            run.log_id, *run.resume_from_step);
}

void add_approval_routes(http::Routes& r, Pipeline& pipeline) {
  namespace doc = http::doc;
  // The parameter and the answers below are shared by the approve and reject routes, so their
  // descriptions stay alike.
  const http::Param approval_id = doc::path_int("approval_id", "the approval point's id");
  const Json answered =
      doc::closed(doc::message_answer({{"approval_id", doc::integer()}}, {"approval_id"}));
  const http::Answer missing = {404, "No approval by the id: detail \"Approval not found\"."};
  const http::Answer answered_before = {
      400, "The approval was answered before: detail \"Approval already ...\"."};
  r.post("/approval/{approval_id}/approve",
         [&pipeline](http::Request& req) { return approve_workflow(req, pipeline); },
         {.summary = "Approve a paused run",
          .description = "Marks the approval approved and resumes its run from the next step "
                         "on a free worker.",
          .params = {approval_id},
          .answer = answered,
          .answers = {answered_before,
                      missing,
                      {503, "No free worker to resume on: detail \"No available worker\"."}}})
      .post_async(
          "/approval/{approval_id}/reject",
          [&cm = pipeline.connect_manager](http::Request& req) { return reject_workflow(req, cm); },
          {.summary = "Reject a paused run",
           .description = "Marks the approval rejected with the reason and closes its run as "
                          "rejected; the console is notified.",
           .params = {approval_id, doc::query_str("reason", "", "why, shown in the log")},
           .answer = answered,
           .answers = {answered_before, missing}})
      .get("/approval/pending", get_pending_approvals,
           {.summary = "List pending approvals",
            .description = "Every approval point waiting for an answer, newest first, with its "
                           "workflow's name and the run's intermediate data.",
            .answer = doc::status_answer(
                {{"data", doc::array(doc::row({{"approval_id", doc::integer()},
                                               {"workflow_id", doc::nullable(doc::string())},
                                               {"workflow_name", doc::nullable(doc::string())},
                                               {"step_index", doc::nullable(doc::integer())},
                                               {"step_name", doc::nullable(doc::string())},
                                               {"title", doc::nullable(doc::string())},
                                               {"description", doc::nullable(doc::string())},
                                               {"created_at", doc::nullable(doc::string())},
                                               {"intermediate_data", doc::any("JSON, or null")}}))},
                 {"count", doc::integer()}},
                {"data", "count"})});
}

}  // namespace pemrox::engine
