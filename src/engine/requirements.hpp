#pragma once
// Task dependencies: the requirement declaration of a script package
// (scripts/<command>/require.py.enc, whose `run()` returns an object) and the script's task
// library folder task_libs/<command>/, where its pip packages are installed.
//
// Declaration keys other than "__pip_packages__" (an array of pip specifiers) and
// "__system_dependencies__" (programs the script needs) declare the script's parameters. Each
// read runs the declaration in a fresh Python child, under a bounded time.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/folder_claims.hpp"
#include "core/pyjson.hpp"
#include "python/process.hpp"

namespace pemrox::engine {

// How long one read of a declaration may take.
inline constexpr int kDeclarationTimeout = 30;  // seconds
// How long the fallback installation may take.
inline constexpr int kInstallTimeout = 300;  // seconds

// The installer exited with an error: what() is "패키지 설치 실패: {e}".
class TaskLibInstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// get_requirements: the parameter declarations of `command` (module "<command>_require"),
// without "__pip_packages__", "__system_dependencies__" and `exclude_keys`. {} when the package
// has no require.py.enc or the module has no `run`. Failures to open or run the declaration, and
// a declaration that is not an object, are thrown.
Json get_requirements(const std::string& command,
                      const std::vector<std::string>& exclude_keys = {});

// get_pip_packages: the "__pip_packages__" array (module "<command>_require_pip"); [] when there
// is none, it is not an array, or on any failure (logged).
Json get_pip_packages(const std::string& command);

// get_system_dependencies: the "__system_dependencies__" object (module
// "<command>_require_system"); {} when there is none, it is not an object, or on any failure
// (logged).
Json get_system_dependencies(const std::string& command);

// task_libs/<command>/ as an absolute path.
std::filesystem::path task_lib_path(const std::string& command);

// check_packages_installed: {"required": [...], "installed": bool, "missing": [...]}. A folder
// that exists and is not empty counts as installed, unless an installation is filling it now.
Json check_packages_installed(const std::string& command);

// ensure_task_dependencies: the task library folder of `command`, installing the declared
// packages with `<python> -m pip install --target <folder> --upgrade --no-warn-script-location
// <specifiers...>` when the folder is missing or empty. Empty when nothing is declared or the
// preparation failed (logged). Throws TaskLibInstallError only when the installer exits with an
// error. A specifier that starts with "-" is refused (it would be read as an installer option).
//
// One folder is filled by one installation at a time: a call that meets an installation under
// way waits for it to finish and then takes the folder as it finds it.
std::optional<std::string> ensure_task_dependencies(const std::string& command);

// Holds the task library folder of `command` for one installation, for every installer that
// writes into task_libs/: the constructor waits until no other holder has it. After filling(),
// and until the holder is destroyed, the folder does not count as installed for anyone, however
// many files it already holds.
class TaskLibFill {
 public:
  explicit TaskLibFill(std::string command);

  void filling();

 private:
  core::FolderClaims::Claim claim_;
};

struct ScriptRequirements {
  Json requirements = Json::object();  // key -> declaration, merged over all commands
  Json missing = Json::object();       // the declarations among them that lack a value
};

// get_requirements_for_scripts: merges the declarations of `commands` in order; a key declared
// again takes the later declaration at its first position. A declaration lacks a value when
// `params` (key -> value) has no non-null value for it and it is not an object with `optional`
// true. `force` has no effect. Failures of a declaration are thrown.
ScriptRequirements get_requirements_for_scripts(const std::vector<std::string>& commands,
                                                const Json& params, bool force = false);

// get_workflow_requirements: the answer of GET /workflow/requirements. Throws
// http::HttpError(404, "Workflow not found") for an unknown workflow.
Json get_workflow_requirements(const std::string& workflow_id, bool force = false);

// An installer's failure in one line: its exit status and the errors it reported on stderr.
std::string pip_failure_text(const python::Completed& done);

// The stored form of requirement items for the `params` column: a JSON array, non-ASCII
// characters as \u escapes, one blank after each comma and colon.
std::string requirements_stored_form(const Json& items);

}  // namespace pemrox::engine
