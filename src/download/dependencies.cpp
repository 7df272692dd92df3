/*
 * Installs what a script package declares: pip packages first, then system programs.
 * install_package_dependencies reads both declarations and catches whatever is thrown below it.
 * The pip path builds a checked command line and throws on failure, which also skips the programs.
 * Each program is matched to its entry for the operating system, passed over when already found,
 * and otherwise run as a downloaded Windows installer or as a list of words. Those two runners log
 * their own failures, so one program that fails to install does not stop the next.
 */
#include "download/dependencies.hpp"

#include <filesystem>
#include <stdexcept>

#include "central/client.hpp"
#include "core/log.hpp"
#include "core/pyvalue.hpp"
#include "core/text.hpp"
#include "engine/requirements.hpp"
#include "engine/runner.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "python/child.hpp"
#include "python/process.hpp"

namespace pemrox::download {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kInstallerMaxBytes = std::size_t{1} << 30;

// Strict conversion: the first value that is not a text throws, with `what` naming the list in the
// message, so no command line is built from part of a list.
std::vector<std::string> texts(const Json& list, const std::string& what) {
  std::vector<std::string> out;
  for (const Json& item : list) {
    if (!item.is_string())
      throw std::invalid_argument(what +
                                  " holds a value that is not a text: " + core::python_str(item));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Fills task_libs/<command>/ with the declared packages; throws when pip fails or runs out of time.
void install_pip_packages(const std::string& command, const Json& packages) {
  const fs::path folder = engine::task_lib_path(command);
  // Built before the folder is created or the hold is taken, so a refused requirement throws
  // without touching either.
  const std::vector<std::string> argv = pip_command(folder.string(), packages);
  const bool large = needs_large_install(packages);
  const auto limit = large ? kLargePipTimeout : kPipTimeout;

  // Stays in scope until the function is left, so it spans the whole pip run and its failures too.
  engine::TaskLibFill hold(command);
  hold.filling();
  fs::create_directories(folder);
  log::info("[DOWNLOAD] 패키지 설치 중: {}", core::python_str(packages));
  log::console(fmt::format("'{}' 태스크 패키지 설치: {}", command,
                           core::join(texts(packages, "pip"), ", ")));
  if (large)
    log::console(
        fmt::format("'{}' PyTorch 감지 - 설치에 최대 30분 소요될 수 있습니다...", command));

  const python::Completed done = python::run_with_limit(argv, limit);
  // An absent exit status means the time limit ended the run, so it has to be ruled out before the
  // status is read below.
  if (!done.exit_status)
    throw std::runtime_error(
        fmt::format("pip install did not finish within {} seconds", limit.count()));
  if (*done.exit_status != 0) throw std::runtime_error(engine::pip_failure_text(done));
  log::info("[DOWNLOAD] 패키지 설치 완료: {}", command);
  log::console(fmt::format("'{}' 패키지 설치 완료", command));
}

// A program name that the search path can hold: one plain file name.
bool plain_program_name(const std::string& name) {
  // A backslash separates path components on Windows, so a name holding one could point into
  // another folder.
  return engine::is_package_name(name) && name.find('\\') == std::string::npos;
}

std::string installer_error_text(const central::Reply& reply, const std::string& url) {
  return fmt::format("HTTP {} for url: {}", reply.status, url);
}

// Deletes the installer file when the installation is over, however it ended.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    // The error_code form does not throw for a failed removal, which matters in a destructor that
    // may run while another exception is on its way. A file that was not written yet is no error
    // either.
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// A Windows installer named by URL: fetched over HTTPS only, run with its arguments.
void run_windows_installer(const std::string& name, const Json& entry) {
  const Json url_value = entry.value("url", Json(""));
  // A url that is not a text becomes empty and so fails the HTTPS test below, where the message
  // still shows the declared value.
  const std::string url = url_value.is_string() ? url_value.get<std::string>() : "";
  log::info("[DOWNLOAD] '{}' Windows 설치 시작: {}", name, core::python_str(url_value));
  log::console(fmt::format("'{}' 다운로드 및 설치 중... (수 분 소요)", name));
  try {
    const Json args_value = entry.value("installer_args", Json::array());
    if (!args_value.is_array()) throw std::invalid_argument("installer_args is not a list");
    // The arguments, the scheme and the name are all checked before the fetch, so an unusable
    // declaration downloads nothing.
    const std::vector<std::string> args = texts(args_value, "installer_args");
    if (core::to_lower_ascii(url).rfind("https://", 0) != 0)
      throw std::invalid_argument("the installer is fetched over HTTPS only, not from " +
                                  core::python_str(url_value));
    if (!plain_program_name(name))
      throw std::invalid_argument("cannot name an installer file after " +
                                  core::python_repr_string(name));

    central::Fetch request;
    request.url = url;
    request.timeout = kInstallerFetchTimeout;
    request.max_body = kInstallerMaxBytes;
    // The prefix test above sees only the declared address; this asks the same of the fetch
    // itself.
    request.https_only = true;
    const central::Reply reply = central::fetch(request);
    if (reply.status >= 400) throw std::runtime_error(installer_error_text(reply, url));

    // Set up before the file is written, so the removal also covers a failed write or run. A
    // program called "tool" is stored as tool_installer.exe in the temporary folder.
    RemoveOnExit installer{fs::temp_directory_path() / (name + "_installer.exe")};
    {
      // The inner block ends the life of the file object before the installer is started.
      platform::ReplacementFile file(installer.path);
      file.write(reply.body);
      file.commit();
    }
    log::info("[DOWNLOAD] 설치 파일 다운로드 완료: {}", installer.path.string());

    std::vector<std::string> argv = {installer.path.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const python::Completed done = python::run_with_limit(argv, kSystemInstallTimeout);
    // A timeout and a failing exit code are logged and not thrown, so the caller goes on with the
    // next program.
    if (!done.exit_status) {
      log::error("[DOWNLOAD] '{}' 설치 시간 초과 (10분)", name);
      log::console(fmt::format("'{}' 설치 시간 초과 - 수동 설치 필요", name));
    } else if (*done.exit_status == 0) {
      log::info("[DOWNLOAD] '{}' Windows 설치 완료", name);
      log::console(fmt::format("'{}' 설치 완료", name));
    } else {
      log::warning("[DOWNLOAD] '{}' 설치 실패 (코드 {})", name, *done.exit_status);
      log::console(fmt::format("'{}' 설치 실패 - 수동 설치 권장", name));
    }
  } catch (const std::exception& e) {
    log::error("[DOWNLOAD] '{}' Windows 설치 오류: {}", name, e.what());
    log::console(fmt::format("'{}' 설치 오류 - 수동 설치 필요", name));
  }
}

// A command given as a list of words, run without a shell.
void run_install_command(const std::string& name, const Json& entry) {
  // These words serve the log and the console only, so a value of another type is rendered instead
  // of refused. The command that runs is built by texts() inside the try, where such a value
  // becomes a logged error.
  std::vector<std::string> words;
  for (const Json& w : entry)
    words.push_back(w.is_string() ? w.get<std::string>() : core::python_str(w));
  log::info("[DOWNLOAD] '{}' 설치 시작: {}", name, core::join(words, " "));
  log::console(fmt::format("'{}' 설치 중... (수 분 소요될 수 있습니다)", name));
  try {
    const std::vector<std::string> argv = texts(entry, "the install command");
    if (argv.empty()) throw std::invalid_argument("the install command is empty");
    const python::Completed done = python::run_with_limit(argv, kSystemInstallTimeout);
    if (!done.exit_status) {
      log::error("[DOWNLOAD] '{}' 설치 시간 초과 (10분)", name);
      log::console(fmt::format("❌ '{}' 설치 시간 초과 - 수동 설치 필요", name));
    } else if (*done.exit_status == 0) {
      log::info("[DOWNLOAD] '{}' 설치 완료", name);
      log::console(fmt::format("'{}' 설치 완료", name));
    } else {
      log::warning("[DOWNLOAD] '{}' 설치 실패 (코드 {}): {}", name, *done.exit_status,
                   core::trim(done.stderr_tail));
      log::console(fmt::format("'{}' 설치 실패 - 수동 설치를 권장합니다", name));
    }
  } catch (const std::exception& e) {
    log::error("[DOWNLOAD] '{}' 설치 오류: {}", name, e.what());
    log::console(fmt::format("❌ '{}' 설치 오류 - 수동 설치 필요", name));
  }
}

}  // namespace

bool needs_large_install(const Json& packages) {
  // A plain substring test: "torchvision" and "PyTorch-Lightning" match as well as "torch==2.0".
  // Values that are not texts are passed over here; texts() is what refuses them.
  for (const Json& p : packages)
    if (p.is_string() &&
        core::to_lower_ascii(p.get<std::string>()).find("torch") != std::string::npos)
      return true;
  return false;
}

std::vector<std::string> pip_command(const std::string& folder, const Json& packages) {
  const std::vector<std::string> requirements = texts(packages, "pip");
  // Trimmed before the test, so " --index-url x" is refused just like "-r list.txt".
  for (const std::string& r : requirements)
    if (core::trim(r).rfind('-', 0) == 0)
      throw std::invalid_argument("pip requirement looks like an installer option: " +
                                  core::python_repr_string(r));
  std::vector<std::string> argv = {
      python::interpreter(),      "-m", "pip", "install", "--target", folder, "--upgrade",
      "--no-warn-script-location"};
  if (needs_large_install(packages)) argv.push_back("--no-cache-dir");
  // Each requirement stays one argument of its own, so "a >= 1" with its blanks is not split.
  argv.insert(argv.end(), requirements.begin(), requirements.end());
  return argv;
}

void install_system_dependency(const std::string& name, const Json& declaration,
                               std::string_view os) {
  // A declaration of the wrong shape throws from here, unlike a failed installation. In
  // install_package_dependencies that ends the loop, and the programs after this one are not
  // tried.
  if (!declaration.is_object())
    throw std::invalid_argument("the declaration of " + core::python_repr_string(name) +
                                " is not an object");
  const Json commands = declaration.value("install_commands", Json::object());
  if (!commands.is_object())
    throw std::invalid_argument("install_commands of " + core::python_repr_string(name) +
                                " is not an object");
  // A missing entry and an explicit null both mean that this system has no command, which is
  // reported and is not an error.
  auto entry = commands.find(std::string(os));
  if (entry == commands.end() || entry->is_null()) {
    log::warning("[DOWNLOAD] '{}' 자동 설치가 {}에서 지원되지 않습니다. 수동 설치 필요.", name, os);
    log::console(fmt::format("'{}' 수동 설치 필요 ({})", name, os));
    return;
  }
  // Other names skip the lookup and go on to the install step, where run_windows_installer refuses
  // them before fetching, while a list of words runs whatever the name is.
  if (plain_program_name(name)) {
    const std::string found = platform::find_executable(name);
    if (!found.empty()) {
      log::info("[DOWNLOAD] '{}' 이미 설치됨: {}", name, found);
      log::console(fmt::format("'{}' 이미 설치됨", name));
      return;
    }
  }
  // The null default makes an object without a "type" compare unequal to "download", so it is left
  // alone.
  if (os == "Windows" && entry->is_object() && entry->value("type", Json()) == "download") {
    run_windows_installer(name, *entry);
  } else if (entry->is_array()) {
    run_install_command(name, *entry);
  }
  // Any other form (an object outside Windows, a plain text) names nothing to run here.
}

void install_package_dependencies(const std::string& command) {
  // One try spans both stages: if pip fails, control goes straight to the catch and the system
  // programs are not looked at.
  try {
    log::info("[DOWNLOAD] 스크립트 '{}'의 패키지 의존성 확인 중...", command);
    const Json packages = engine::get_pip_packages(command);
    if (!packages.empty())
      install_pip_packages(command, packages);
    else
      log::info("[DOWNLOAD] '{}'는 추가 패키지가 필요하지 않습니다.", command);

    const Json programs = engine::get_system_dependencies(command);
    if (!programs.empty()) {
      // Gathered for the log line alone; the loop below goes through the declarations themselves.
      Json names = Json::array();
      for (const auto& [name, _] : programs.items()) names.push_back(name);
      log::info("[DOWNLOAD] 시스템 의존성 확인: {} (플랫폼: {})", core::python_str(names),
                os_name());
      for (const auto& [name, declaration] : programs.items())
        install_system_dependency(name, declaration, os_name());
    }
  } catch (const std::exception& e) {
    log::warning("[DOWNLOAD] '{}' 의존성 설치 실패 (스크립트는 사용 가능): {}", command, e.what());
    log::console(fmt::format(
        "⚠️ '{}' 의존성 설치 실패 (첫 실행 시 재시도됩니다)", command));
  }
}

}  // namespace pemrox::download
