#pragma once
// The Python child: a fresh interpreter (the task-script interpreter, PEMROX_PYTHON) running a
// small bootstrap program of the agent. The agent hands it one job on a channel of its own: the
// source text, the module and file name to compile it under, the keyword arguments and the task
// library folder. The child compiles and runs the source without writing it anywhere, calls its
// `run` with keyword arguments only, and sends back exactly one result record on a second
// channel, preceded by any log records (which the agent writes to app.log). What a script prints
// goes to the agent's standard output and cannot reach either channel.
#include <optional>
#include <string>
#include <string_view>

#include "core/pyjson.hpp"
#include "python/process.hpp"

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

// The one result record of a child.
struct Record {
  bool success = false;
  Json result;             // success: the value `run` returned, in its JSON form
  std::string result_str;  // success: Python's str() of that value (empty for declarations)
  // Failure: the exception's class name, its message and the formatted traceback. Absent fields
  // of a record read as the defaults below.
  std::string error_type = "Exception";
  std::string error_message = "Unknown error";
  std::string traceback;

  static Record failure(std::string type, std::string message, std::string traceback = {});
};

// The interpreter that runs task scripts: the PEMROX_PYTHON setting, "python3" when unset.
std::string interpreter();

// The bootstrap program text the child runs with "-c".
std::string_view bootstrap_program();

class Child {
 public:
  // Starts the interpreter with the bootstrap; it waits for its job. Throws std::system_error
  // when the interpreter cannot be started.
  explicit Child(const std::string& python = interpreter());
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;

  SteadyClock::time_point started() const { return process_.started(); }
  Process& process() { return process_; }

  // Hands the job over and closes the job channel. False when the child ended or `deadline`
  // passed before it took the whole job.
  bool send(const Job& job, std::optional<SteadyClock::time_point> deadline = std::nullopt);
  // Closes the job channel without a job: the child ends at once, running nothing.
  void cancel();

  enum class Outcome { record, ended, deadline };
  // Waits for the result record, writing log records to app.log as they come. `ended`: the
  // child ended (or closed its channel) without a record.
  Outcome wait_record(std::optional<SteadyClock::time_point> deadline, Record& record);

  // Waits up to `d` for the child to end, still forwarding its log records; true when it ended.
  bool wait_exit(SteadyClock::duration d);

 private:
  // Reads what the record channel holds, waiting until `deadline` at most. Returns false once
  // the channel is closed.
  bool pump(std::optional<SteadyClock::time_point> deadline, bool stop_at_record);
  void handle_line(std::string_view line);

  // Declared before process_: its start-up sets them.
  int job_fd_ = -1;
  int out_fd_ = -1;
  Process process_;
  std::string buffer_;
  std::optional<Record> record_;
};

// Parses one record object as the bootstrap writes it.
Record parse_record(const Json& record);

// A JSON value in Python's marshal format (how the job reaches the child): marshal.loads gives
// the value json.loads would. Malformed UTF-8 in texts becomes U+FFFD.
std::string marshal_dumps(const Json& value);

}  // namespace pemrox::python
