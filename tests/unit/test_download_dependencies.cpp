// Installing what a downloaded script package declares: the pip command line, the programs per
// operating system, and a folder whose installation fails without failing anything else.
#include <gtest/gtest.h>

#include "core/pyjson.hpp"
#include "download/dependencies.hpp"
#include "python/child.hpp"
#include "test_runner_fixture.hpp"

namespace pemrox::download {
namespace {

namespace fs = std::filesystem;
using pemrox::testing::DataFolder;

// Whole argument lists are compared, so a missing, extra or moved flag fails. Both calls share the
// fixed head and differ only in what follows it.
TEST(PipCommand, ArgumentsInTheirOrder) {
  const std::vector<std::string> head = {
      python::interpreter(),      "-m", "pip", "install", "--target", "/t/x", "--upgrade",
      "--no-warn-script-location"};
  // Each call appends to a fresh copy of the head, so the packages of one expectation never leak
  // into the next.
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> argv = head;
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
  };
  // The declared order is kept: "b==2" stays before "a>=1", unsorted.
  EXPECT_EQ(pip_command("/t/x", Json{"b==2", "a>=1"}), with({"b==2", "a>=1"}));
  // A requirement naming torch, in any letter case, adds --no-cache-dir. It has to stand between
  // the fixed options and the packages, and "Torch==2.1" keeps its own spelling.
  EXPECT_EQ(pip_command("/t/x", Json{"numpy", "Torch==2.1"}),
            with({"--no-cache-dir", "numpy", "Torch==2.1"}));
}

// One bad entry refuses the whole list, even after a good one such as "ok". Nothing is dropped or
// escaped to save the rest.
TEST(PipCommand, RefusesWhatPipWouldReadAsItsOwnOptions) {
  // The leading space in " -r/etc/passwd" shows that the check looks past whitespace, and "-e."
  // that an option with its value attached counts too. The last two lists hold entries that are
  // not text.
  for (const Json& packages :
       {Json{"ok", "--index-url=http://127.0.0.1:9/simple"}, Json{" -r/etc/passwd"}, Json{"-e."},
        Json{"ok", 1}, Json{Json::array({"nested"})}}) {
    EXPECT_THROW(pip_command("/t/x", packages), std::invalid_argument) << packages.dump();
  }
}

// The match is a plain substring test that ignores case: "TorchVision==0.16" and
// "pytorch-lightning" both contain "torch", while "tor-ch" does not, because dashes are not
// removed first. An empty list is never large.
TEST(LargeInstall, AnyRequirementNamingTorch) {
  struct Case {
    Json packages;
    bool large;
  };
  for (const Case& c : std::vector<Case>{{Json{"torch"}, true},
                                         {Json{"numpy", "TorchVision==0.16"}, true},
                                         {Json{"pytorch-lightning"}, true},
                                         {Json{"numpy", "tor-ch"}, false},
                                         {Json::array(), false}}) {
    EXPECT_EQ(needs_large_install(c.packages), c.large) << c.packages.dump();
  }
}

// The returned text is used as the key into install_commands, so another spelling such as "linux"
// would find no entry.
TEST(OsName, IsOneOfTheDeclarationKeys) {
  const std::string os(os_name());
  EXPECT_TRUE(os == "Linux" || os == "Darwin" || os == "Windows") << os;
#ifdef __linux__
  EXPECT_EQ(os, "Linux");
#endif
}

// The marker file is the proof that a command ran or did not; log lines alone would only show what
// was claimed.
class SystemDependencyTest : public DataFolder {
 protected:
  // A command that leaves a marker file when it runs.
  Json touch_command(const std::string& marker_name) {
    const std::string marker = (dir() / marker_name).string();
    // The path goes through python_dumps because it becomes a literal inside Python source, where
    // a raw quote or backslash would break it. The command is a list of arguments, the form that
    // the Linux entries need in order to run.
    return Json{pemrox::testing::python_path(), "-c",
                "open(" + core::python_dumps(marker) + ", 'w')"};
  }
  bool ran(const std::string& marker_name) const { return fs::exists(dir() / marker_name); }

  // The console lines printed while `f` runs.
  template <class F>
  std::string console_of(F f) {
    ::testing::internal::CaptureStdout();
    // The capture ends only after f returns, so f must not throw, and it must not start a capture
    // itself: GoogleTest allows one on stdout at a time.
    f();
    return ::testing::internal::GetCapturedStdout();
  }
};

// The system is passed as an argument, so the case for Linux gives the same result on every host.
// The entries for the other two systems would leave markers if the lookup fell back to them.
TEST_F(SystemDependencyTest, NoEntryForThisSystemRunsNothing) {
  const Json declaration = {
      {"description", "tool"},
      {"install_commands", {{"Windows", touch_command("win")}, {"Darwin", touch_command("mac")}}}};
  const std::string out =
      console_of([&] { install_system_dependency("pemrox_no_tool", declaration, "Linux"); });
  EXPECT_FALSE(ran("win") || ran("mac"));
  EXPECT_NE(log_text().find("WARNING: [DOWNLOAD] 'pemrox_no_tool' 자동 설치가 Linux에서 지원되지 "
                            "않습니다. 수동 설치 필요.\n"),
            std::string::npos)
      << log_text();
  // The console gets a shorter sentence than the log, and it is compared whole, so an extra line
  // would fail here.
  EXPECT_EQ(out, "'pemrox_no_tool' 수동 설치 필요 (Linux)\n");
  // No install_commands at all, and a null entry, are the same.
  install_system_dependency("pemrox_bare", Json{{"description", "x"}}, "Linux");
  install_system_dependency("pemrox_null", Json{{"install_commands", {{"Linux", nullptr}}}},
                            "Linux");
  EXPECT_NE(log_text().find("'pemrox_bare' 자동 설치가 Linux에서"), std::string::npos);
  EXPECT_NE(log_text().find("'pemrox_null' 자동 설치가 Linux에서"), std::string::npos);
}

// The program is looked up before its command is considered. "sh" stands for a program that the
// host already has, and the log line must go on with a path starting at "/", the place where it
// was found.
TEST_F(SystemDependencyTest, AProgramOnTheSearchPathIsNotInstalledAgain) {
  const std::string out = console_of([&] {
    install_system_dependency("sh", Json{{"install_commands", {{"Linux", touch_command("sh")}}}},
                              "Linux");
  });
  EXPECT_FALSE(ran("sh"));
  EXPECT_NE(log_text().find("INFO: [DOWNLOAD] 'sh' 이미 설치됨: /"), std::string::npos)
      << log_text();
  EXPECT_EQ(out, "'sh' 이미 설치됨\n");
}

// Four ways a command can end: exit code 0, another exit code, a program that cannot be started,
// and an argument that is not text. None of them throws to the caller, so one program's failure
// cannot stop the next.
TEST_F(SystemDependencyTest, CommandOutcomes) {
  struct Case {
    std::string name;
    Json command;
    std::vector<std::string> log_lines;  // each must appear in app.log
    std::string console;
  };
  const std::string py = pemrox::testing::python_path();
  // A non-zero exit is a warning with the code and the error output, here 3 and "boom" with its
  // line break trimmed. A command that never ran is an error instead. The start line reaches the
  // console in all four cases, even for the list holding the number 5.
  const std::vector<Case> cases = {
      {"pemrox_ok",
       touch_command("ok"),
       {"INFO: [DOWNLOAD] 'pemrox_ok' 설치 시작: " + py + " -c open(",
        "INFO: [DOWNLOAD] 'pemrox_ok' 설치 완료\n"},
       "'pemrox_ok' 설치 중... (수 분 소요될 수 있습니다)\n'pemrox_ok' 설치 완료\n"},
      {"pemrox_fails",
       Json{py, "-c", "import sys; sys.stderr.write('boom\\n'); sys.exit(3)"},
       {"WARNING: [DOWNLOAD] 'pemrox_fails' 설치 실패 (코드 3): boom\n"},
       "'pemrox_fails' 설치 중... (수 분 소요될 수 있습니다)\n'pemrox_fails' 설치 실패 - 수동 "
       "설치를 권장합니다\n"},
      {"pemrox_missing",
       Json{"pemrox-no-such-installer", "--yes"},
       {"INFO: [DOWNLOAD] 'pemrox_missing' 설치 시작: pemrox-no-such-installer --yes\n",
        "ERROR: [DOWNLOAD] 'pemrox_missing' 설치 오류: "},
       "'pemrox_missing' 설치 중... (수 분 소요될 수 있습니다)\n❌ 'pemrox_missing' 설치 오류 - "
       "수동 설치 필요\n"},
      {"pemrox_words",
       Json{py, 5},
       {"ERROR: [DOWNLOAD] 'pemrox_words' 설치 오류: the install command holds a value that is "
        "not a text: 5\n"},
       "'pemrox_words' 설치 중... (수 분 소요될 수 있습니다)\n❌ 'pemrox_words' 설치 오류 - 수동 "
       "설치 필요\n"},
  };
  // The log keeps growing over the loop, so every expected line carries its case's own program
  // name and cannot be satisfied by an earlier case.
  for (const Case& c : cases) {
    const std::string out = console_of([&] {
      install_system_dependency(c.name, Json{{"install_commands", {{"Linux", c.command}}}},
                                "Linux");
    });
    for (const std::string& line : c.log_lines)
      EXPECT_NE(log_text().find(line), std::string::npos) << c.name << ": " << line;
    EXPECT_EQ(out, c.console) << c.name;
  }
  EXPECT_TRUE(ran("ok"));
}

// An object or a plain string under "Linux" is neither run nor reported. This differs from a null
// or absent entry, which produces the manual installation warning.
TEST_F(SystemDependencyTest, OtherFormsAreSkippedSilently) {
  const Json object_entry = {{"type", "download"}, {"url", "https://127.0.0.1:9/x.exe"}};
  const std::string out = console_of([&] {
    install_system_dependency("pemrox_obj", Json{{"install_commands", {{"Linux", object_entry}}}},
                              "Linux");
    install_system_dependency(
        "pemrox_text", Json{{"install_commands", {{"Linux", "apt-get install x"}}}}, "Linux");
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(log_text().find("pemrox_obj"), std::string::npos);
  EXPECT_EQ(log_text().find("pemrox_text"), std::string::npos);
}

// The first two cases are refused for their scheme. The third has a good scheme but a name that
// would climb out of the folder if it were used in a file name. The addresses are loopback, so no
// outside host is involved.
TEST_F(SystemDependencyTest, WindowsInstallersComeOverHttpsOnly) {
  struct Case {
    std::string name;
    std::string url;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"pemrox_plain", "http://127.0.0.1:9/setup.exe",
            "the installer is fetched over HTTPS only, not from http://127.0.0.1:9/setup.exe"},
           {"pemrox_ftp", "ftp://127.0.0.1:9/setup.exe", "HTTPS only"},
           {"../pemrox_escape", "https://127.0.0.1:9/setup.exe",
            "cannot name an installer file after '../pemrox_escape'"}}) {
    const Json entry = {{"type", "download"}, {"url", c.url}, {"installer_args", {"/S"}}};
    const std::string out = console_of([&] {
      install_system_dependency(c.name, Json{{"install_commands", {{"Windows", entry}}}},
                                "Windows");
    });
    // The start line is logged before the checks, so a refused installer still leaves both a start
    // line and an error line.
    EXPECT_NE(
        log_text().find("INFO: [DOWNLOAD] '" + c.name + "' Windows 설치 시작: " + c.url + "\n"),
        std::string::npos)
        << c.name;
    EXPECT_NE(log_text().find("ERROR: [DOWNLOAD] '" + c.name + "' Windows 설치 오류: "),
              std::string::npos)
        << c.name;
    EXPECT_NE(log_text().find(c.error), std::string::npos) << c.name << "\n" << log_text();
    EXPECT_EQ(out, "'" + c.name + "' 다운로드 및 설치 중... (수 분 소요)\n'" + c.name +
                       "' 설치 오류 - 수동 설치 필요\n");
  }
  // The ".." in the third name must not have put an installer directly into the temporary folder.
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "pemrox_escape_installer.exe"));
}

// A declaration of the wrong shape throws, unlike a command that fails. Both the declaration and
// its install_commands must be objects; here each is a list in turn.
TEST_F(SystemDependencyTest, MalformedDeclarationsFailTheFolder) {
  EXPECT_THROW(install_system_dependency("x", Json{"not", "an", "object"}, "Linux"),
               std::invalid_argument);
  EXPECT_THROW(install_system_dependency("x", Json{{"install_commands", Json{"Linux"}}}, "Linux"),
               std::invalid_argument);
}

// A whole package folder, read from its sealed declaration.
class PackageDependencyTest : public DataFolder {};

// The pip step comes first and its exception ends the folder's installation, so the programs are
// never reached. The call itself returns normally, with the failure left to the log and the
// console.
TEST_F(PackageDependencyTest, APipFailureEndsTheFolderAndSkipsItsPrograms) {
  const std::string marker = (dir() / "program-ran").string();
  // The program is declared for the current system, so it would really run if the pip failure did
  // not stop it. Otherwise the missing marker would prove nothing.
  seal_require("refused",
               "def run():\n    return {'__pip_packages__': ['-r/etc/passwd'],\n"
               "        '__system_dependencies__': {'pemrox_tool': {'install_commands': {'" +
                   std::string(os_name()) + "': ['" + pemrox::testing::python_path() +
                   "', '-c', 'open(" + core::python_dumps(marker) + ", \"w\")']}}}}\n");
  ::testing::internal::CaptureStdout();
  install_package_dependencies("refused");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(marker));
  // The requirement is refused before the target folder is created.
  EXPECT_FALSE(fs::exists(dir() / "task_libs" / "refused"));
  EXPECT_NE(log_text().find("INFO: [DOWNLOAD] 스크립트 'refused'의 패키지 의존성 확인 중...\n"),
            std::string::npos);
  EXPECT_NE(log_text().find("WARNING: [DOWNLOAD] 'refused' 의존성 설치 실패 (스크립트는 사용 "
                            "가능): pip requirement looks like an installer option: "
                            "'-r/etc/passwd'\n"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(out, "⚠️ 'refused' 의존성 설치 실패 (첫 실행 시 재시도됩니다)\n");
}

// A declaration without either dependency key and a folder with no declaration at all end in the
// same log line, and neither is an error.
TEST_F(PackageDependencyTest, NothingDeclared) {
  seal_require("plain", "def run():\n    return {'region': 'text'}\n");
  install_package_dependencies("plain");
  install_package_dependencies("no_declaration");
  for (const char* command : {"plain", "no_declaration"}) {
    EXPECT_NE(log_text().find(std::string("INFO: [DOWNLOAD] '") + command +
                              "'는 추가 패키지가 필요하지 않습니다.\n"),
              std::string::npos)
        << command;
  }
  EXPECT_EQ(log_text().find("시스템 의존성 확인"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir() / "task_libs"));
}

// The names are in reverse alphabetical order, so a container that sorts its keys would be
// noticed. Their empty install_commands make each program log one warning and run nothing.
TEST_F(PackageDependencyTest, ProgramsInDeclarationOrder) {
  seal_require("tools",
               "def run():\n    return {'__system_dependencies__': {\n"
               "        'pemrox_zeta': {'install_commands': {}},\n"
               "        'pemrox_alpha': {'install_commands': {}}}}\n");
  install_package_dependencies("tools");
  const std::string log = log_text();
  const std::string os(os_name());
  const auto listed = log.find(
      "INFO: [DOWNLOAD] 시스템 의존성 확인: ['pemrox_zeta', "
      "'pemrox_alpha'] (플랫폼: " +
      os + ")\n");
  const auto zeta = log.find("'pemrox_zeta' 자동 설치가 " + os);
  const auto alpha = log.find("'pemrox_alpha' 자동 설치가 " + os);
  // The positions are checked before they are compared: npos is the largest value, so a missing
  // line could pass as "later".
  ASSERT_NE(listed, std::string::npos) << log;
  ASSERT_NE(zeta, std::string::npos);
  ASSERT_NE(alpha, std::string::npos);
  EXPECT_LT(listed, zeta);
  EXPECT_LT(zeta, alpha);
}

}  // namespace
}  // namespace pemrox::download
