#pragma once
// The Python child: a fresh interpreter (the task-script interpreter, PEMROX_PYTHON) running a
// small bootstrap program of the agent. The agent hands it one job on a channel of its own: the
// source text, the module and file name to compile it under, the keyword arguments and the task
// library folder. The child compiles and runs the source without writing it anywhere, calls its
// `run` with keyword arguments only, and sends back exactly one result record on a second
// channel, preceded by any log records (which the agent writes to app.log). What a script prints
// goes to the agent's standard output and cannot reach either channel.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/pyjson.hpp"
#include "platform/process.hpp"
#include "python/process.hpp"
#include "python/record_channel.hpp"

namespace pemrox::python {

struct Job {
  std::string command;   // the script's command, for messages
  std::string module;    // module name of the source
  std::string filename;  // the file name tracebacks and __file__ show; nothing is written there
  std::string source;    // Python source text (UTF-8)
  Json kwargs = Json::object();
  // Put at the front of the module search path while the script runs.
  std::optional<std::string> lib;
  // A requirement declaration: a module without `run` answers {}, and a result without a JSON
  // form is a failure instead of being kept by its text form.
  bool declaration = false;
};

// The interpreter that runs task scripts: the PEMROX_PYTHON setting, "python3" when unset.
std::string interpreter();

// The bootstrap program text the child runs with "-c".
std::string_view bootstrap_program();

class Child {
 public:
  // Starts the interpreter with the bootstrap, leading a process group of its own; it waits for
  // its job. Throws std::system_error when the interpreter cannot be started.
  explicit Child(const std::string& python = interpreter());
  Child(Child&& other) noexcept = default;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;

  SteadyClock::time_point started() const { return process_.started(); }
  Process& process() { return process_; }

  // How far a child without a job has come, without waiting: still starting, loaded and waiting
  // for its job, or gone (ended, or closed its channel).
  enum class Readiness { starting, waiting, gone };
  Readiness readiness();
  // Readable once readiness() may have changed (the record channel); -1 once it is closed.
  int readiness_fd() const { return out_ended_ ? -1 : out_.get(); }

  // Hands the job over and closes the job channel. False when the child ended or `deadline`
  // passed before it took the whole job.
  bool send(const Job& job, std::optional<SteadyClock::time_point> deadline = std::nullopt);
  // Closes the job channel without a job: the child ends at once, running nothing.
  void cancel();

  // ended: the child ended (or closed its channel) without a record. overflow: it sent more
  // than kRecordChannelCap (see there) and must be ended.
  enum class Outcome { record, ended, deadline, overflow };
  // Waits for the result record, writing log records to app.log as they come.
  Outcome wait_record(std::optional<SteadyClock::time_point> deadline, Record& record);
  // Waits up to `d` for the child to end, still forwarding its log records; true when it ended.
  bool wait_exit(SteadyClock::duration d);

  // The same three waits on the calling coroutine's executor, holding no thread.
  boost::asio::awaitable<bool> async_send(const Job& job,
                                          std::optional<SteadyClock::time_point> deadline);
  boost::asio::awaitable<Outcome> async_wait_record(std::optional<SteadyClock::time_point> deadline,
                                                    Record& record);
  boost::asio::awaitable<bool> async_wait_exit(SteadyClock::duration d);

 private:
  enum class Read { later, closed, record, overflow };
  // Takes what the record channel holds now, without waiting.
  Read drain(bool stop_at_record);
  Outcome outcome_after(Read r, Record& record);

  platform::Fd job_;
  platform::Fd out_;
  bool out_ended_ = false;
  Process process_;
  RecordChannel records_;
};

// A JSON value in Python's marshal format (how the job reaches the child): marshal.loads gives
// the value json.loads would. Malformed UTF-8 in texts becomes U+FFFD.
std::string marshal_dumps(const Json& value);

}  // namespace pemrox::python
