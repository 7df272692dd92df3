// Lending a worker to a peer (POST /share/execute), running a peer's execution request
// (/share/receive-execute), the linked peers' workers (GET /share/workers) and a run of a peer's
// workflow with the peer's own workers (POST /share/peer/{peer_name}/workflow/action).
#include "share/execute.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>

#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/numbers.hpp"
#include "core/pyvalue.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/workers.hpp"
#include "engine/live_runs.hpp"
#include "engine/pipeline.hpp"
#include "engine/routes.hpp"
#include "engine/runner.hpp"
#include "engine/workflow.hpp"
#include "http/runtime.hpp"
#include "share/peers.hpp"
#include "share/route_docs.hpp"
#include "share/zeroconf.hpp"

namespace pemrox::share {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kOutputText = 500;  // code points of a result in a script's entry
// Counted in bytes. The ids this agent makes itself come from core::new_uuid4, and the usual UUID
// text of 36 characters fits easily.
constexpr std::size_t kSessionIdLimit = 128;

// By default nlohmann::json throws on invalid UTF-8 when dumping. Here the bad bytes are replaced,
// so logging a peer's record cannot fail because of them.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A non-empty text field of a body; empty when it is absent, empty or not a text.
std::string required_text(const Json& body, const char* name) {
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ------------------------------------------------------------------------------------------
// The executor

// What the lender sent about its worker, checked: the session id names a folder and a module.
struct LentWorker {
  // Kept in the form the lender sent, text or integer: it goes into the log row, and the lender
  // compares the value that comes back in log_data with its own.
  Json worker_id;
  std::string session_id;
  // Stays "unknown" when the lender sends no owner_peer or a null one.
  std::string owner_peer = "unknown";
};

// With only letters, digits, '-' and '_' allowed, the id can hold neither a path separator nor a
// dot, so it stays a single folder name under storage/cache; "../x" fails at its first character.
// The lambda takes unsigned char because std::isalnum is undefined for negative values, which a
// plain char can have.
bool plain_session_id(const std::string& id) {
  if (id.empty() || id.size() > kSessionIdLimit) return false;
  return std::all_of(id.begin(), id.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '_'; });
}

// Builds a LentWorker or throws a 400. It runs before any folder or log row is made, so a refused
// request leaves no trace of a run. info must be an object, since value() throws on other JSON
// types; receive_and_execute_workflow checks that first.
LentWorker read_worker_info(const Json& info) {
  LentWorker w;
  const Json id = info.value("worker_id", Json());
  // 7 and "w-1" pass; an empty text, 7.0, true and null are refused, because is_number_integer is
  // false for a floating-point number even when it is whole.
  if (!(id.is_string() && !id.get_ref<const std::string&>().empty()) && !id.is_number_integer())
    throw http::HttpError(400, "worker_info.worker_id must be a text or an integer");
  w.worker_id = id;
  const Json session = info.value("session_id", Json());
  if (!session.is_string() || !plain_session_id(session.get<std::string>()))
    throw http::HttpError(400,
                          "worker_info.session_id must be a text of up to 128 letters, digits, "
                          "'-' and '_'");
  w.session_id = session.get<std::string>();
  const Json owner = info.value("owner_peer", Json());
  if (owner.is_string())
    w.owner_peer = owner.get<std::string>();
  else if (!owner.is_null())
    throw http::HttpError(400, "worker_info.owner_peer must be a text");
  return w;
}

// One execution for a peer, from its log row to its answer.
struct Execution {
  std::string workflow_id;
  std::string workflow_name = "Unknown";
  LentWorker worker;
  // A KST text from core::get_kst_now, which finish_run parses again to work out the duration.
  std::string started_at;
  // Stays 0 until open_run has inserted the row; after that it names both the row finish_run
  // updates and the live run.
  std::int64_t log_id = 0;
  // One entry for each script tried, in order, stored as the row's contents. A script that was not
  // reached has none.
  Json entries = Json::array();
  // Each script replaces it, so an earlier script's result survives only in its entry, cut to
  // kOutputText. It is unset while no script has finished.
  std::optional<Json> output;               // the last output
  // finish_run prefers this text to output, so it has to be reset wherever output is set to
  // something other than a script's own result.
  std::optional<std::string> output_exact;  // its exact JSON text (integers beyond 64 bits)
  // Null until open_run has registered the run; run_one and the script loop use it without a
  // check.
  std::shared_ptr<engine::LiveRun> live;    // its entry among the live runs
  bool stopped = false;                     // a stop came before its end
};

// Measured on the steady clock, so a change of the system time does not distort a script's
// duration. The duration of the whole run comes from the KST texts instead.
std::int64_t ms_since(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count();
}

// The run folder, save.json and the log row ("run"). Blocking.
void open_run(Execution& run, const Json& params) {
  // The folder has to exist before save.json can go into it, and the row comes last, so a failure
  // with the files leaves no log row behind. On the way the function fills in workflow_name,
  // log_id and live.
  run.workflow_name = engine::workflow_name_or_unknown(run.workflow_id);
  const fs::path folder = fs::path("storage") / "cache" / run.worker.session_id;
  fs::create_directories(folder);
  log::info("[SHARE-EXEC] Session folder created: {}", folder.string());
  const Json note{{"workflow_id", run.workflow_id},
                  {"workflow_name", run.workflow_name},
                  {"session_id", run.worker.session_id},
                  {"worker_id", run.worker.worker_id},
                  {"owner_peer", run.worker.owner_peer},
                  {"started_at", run.started_at},
                  {"params", params}};
  // The parameters may hold what only this computer should read.
  core::write_file_atomic(folder / "save.json", core::python_dumps(note, false, 2), true);
  log::info("[SHARE-EXEC] save.json created: {}", (folder / "save.json").string());
  db::Connection c;
  // The transaction is left open past the insert because the new row's id is needed to register
  // the live run before the row is committed.
  db::Transaction tx(c);
  c.run(
      "INSERT INTO log (worker_id, workflow_id, session_id, started_at, status, saved) "
      "VALUES (?, ?, ?, ?, 'run', 0)",
      run.worker.worker_id, run.workflow_id, run.worker.session_id, run.started_at);
  run.log_id = c.last_insert_id();
  // In the registry before the row can be seen: a stop never finds it without its run.
  run.live = engine::live_runs().open(run.log_id);
  try {
    tx.commit();
  } catch (...) {
    // No row was committed for this id, so its registry entry must go too. The LiveRunEnd guard in
    // execute_with_peer_worker is made only after open_run returns and cannot do it here.
    run.live->end();
    run.live.reset();
    throw;
  }
  log::info("[SHARE-EXEC] Log created: log_id={}", run.log_id);
}

std::string script_failure_text(const engine::ScriptError& e, const std::string& script) {
  // Tested first, so that a time-out is reported with its own what() text and not with the error
  // message used for other script errors.
  if (dynamic_cast<const engine::ScriptTimeoutError*>(&e)) return e.what();
  // This case is recognised by the whole message, down to the quotes and the final full stop. If
  // the wording changes where the error is raised, the user gets the raw message instead of the
  // Korean text.
  if (e.error_type() == "AttributeError" &&
      e.error_message() == "No 'run' function in decrypted script '" + script + "'.")
    return script + "에 run 함수가 없습니다.";
  return e.error_message();
}

// Runs one script; false when it failed (its entry and the error output are recorded).
asio::awaitable<bool> run_one(Execution& run, const std::string& script, const Json& params) {
  // The outcome is left in run: each path adds an entry and replaces the output, and the returned
  // bool only tells the loop whether to go on. A ScriptError is handled here, while other
  // exceptions pass to execute_with_peer_worker, which records them as unexpected. script and
  // params are references held across suspensions, so the caller's model must outlive the call.
  const auto start = SteadyClock::now();
  log::info("[SHARE-EXEC] Executing script: {}", script);
  // Parameter values may be credentials: the log names the keys only.
  std::string keys;
  for (const auto& [key, value] : params.items()) keys += (keys.empty() ? "" : ", ") + key;
  log::info("[SHARE-EXEC] Params: [{}]", keys);
  // is_package_name comes first, so a name that fails it is not looked up on disk at all. With the
  // error_code form of exists, a failing lookup counts as a missing script and does not throw.
  const bool present = co_await http::run_blocking_always([&script] {
    std::error_code ec;
    return engine::is_package_name(script) &&
           fs::exists(fs::path("scripts") / script / "run.py.enc", ec);
  });
  std::string error;
  std::string trace;
  if (!present) {
    error = "스크립트를 찾을 수 없습니다: " + script;
  } else {
    // A copy, because the same params serve each script of the run. The lender's session id
    // replaces a workflow parameter of that name.
    Json kwargs = params;
    kwargs["session_id"] = run.worker.session_id;
    try {
      engine::ScriptResult result =
          co_await engine::run_script_async(script, kwargs, &run.live->steps());
      // Worked out before result.value is moved away below. A result that counts as false, such as
      // an empty object, gets an empty text in the entry, while run.output still keeps the value
      // itself.
      const bool empty = !core::python_truthy(result.value);
      run.entries.push_back(Json{
          {"script", script},
          {"status", "success"},
          {"duration_ms", ms_since(start)},
          {"output", empty ? std::string() : core::cut_code_points(result.text, kOutputText)}});
      run.output = std::move(result.value);
      run.output_exact = std::move(result.json_text);
      log::info("[SHARE-EXEC] Script {} completed successfully", script);
      co_return true;
    } catch (const engine::ScriptError& e) {
      // After a stop request the script's own error is set aside, and the entry says that the user
      // stopped it.
      error =
          run.live->stop_requested() ? engine::kStoppedByUserText : script_failure_text(e, script);
      // The traceback goes to this agent's log only; the entry and the output, which travel to the
      // peer, carry just the error text.
      trace = e.traceback();
    }
  }
  run.entries.push_back(Json{
      {"script", script}, {"status", "error"}, {"duration_ms", ms_since(start)}, {"error", error}});
  // finish_run recognises a failure by this "error" type. The exact text of an earlier script has
  // to be dropped along with its value, or it would be stored in place of the error.
  run.output = Json{{"type", "error"}, {"message", error}};
  run.output_exact.reset();
  log::error("[SHARE-EXEC] {} 실행 실패: {}{}", script, error, trace.empty() ? "" : "\n" + trace);
  co_return false;
}

// Finishes the log row and answers. `unexpected` is the text of an error that broke the run.
Json finish_run(Execution& run, const std::optional<std::string>& unexpected) {
  // May run twice for one run: if the first attempt throws, execute_with_peer_worker calls it
  // again with that error's text. The update goes by log_id, so the second attempt overwrites the
  // row and adds no other.
  const std::string finished_at = core::get_kst_now();
  const auto from = core::kst_seconds(run.started_at);
  const auto to = core::kst_seconds(finished_at);
  // Both texts are turned into whole seconds, so the result is a multiple of 1000: a start at
  // 10:00:05 and an end at 10:00:08 give 3000. If either text cannot be parsed, the duration is 0.
  const std::int64_t duration_ms = from && to ? (*to - *from) * 1000 : 0;
  // An output already recorded by a script is kept; the unexpected error then shows in the status
  // and the message, not in the output.
  if (unexpected && !run.output)
    run.output = Json{{"type", "error"}, {"message", "Unexpected error: " + *unexpected}};
  const bool empty = !run.output || !core::python_truthy(*run.output);
  // Without an unexpected error or a stop, the last output decides. An empty one is a success, and
  // so is an object whose type is not "error"; any other value that is not empty is a failure. So
  // {"rows": 3} succeeds, while {"type": "error"} and [1, 2] do not.
  const bool failed =
      unexpected || run.stopped ||
      (!empty && !(run.output->is_object() && run.output->value("type", Json()) != "error"));
  const std::string status = failed ? "error" : "success";
  // The exact text wins, because the parsed value may not hold integers beyond 64 bits. "{}" is
  // stored only when there is neither an exact text nor an output that counts as true.
  const std::string output_text = run.output_exact ? *run.output_exact
                                  : empty          ? std::string("{}")
                                                   : core::python_dumps(*run.output, false);
  std::optional<Json> row;
  {
    db::Connection c;
    c.run(
        "UPDATE log SET status = ?, finished_at = ?, duration_ms = ?, contents = ?, output = ? "
        "WHERE log_id = ?",
        status, finished_at, duration_ms, core::python_dumps(run.entries, false), output_text,
        run.log_id);
    // Read back so that the answer carries the row as it was stored. The lender checks the
    // worker_id and session_id in it before passing the record on.
    row = c.one(
        "SELECT log_id, worker_id, workflow_id, session_id, started_at, finished_at, status, "
        "duration_ms, saved, contents, output FROM log WHERE log_id = ?",
        run.log_id);
  }
  engine::update_workflow_statistics(run.workflow_id);
  Json answer{{"status", status == "success"}};
  if (unexpected)
    answer["message"] = *unexpected;
  else
    answer["message"] = status == "success"
                            ? fmt::format("워크플로우 '{}'를 {}의 워커로 실행했습니다.",
                                          run.workflow_name, run.worker.owner_peer)
                            : std::string("워크플로우 실행 중 오류 발생");
  // Null when the row was gone by the time it was read back; the lender then has no record to
  // forward.
  answer["log_data"] = row ? std::move(*row) : Json();
  answer["started_at"] = run.started_at;
  answer["finished_at"] = finished_at;
  answer["duration_ms"] = duration_ms;
  answer["session_id"] = run.worker.session_id;
  return answer;
}

asio::awaitable<Json> execute_with_peer_worker(std::string workflow_id, LentWorker worker) {
  // Loads the workflow, opens the run, runs the scripts in order and finishes the row. The
  // arguments are taken by value, so they live in the coroutine's frame and cannot dangle while it
  // is suspended.
  Execution run;
  run.workflow_id = std::move(workflow_id);
  run.worker = std::move(worker);
  run.started_at = core::get_kst_now();
  log::info("[SHARE-EXEC] Starting execution - workflow: {}, worker: {}, owner: {}",
            run.workflow_id, core::python_str(run.worker.worker_id), run.worker.owner_peer);

  std::optional<engine::WorkflowModel> model;
  std::string load_error;
  try {
    // Lambdas inside a co_await capture by reference: a temporary that owns a copy is
    // destroyed twice by this compiler.
    model = co_await http::run_blocking([&run] { return engine::model_workflow(run.workflow_id); });
  } catch (const http::HttpError& e) {
    load_error = link_error_text(e);
  } catch (const std::exception& e) {
    load_error = e.what();
  }
  // A workflow that cannot be loaded is an ordinary answer with status false, not an exception. It
  // has no duration_ms, so the lender charges nothing for it.
  if (!model) {
    log::error("[SHARE-EXEC] Failed to load workflow from DB: {}", load_error);
    co_return Json{{"status", false},
                   {"message", "워크플로우 정보를 찾을 수 없습니다: " + load_error},
                   {"log_data", nullptr}};
  }
  log::info("[SHARE-EXEC] Loaded from local DB - scripts: {}, params: {}", model->scripts.size(),
            model->params.size());

  // A failure up to here reaches the receiver; no log row exists yet.
  co_await http::run_blocking([&run, &model] { open_run(run, model->params); });
  // Needs run.live, which open_run has just set. As a local of this coroutine it is destroyed on
  // leaving, after finish_run has returned, and also when finish_run throws.
  const engine::LiveRunEnd ends(run.live);  // once the row is finished

  std::optional<std::string> unexpected;
  try {
    for (const std::string& script : model->scripts) {
      if (run.live->stop_requested()) break;  // no further script starts
      // The first failure ends the run: if the second of three scripts fails, entries holds two
      // items and the third script is not tried.
      if (!co_await run_one(run, script, model->params)) break;
    }
  } catch (const std::exception& e) {
    unexpected = e.what();
  }
  // close() settles whether the end or a stop came first. If it was the stop, the last script's
  // output gives way to the stopped output, even when that script succeeded, and the exact text is
  // reset so that finish_run does not store the old result.
  if (!run.live->close()) {  // a stop came first
    run.stopped = true;
    run.output = engine::stopped_output();
    run.output_exact.reset();
  }
  // First attempt to finish. If it throws, its text becomes the unexpected error and the call at
  // the end tries once more, now recording a failure. If that throws too,
  // receive_and_execute_workflow answers with a 500.
  if (!unexpected) {
    try {
      co_return co_await http::run_blocking_always([&run] { return finish_run(run, {}); });
    } catch (const std::exception& e) {
      unexpected = e.what();
    }
  }
  log::error("[SHARE-EXEC] Error executing with peer worker: {}", *unexpected);
  co_return co_await http::run_blocking_always(
      [&run, &unexpected] { return finish_run(run, unexpected); });
}

// ------------------------------------------------------------------------------------------
// The lender

Json lender_worker_info(const ZeroconfManager& zeroconf_manager, const Json& row,
                        const std::string& session_id) {
  const Json me = zeroconf_manager.get_status();
  const Json name = me.value("service_name", Json());
  // On the other side read_worker_info uses worker_id, session_id and owner_peer; the remaining
  // fields describe the worker as it was when it was claimed.
  return Json{{"worker_id", row.value("worker_id", Json())},
              {"name", row.value("name", Json())},
              {"type", row.value("type", Json())},
              {"is_locked", row.value("is_locked", Json())},
              {"lock_session", row.value("lock_session", Json())},
              {"time_used", row.value("time_used", Json())},
              {"session_id", session_id},
              {"owner_peer", name.is_string() ? name : Json("unknown")}};
}

// Frees the lent worker, adding `charge` milliseconds to its account; the new account.
std::int64_t release_lent_worker(const Json& worker_id, std::int64_t charge) {
  db::Connection c;
  db::Transaction tx(c);
  // One statement both unlocks and charges, so the worker cannot be freed with its charge left
  // out. COALESCE is needed because NULL plus a number is NULL in SQL: an unset time_used charged
  // with 3000 becomes 3000, and 5000 becomes 8000.
  c.run(
      "UPDATE worker SET is_locked = 0, lock_session = NULL, "
      "time_used = COALESCE(time_used, 0) + ? WHERE worker_id = ?",
      charge, worker_id);
  // Read before the commit, so the value is the one this update produced and not the result of a
  // later change.
  auto row = c.one("SELECT time_used FROM worker WHERE worker_id = ?", worker_id);
  tx.commit();
  // The row can be gone by now, for instance when a new sign-in replaced the worker table during
  // the run. The charge alone is then returned.
  if (!row) return charge;
  return core::json_integer((*row)["time_used"]).value_or(charge);
}

// The duration the peer reports, as it may be charged: a whole number of milliseconds, not more
// than the wait lasted (rounded up to the second, plus the second the peer's clock texts may
// add), and 0 for anything else.
std::int64_t chargeable_duration(const Json& answer, SteadyClock::duration waited) {
  const Json d = answer.is_object() ? answer.value("duration_ms", Json(0)) : Json(0);
  const auto ms = core::json_integer(d, 0);
  if (!ms) return 0;
  // A wait of 2.3 s is rounded up to 3 s, which makes the limit (3 + 1) * 1000 = 4000 ms. A
  // reported 3000 is charged in full, a reported 60000 only as 4000.
  const auto waited_s = std::chrono::ceil<std::chrono::seconds>(waited).count();
  return std::min<std::int64_t>(*ms, (waited_s + 1) * 1000);
}

asio::awaitable<Json> lend_and_run(PeerConnectionManager& peer_manager,
                                   const std::string& peer_name, const std::string& workflow_id,
                                   const Json& worker_info) {
  // The caller has already locked the worker. This coroutine frees it once the peer has answered;
  // if something throws before that, the caller frees it without a charge. The release comes ahead
  // of the notice to the central server, so a slow server does not keep the worker locked.
  const std::string session_id = worker_info["session_id"];
  log::info("[SHARE] Using worker #{}, session: {}, owner: {}",
            core::python_str(worker_info["worker_id"]), session_id,
            core::python_str(worker_info["owner_peer"]));
  log::info("[SHARE] Worker locked, sending request to {}", peer_name);

  // (Bodies are made before the co_await: a braced list inside one does not build.)
  Json detail_body{{"workflow_id", workflow_id}};
  // Needed only for the name in the log line below. An answer without status true leaves
  // "Unknown", but a request that throws ends the lending before any execution is asked for.
  const Json detail = co_await peer_manager.send_request_to_peer(peer_name, "/workflow/detail",
                                                                 "GET", std::move(detail_body));
  std::string name = "Unknown";
  if (detail.is_object() && detail.value("status", Json()) == true) {
    const Json data = detail.value("data", Json());
    if (data.is_object() && data.value("name", Json()).is_string()) name = data["name"];
  }
  log::info("[SHARE] Sending execution request for workflow: {}", name);

  // Taken after the detail request, so the limit on the charge covers only the wait for the
  // execution itself.
  const auto asked = SteadyClock::now();
  // The setting is a number of seconds that may have a fraction, hence the step through
  // duration<double>; a floating-point duration needs the explicit cast to become one of the
  // steady clock.
  const RequestWait wait{
      std::chrono::duration_cast<SteadyClock::duration>(
          std::chrono::duration<double>(config::settings().peer_execute_timeout)),
      true};
  Json request{{"workflow_id", workflow_id}, {"worker_info", worker_info}};
  Json answer = co_await peer_manager.send_request_to_peer(peer_name, "/share/receive-execute",
                                                           "POST", std::move(request), wait);
  log::info("[SHARE] Received response from peer: {}", answer_field_text(answer, "status"));

  Json peer_log = answer.is_object() ? answer.value("log_data", Json()) : Json();
  // Anything but an object counts as no record. The executor itself sends null when it could not
  // load the workflow.
  if (!peer_log.is_object()) peer_log = nullptr;
  const std::int64_t duration = chargeable_duration(answer, SteadyClock::now() - asked);
  log::info("[SHARE] Log data received: {}, duration: {}ms", peer_log.is_null() ? "False" : "True",
            duration);

  const Json worker_id = worker_info["worker_id"];
  // The status of the answer is not looked at here: a run that failed at the peer is charged for
  // its reported duration too.
  const std::int64_t used = co_await http::run_blocking_always(
      [&worker_id, duration] { return release_lent_worker(worker_id, duration); });
  log::info("[SHARE] Worker unlocked, time_used updated: {}ms", used);

  if (!peer_log.is_null()) {
    // The record goes to the central server as a usage event of the lent worker: only one that
    // names that worker and this run's session.
    if (peer_log.value("worker_id", Json()) != worker_id ||
        peer_log.value("session_id", Json()) != session_id) {
      log::warning(
          "[SHARE] The peer's log record names another worker or session; it is not sent to the "
          "central server");
    } else {
      // By now the worker is freed and charged, so a failed notice is only logged and the request
      // is still answered as done.
      try {
        co_await http::run_blocking_always(
            [&peer_log] { engine::notify_central_server(peer_log, false); });
        log::info("Successfully sent peer log to central server: {}", dump(peer_log));
      } catch (const std::exception& e) {
        log::error("Failed to notify central server: {}", e.what());
      }
    }
  }
  // Status true means that the peer gave an answer, not that its workflow succeeded; that outcome
  // is inside peer_response. The answer and the record are moved here because nothing reads them
  // afterwards.
  Json done{{"status", true},
            {"message", fmt::format("피어 '{}'에서 내 워커(#{})로 실행 완료.", peer_name,
                                    core::python_str(worker_id))},
            {"worker_id", worker_id},
            {"session_id", session_id},
            {"duration_ms", duration},
            {"peer_log", std::move(peer_log)},
            {"peer_response", std::move(answer)}};
  co_return done;
}

asio::awaitable<http::Response> execute_workflow_on_peer_with_my_worker(http::Request& req,
                                                                        Share& share) {
  const Json body = req.json_object();
  const std::string peer_name = required_text(body, "peer_name");
  const std::string workflow_id = required_text(body, "workflow_id");
  log::info("[SHARE] Execute request - peer: {}, workflow: {}",
            answer_field_text(body, "peer_name"), answer_field_text(body, "workflow_id"));
  // Checked before a worker is claimed, so a refused request locks nothing.
  if (peer_name.empty() || workflow_id.empty())
    throw http::HttpError(400, "peer_name and workflow_id are required");

  // One id for the whole lending: the worker is claimed under it, the peer names its run folder by
  // it, and the peer's log record must carry it to be forwarded.
  const std::string session_id = core::new_uuid4();
  std::optional<Json> row = co_await http::run_blocking(
      [&session_id] { return db::claim_free_worker(session_id, std::nullopt); });
  // Having no free worker is an expected outcome, so it is answered with status false and an
  // error_code and not as an HTTP error.
  if (!row) {
    log::warning("[SHARE] No available worker");
    co_return Json{{"status", false},
                   {"message", "사용 가능한 워커가 없습니다."},
                   {"error_code", "NO_WORKER_AVAILABLE"}};
  }
  const Json worker_info = lender_worker_info(share.zeroconf_manager, *row, session_id);
  std::exception_ptr failure;
  try {
    Json answer = co_await lend_and_run(share.peer_manager, peer_name, workflow_id, worker_info);
    co_return answer;
  } catch (const std::exception& e) {
    log::error("[SHARE] Error during execution: {}", e.what());
    // C++ does not allow co_await inside a catch handler, so the exception is kept here and the
    // worker is released after the handler has ended.
    failure = std::current_exception();
  }
  // Freed without a charge; the error is answered below.
  try {
    // A failure to release is only logged, so the error that ended the run remains the one the
    // caller sees.
    const Json& lent = worker_info["worker_id"];
    co_await http::run_blocking_always([&lent] { release_lent_worker(lent, 0); });
  } catch (const std::exception& e) {
    log::error("[SHARE] Releasing worker #{} failed: {}",
               core::python_str(worker_info["worker_id"]), e.what());
  }
  try {
    // Thrown again to sort it by type: an HttpError keeps its own status, such as the 404 for a
    // peer that is not linked, and other exceptions become a 500 with their text.
    std::rethrow_exception(failure);
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    log::error("[SHARE] Failed to execute on peer: {}", e.what());
    throw http::HttpError(500, e.what());
  }
}

// ------------------------------------------------------------------------------------------
// The receiver, the workers of all peers, and a peer's own run

asio::awaitable<http::Response> receive_execute_route(http::Request& req) {
  // Errors leave as HttpError here, while serve_execution, the way in over a peer link, turns the
  // same errors into an answer with status false.
  Json answer = co_await receive_and_execute_workflow(req.json_object());
  co_return answer;
}

// The shared-worker entries in a peer's "/dashboard" answer.
void add_workers_of(const Json& answer, const Json& link, Json& out) {
  // The answer is unpacked step by step because value() throws on anything that is not an object.
  // A peer whose answer does not fit, or whose request failed and left null, adds nothing and does
  // not spoil the list for the others.
  if (!answer.is_object() || answer.value("status", Json()) != true) return;
  const Json data = answer.value("data", Json());
  if (!data.is_object()) return;
  const Json workers = data.value("workers", Json());
  if (!workers.is_array()) return;
  // Each entry is copied because it gets extended. The link's name and address are set last, so
  // they replace any peer_name or peer_ip the peer sent itself.
  for (Json entry : workers) {
    if (!entry.is_object()) continue;
    entry["peer_name"] = link.value("name", Json());
    entry["peer_ip"] = link.value("ip", Json());
    out.push_back(std::move(entry));
  }
}

asio::awaitable<http::Response> get_shared_workers(PeerConnectionManager& peer_manager) {
  // Every peer is asked at once; the list keeps the link table's order.
  struct Gathering {
    // The timer is set to the latest possible time and serves as a signal: cancelling it tells the
    // waiting coroutine that the last peer is done.
    explicit Gathering(asio::any_io_executor ex)
        : done(ex, asio::steady_timer::time_point::max()) {}
    std::vector<Json> answers;
    // Requests still under way. It is set to the full number before the first one is spawned, so
    // an early finisher cannot bring it to 0 too soon.
    std::size_t left = 0;
    asio::steady_timer done;
  };
  const Json links = peer_manager.get_peer_list();
  // Shared, because each spawned coroutine holds on to the state for as long as it runs, whatever
  // becomes of this one.
  auto g = std::make_shared<Gathering>(co_await asio::this_coro::executor);
  // Sized once, before the requests start: each coroutine writes to its own index, and that index
  // keeps the answers in the order of the links.
  g->answers.resize(links.size());
  g->left = links.size();
  for (std::size_t i = 0; i < links.size(); ++i) {
    const std::string name = links[i].value("name", "");
    asio::co_spawn(
        http::event_loop(),
        [g, i, name, &peer_manager]() -> asio::awaitable<void> {
          try {
            g->answers[i] = co_await peer_manager.send_request_to_peer(name, "/dashboard");
          } catch (const std::exception& e) {
            // The slot keeps its null value, which add_workers_of skips. Catching here also lets
            // the countdown below run; without it the waiting coroutine would not be woken.
            log::error("Failed to get workers from {}: {}", name, e.what());
          }
          // The counter has no lock, so this counts on the spawned coroutines and the waiting one
          // not running at the same moment.
          if (--g->left == 0) g->done.cancel();
        },
        asio::detached);
  }
  // With no links nothing would ever cancel the timer, and if the last answer is already in, its
  // cancel has passed; in both cases the wait must be skipped.
  if (g->left > 0) {
    boost::system::error_code ec;
    // Cancelling ends the wait with operation_aborted. redirect_error puts that into ec, where it
    // is ignored, and keeps it from being thrown.
    co_await g->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  Json workers = Json::array();
  for (std::size_t i = 0; i < links.size(); ++i) add_workers_of(g->answers[i], links[i], workers);
  // Taken first, because the braced list below is evaluated from left to right and workers has
  // been moved from by the time count is reached.
  const std::size_t count = workers.size();
  co_return Json{{"status", true}, {"workers", std::move(workers)}, {"count", count}};
}

asio::awaitable<http::Response> run_workflow_on_peer(http::Request& req,
                                                     PeerConnectionManager& peer_manager) {
  const std::string peer_name = req.path_param("peer_name");
  const Json body = req.json_object();
  const std::string workflow_id = required_text(body, "workflow_id");
  if (workflow_id.empty()) throw http::HttpError(400, "workflow_id is required");
  // The default applies only when force is absent. An explicit null is not a boolean and is
  // refused, as 1 or "true" would be.
  const Json force = body.value("force", Json(false));
  if (!force.is_boolean()) throw http::HttpError(400, "force must be true or false");
  try {
    Json request{{"workflow_id", workflow_id}, {"force", force}};
    // The workflow runs under the peer's own workers, so no local worker is claimed or charged
    // here.
    Json answer = co_await peer_manager.send_request_to_peer(peer_name, "/workflow/action", "POST",
                                                             std::move(request));
    co_return answer;
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    log::error("Failed to run workflow on {}: {}", peer_name, e.what());
    throw http::HttpError(500, e.what());
  }
}

}  // namespace

asio::awaitable<Json> receive_and_execute_workflow(const Json& body) {
  const Json workflow = body.value("workflow_id", Json());
  Json info = body.value("worker_info", Json::object());
  // An explicit null is treated like an absent worker_info; both become an empty object, which the
  // check below refuses.
  if (info.is_null()) info = Json::object();
  log::info("[SHARE-RECEIVE] Execute request - workflow: {}, worker: {}, owner: {}",
            core::python_str(workflow), answer_field_text(info, "worker_id"),
            answer_field_text(info, "owner_peer"));
  const bool usable_workflow =
      workflow.is_string() && !workflow.get_ref<const std::string&>().empty();
  if (!usable_workflow || !info.is_object() || info.empty()) {
    log::warning("[SHARE-RECEIVE] Missing required parameters");
    throw http::HttpError(400, "workflow_id and worker_info are required");
  }
  // Stands outside the try block on purpose of status: its 400 reaches the caller unchanged, while
  // an error from the execution below, even an HttpError, becomes a 500.
  LentWorker worker = read_worker_info(info);
  log::info("[SHARE-RECEIVE] Starting execution...");
  std::string failure;
  try {
    Json answer = co_await execute_with_peer_worker(workflow.get<std::string>(), std::move(worker));
    log::info("[SHARE-RECEIVE] Execution completed: {}", answer_field_text(answer, "status"));
    // A script that failed also comes back this way, as an answer with status false; only errors
    // outside the scripts reach the handlers below.
    co_return answer;
  } catch (const http::HttpError& e) {
    failure = link_error_text(e);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log::error("[SHARE-RECEIVE] Failed to receive and execute: {}", failure);
  throw http::HttpError(500, failure);
}

void add_execute_routes(http::Routes r, Share& share) {
  namespace doc = http::doc;
  // The handlers keep references to share and its peer manager, so both must live as long as the
  // routes can be called.
  auto& peers = share.peer_manager;
  // owner_peer is not among the required fields because read_worker_info falls back to "unknown".
  // The 128 in the text repeats kSessionIdLimit and has to change with it.
  const Json worker_info =
      doc::object({{"worker_id", doc::one_of({doc::string(), doc::integer()})},
                   {"owner_peer", doc::string()},
                   {"session_id", doc::string("up to 128 letters, digits, - and _")}},
                  {"worker_id", "session_id"});
  // Describes the executor's answer in two places: as the result of /receive-execute and as
  // peer_response in /execute. Only three fields are required, because a workflow that cannot be
  // loaded is answered with just those.
  const Json executed =
      doc::closed(doc::object({{"status", doc::boolean("true: the run succeeded")},
                               {"message", doc::string()},
                               {"log_data", doc::nullable(log_row())},
                               {"started_at", doc::string()},
                               {"finished_at", doc::string()},
                               {"duration_ms", doc::integer("whole seconds, in milliseconds")},
                               {"session_id", doc::string()}},
                              {"status", "message", "log_data"}));
  r.get_async("/workers", [&peers](http::Request&) { return get_shared_workers(peers); },
              {.summary = "List the workers of every linked peer",
               .description = "Asks every linked peer for its dashboard (all at once, each "
                              "within the link's time-out) and lists the workers it reports in "
                              "its data.workers, each with the link's peer_name and peer_ip; a "
                              "peer that reports none, or does not answer, adds nothing.",
               .answer = doc::status_answer(
                   {{"workers",
                     doc::array(doc::object(
                                    {{"peer_name", doc::nullable(doc::string("the link's name"))},
                                     {"peer_ip", doc::nullable(doc::string("the link's address"))}},
                                    {"peer_name", "peer_ip"}),
                                "each peer's own entries, with the link they came over")},
                    {"count", doc::integer()}},
                   {"workers", "count"})})
      .post_async(
          "/execute",
          [&share](
              http::Request& req) { return execute_workflow_on_peer_with_my_worker(req, share); },
          {.summary = "Run a peer's workflow under a worker of this agent",
           .description = "Claims one free local worker, lends it to the peer for one run of "
                          "the peer's workflow, then frees and charges it and forwards the "
                          "peer's log record to the central server.",
           .body = doc::json_body(
               doc::object({{"peer_name", doc::string("a link's key")},
                            {"workflow_id", doc::string("the workflow's id at the peer")}},
                           {"peer_name", "workflow_id"}),
               Json{{"peer_name", "agent-demo"}, {"workflow_id", "wf-1"}}),
           .answer = doc::any_of(
               {doc::row({{"status", doc::boolean()},
                          {"message", doc::string()},
                          {"worker_id", doc::one_of({doc::string(), doc::integer()})},
                          {"session_id", doc::string()},
                          {"duration_ms", doc::integer("what the worker was charged")},
                          {"peer_log", doc::nullable(log_row())},
                          {"peer_response", peer_answer("the executor's answer", executed)}}),
                doc::row({{"status", doc::boolean("false")},
                          {"message", doc::string()},
                          {"error_code", doc::string("NO_WORKER_AVAILABLE")}})}),
           .answers = {{400, "detail \"peer_name and workflow_id are required\"."},
                       {404, "No link by the name: detail \"Peer not connected\"."}}})
      .post_async(
          "/receive-execute", receive_execute_route,
          {.summary = "Run a workflow of this agent under a peer's worker",
           .description = "The executor's side of a cross-peer run: runs the workflow from "
                          "this agent's catalogue under the lent worker and records it in the "
                          "execution log.",
           .body = doc::json_body(
               doc::object({{"workflow_id", doc::string()}, {"worker_info", worker_info}},
                           {"workflow_id", "worker_info"}),
               Json{{"workflow_id", "wf-1"},
                    {"worker_info",
                     {{"worker_id", 1}, {"session_id", "s-1"}, {"owner_peer", "agent-demo"}}}}),
           .answer = executed,
           .answers = {{400,
                        "detail \"workflow_id and worker_info are required\", or a "
                        "worker_info of the wrong form."}}})
      .post_async(
          "/peer/{peer_name}/workflow/action",
          [&peers](http::Request& req) { return run_workflow_on_peer(req, peers); },
          {.summary = "Run a workflow at a peer",
           .description = "Asks the peer to run one of its workflows with its own workers (the "
                          "peer's /workflow/action) and answers the peer's answer unchanged.",
           .params = {peer_name_param()},
           .body = doc::json_body(doc::object({{"workflow_id", doc::string()},
                                               {"force", doc::boolean("default false")}},
                                              {"workflow_id"}),
                                  Json{{"workflow_id", "wf-1"}}),
           .answer = peer_answer("the peer's run answer", engine::run_answer()),
           .answers = {{400,
                        "detail \"workflow_id is required\", or a force that is not "
                        "a boolean."},
                       {404, "No link by the name: detail \"Peer not connected\"."}}});
}

}  // namespace pemrox::share
