/*
 * Runs a package's encrypted declaration script in a Python child and turns the object it returns
 * into parameter lists, pip package lists, system dependencies and install states. The query
 * functions funnel into read_declarations, which answers from a shared cache where it can and
 * otherwise runs several children side by side. Parameter reads let a failed declaration reach the
 * caller, while pip and system reads log it and answer as if nothing were declared.
 * ensure_task_dependencies fills a package's library folder with pip while holding a claim on it,
 * and the status functions consult that claim's mark so that a half-filled folder does not count
 * as installed.
 */
#include "engine/requirements.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "core/log.hpp"
#include "core/pyvalue.hpp"
#include "core/text.hpp"
#include "crypto/content_key.hpp"
#include "crypto/envelope.hpp"
#include "engine/declaration_cache.hpp"
#include "engine/runner.hpp"
#include "engine/workflow.hpp"
#include "python/child.hpp"
#include "python/process.hpp"

namespace pemrox::engine {
namespace {

namespace fs = std::filesystem;
using python::SteadyClock;

// Reserved keys inside a declaration: their values describe packages and system dependencies, so
// parameters_of strips both before the rest is treated as run parameters.
constexpr const char* kPipKey = "__pip_packages__";
constexpr const char* kSystemKey = "__system_dependencies__";

fs::path declaration_file(const std::string& command) {
  return fs::path("scripts") / command / "require.py.enc";
}

// One read of a declaration: started (envelope opened, child started, job sent) on
// construction, collected by get(). Reads of several packages can thus run side by side.
class DeclarationRead {
 public:
  // A failure to start is kept rather than thrown, so one bad package does not interrupt the
  // launch of the others; get() raises it when that package's turn comes.
  DeclarationRead(std::string command, const std::string& suffix) : command_(std::move(command)) {
    try {
      start(suffix);
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  // The value `run()` returned; {} when the package has no declaration or it has no `run`.
  Json get() {
    // Call this once per read: the result of a child is moved out at the end, so a second call
    // would not find it again.
    if (error_) std::rethrow_exception(error_);
    if (ready_) return *ready_;
    python::Record record;
    const auto outcome = child_->wait_record(deadline_, record);
    // A child that delivered its record gets five seconds to exit by itself. One that lingers, hit
    // the deadline or ended without a record is stopped here, before any of the throws below can
    // leave the function.
    if (outcome == python::Child::Outcome::record && child_->wait_exit(std::chrono::seconds(5))) {
    } else {
      child_->process().stop(std::chrono::seconds(2));
    }
    if (outcome == python::Child::Outcome::deadline)
      throw std::runtime_error(
          fmt::format("the requirement declaration of '{}' did not finish within {} seconds",
                      command_, kDeclarationTimeout));
    if (outcome == python::Child::Outcome::ended)
      throw std::runtime_error(
          fmt::format("the requirement declaration of '{}' ended without a result (exit status {})",
                      command_, child_->process().exit_status().value_or(-1)));
    // The script ran but raised: its own error type, message and traceback travel on in the
    // exception, unlike the two cases above, where there is no record to quote.
    if (!record.success)
      throw ScriptError(record.error_type + ": " + record.error_message, record.error_type,
                        record.error_message, record.traceback);
    return std::move(record.result);
  }

 private:
  // Every suffix reads the same require.py.enc; what differs is the module name the code runs
  // under. For command "mail" and suffix "_require_pip" the child sees module "mail_require_pip"
  // and file name "mail_require_pip.py".
  void start(const std::string& suffix) {
    const fs::path file = declaration_file(command_);
    std::error_code ec;
    // The name is tested before the disk is touched, so a command that is not a package name never
    // leads to a file lookup. Both cases answer {} without starting a child.
    if (!is_package_name(command_) || !fs::exists(file, ec)) {
      ready_ = Json::object();
      return;
    }
    python::Job job;
    // The envelope is opened before the child is created, so a file that cannot be opened costs no
    // process.
    job.source = crypto::open_envelope_file(crypto::content_key(), file);
    job.command = command_;
    job.module = command_ + suffix;
    job.filename = job.module + ".py";
    job.declaration = true;
    child_.emplace();
    // The limit counts from the child's start and also covers sending the job. Time spent
    // collecting earlier reads therefore counts against a child that is already running.
    deadline_ = child_->started() + std::chrono::seconds(kDeclarationTimeout);
    child_->send(job, deadline_);
  }

  std::string command_;
  std::optional<python::Child> child_;
  std::optional<Json> ready_;
  std::exception_ptr error_;
  SteadyClock::time_point deadline_;
};

// The value of one read, or its failure.
struct ReadOutcome {
  // Stays null when the read failed; go through get(), which raises the stored error instead of
  // handing out that null.
  Json value;
  std::exception_ptr error;

  const Json& get() const {
    if (error) std::rethrow_exception(error);
    return value;
  }
};

// Shared by all reads in this process; read_declarations does both the lookups and the stores.
DeclarationCache declaration_cache;

// The file as an absolute path (the data folder is the working directory) and the module name.
std::string cache_key(const std::string& command, const std::string& suffix) {
  // The suffix is part of the key because the same file can return a different value under each
  // module name.
  return fs::absolute(declaration_file(command)).string() + "\n" + suffix;
}

// Runs the reads that the cache cannot answer, a few children at a time, and answers every
// outcome in the given order. Only values are kept: a failed read is tried again next time.
std::vector<ReadOutcome> read_declarations(
    const std::vector<std::pair<std::string, std::string>>& reads) {
  std::vector<ReadOutcome> outcomes(reads.size());
  std::vector<std::optional<DeclarationCache::Identity>> identities(reads.size());
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const auto& [command, suffix] = reads[i];
    // The identity is taken before the file is opened for reading. If the file is replaced in
    // between, the new value is stored under the old identity, not the old value under the new
    // one.
    if (is_package_name(command))
      identities[i] = DeclarationCache::identify(declaration_file(command));
    if (identities[i])
      if (auto hit = declaration_cache.find(cache_key(command, suffix), *identities[i])) {
        outcomes[i].value = std::move(*hit);
        continue;
      }
    pending.push_back(i);
  }
  // hardware_concurrency may report 0 when the count is unknown, so at least two children are
  // allowed.
  const std::size_t window = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::optional<DeclarationRead>> running(pending.size());
  std::size_t next = 0;
  for (std::size_t k = 0; k < pending.size(); ++k) {
    // Tops up the window before collecting read k. With six pending reads and a window of four,
    // k=0 starts reads 0 to 3, k=1 starts read 4 and k=2 starts read 5. Collection goes in order,
    // so a slow read holds back the launch of later ones.
    for (; next < pending.size() && next < k + window; ++next)
      running[next].emplace(reads[pending[next]].first, reads[pending[next]].second);
    const std::size_t i = pending[k];
    try {
      outcomes[i].value = running[k]->get();
      if (identities[i])
        declaration_cache.store(cache_key(reads[i].first, reads[i].second), *identities[i],
                                outcomes[i].value);
    } catch (...) {
      outcomes[i].error = std::current_exception();
    }
    // Destroys the finished read before the next turn starts another, which keeps the number of
    // live reads within the window.
    running[k].reset();
  }
  return outcomes;
}

Json read_declaration(const std::string& command, const std::string& suffix) {
  return read_declarations({{command, suffix}}).front().get();
}

// The declaration is taken by value, so erasing keys leaves the caller's outcome untouched.
// Anything but an object is an error here, whereas pip_packages_of turns the same case into an
// empty list.
Json parameters_of(const std::string& command, Json declaration,
                   const std::vector<std::string>& exclude_keys) {
  if (!declaration.is_object())
    throw std::runtime_error(fmt::format("the requirement declaration of '{}' is not an object: {}",
                                         command, core::python_str(declaration)));
  declaration.erase(kPipKey);
  declaration.erase(kSystemKey);
  for (const auto& key : exclude_keys) declaration.erase(key);
  return declaration;
}

// A failed read, a non-object, a missing key and a value that is not an array all give an empty
// array. Callers cannot tell these from a package that needs nothing; the first two leave a log
// line.
Json pip_packages_of(const std::string& command, const ReadOutcome& read) {
  try {
    const Json& declaration = read.get();
    if (!declaration.is_object())
      throw std::runtime_error("the requirement declaration is not an object");
    auto it = declaration.find(kPipKey);
    return it != declaration.end() && it->is_array() ? *it : Json::array();
  } catch (const std::exception& e) {
    log::error("[PIP_PACKAGES] Error getting pip packages for '{}': {}", command, e.what());
    return Json::array();
  }
}

// Folders held by an installer; those being filled now are marked.
core::FolderClaims task_lib_claims;

bool being_filled(const std::string& command) { return task_lib_claims.marked(command); }

// A missing folder, a plain file and a folder that cannot be listed all count as having no
// entries.
bool has_entries(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  fs::directory_iterator it(folder, ec);
  return !ec && it != fs::directory_iterator();
}

// The answer is all or nothing: the folder is not compared with the individual packages, so
// "missing" is either empty or the whole list. A package without requirements counts as installed
// even when it has no folder.
Json installation_status(const std::string& command, const Json& packages) {
  const bool none = packages.empty();
  const bool installed = none || (!being_filled(command) && has_entries(task_lib_path(command)));
  Json status = Json::object();
  status["required"] = packages;
  status["installed"] = installed;
  status["missing"] = installed ? Json::array() : packages;
  return status;
}

// The specifiers as installer arguments. Anything but a text, and any text the installer would
// read as an option of its own, is refused.
std::vector<std::string> installer_specifiers(const Json& packages) {
  std::vector<std::string> specifiers;
  for (const Json& p : packages) {
    if (!p.is_string())
      throw std::invalid_argument("pip requirement is not a text: " + core::python_str(p));
    const std::string text = p.get<std::string>();
    // The test runs on the trimmed text, so " --pre" is refused just like "--pre", while accepted
    // texts are passed on as written.
    if (core::trim(text).rfind('-', 0) == 0)
      throw std::invalid_argument("pip requirement looks like an installer option: " +
                                  core::python_repr_string(text));
    specifiers.push_back(text);
  }
  return specifiers;
}

}  // namespace

// Construction takes the claim without marking it, so a holder that merely looks at the folder
// does not make it read as not installed.
TaskLibFill::TaskLibFill(std::string command)
    : claim_(task_lib_claims.claim({std::move(command)})) {}

void TaskLibFill::filling() { claim_.mark(); }

// Failures of the declaration reach the caller, since an empty answer would look like a package
// without parameters.
Json get_requirements(const std::string& command, const std::vector<std::string>& exclude_keys) {
  return parameters_of(command, read_declaration(command, "_require"), exclude_keys);
}

Json get_pip_packages(const std::string& command) {
  return pip_packages_of(command, read_declarations({{command, "_require_pip"}}).front());
}

// The read sits inside the try, so a script error, a timeout and a wrong shape all end as a log
// line and {}.
Json get_system_dependencies(const std::string& command) {
  try {
    Json declaration = read_declaration(command, "_require_system");
    if (!declaration.is_object())
      throw std::runtime_error("the requirement declaration is not an object");
    auto it = declaration.find(kSystemKey);
    return it != declaration.end() && it->is_object() ? *it : Json::object();
  } catch (const std::exception& e) {
    log::error("[SYSTEM_DEPS] Error getting system dependencies for '{}': {}", command, e.what());
    return Json::object();
  }
}

fs::path task_lib_path(const std::string& command) {
  return fs::absolute(fs::path("task_libs") / command);
}

Json check_packages_installed(const std::string& command) {
  return installation_status(command, get_pip_packages(command));
}

// Answers the library folder when it has entries or was just filled, and nothing when no packages
// are declared or when something other than pip's own exit status went wrong, a timeout included.
// A non-zero exit from pip is thrown as TaskLibInstallError.
std::optional<std::string> ensure_task_dependencies(const std::string& command) {
  const Json packages = get_pip_packages(command);
  if (packages.empty()) {
    log::info("[TASK_LIBS] No pip packages required for '{}'", command);
    return std::nullopt;
  }
  try {
    const fs::path folder = task_lib_path(command);
    const std::string path = folder.string();
    // The claim comes before the folder check, so the check and the install that may follow it
    // happen under one hold.
    TaskLibFill hold(command);
    if (has_entries(folder)) {
      log::info("[TASK_LIBS] Packages already installed for '{}': {}", command, path);
      return path;
    }
    // Specifiers are checked before the folder is marked or created, so a refused one leaves
    // neither behind; the exception ends in the last handler and the answer is nothing.
    const std::vector<std::string> specifiers = installer_specifiers(packages);
    hold.filling();
    fs::create_directories(folder);
    log::warning("[TASK_LIBS] Packages not found, installing now for '{}': {}", command,
                 core::python_str(packages));
    log::console(fmt::format("📦 '{}' 태스크에 필요한 패키지 설치 중 (다운로드 시 누락됨): {}",
                             command, core::join(specifiers, ", ")));

    std::vector<std::string> argv = {
        python::interpreter(),      "-m", "pip", "install", "--target", path, "--upgrade",
        "--no-warn-script-location"};
    argv.insert(argv.end(), specifiers.begin(), specifiers.end());
    const python::Completed done =
        python::run_with_limit(argv, std::chrono::seconds(kInstallTimeout));
    if (!done.exit_status)
      throw std::runtime_error(
          fmt::format("pip install did not finish within {} seconds", kInstallTimeout));
    if (*done.exit_status != 0) {
      const std::string e = pip_failure_text(done);
      log::error("[TASK_LIBS] Failed to install packages for '{}': {}", command, e);
      throw TaskLibInstallError("패키지 설치 실패: " + e);
    }
    log::info("[TASK_LIBS] Successfully installed packages for '{}'", command);
    log::console("✅ 패키지 설치 완료: " + path);
    return path;
  } catch (const TaskLibInstallError&) {
    // Passes the pip failure on unchanged; without this handler first, the general one below could
    // reduce it to a log line.
    throw;
  } catch (const std::exception& e) {
    log::error("[TASK_LIBS] Error in ensure_task_dependencies: {}", e.what());
    return std::nullopt;
  }
}

namespace {

// Keeps the order of first appearance: a, b, a becomes a, b. Callers rely on that order to find a
// command's read by its position in this list.
std::vector<std::string> distinct(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands)
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  return out;
}

// A null counts as not provided, but an empty text, 0 or false counts as provided.
bool provided(const Json& params, const std::string& key) {
  if (!params.is_object()) return false;
  auto it = params.find(key);
  return it != params.end() && !it->is_null();
}

// Uses Python truthiness, so a non-empty text such as "false" makes the parameter optional. A
// declaration that is not an object is required.
bool declared_optional(const Json& declaration) {
  if (!declaration.is_object()) return false;
  auto it = declaration.find("optional");
  return it != declaration.end() && core::python_truthy(*it);
}

// The merged parameter declarations, from "_require" reads of the distinct commands.
Json merge_declarations(const std::vector<std::string>& commands,
                        const std::vector<std::string>& read_commands,
                        const std::vector<ReadOutcome>& reads) {
  Json merged = Json::object();
  // Walks the full list with its repeats, because the last command to declare a key wins. For a,
  // b, a with both declaring the same key, a's declaration stands; the distinct list would give
  // b's. Each command must occur in read_commands, and one failed read fails the whole merge.
  for (const auto& command : commands) {
    auto at =
        std::find(read_commands.begin(), read_commands.end(), command) - read_commands.begin();
    const Json declarations = parameters_of(command, reads[at].get(), {});
    for (auto& [key, declaration] : declarations.items()) merged[key] = declaration;
  }
  return merged;
}

}  // namespace

ScriptRequirements get_requirements_for_scripts(const std::vector<std::string>& commands,
                                                const Json& params, bool /*force*/) {
  const std::vector<std::string> unique = distinct(commands);
  std::vector<std::pair<std::string, std::string>> reads;
  for (const auto& c : unique) reads.emplace_back(c, "_require");
  ScriptRequirements out;
  out.requirements = merge_declarations(commands, unique, read_declarations(reads));
  for (auto& [key, declaration] : out.requirements.items())
    if (!provided(params, key) && !declared_optional(declaration)) out.missing[key] = declaration;
  return out;
}

Json get_workflow_requirements(const std::string& workflow_id, bool /*force*/) {
  const WorkflowModel workflow = model_workflow(workflow_id);
  const std::vector<std::string> unique = distinct(workflow.scripts);

  // Parameter and package reads of every package at once: one child each.
  std::vector<std::pair<std::string, std::string>> reads;
  for (const auto& c : unique) reads.emplace_back(c, "_require");
  // Parameter reads fill the first half of the outcomes and pip reads the second, in the same
  // order. With three distinct scripts, the pip read of the script at position 1 is outcome 4.
  for (const auto& c : unique) reads.emplace_back(c, "_require_pip");
  const std::vector<ReadOutcome> outcomes = read_declarations(reads);
  const std::vector<ReadOutcome> parameter_reads(outcomes.begin(),
                                                 outcomes.begin() + unique.size());
  const Json merged = merge_declarations(workflow.scripts, unique, parameter_reads);

  Json requirements = Json::array();
  Json missing = Json::array();
  for (auto& [key, declaration] : merged.items()) {
    Json entry = Json::object();
    entry["key"] = key;
    const Json value = workflow.params.value(key, Json());
    if (declaration.is_object()) {
      entry["type"] = declaration.value("type", Json());
      entry["options"] = declaration.value("options", Json());
      entry["description"] = declaration.value("description", Json());
      entry["value"] = value;
      entry["optional"] = declaration.value("optional", Json(false));
      entry["default"] = declaration.value("default", Json());
    } else {
      // A bare declaration is taken as the type itself: "int" gives type "int", while null or an
      // empty text falls back to "string".
      entry["type"] = core::python_truthy(declaration) ? core::python_str(declaration) : "string";
      entry["options"] = nullptr;
      entry["description"] = "";
      entry["value"] = value;
      entry["optional"] = false;
      entry["default"] = nullptr;
    }
    // A declared default does not count as a value: a required key with a default but no stored
    // value is still listed as missing.
    if (value.is_null() && !core::python_truthy(entry["optional"])) missing.push_back(key);
    requirements.push_back(std::move(entry));
  }

  Json packages = Json::array();
  // Goes by the workflow's own list, so a script used twice gets two entries, both from the same
  // read.
  for (const auto& command : workflow.scripts) {
    auto at = std::find(unique.begin(), unique.end(), command) - unique.begin();
    const Json pip = pip_packages_of(command, outcomes[unique.size() + at]);
    if (pip.empty()) continue;
    const Json status = installation_status(command, pip);
    Json entry = Json::object();
    entry["script"] = command;
    entry["packages"] = pip;
    entry["installed"] = status["installed"];
    entry["missing"] = status["missing"];
    packages.push_back(std::move(entry));
  }

  // Counted before the array is moved into the answer, since it can no longer be relied on
  // afterwards.
  const std::size_t count = requirements.size();
  Json answer = Json::object();
  answer["status"] = true;
  answer["workflow_id"] = workflow_id;
  answer["requirements"] = std::move(requirements);
  answer["missing"] = std::move(missing);
  answer["count"] = count;
  answer["packages"] = std::move(packages);
  return answer;
}

std::string requirements_stored_form(const Json& items) { return core::python_dumps(items, true); }

// Prefers the lines starting with "ERROR:" and falls back to the last non-blank line. For
// "Collecting x", "ERROR: A", "ERROR: B" and status 1 the text is "pip exited with status 1:
// ERROR: A ERROR: B". With no output at all, the status stands alone.
std::string pip_failure_text(const python::Completed& done) {
  std::string text = "pip exited with status " + std::to_string(done.exit_status.value_or(-1));
  std::vector<std::string> errors;
  std::string last;
  for (const std::string& raw : core::split(done.stderr_tail, '\n')) {
    std::string line = core::trim(raw);
    if (line.empty()) continue;
    if (line.rfind("ERROR:", 0) == 0) errors.push_back(line);
    last = line;
  }
  if (errors.empty() && !last.empty()) errors.push_back(last);
  if (!errors.empty()) text += ": " + core::join(errors, " ");
  return text;
}

}  // namespace pemrox::engine
