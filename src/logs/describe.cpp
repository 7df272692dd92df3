// Step descriptions: what a package's info.py `run()` returns, evaluated in one fresh Python child
// for all the steps of a record.
#include "engine/runner.hpp"
#include "logs/logs.hpp"
#include "python/child.hpp"

namespace pemrox::logs {
namespace {

constexpr auto kDescriptionTimeout = std::chrono::seconds(30);

// Runs in the child: every info.py is loaded afresh; a package without one, or whose module has
// no callable `run`, is described by its command name.
constexpr const char* kDescribeSource = R"PY(
import os


def run(commands):
    described = []
    for command in commands:
        path = os.path.join("scripts", command, "info.py")
        if not os.path.isfile(path):
            described.append(command)
            continue
        with open(path, encoding="utf-8") as f:
            code = compile(f.read(), path, "exec")
        namespace = {"__name__": command + "_info", "__file__": path}
        exec(code, namespace)
        fn = namespace.get("run")
        described.append(fn() if callable(fn) else command)
    return described
)PY";

}  // namespace

Json describe_steps(const std::vector<std::string>& commands) {
  Json described = Json::array();
  for (const std::string& command : commands) described.push_back(command);
  // Only plain package names can have an info.py; the others are shown as they are.
  Json packaged = Json::array();
  std::vector<std::size_t> where;
  for (std::size_t i = 0; i < commands.size(); ++i)
    if (engine::is_package_name(commands[i])) {
      packaged.push_back(commands[i]);
      where.push_back(i);
    }
  if (packaged.empty()) return described;

  python::Job job;
  job.command = "step descriptions";
  job.module = "step_descriptions";
  job.filename = "step_descriptions.py";
  job.source = kDescribeSource;
  job.kwargs = Json{{"commands", packaged}};
  python::Child child;
  const auto deadline = child.started() + kDescriptionTimeout;
  python::Record record;
  python::Child::Outcome outcome = python::Child::Outcome::ended;
  if (child.send(job, deadline)) outcome = child.wait_record(deadline, record);
  if (!child.wait_exit(std::chrono::seconds(2))) child.process().stop(std::chrono::seconds(2));
  if (outcome == python::Child::Outcome::deadline)
    throw std::runtime_error("step descriptions took longer than 30 seconds");
  if (outcome != python::Child::Outcome::record)
    throw std::runtime_error("the step description child ended without an answer");
  if (!record.success) throw std::runtime_error(record.error_message);
  if (!record.result.is_array() || record.result.size() != where.size())
    throw std::runtime_error("unexpected step descriptions");
  for (std::size_t k = 0; k < where.size(); ++k) described[where[k]] = record.result[k];
  return described;
}

Json get_script_step_description(const std::string& command) {
  return describe_steps({command}).at(0);
}

}  // namespace pemrox::logs
