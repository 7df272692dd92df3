// POST /workflow/stop: the console's call to stop one run of this agent, whichever way it was
// started (a console or resumed run, a scheduled run, a run for a peer). A running run starts no
// further step, its running step's whole process group is ended, and it finishes as any failed
// run does with the stopped output; a paused run is closed as a rejection.
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/pyvalue.hpp"
#include "db/db.hpp"
#include "engine/approval.hpp"
#include "engine/live_runs.hpp"
#include "engine/pipeline.hpp"
#include "engine/routes.hpp"
#include "http/runtime.hpp"

namespace pemrox::engine {
namespace {

namespace asio = boost::asio;

// A stopped step's processes get this long after their terminate before they are killed.
constexpr auto kStopGrace = std::chrono::seconds(2);
// How long the answer waits for the stopped run to be recorded; the stop stands either way.
constexpr auto kEndWait = std::chrono::seconds(15);
// Rounds of looking at the run: a run that changes hands meanwhile (a resumption) is looked at
// again.
constexpr int kRounds = 3;

Json stopped_answer() { return Json{{"status", true}, {"message", "Run stopped"}}; }
Json not_running_answer() { return Json{{"status", false}, {"message", "Run is not running"}}; }

// Resumes once the run has ended or `limit` passed.
asio::awaitable<void> wait_for_end(const std::shared_ptr<LiveRun>& run,
                                   std::chrono::steady_clock::duration limit) {
  const auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  if (!run->on_end([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); })) co_return;
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// What the stored row allowed.
struct Stored {
  enum Kind { missing, live, not_running, rejected, closed } kind = missing;
  std::optional<Rejection> rejection;
  std::optional<notify::Notification> note;  // the completion of a closed row
};

// A row in "run" that no run of this agent holds (one of an earlier process the start's repair
// has not reached yet, or one whose finish could not be written): closed here, once, as a stopped
// run is finished. Its worker slot is freed and charged only while it still carries the run's
// session; the run event, reminders and the notification go out for this computer's runs only
// (a peer's run is reported by the peer that lent the worker).
Stored close_unheld_run(std::int64_t log_id) {
  std::optional<Json> row;
  std::string workflow_id;
  bool ours = false;
  {
    db::Connection c;
    db::Transaction tx(c);
    auto r = c.one(
        "SELECT worker_id, workflow_id, session_id, started_at FROM log "
        "WHERE log_id = ? AND status = 'run'",
        log_id);
    if (!r) return Stored{Stored::live};  // changed meanwhile: looked at again
    // A run that holds it now (its entry is made before its row can be seen) is stopped as such.
    if (live_runs().find(log_id)) return Stored{Stored::live};
    workflow_id = (*r)["workflow_id"].is_string() ? (*r)["workflow_id"].get<std::string>() : "";
    std::optional<std::int64_t> duration;
    if ((*r)["started_at"].is_string())
      if (auto from = core::kst_seconds((*r)["started_at"].get<std::string>()))
        if (auto to = core::kst_seconds(core::get_kst_now())) duration = (*to - *from) * 1000;
    c.run(
        "UPDATE log SET status = 'error', finished_at = ?, duration_ms = ?, "
        "contents = COALESCE(contents, '[]'), output = ?, saved = 0 WHERE log_id = ?",
        core::get_kst_now(), duration, core::python_dumps(stopped_output(), false), log_id);
    c.run(
        "UPDATE worker SET is_locked = 0, lock_session = NULL, "
        "time_used = COALESCE(time_used, 0) + ? WHERE worker_id = ? AND lock_session = ?",
        duration.value_or(0), (*r)["worker_id"], (*r)["session_id"]);
    ours =
        c.one("SELECT 1 AS found FROM worker WHERE worker_id = ?", (*r)["worker_id"]).has_value();
    row = c.one("SELECT * FROM log WHERE log_id = ?", log_id);
    tx.commit();
  }
  log::info("[STOP] Run log_id={} had no run on this agent and was closed as stopped", log_id);
  Stored s{Stored::closed};
  if (!workflow_id.empty()) update_workflow_statistics(workflow_id);
  if (ours) {
    if (row) notify_central_server(*row);
    if (!workflow_id.empty()) create_reminders(workflow_id, log_id, "error");
    s.note = completion_note("error", workflow_id, workflow_name_or_unknown(workflow_id));
  }
  return s;
}

// The stop as the stored row allows it, for a run that no live run holds. Blocking.
Stored stop_stored_run(std::int64_t log_id) {
  std::string status;
  {
    db::Connection c;
    auto row = c.one("SELECT status FROM log WHERE log_id = ?", log_id);
    if (!row) return Stored{Stored::missing};
    status = (*row)["status"].is_string() ? (*row)["status"].get<std::string>() : "";
  }
  if (live_runs().find(log_id)) return Stored{Stored::live};
  if (status == "waiting_approval") {
    Stored s{Stored::rejected};
    s.rejection = reject_waiting_run(log_id, kStoppedByUserText);
    if (!s.rejection) return Stored{Stored::live};  // resumed or answered meanwhile
    return s;
  }
  if (status == "run") return close_unheld_run(log_id);
  return Stored{Stored::not_running};
}

asio::awaitable<http::Response> stop_workflow(http::Request& req,
                                              notify::ConnectManager& connect_manager) {
  const std::int64_t log_id = req.query_int("log_id");
  for (int round = 0; round < kRounds; ++round) {
    if (std::shared_ptr<LiveRun> run = live_runs().find(log_id)) {
      switch (run->request_stop()) {
        case LiveRun::Stop::stopped:
          co_return not_running_answer();
        case LiveRun::Stop::taken:
          log::info("[STOP] Stopping run log_id={}", log_id);
          co_await http::run_blocking_always([&run] { run->steps().request(kStopGrace); });
          co_await wait_for_end(run, kEndWait);
          // A run that ended without running again (its resumption failed) is as stored.
          if (run->closed_as_stopped() || !run->ended()) co_return stopped_answer();
          break;
        case LiveRun::Stop::closing:
          // It is writing its own end: a finish, or a pause that the stop then rejects.
          co_await wait_for_end(run, kEndWait);
          break;
      }
    }
    Stored s = co_await http::run_blocking([&log_id] { return stop_stored_run(log_id); });
    switch (s.kind) {
      case Stored::missing:
        throw http::HttpError(404, "Log not found");
      case Stored::live:
        continue;
      case Stored::not_running:
        co_return not_running_answer();
      case Stored::rejected: {
        notify::Notification n = rejected_note(*s.rejection);
        co_await connect_manager.send_notification(std::move(n));
        co_return stopped_answer();
      }
      case Stored::closed:
        if (s.note) {
          notify::Notification n = std::move(*s.note);
          co_await connect_manager.send_notification(std::move(n));
        }
        co_return stopped_answer();
    }
  }
  co_return not_running_answer();
}

}  // namespace

void add_stop_routes(http::Routes& r, Pipeline& pipeline) {
  namespace doc = http::doc;
  r.post_async(
      "/stop",
      [&cm = pipeline.connect_manager](http::Request& req) { return stop_workflow(req, cm); },
      {.summary = "Stop a run",
       .description = "Ends the run's running step with its processes and closes the run as "
                      "stopped; a paused run is rejected. status false with \"Run is not "
                      "running\" for a run that has ended.",
       .params = {doc::query_int("log_id", "the run's log row").example_value(1)},
       .answer = doc::message_answer(),
       .answers = {{404, "No log row by the id: detail \"Log not found\"."}}});
}

}  // namespace pemrox::engine
