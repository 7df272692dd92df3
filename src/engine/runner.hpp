#pragma once
// The script runner. A step's task script (scripts/<command>/run.py.enc) is opened by the agent
// and run in a fresh Python child (python/child.hpp; a spare one started ahead of time when one
// fits, python/spare.hpp); its decrypted source never touches the disk.
//
//   run_script       the direct call (scheduled runs, runs for peers): no time limit; a failure
//                    carries the script's own message.
//   run_script_sync  _run_script_sync, one step of a console run: a time limit counted from the
//                    moment the step has its child, the stop waits, and the error texts a run
//                    records.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/pyjson.hpp"

namespace pemrox::engine {

// What a script's `run` returned.
struct ScriptResult {
  Json value;        // its JSON form; a value without one is kept as its text form
  std::string text;  // Python's str() of the value: what step records and approvals store
  // The value's exact JSON text where `value` cannot hold it (integers beyond 64 bits).
  std::optional<std::string> json_text;
};

// A failed step. what() is the text the caller records; the other members are the failure as
// the child reported it (kind, message, formatted traceback; empty when it never got that far).
class ScriptError : public std::runtime_error {
 public:
  ScriptError(const std::string& text, std::string error_type, std::string error_message,
              std::string traceback = {});
  const std::string& error_type() const { return error_type_; }
  const std::string& error_message() const { return error_message_; }
  const std::string& traceback() const { return traceback_; }

 private:
  std::string error_type_;
  std::string error_message_;
  std::string traceback_;
};

// The package has no run.py.enc (or the script raised a FileNotFoundError).
class ScriptNotFoundError : public ScriptError {
 public:
  using ScriptError::ScriptError;
};

// No result within the time limit, or a failure text that mentions a time-out.
class ScriptTimeoutError : public ScriptError {
 public:
  using ScriptError::ScriptError;
};

inline constexpr int kDefaultScriptTimeout = 300;  // seconds

// True when `command` can name a script package: one plain folder name (not empty, ".", "..",
// and without path separators or NUL). Other names have no package.
bool is_package_name(std::string_view command);

// run_script: runs scripts/<command>/run.py.enc in a fresh child and waits for it without a time
// limit. kwargs must hold `session_id` (it names the module, "<command>_<session_id>", and the
// file name "temp_run_<session_id>.py" the source is compiled under). The script's task library
// folder (ensure_task_dependencies) is on its module search path while it runs. Throws
// ScriptError with the script's own message as what() (ScriptNotFoundError for a missing
// package).
ScriptResult run_script(const std::string& command, const Json& kwargs);

// Lets another thread end the children of direct calls (run_script) made under it: the
// scheduler's stop ends the scheduled steps still running. A call made after request() fails at
// once; a child it ends makes its call fail as a child that ended without a result.
class StepStop {
 public:
  StepStop();
  ~StepStop();
  StepStop(const StepStop&) = delete;
  StepStop& operator=(const StepStop&) = delete;

  // Terminates every running child's group, waits up to `grace` for them, then kills the rest.
  void request(std::chrono::steady_clock::duration grace);
  bool requested() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  friend ScriptResult run_script(const std::string&, const Json&, StepStop&, StepStop*);
  friend boost::asio::awaitable<ScriptResult> run_script_async(const std::string&, const Json&,
                                                               StepStop*);
};
// The child is ended by either stop (`also`: the run's own, beside the scheduler's).
ScriptResult run_script(const std::string& command, const Json& kwargs, StepStop& stop,
                        StepStop* also = nullptr);

// _run_script_sync: the same child under a time limit. kwargs["timeout"], when present and not
// null, is the limit in seconds (a number, or a text holding one) and is not passed to the
// script; otherwise the limit is kDefaultScriptTimeout. Throws ScriptError whose what() follows
// the error mapping: "{error_type}: {message}", the message alone for FileNotFoundError and
// GmailSendError, and ScriptTimeoutError "스크립트 '{cmd}' 실행이 {timeout}초를 초과하여
// 중단되었습니다." when no result came in time or the text mentions "timeout" in any case.
ScriptResult run_script_sync(const std::string& cmd, const Json& kwargs);

// _run_script_sync on the calling coroutine's executor: the child's channels and its end are
// awaited there, so a running step holds no thread. The step's result is answered as soon as its
// record arrives; the child's end (and the stop of one that lingers) is awaited on the same
// executor beside what the caller does next. A time-out, a failure or an overlong record
// channel ends the child's whole process group; a script that returned keeps what it started.
// A request of `stop` ends the child (and its group) as one that ended without a record.
boost::asio::awaitable<ScriptResult> run_script_async(const std::string& cmd, const Json& kwargs,
                                                      StepStop* stop = nullptr);

// Waits until every step preparation (package check, task libraries, envelope) that a step
// started has ended, including those whose step gave up on them at its time limit.
void wait_for_step_preparations();

}  // namespace pemrox::engine
