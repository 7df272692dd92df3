#include "engine/runner.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "core/log.hpp"
#include "core/pyvalue.hpp"
#include "core/text.hpp"
#include "crypto/content_key.hpp"
#include "crypto/envelope.hpp"
#include "engine/requirements.hpp"
#include "http/runtime.hpp"
#include "platform/async_io.hpp"
#include "python/child.hpp"
#include "python/spare.hpp"

namespace pemrox::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using python::SteadyClock;

// After its record, a child gets this long to end by itself; then it is terminated, and killed
// if it is still there after the second wait.
constexpr auto kExitWait = std::chrono::seconds(5);
constexpr auto kKillWait = std::chrono::seconds(2);

// Longest limit taken as given; anything above is this (about 31 years).
constexpr double kLongestLimit = 1e9;

// What the child is to run, or the failure that ended the step before the child got a job.
struct Prepared {
  std::optional<python::Job> job;
  python::Record failure;
};

Prepared failed(std::string type, std::string message) {
  Prepared p;
  p.failure = python::Record::failure(std::move(type), std::move(message));
  return p;
}

// Package check, task libraries and envelope, in that order; in the agent's process.
Prepared prepare(const std::string& command, const Json& kwargs) {
  auto session = kwargs.find("session_id");
  if (session == kwargs.end()) return failed("KeyError", "'session_id'");
  const std::string session_id =
      session->is_string() ? session->get<std::string>() : core::python_str(*session);

  const fs::path envelope = fs::path("scripts") / command / "run.py.enc";
  std::error_code ec;
  if (!is_package_name(command) || !fs::exists(envelope, ec))
    return failed("FileNotFoundError", "'" + command + "'와 관련된 기능을 찾을 수 없습니다.");

  std::optional<std::string> lib;
  try {
    lib = ensure_task_dependencies(command);
  } catch (const std::exception& e) {
    log::warning("[TASK_LIBS] Failed to ensure dependencies for '{}': {}", command, e.what());
  }

  Prepared p;
  try {
    p.job.emplace();
    p.job->source = crypto::open_envelope_file(crypto::content_key(), envelope);
  } catch (const crypto::CryptoError& e) {
    return failed("CryptoError", e.what());
  } catch (const std::exception& e) {
    return failed("Exception", e.what());
  }
  p.job->command = command;
  p.job->module = command + "_" + session_id;
  p.job->filename = "temp_run_" + session_id + ".py";
  p.job->kwargs = kwargs;
  p.job->lib = std::move(lib);
  return p;
}

// Preparations still running on the worker pool.
struct Preparations {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};

Preparations& preparations() {
  static Preparations p;
  return p;
}

// prepare() on the worker pool, awaited until `deadline`. Empty when the deadline passed first;
// the preparation (an installation, say) then goes on by itself and its result is dropped.
asio::awaitable<std::optional<Prepared>> prepare_within(const std::string& command,
                                                        const Json& kwargs,
                                                        SteadyClock::time_point deadline) {
  // The waiter's executor may be gone once it gave up (a private loop of run_script_sync): the
  // pool job hands its result over only while the waiter still waits, and the shared state holds
  // nothing of the executor.
  struct State {
    std::mutex mutex;
    asio::steady_timer* signal = nullptr;  // while the waiter waits
    std::optional<Prepared> result;
    std::exception_ptr error;
  };
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer signal(ex, deadline);
  auto state = std::make_shared<State>();
  state->signal = &signal;
  {
    std::lock_guard lock(preparations().mutex);
    ++preparations().running;
  }
  asio::post(http::worker_pool(), [state, ex, command, kwargs] {
    std::optional<Prepared> result;
    std::exception_ptr error;
    try {
      result = prepare(command, kwargs);
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(state->mutex);
      if (state->signal)
        asio::post(ex, [state, result = std::move(result), error]() mutable {
          std::lock_guard lock(state->mutex);
          if (!state->signal) return;
          state->result = std::move(result);
          state->error = error;
          state->signal->cancel();
        });
    }
    std::lock_guard lock(preparations().mutex);
    if (--preparations().running == 0) preparations().idle.notify_all();
  });
  boost::system::error_code ec;
  co_await signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  {
    std::lock_guard lock(state->mutex);
    state->signal = nullptr;
  }
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(state->result);
}

// Ends a child that is still there after the wait ran out or the step failed, with every
// process of its group.
asio::awaitable<void> stop_step(python::Child& child, const std::string& cmd) {
  if (!child.process().ended())
    log::error("[TIMEOUT] 스크립트 '{}' 실행 중 타임아웃 또는 오류 발생, 프로세스 종료 중...", cmd);
  co_await platform::async_stop(child.process(), kKillWait, true);
}

// A spare child when one fits, else one started now.
python::Child start_child() {
  try {
    return python::take_child();
  } catch (const std::system_error& e) {
    const std::string message =
        "cannot start the task-script interpreter '" + python::interpreter() + "': " + e.what();
    throw ScriptError("OSError: " + message, "OSError", message);
  }
}

// A child that sent its record (or was called off) gets kExitWait to end by itself.
void let_end(python::Child& child, const std::string& cmd) {
  if (child.wait_exit(kExitWait)) return;
  log::warning("[TIMEOUT] 스크립트 '{}' 프로세스가 종료되지 않아 강제 종료합니다.", cmd);
  child.process().stop(kKillWait);
}

// The same on the event loop, owning the child: a child that sent its record (or was called
// off) gets kExitWait to end by itself; then it alone is stopped (what the script started on
// purpose stays). Its log records are still forwarded meanwhile.
asio::awaitable<void> let_end_async(python::Child child, std::string cmd) {
  try {
    const bool ended = co_await child.async_wait_exit(kExitWait);
    if (ended) co_return;
    log::warning("[TIMEOUT] 스크립트 '{}' 프로세스가 종료되지 않아 강제 종료합니다.", cmd);
    co_await platform::async_stop(child.process(), kKillWait, false);
  } catch (const std::exception& e) {
    log::error("Ending the process of script '{}' failed: {}", cmd, e.what());
  }
}

bool mentions_timeout(std::string_view text) {
  return core::to_lower_ascii(text).find("timeout") != std::string::npos;
}

struct Limit {
  SteadyClock::duration duration;
  std::string text;  // as the time-out message shows it
};

// Takes kwargs["timeout"] out of the script's arguments and reads it as the step's limit.
Limit take_limit(Json& kwargs) {
  Limit limit{std::chrono::seconds(kDefaultScriptTimeout), std::to_string(kDefaultScriptTimeout)};
  auto it = kwargs.find("timeout");
  if (it == kwargs.end()) return limit;
  const Json value = *it;
  kwargs.erase(it);
  if (value.is_null()) return limit;

  std::optional<double> seconds;
  if (value.is_number()) {
    seconds = value.get<double>();
    limit.text = core::python_str(value);
  } else if (value.is_string()) {
    const std::string text = core::trim(value.get<std::string>());
    double parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
      seconds = parsed;
      limit.text = text;
    }
  }
  if (!seconds || std::isnan(*seconds) || *seconds < 0) {
    const std::string message = "'timeout' must be a non-negative number of seconds, not " +
                                core::python_repr_string(core::python_str(value));
    throw ScriptError("ValueError: " + message, "ValueError", message);
  }
  limit.duration = std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(std::min(*seconds, kLongestLimit)));
  return limit;
}

}  // namespace

ScriptError::ScriptError(const std::string& text, std::string error_type, std::string error_message,
                         std::string traceback)
    : std::runtime_error(text),
      error_type_(std::move(error_type)),
      error_message_(std::move(error_message)),
      traceback_(std::move(traceback)) {}

bool is_package_name(std::string_view command) {
  if (command.empty() || command == "." || command == "..") return false;
  return command.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

struct StepStop::State {
  std::mutex m;
  std::condition_variable changed;
  bool requested = false;
  std::set<platform::Process*> running;
};

StepStop::StepStop() : state_(std::make_shared<State>()) {}
StepStop::~StepStop() = default;

bool StepStop::requested() const {
  std::lock_guard lock(state_->m);
  return state_->requested;
}

// The children are signalled under the lock; their owners leave the set (under it) before they
// reap, so a signal never reaches a group id that has been given to someone else.
void StepStop::request(std::chrono::steady_clock::duration grace) {
  std::unique_lock lock(state_->m);
  state_->requested = true;
  for (platform::Process* p : state_->running) p->terminate_group();
  if (state_->changed.wait_for(lock, grace, [&] { return state_->running.empty(); })) return;
  for (platform::Process* p : state_->running) p->kill_group();
}

namespace {

// A running child in the sets of up to two StepStops, for as long as it has not been reaped.
class Stoppable {
 public:
  Stoppable(platform::Process& process, StepStop::State* first, StepStop::State* second = nullptr)
      : states_{first, second} {
    for (StepStop::State* state : states_) {
      if (!state) continue;
      std::lock_guard lock(state->m);
      if (state->requested) process.kill_group();
      state->running.insert(&process);
    }
    process_ = &process;
  }
  ~Stoppable() { leave(); }
  void leave() {
    if (!process_) return;
    for (StepStop::State* state : states_) {
      if (!state) continue;
      std::lock_guard lock(state->m);
      state->running.erase(process_);
      state->changed.notify_all();
    }
    process_ = nullptr;
  }
  // Whether one of the stops was requested (its child was or is being ended).
  bool requested() const {
    for (StepStop::State* state : states_) {
      if (!state) continue;
      std::lock_guard lock(state->m);
      if (state->requested) return true;
    }
    return false;
  }

 private:
  std::array<StepStop::State*, 2> states_;
  platform::Process* process_ = nullptr;
};

ScriptResult run_direct(const std::string& command, const Json& kwargs_in, StepStop::State* stop,
                        StepStop::State* also) {
  const Json kwargs = kwargs_in.is_object() ? kwargs_in : Json::object();
  python::Child child = start_child();
  Stoppable stoppable(child.process(), stop, also);
  Prepared prep = prepare(command, kwargs);
  python::Record record;
  if (!prep.job) {
    stoppable.leave();
    child.cancel();
    record = prep.failure;
  } else {
    child.send(*prep.job);
    const auto outcome = child.wait_record(std::nullopt, record);
    const bool stopped = stoppable.requested();
    stoppable.leave();
    if (outcome != python::Child::Outcome::record) {
      // A stopped step ends what its script started too (the leader is not reaped yet).
      if (stopped)
        child.process().stop_group(kKillWait);
      else
        child.process().wait();
      const std::string message = "the process of script '" + command +
                                  "' ended without a result (exit status " +
                                  std::to_string(child.process().exit_status().value_or(-1)) + ")";
      throw ScriptError(message, "ChildProcessError", message);
    }
  }
  let_end(child, command);
  if (record.success)
    return {std::move(record.result), std::move(record.result_str), std::move(record.result_text)};
  if (record.error_type.find("FileNotFoundError") != std::string::npos)
    throw ScriptNotFoundError(record.error_message, record.error_type, record.error_message,
                              record.traceback);
  throw ScriptError(record.error_message, record.error_type, record.error_message,
                    record.traceback);
}

}  // namespace

ScriptResult run_script(const std::string& command, const Json& kwargs) {
  return run_direct(command, kwargs, nullptr, nullptr);
}

ScriptResult run_script(const std::string& command, const Json& kwargs, StepStop& stop,
                        StepStop* also) {
  return run_direct(command, kwargs, stop.state_.get(), also ? also->state_.get() : nullptr);
}

ScriptResult run_script_sync(const std::string& cmd, const Json& kwargs) {
  asio::io_context loop;
  std::optional<ScriptResult> result;
  std::exception_ptr error;
  asio::co_spawn(loop, run_script_async(cmd, kwargs), [&](std::exception_ptr e, ScriptResult r) {
    error = e;
    if (!e) result = std::move(r);
  });
  loop.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

asio::awaitable<ScriptResult> run_script_async(const std::string& cmd, const Json& kwargs_in,
                                               StepStop* stop) {
  Json kwargs = kwargs_in.is_object() ? kwargs_in : Json::object();
  const Limit limit = take_limit(kwargs);
  const std::string timeout_text =
      "스크립트 '" + cmd + "' 실행이 " + limit.text + "초를 초과하여 중단되었습니다.";

  python::Child child = start_child();
  // Counted from the take: a spare may have been started long before.
  const auto deadline = SteadyClock::now() + limit.duration;
  // The child leaves the stop's set before it is reaped or handed on.
  Stoppable stoppable(child.process(), stop ? stop->state_.get() : nullptr);

  const ScriptTimeoutError timed_out(timeout_text, "TimeoutError", timeout_text);

  python::Record record;
  std::optional<Prepared> prep = co_await prepare_within(cmd, kwargs, deadline);
  if (!prep) {
    stoppable.leave();
    child.cancel();
    co_await stop_step(child, cmd);
    throw timed_out;
  }
  if (!prep->job) {
    child.cancel();
    record = prep->failure;
  } else {
    const std::optional<SteadyClock::time_point> send_until = deadline;
    co_await child.async_send(*prep->job, send_until);
    const std::optional<SteadyClock::time_point> until = deadline;
    const python::Child::Outcome outcome = co_await child.async_wait_record(until, record);
    switch (outcome) {
      case python::Child::Outcome::record:
        break;
      case python::Child::Outcome::deadline:
        stoppable.leave();
        co_await stop_step(child, cmd);
        throw timed_out;
      case python::Child::Outcome::overflow: {
        stoppable.leave();
        co_await stop_step(child, cmd);
        const std::string message = fmt::format(
            "the process of script '{}' wrote more than {} MiB on its record channel without a "
            "readable message and was stopped",
            cmd, python::kRecordChannelCap >> 20);
        throw ScriptError("ChildProcessError: " + message, "ChildProcessError", message);
      }
      case python::Child::Outcome::ended: {
        // A child that ended without a record (a crash, os._exit) fails the step as one that
        // never answered, but at once rather than when the limit runs out.
        const bool ended = co_await platform::async_wait_end(child.process(), until);
        const bool stopped = stoppable.requested();  // ended on purpose: not the script's fault
        stoppable.leave();
        co_await stop_step(child, cmd);
        if (ended && !stopped)
          log::error(
              "[SCRIPT ERROR] The process of script '{}' ended without a result (exit "
              "status {})",
              cmd, child.process().exit_status().value_or(-1));
        throw timed_out;
      }
    }
  }
  // The step has its result; the child's end is awaited beside what comes next.
  stoppable.leave();
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, let_end_async(std::move(child), cmd), asio::detached);

  if (record.success)
    co_return ScriptResult{std::move(record.result), std::move(record.result_str),
                           std::move(record.result_text)};

  if (!record.traceback.empty())
    log::error("[SCRIPT ERROR] 스크립트 '{}' 실행 중 오류:\n{}", cmd, record.traceback);
  const bool not_found = record.error_type.find("FileNotFoundError") != std::string::npos;
  const bool message_only =
      not_found || record.error_type.find("GmailSendError") != std::string::npos;
  const std::string text =
      message_only ? record.error_message : record.error_type + ": " + record.error_message;

  if (mentions_timeout(text))
    throw ScriptTimeoutError(timeout_text, record.error_type, record.error_message,
                             record.traceback);
  if (not_found)
    throw ScriptNotFoundError(text, record.error_type, record.error_message, record.traceback);
  throw ScriptError(text, record.error_type, record.error_message, record.traceback);
}

void wait_for_step_preparations() {
  Preparations& p = preparations();
  std::unique_lock lock(p.mutex);
  p.idle.wait(lock, [&] { return p.running == 0; });
}

}  // namespace pemrox::engine
