/*
 * Carries a workflow run from the claim of a worker slot to its stored end.
 * handle_workflow_request claims the slot, writes the log row and queues
 * execute_workflow_in_background, which awaits the commands one after another and gathers their
 * records. That loop ends in a pause, which leaves the run open for a resume, or in
 * _db_finish_workflow, which stores the result, frees the worker, sends the run event and saves
 * the notification. The run's LiveRun entry decides whether a stop or the run's own end wins.
 * After a finished run, process_queue starts the next waiting request.
 */
#include "engine/pipeline.hpp"

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "central/client.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/numbers.hpp"
#include "core/pyvalue.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/stats.hpp"
#include "db/workers.hpp"
#include "engine/approval.hpp"
#include "engine/live_runs.hpp"
#include "engine/runner.hpp"
#include "engine/workflow.hpp"
#include "http/runtime.hpp"
#include "notify/notify.hpp"
#include "reminder/reminder.hpp"
#include "setting/login.hpp"

namespace pemrox::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

notify::Notification note(std::string message, std::string type, std::string action,
                          std::optional<std::string> target) {
  return notify::Notification{std::move(message), std::move(type), std::move(action),
                              std::move(target)};
}

std::string json_text(const Json& v) { return core::python_dumps(v, false); }

// Measured on the steady clock, so a change of the system time during a step does not distort its
// duration.
std::int64_t elapsed_ms(SteadyClock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count();
}

// The record keeps at most 500 code points of the step's text. The full result of the last step
// travels separately, as the run's output.
Json success_record(const std::string& cmd, std::int64_t ms, const std::string& text) {
  return Json{{"script", cmd},
              {"status", "success"},
              {"duration_ms", ms},
              {"output", core::cut_code_points(text, 500)}};
}

Json error_record(const std::string& cmd, std::int64_t ms, const std::string& error) {
  return Json{{"script", cmd}, {"status", "error"}, {"duration_ms", ms}, {"error", error}};
}

// The type "error" is what _db_finish_workflow looks for when it decides that a run failed.
Json error_output(const std::string& message) {
  return Json{{"type", "error"}, {"message", message}};
}

// Adds up the step durations, so the time spent waiting for an approval is not counted. Without
// records it falls back to the time since started_at, and gives nothing when that text cannot be
// read.
std::optional<std::int64_t> run_duration_ms(const Json& records, const std::string& started_at) {
  if (!records.empty()) {
    // The records of a resumed run come back from its state file: a duration counts by its
    // whole milliseconds, and one without a 64-bit form, or that would overflow the sum, is left
    // out.
    std::int64_t sum = 0;
    for (const Json& r : records) {
      if (!r.contains("duration_ms")) continue;
      const Json& d = r["duration_ms"];
      // A fraction is dropped, not rounded: records of 1200 and 300.7 add up to 1500.
      const auto ms = d.is_number_float() ? core::whole_number(std::trunc(d.get<double>()))
                                          : core::json_integer(d);
      std::int64_t next = 0;
      // The sum is replaced only when the addition fits, so a value that would overflow leaves the
      // earlier total as it was.
      if (ms && !__builtin_add_overflow(sum, *ms, &next)) sum = next;
    }
    return sum;
  }
  auto start = core::kst_seconds(started_at);
  if (!start) return std::nullopt;
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The start is in seconds and the clock in milliseconds: a start of 1000 and a clock of 1002500
  // give 2500.
  return now_ms - *start * 1000;
}

// Expects a status from 400 to 599, which send_run_event checks first: 404 reads "Client" and 503
// reads "Server".
std::string http_error_text(long status, const std::string& url) {
  return fmt::format("{} {} Error for url: {}", status, status < 500 ? "Client" : "Server", url);
}

// The loop's console and notification texts, kept out of the coroutines.
notify::Notification start_note(const RunContext& run, const std::string& name) {
  if (run.resume_from_step)
    return note(fmt::format("✋ 워크플로우 '{}'를 승인 후 재개합니다.", name), "info",
                "workflow_resume", run.workflow_id);
  return note(fmt::format("✋ 워크플로우 '{}'를 실행하도록 보냈습니다.", name), "info",
              "workflow_start", run.workflow_id);
}

notify::Notification no_worker_note(const std::string& workflow_id) {
  log::console(
      fmt::format("[ERROR] 워크플로우 {} 실행 실패: 사용 가능한 워커가 없습니다.", workflow_id));
  return note("❌ 사용 가능한 워커가 없습니다. 워커를 추가해주세요.", "error", "no_worker",
              std::nullopt);
}

notify::Notification start_failed_note(const std::string& workflow_id) {
  log::console(fmt::format("[ERROR] 워크플로우 {} 실행에 실패했습니다.", workflow_id));
  return note("❌ 워크플로우 실행에 실패했습니다.", "error", "workflow_error", workflow_id);
}

void log_skipping_finish() {
  log::info("[APPROVAL] Skipping _db_finish_workflow due to waiting_approval state");
}

// Loads the step records saved at the pause the run resumes from.
Json resumed_records(const RunContext& run) {
  // A missing or unusable state file gives an empty list and the run still goes on; its final log
  // row then lacks the records from before the pause. Call this only for a resumed run, since
  // resume_from_step is dereferenced below.
  auto state = load_workflow_state(run.session_id);
  if (!state) return Json::array();
  if (!state->is_object()) {
    log::error("[APPROVAL] Failed to load workflow state: the state file holds no JSON object");
    return Json::array();
  }
  log::info("[APPROVAL] Resuming workflow from step {}", *run.resume_from_step);
  Json contents = state->value("contents", Json::array());
  return contents.is_array() ? contents : Json::array();
}

// The run's side of a stop (a run without an entry cannot be stopped): whether a stop won, and
// the hand-off before the run writes its end.
bool stop_won(const RunContext& run) { return run.live && run.live->stop_requested(); }
// This is more than a test: once it answers true, a later stop is refused. Call it only right
// before a pause or a finish. Repeated calls give the same answer.
bool closes_as_it_stands(const RunContext& run) { return !run.live || run.live->close(); }
// A run without an entry passes null, so its steps start with no stop handle.
StepStop* steps_of(const RunContext& run) { return run.live ? &run.live->steps() : nullptr; }

// Holds result when ok is true and error when it is false.
struct StepOutcome {
  bool ok = false;
  ScriptResult result;
  std::string error;
};

// Finishes the run; when that fails, the worker is still released so that no slot stays locked,
// and the run's completion notification is still stored.
FinishedRun finish_or_release(const RunContext& run, const std::string& name, const Json& records,
                              const std::optional<Json>& output,
                              const std::optional<std::string>& output_text, bool stopped) {
  try {
    // _db_finish_workflow handles failures of its second transaction itself, so a database failure
    // caught here means that the first did not commit and the worker's release was undone with it.
    return _db_finish_workflow(run, name, records, output, output_text, stopped);
  } catch (const std::exception& e) {
    log::error("Failed to finish workflow run log_id={}: {}", run.log_id, e.what());
    release_worker(run.worker_id);
    FinishedRun failed{"error", std::nullopt};
    failed.notification_id =
        notify::save_notification_to_db(completion_note(failed.status, run.workflow_id, name));
    return failed;
  }
}

// A missing row or a name that is not text gives "Unknown", while a database failure is thrown to
// the caller.
std::string name_on(db::Connection& c, const std::string& workflow_id) {
  auto row = c.one("SELECT name FROM workflow WHERE workflow_id = ?", workflow_id);
  if (row && (*row)["name"].is_string()) return (*row)["name"].get<std::string>();
  return "Unknown";
}

std::string unknown_name(const std::exception& e) {
  log::console(fmt::format("Error fetching workflow name: {}", e.what()));
  return "Unknown";
}

std::string name_or_unknown_on(db::Connection& c, const std::string& workflow_id) {
  // Used inside the start transaction, where a failed name lookup must not undo the claim of the
  // worker.
  try {
    return name_on(c, workflow_id);
  } catch (const std::exception& e) {
    return unknown_name(e);
  }
}

}  // namespace

// Every status other than "success" gets the error text. The live push and the stored notification
// both use this, so their wording agrees.
notify::Notification completion_note(const std::string& status, const std::string& workflow_id,
                                     const std::string& name) {
  if (status == "success")
    return note(fmt::format("✅ 워크플로우 '{}' 실행이 완료되었습니다.", name), "success",
                "workflow_complete", workflow_id);
  return note(fmt::format("❌ 워크플로우 '{}' 실행 중 오류가 발생했습니다.", name), "error",
              "workflow_complete", workflow_id);
}

// Frees the slot without comparing lock_session, so call it only for a worker the run still holds.
// A failure is logged and not thrown, because callers are already handling another one.
void release_worker(const std::string& worker_id) {
  try {
    db::Connection c;
    c.run("UPDATE worker SET is_locked = 0, lock_session = NULL WHERE worker_id = ?", worker_id);
  } catch (const std::exception& e) {
    log::error("Failed to release worker {}: {}", worker_id, e.what());
  }
}

int count_free_local_workers() {
  db::Connection c;
  return count_free_local_workers(c);
}

// Uses the caller's connection, so inside a transaction it counts what that transaction sees.
// COUNT gives a row even for an empty table, so the result is never missing.
int count_free_local_workers(db::Connection& c) {
  return static_cast<int>(
      c.one("SELECT COUNT(*) AS n FROM worker WHERE type = 'local' AND is_locked = 0")
          ->at("n")
          .get<std::int64_t>());
}

std::string workflow_name_or_unknown(const std::string& workflow_id) {
  try {
    db::Connection c;
    return name_on(c, workflow_id);
  } catch (const std::exception& e) {
    return unknown_name(e);
  }
}

asio::awaitable<void> Pipeline::handle_workflow_request(std::string workflow_id,
                                                        http::BackgroundJobs jobs) {
  // One trip to the worker pool: the free-slot count, then the start (or the notification that
  // tells why there is none, stored before it is pushed).
  std::optional<StoredNote> refusal =
      co_await http::run_blocking([&] { return start_or_refuse(workflow_id, jobs); });
  // No refusal means that the run was queued, and its own coroutine then pushes the start
  // notification.
  if (refusal) co_await connect_manager.push_stored(std::move(refusal->note), refusal->id);
}

std::optional<Pipeline::StoredNote> Pipeline::start_or_refuse(const std::string& workflow_id,
                                                              http::BackgroundJobs jobs) {
  std::optional<notify::Notification> n;
  // This count only picks the clearer message. The claim in _db_handle_request decides, and if
  // another run takes the last slot in between, the request ends with the start failure note.
  if (count_free_local_workers() == 0)
    n = no_worker_note(workflow_id);
  else if (!_db_handle_request(workflow_id, std::move(jobs)))
    n = start_failed_note(workflow_id);
  if (!n) return std::nullopt;
  // Stored while n is still whole; the return below moves it away.
  const auto id = notify::save_notification_to_db(*n);
  return StoredNote{std::move(*n), id};
}

// Returns false only when no slot could be claimed; other failures are thrown. On success the run
// is committed and its step loop queued.
bool Pipeline::_db_handle_request(const std::string& workflow_id, http::BackgroundJobs jobs) {
  // Loaded before the transaction begins, so a workflow that cannot be loaded claims no slot.
  WorkflowModel wf = model_workflow(workflow_id);
  RunContext run;
  run.session_id = core::new_uuid4();
  run.started_at = core::get_kst_now();
  run.commands = std::move(wf.scripts);
  run.params = std::move(wf.params);
  run.approval_points = std::move(wf.approval_points);
  run.workflow_id = workflow_id;
  {
    // The claim, the log row, the workflow's start time and the start notification commit
    // together: a failure anywhere leaves the slot free and no row behind, and the run is in the
    // database before its first step starts.
    db::Connection c;
    db::Transaction tx(c);
    // Only this computer's slots run console runs; the claim is one atomic step.
    auto worker = db::claim_free_worker(c, run.session_id, std::string("local"));
    // Leaves with the transaction uncommitted, so nothing is written.
    if (!worker) return false;
    // The id may come back as a number or as text; 7 becomes "7", since the run context keeps a
    // string.
    run.worker_id = (*worker)["worker_id"].is_string() ? (*worker)["worker_id"].get<std::string>()
                                                       : (*worker)["worker_id"].dump();
    c.run(
        "INSERT INTO log (worker_id, workflow_id, session_id, started_at, status) "
        "VALUES (?, ?, ?, ?, 'run')",
        run.worker_id, workflow_id, run.session_id, run.started_at);
    // Must be read before the next insert on this connection, which the start notification below
    // would make.
    run.log_id = c.last_insert_id();
    c.run("UPDATE workflow SET last_runtime = ? WHERE workflow_id = ?", run.started_at,
          workflow_id);
    RunContext::Start start{name_or_unknown_on(c, workflow_id), std::nullopt};
    start.notification_id =
        notify::save_notification_to_db(c, start_note(run, start.workflow_name));
    run.live = live_runs().open(run.log_id);
    try {
      tx.commit();
    } catch (...) {
      // No coroutine owns the entry yet, so without this a failed commit would leave a run in the
      // registry that never ends.
      run.live->end();
      throw;
    }
    // The presence of start tells the step loop that its name and stored notification are at hand;
    // a resumed run has neither.
    run.start = std::move(start);
  }
  // Queued after the block above has closed its connection. The lambda copies run and jobs, which
  // are gone by the time it is called, but holds this as a pointer, so the pipeline must outlive
  // its jobs.
  jobs.add_async([this, run, jobs]() { return execute_workflow_in_background(run, jobs); });
  return true;
}

// Runs the commands in order until one fails, a stop wins or an approval point pauses the run.
// Failures inside the loop become the run's output instead of leaving the coroutine, so the worker
// is still released at the end.
asio::awaitable<void> Pipeline::execute_workflow_in_background(RunContext run,
                                                               http::BackgroundJobs jobs) {
  Json records = Json::array();
  std::optional<Json> output;
  std::optional<std::string> output_text;  // exact text of a result `output` cannot hold
  bool paused = false;
  const LiveRunEnd ends(run.live);  // once the run is finished or paused
  std::error_code ec;
  // The error code is not examined: a folder that cannot be made does not end the run at this
  // point.
  fs::create_directories(fs::path("storage/cache") / run.session_id, ec);
  if (run.resume_from_step)
    records = co_await http::run_blocking_always([&] { return resumed_records(run); });
  // A run started here read its name with the claim; a resumed one looks it up now.
  std::string name;
  if (run.start)
    name = run.start->workflow_name;
  else
    name = co_await http::run_blocking_always(
        [&] { return workflow_name_or_unknown(run.workflow_id); });

  std::optional<std::string> unexpected;
  try {
    notify::Notification started = start_note(run, name);
    if (run.start)
      co_await connect_manager.push_stored(std::move(started), run.start->notification_id);
    else
      co_await connect_manager.send_notification(std::move(started));
    // resume_from_step names a step that is already done: 2 starts at index 3. The addition comes
    // before the cast, so -1, a pause before the first step, starts at index 0.
    std::size_t first =
        run.resume_from_step ? static_cast<std::size_t>(*run.resume_from_step + 1) : 0;
    // Skipped on a resume, or a run approved before its first step would ask for the same approval
    // again.
    if (!run.resume_from_step) {
      auto point = needs_approval_after_step(run.approval_points, -1);
      // If a stop has won, paused stays false, the loop below breaks at once and the run finishes
      // as stopped. A pause that throws here reaches the outer handler and becomes an unexpected
      // error.
      if (point && closes_as_it_stands(run)) {
        const std::optional<ScriptResult> no_result;
        co_await pause_for_approval(connect_manager, run, -1, records, no_result, *point, name);
        paused = true;
      }
    }
    for (std::size_t i = first; !paused && i < run.commands.size(); ++i) {
      if (stop_won(run)) break;  // no further step starts
      const std::string& cmd = run.commands[i];
      const auto step_start = SteadyClock::now();
      // A copy, so that the session id does not enter run.params. A parameter of the same name is
      // overwritten.
      Json kwargs = run.params;
      kwargs["session_id"] = run.session_id;
      // The step's child is awaited here, on the event loop: a running step holds no thread.
      StepOutcome step;
      try {
        step.result = co_await run_script_async(cmd, kwargs, steps_of(run));
        step.ok = true;
      } catch (const std::exception& e) {
        // A stop ends the child, which surfaces here as an ordinary failure; the record then names
        // the stop instead of the child's error text.
        step.error = stop_won(run) ? kStoppedByUserText : e.what();
      }
      if (!step.ok) {
        // The exact text may still be that of an earlier step, and _db_finish_workflow prefers it
        // to output, so it must be cleared whenever output becomes an error.
        output_text.reset();
        records.push_back(error_record(cmd, elapsed_ms(step_start), step.error));
        output = error_output(step.error);
        break;
      }
      records.push_back(success_record(cmd, elapsed_ms(step_start), step.result.text));
      // Overwritten by each step, so the run's output is that of the last command that ran.
      output = step.result.value;
      output_text = step.result.json_text;
      // A point after the last command also pauses the run; once approved, the loop has no command
      // left and the run goes straight to its finish.
      auto point = needs_approval_after_step(run.approval_points, static_cast<int>(i));
      if (!point) continue;
      // A stop that came while the step was running wins over the pause. The step keeps its
      // success record, and the run is closed as stopped below.
      if (!closes_as_it_stands(run)) break;
      std::optional<std::string> pause_error;
      try {
        const std::optional<ScriptResult> result = step.result;
        const int index = static_cast<int>(i);
        co_await pause_for_approval(connect_manager, run, index, records, result, *point, name);
        // Set only after the pause has completed, because a paused run skips the finish that would
        // release its worker.
        paused = true;
      } catch (const std::exception& e) {
        pause_error = e.what();
      }
      if (pause_error) {
        // A pause that fails halfway counts as this step's failure.
        records.push_back(error_record(cmd, elapsed_ms(step_start), *pause_error));
        output = error_output(*pause_error);
        output_text.reset();
        break;
      }
    }
  } catch (const std::exception& e) {
    unexpected = e.what();
  } catch (...) {
    unexpected = "unknown failure";
  }
  if (unexpected) {
    // The records gathered so far are kept, and the error type makes the finish store the run as
    // failed.
    output = error_output("Unexpected error: " + *unexpected);
    output_text.reset();
  }

  if (paused) {
    log_skipping_finish();
    // Leaves the log row unfinished for the approval to settle. The queue is not advanced on this
    // path.
    co_return;
  }
  // After a failed pause the entry is already closing, and this answers true again, so the run
  // finishes with the pause's error. With a stop first it answers false.
  const bool stopped = !closes_as_it_stands(run);
  if (stopped) {
    // Replaces whatever the last step left, even a success, so that the log row shows the stop.
    output = stopped_output();
    output_text.reset();
  }
  const FinishedRun finished = co_await http::run_blocking_always(
      [&] { return finish_or_release(run, name, records, output, output_text, stopped); });
  notify::Notification done = completion_note(finished.status, run.workflow_id, name);
  // Pushed after the finish is stored, so a console that reacts to it finds the worker free and
  // the row closed when the finish succeeded.
  co_await connect_manager.push_stored(std::move(done), finished.notification_id);
  // A job of its own rather than an await, so that this coroutine can return and its live entry
  // end without waiting for the next request.
  jobs.add_async([this, jobs]() { return process_queue(jobs); });
}

namespace {

// The statistics recomputed on the caller's connection (inside its transaction), from the
// workflow's kept figures once they are the log's.
void statistics_on(db::Connection& c, const std::string& workflow_id) {
  // Failures are caught here, so broken statistics do not undo the caller's transaction, which
  // also holds the end of the run.
  try {
    const db::WorkflowStats s = db::workflow_stats(c, workflow_id);
    const std::int64_t runs = s.runs;
    const double avg = s.mean.value_or(0.0);
    // 3 successes in 4 runs give 75.0. With no runs the division is avoided, and the update below
    // is skipped, so the stored figures stay.
    const double rate = runs > 0 ? 100.0 * static_cast<double>(s.ok) / runs : 0.0;
    if (runs > 0)
      c.run(
          "UPDATE workflow SET total_runs = ?, avg_runtime = ?, success_rate = ? "
          "WHERE workflow_id = ?",
          runs, avg, rate, workflow_id);
    log::info("[STATS] Updated workflow {}: runs={}, avg={:.2f}ms, success={:.2f}%", workflow_id,
              runs, avg, rate);
  } catch (const std::exception& e) {
    log::error("[STATS] Failed to update workflow statistics: {}", e.what());
  }
}

// The run event's delivery: true when the central server accepted it; every failure is logged.
bool send_run_event(const Json& log_data) {
  try {
    auto login = setting::read_login();
    if (!login) {
      log::warning("login.json 파일이 없어 중앙 서버에 알림을 보낼 수 없습니다.");
      return false;
    }
    if (!login->is_object()) throw std::invalid_argument("the login file is not a JSON object");
    central::Reply reply;
    // Caught apart from the outer handler, so that a failed connection is logged as a failed
    // delivery and not as an unexpected exception.
    try {
      reply = central::post_run_event(*login, log_data);
    } catch (const central::TransportError& e) {
      log::error("중앙 서버 알림 실패: {}", e.what());
      return false;
    }
    if (reply.status >= 400 && reply.status <= 599) {
      log::error("중앙 서버 알림 실패: {}",
                 http_error_text(reply.status, central::run_event_url()));
      return false;
    }
    auto body = reply.json();
    // Together with the order of the tests below, this keeps body from being dereferenced when it
    // is empty: past this point a status of 200 means that there is a body.
    if (reply.status == 200 && !body) {
      log::error("중앙 서버 알림 실패: {}", "the answer is not JSON");
      return false;
    }
    // Delivery needs a status of 200 and a JSON object whose "status" is the boolean true. A
    // missing field reads as null, and text such as "true" does not match, so both count as
    // refused.
    if (reply.status != 200 || !body->is_object() || body->value("status", Json()) != true) {
      log::error("중앙 서버 알림 실패: 상태 코드 {}", reply.status);
      return false;
    }
    log::info("중앙 서버 알림 성공: log_id={}", log_data.value("log_id", Json()).dump());
    return true;
  } catch (const std::exception& e) {
    log::error("중앙 서버 알림 중 예외 발생: {}", e.what());
    return false;
  }
}

// Marks the row of an accepted run event as delivered; a failure is logged.
void mark_delivered(db::Connection& c, const Json& log_id) {
  try {
    // The savepoint limits a failed update to itself, so the caller's transaction can still store
    // the reminders and the notification.
    db::Savepoint part(c);
    c.run("UPDATE log SET saved = 1 WHERE log_id = ?", log_id);
    part.release();
  } catch (const std::exception& e) {
    log::error("중앙 서버 알림 중 예외 발생: {}", e.what());
  }
}

}  // namespace

// Stores the end in two transactions with the network call between them. The first closes the run
// and must succeed, or the exception goes to finish_or_release. The second holds the follow-up
// work, and its failure is only logged, since the run is finished by then.
FinishedRun _db_finish_workflow(const RunContext& run, const std::string& workflow_name,
                                const Json& records, const std::optional<Json>& output,
                                const std::optional<std::string>& output_text_exact, bool stopped) {
  const std::int64_t log_id = run.log_id;
  const std::string finished_at = core::get_kst_now();
  const auto duration = run_duration_ms(records, run.started_at);
  // A stop always counts as a failure. Otherwise the output decides, so a script that itself
  // answers an object with type "error" also fails the run.
  const bool failed = stopped || (output && output->is_object() && output->contains("type") &&
                                  (*output)["type"] == "error");
  FinishedRun finished{failed ? "error" : "success", std::nullopt};
  // The exact text comes first, because output cannot hold every result faithfully. Otherwise
  // output is written as JSON, and a missing or empty one, such as an empty list, is stored as
  // "{}".
  const std::string output_text = output_text_exact                        ? *output_text_exact
                                  : output && core::python_truthy(*output) ? json_text(*output)
                                                                           : std::string("{}");

  std::optional<Json> row;
  std::optional<std::string> workflow_id;
  {
    // The log row, the worker and the workflow's statistics commit together.
    db::Connection c;
    db::Transaction tx(c);
    // saved starts at 0 and becomes 1 only after the central server has accepted the event, so an
    // undelivered row can be told apart.
    c.run(
        "UPDATE log SET finished_at = ?, duration_ms = ?, status = ?, contents = ?, output = ?, "
        "saved = 0 WHERE log_id = ?",
        finished_at, duration, finished.status, json_text(records), output_text, log_id);
    // The log row may be gone, since deleting a workflow deletes its log rows. The id then stays
    // empty, and statistics, event and reminders are skipped, but the worker below is still
    // released.
    if (auto w = c.one("SELECT workflow_id FROM log WHERE log_id = ?", log_id);
        w && (*w)["workflow_id"].is_string())
      workflow_id = (*w)["workflow_id"].get<std::string>();
    // Adds this run to the worker's total; COALESCE is needed because adding to a null would leave
    // it null.
    c.run(
        "UPDATE worker SET is_locked = 0, lock_session = NULL, "
        "time_used = COALESCE(time_used, 0) + ? WHERE worker_id = ?",
        duration.value_or(0), run.worker_id);
    // Must follow the update of the log row, so that the recomputed figures can include this run.
    // A run with a zero or unknown duration does not trigger it.
    if (workflow_id && duration && *duration != 0) statistics_on(c, *workflow_id);
    // Read back after the update, so that the event carries the final status, duration and output.
    row = c.one("SELECT * FROM log WHERE log_id = ?", log_id);
    tx.commit();
  }
  // The run event goes out between the two transactions, holding no database lock.
  const bool delivered = row && send_run_event(*row);
  notify::Notification done = completion_note(finished.status, run.workflow_id, workflow_name);
  try {
    // What follows the event commits together: its delivery mark, the reminders and the
    // completion notification, each a part whose failure leaves the others in place.
    db::Connection c;
    db::Transaction tx(c);
    if (delivered) mark_delivered(c, row->value("log_id", Json()));
    if (workflow_id) {
      try {
        // Reminders that fail halfway are undone by themselves; the delivery mark before them and
        // the notification after them still commit.
        db::Savepoint part(c);
        reminder::create_reminders_for_workflow(c, *workflow_id, log_id, finished.status);
        part.release();
      } catch (const std::exception& e) {
        log::error("Failed to create reminders: {}", e.what());
      }
    }
    finished.notification_id = notify::save_notification_to_db(c, done);
    tx.commit();
  } catch (const std::exception& e) {
    log::error("Failed to store the end of workflow run log_id={}: {}", log_id, e.what());
    // The id may belong to a row that was rolled back, so the caller must not push the
    // notification under it.
    finished.notification_id.reset();
  }
  return finished;
}

// Opens no transaction here and logs a failure instead of throwing it, so a caller cannot tell
// from the return whether reminders were made.
void create_reminders(const std::string& workflow_id, std::int64_t log_id,
                      const std::string& status) {
  try {
    reminder::create_reminders_for_workflow(workflow_id, log_id, status);
  } catch (const std::exception& e) {
    log::error("Failed to create reminders: {}", e.what());
  }
}

// For callers without a connection at hand. The outer handler covers a connection that cannot be
// opened, as statistics_on catches its own failures.
void update_workflow_statistics(const std::string& workflow_id) {
  try {
    db::Connection c;
    statistics_on(c, workflow_id);
  } catch (const std::exception& e) {
    log::error("[STATS] Failed to update workflow statistics: {}", e.what());
  }
}

void notify_central_server(const Json& log_data, bool mark) {
  // The event is sent in either case; mark only decides whether an accepted one is recorded in the
  // log row.
  if (!send_run_event(log_data) || !mark) return;
  try {
    db::Connection c;
    mark_delivered(c, log_data.value("log_id", Json()));
  } catch (const std::exception& e) {
    log::error("중앙 서버 알림 중 예외 발생: {}", e.what());
  }
}

// Handles one entry per call, and each finished run adds a call, so the queue advances as slots
// come free.
asio::awaitable<void> Pipeline::process_queue(http::BackgroundJobs jobs) {
  if (task_queue.empty()) co_return;
  // Taken out before the await, during which other coroutines may change the queue. An entry that
  // is then refused for lack of a worker is not put back.
  Json entry = std::move(task_queue.front());
  task_queue.pop_front();
  // An entry without a text workflow_id is passed on with an empty id instead of being dropped
  // here.
  std::string workflow_id = entry.contains("workflow_id") && entry["workflow_id"].is_string()
                                ? entry["workflow_id"].get<std::string>()
                                : std::string();
  co_await handle_workflow_request(std::move(workflow_id), jobs);
}

}  // namespace pemrox::engine
