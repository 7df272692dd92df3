#include "schedule/scheduler.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/numbers.hpp"
#include "core/pyvalue.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/workers.hpp"
#include "engine/live_runs.hpp"
#include "engine/pipeline.hpp"
#include "engine/requirements.hpp"
#include "engine/runner.hpp"
#include "engine/workflow.hpp"

namespace pemrox::schedule {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The output of a run whose remaining steps were not started because the agent stopped.
constexpr const char* kStoppedText = "로컬 서버가 중단되었습니다.";

// "[2024-05-01 09:30:00.123456] text" on standard output: local time with microseconds.
void announce(const std::string& text) {
  const auto now = Clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  log::console(fmt::format("[{}.{:06d}] {}", core::format_local(now), micros, text));
}

std::string text_of(const Json& v) {
  return v.is_string() ? v.get<std::string>() : core::python_str(v);
}

std::int64_t elapsed_ms(SteadyClock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count();
}

// The scheduled steps running now: the scheduler's stop ends their children.
engine::StepStop& scheduled_steps() {
  static engine::StepStop steps;
  return steps;
}

// One step of a scheduled run: the task script in its fresh child, no time limit; ended by the
// scheduler's stop or by a stop of its run.
engine::ScriptResult run_scheduled_step(const std::string& command, const Json& kwargs,
                                        engine::LiveRun& live) {
  return engine::run_script(command, kwargs, scheduled_steps(), &live.steps());
}

// Required parameters of the step that the run parameters do not hold at all.
void check_parameters(const std::string& command, const Json& params) {
  const Json required = engine::get_requirements(command, {"session_id"});
  std::vector<std::string> missing;
  for (const auto& [key, declaration] : required.items())
    if (!params.contains(key)) missing.push_back(key);
  if (!missing.empty())
    throw std::invalid_argument("필수 파라미터 누락: " + core::join(missing, ", "));
}

// The formatted trace of a step's failure: the script's own traceback when it has one.
std::string traceback_of(const std::exception& e) {
  if (const auto* script = dynamic_cast<const engine::ScriptError*>(&e)) {
    if (!script->traceback().empty()) return script->traceback();
    return script->error_type() + ": " + script->error_message();
  }
  if (dynamic_cast<const std::invalid_argument*>(&e)) return std::string("ValueError: ") + e.what();
  return std::string("Exception: ") + e.what();
}

int count_local_workers() {
  db::Connection c;
  return static_cast<int>(
      c.one("SELECT COUNT(*) AS n FROM worker WHERE type = 'local'")->at("n").get<std::int64_t>());
}

// Waits, in steps of the wait-step setting and up to the wait-limit setting, until a local slot
// is free. `waited` (seconds) carries over when the wait starts again after a lost claim. False
// when none became free in time (logged) or the scheduler stops.
bool wait_for_free_worker(const std::string& workflow_id, std::int64_t schedule_id,
                          std::int64_t& waited) {
  const config::Settings& s = config::settings();
  while (waited < s.schedule_wait_limit) {
    if (engine::count_free_local_workers() > 0) return true;
    log::info("[스케줄 {}] 가용 워커 대기 중... ({}초 경과)", schedule_id, waited);
    if (!scheduler().sleep_for(std::chrono::seconds(s.schedule_wait_step))) return false;
    waited += s.schedule_wait_step;
  }
  log::warning("[스케줄 {}] {}초 동안 가용 워커가 없어 워크플로우 {} 실행을 건너뜁니다.",
               schedule_id, s.schedule_wait_limit, workflow_id);
  return false;
}

// A run that holds a slot and has its log row.
struct ClaimedRun {
  engine::WorkflowModel workflow;
  std::string session_id;
  std::string worker_id;
  std::int64_t log_id = 0;
  std::shared_ptr<engine::LiveRun> live;  // its entry among the live runs
};

// Waits for a slot, reads the workflow and claims the slot (the same atomic claim as console
// runs); nothing when the run is skipped. A workflow that is gone throws before anything is
// written.
std::optional<ClaimedRun> claim_run(const std::string& workflow_id, std::int64_t schedule_id) {
  std::int64_t waited = 0;
  while (true) {
    if (!wait_for_free_worker(workflow_id, schedule_id, waited)) return std::nullopt;
    ClaimedRun run;
    run.workflow = engine::model_workflow(workflow_id);
    if (!run.workflow.approval_points.empty()) {
      log::warning("[스케줄 {}] 워크플로우 {}에 승인 포인트가 있어 스케줄 실행을 건너뜁니다.",
                   schedule_id, workflow_id);
      return std::nullopt;
    }
    run.session_id = core::new_uuid4();
    auto worker = db::claim_free_worker(run.session_id, std::string("local"));
    if (!worker) continue;  // another run took the free slot first
    run.worker_id = text_of((*worker)["worker_id"]);
    try {
      std::error_code ec;
      fs::create_directories(fs::path("storage/cache") / run.session_id, ec);
      db::Connection c;
      db::Transaction tx(c);
      c.run(
          "INSERT INTO log (worker_id, workflow_id, session_id, started_at, status, saved) "
          "VALUES (?, ?, ?, ?, 'run', 0)",
          run.worker_id, workflow_id, run.session_id, core::get_kst_now());
      run.log_id = c.last_insert_id();
      // In the registry before the row can be seen: a stop never finds it without its run.
      run.live = engine::live_runs().open(run.log_id);
      tx.commit();
    } catch (...) {
      if (run.live) run.live->end();
      engine::release_worker(run.worker_id);
      throw;
    }
    return run;
  }
}

struct StepsOutcome {
  Json records = Json::array();
  std::optional<Json> output;
  std::string status = "success";
};

StepsOutcome run_steps(const ClaimedRun& run) {
  StepsOutcome out;
  for (const std::string& command : run.workflow.scripts) {
    if (run.live->stop_requested()) break;  // no further step starts
    if (scheduler().stopping()) {
      out.output = Json{{"type", "error"}, {"message", kStoppedText}};
      out.status = "error";
      break;
    }
    const auto step_start = SteadyClock::now();
    try {
      check_parameters(command, run.workflow.params);
      Json kwargs = run.workflow.params;
      kwargs["session_id"] = run.session_id;
      engine::ScriptResult result = run_scheduled_step(command, kwargs, *run.live);
      out.records.push_back(Json{{"script", command},
                                 {"status", "success"},
                                 {"duration_ms", elapsed_ms(step_start)},
                                 {"output", result.value}});
      out.output = std::move(result.value);
    } catch (const std::exception& e) {
      const std::string trace = traceback_of(e);
      const std::string error = run.live->stop_requested() ? engine::kStoppedByUserText : e.what();
      out.records.push_back(Json{{"script", command},
                                 {"status", "error"},
                                 {"duration_ms", elapsed_ms(step_start)},
                                 {"error", error},
                                 {"traceback", trace}});
      out.output = Json{{"type", "error"}, {"message", error}};
      out.status = "error";
      log::error("workflow 실행 오류: {} - {}", command, error);
      log::debug("{}", trace);
      break;
    }
  }
  return out;
}

// Writes the finished log row, frees and charges the slot, and reads the row back (nothing when
// the workflow and its log were deleted meanwhile).
std::optional<Json> finish_run(const ClaimedRun& run, const StepsOutcome& steps,
                               std::int64_t duration_ms) {
  const std::string finished_at = core::get_kst_now();
  const std::string output_text = steps.output && core::python_truthy(*steps.output)
                                      ? core::python_dumps(*steps.output, false)
                                      : std::string("{}");
  db::Connection c;
  db::Transaction tx(c);
  c.run(
      "UPDATE log SET finished_at = ?, duration_ms = ?, status = ?, contents = ?, output = ?, "
      "saved = 0 WHERE log_id = ?",
      finished_at, duration_ms, steps.status, core::python_dumps(steps.records, false), output_text,
      run.log_id);
  c.run(
      "UPDATE worker SET is_locked = 0, lock_session = NULL, "
      "time_used = COALESCE(time_used, 0) + ? WHERE worker_id = ?",
      duration_ms, run.worker_id);
  std::optional<Json> row = c.one("SELECT * FROM log WHERE log_id = ?", run.log_id);
  tx.commit();
  return row;
}

}  // namespace

JobScheduler& scheduler() {
  static JobScheduler instance;
  return instance;
}

void start_scheduler() { scheduler().start(); }

void stop_scheduler() {
  const auto end_steps = [] { scheduled_steps().request(kStepStopGrace); };
  if (!scheduler().shutdown(kStopWait, end_steps))
    log::warning("Scheduled runs still under way after {} s are left to the next start's repair",
                 std::chrono::seconds(kStopWait).count());
}

std::string job_id(std::int64_t schedule_id) { return "schedule_" + std::to_string(schedule_id); }

void register_schedule(const Json& row) {
  try {
    const auto id = core::json_integer(row.at("schedule_id"));
    if (!id) throw std::invalid_argument("schedule_id is not a whole number");
    const std::int64_t schedule_id = *id;
    const std::string workflow_id = text_of(row.value("workflow_id", Json()));
    std::shared_ptr<const Trigger> trigger = build_trigger(row);
    scheduler().add_job(job_id(schedule_id), std::move(trigger),
                        [workflow_id, schedule_id] { run_workflow(workflow_id, schedule_id); });
    announce(
        fmt::format("스케줄 등록 완료: workflow_id={}, schedule_id={}", workflow_id, schedule_id));
  } catch (const std::exception& e) {
    announce(fmt::format("스케줄 등록 실패: {}, 에러: {}", core::python_str(row), e.what()));
    std::fprintf(stderr, "schedule registration failed: %s\n", e.what());
  }
}

void load_schedules() {
  Json rows;
  {
    db::Connection c;
    rows = c.all("SELECT * FROM schedule WHERE is_active = 1 ORDER BY schedule_id");
  }
  for (const Json& row : rows) register_schedule(row);
}

void add_schedule_to_scheduler(std::int64_t schedule_id) {
  std::optional<Json> row;
  {
    db::Connection c;
    row = c.one("SELECT * FROM schedule WHERE schedule_id = ?", schedule_id);
  }
  if (!row || !core::python_truthy((*row)["is_active"])) return;
  register_schedule(*row);
}

void remove_schedule_from_scheduler(std::int64_t schedule_id) {
  if (scheduler().remove_job(job_id(schedule_id)))
    announce(fmt::format("스케줄 제거 완료: schedule_id={}", schedule_id));
}

void run_workflow(const std::string& workflow_id, std::int64_t schedule_id) {
  const auto start = SteadyClock::now();
  if (count_local_workers() == 0) {
    log::error("[스케줄 {}] 등록된 워커가 없어 워크플로우 {} 실행을 건너뜁니다.", schedule_id,
               workflow_id);
    return;
  }
  std::optional<ClaimedRun> run = claim_run(workflow_id, schedule_id);
  if (!run) return;
  const engine::LiveRunEnd ends(run->live);  // once the run is recorded

  std::optional<Json> row;
  try {
    StepsOutcome steps = run_steps(*run);
    if (!run->live->close()) {  // a stop came first
      steps.output = engine::stopped_output();
      steps.status = "error";
    }
    row = finish_run(*run, steps, elapsed_ms(start));
  } catch (const std::exception& e) {
    log::error("Failed to finish scheduled run log_id={}: {}", run->log_id, e.what());
    engine::release_worker(run->worker_id);
    return;
  }
  if (!row) return;
  engine::update_workflow_statistics(workflow_id);
  engine::notify_central_server(*row);
  engine::create_reminders(workflow_id, run->log_id, text_of((*row)["status"]));
}

}  // namespace pemrox::schedule
