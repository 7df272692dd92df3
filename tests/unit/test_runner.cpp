// The script runner: sealed task scripts run in fresh Python children, with the error texts,
// time limits and stop waits a run records.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <regex>
#include <thread>

#include "engine/runner.hpp"
#include "python/child.hpp"
#include "test_runner_fixture.hpp"

namespace pemrox::engine {
namespace {

using pemrox::testing::DataFolder;
using Seconds = std::chrono::duration<double>;

// The runner puts the session id into the module name and the temp_run_ file name, so the expected
// texts below are built from this constant.
constexpr const char* kSid = "3f2b8c1e-9d4a-4e7b-8a6c-5b1d2e3f4a5b";

// The members of `extra` are written last, so a session_id among them would replace kSid.
Json step_kwargs(Json extra = Json::object()) {
  Json kwargs = Json::object();
  kwargs["session_id"] = kSid;
  for (auto& [k, v] : extra.items()) kwargs[k] = v;
  return kwargs;
}

class RunnerTest : public DataFolder {
 protected:
  // Runs run_script_sync and gives the failure it raised; fails the test if it returned.
  struct Failure {
    // Stays empty if the step returned, so a later comparison of the kind fails as well.
    std::string kind;  // "not_found", "timeout" or "error"
    std::string text;
    std::string error_type;
    double seconds = 0;
  };
  // The two specific exception types are caught before ScriptError, so `kind` names the closest
  // match. An exception of another type is not turned into a Failure and fails the test by itself.
  // The time covers the whole call, including the start of the child.
  Failure fail_step(const std::string& cmd, const Json& kwargs) {
    Failure f;
    const auto start = std::chrono::steady_clock::now();
    try {
      ScriptResult r = run_script_sync(cmd, kwargs);
      ADD_FAILURE() << "step succeeded with " << r.text;
    } catch (const ScriptNotFoundError& e) {
      f = {"not_found", e.what(), e.error_type()};
    } catch (const ScriptTimeoutError& e) {
      f = {"timeout", e.what(), e.error_type()};
    } catch (const ScriptError& e) {
      f = {"error", e.what(), e.error_type()};
    }
    f.seconds = Seconds(std::chrono::steady_clock::now() - start).count();
    return f;
  }
};

// ---------------------------------------------------------------------------------------------
// Failing steps: one package per case, the text the step records, and what else must hold.

struct FailureCase {
  std::string name;  // also the command
  // Python source of run.py; empty: the package folder has no run.py.enc.
  std::string source;
  // Merged over the session id by step_kwargs; `timeout` here sets the limit of the step.
  Json extra_kwargs;
  std::string kind;
  std::string text;  // the whole text, or its beginning when `prefix`
  bool prefix = false;
  // Checked both ways: when false, the log must not contain the script error header. That
  // separates a script that raised an error mentioning a time-out from one that was really stopped
  // at its limit.
  bool traceback_logged = false;
  double min_seconds = 0;   // the step must not fail before this
  double max_seconds = 60;  // ... and must have been stopped before this
  // Applied to the sealed envelope.
  void (*damage)(std::string& envelope) = nullptr;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Flips the lowest bit of the fourth byte after the header. Length and header stay as they were,
// so the failure must come from authentication and not from reading the header.
void flip_ciphertext_byte(std::string& envelope) { envelope[crypto::kEnvelopeHeaderSize + 3] ^= 1; }

// The limit is passed as text because the message shows it in the form it was given: "300", "1.5",
// "0".
std::string timeout_text(const std::string& cmd, const std::string& seconds) {
  return "스크립트 '" + cmd + "' 실행이 " + seconds + "초를 초과하여 중단되었습니다.";
}

// Trailing fields left out of a case keep their defaults: exact text, no logged traceback, 0 to 60
// seconds. Two cases raise errors whose message contains "timeout" in some letter case; they are
// recorded as time-outs with the step's limit in the text, 300 when no limit was passed and 45
// when it was. The original message then survives just in the logged traceback.
std::vector<FailureCase> failure_cases() {
  return {
      {"missing_run", "", {}, "not_found", "'missing_run'와 관련된 기능을 찾을 수 없습니다."},
      {"tampered",
       "def run(**kw):\n    return 1\n",
       {},
       "error",
       "CryptoError: scripts/tampered/run.py.enc: envelope failed authentication",
       true,
       false,
       0,
       60,
       flip_ciphertext_byte},
      {"no_run",
       "x = 1\n",
       {},
       "error",
       "AttributeError: No 'run' function in decrypted script 'no_run'.",
       false,
       true},
      {"gmail",
       "class GmailSendError(Exception):\n    pass\n\ndef run(**kw):\n"
       "    raise GmailSendError('메일을 보내지 못했습니다')\n",
       {},
       "error",
       "메일을 보내지 못했습니다",
       false,
       true},
      {"value_error",
       "def run(**kw):\n    raise ValueError('bad value')\n",
       {},
       "error",
       "ValueError: bad value",
       false,
       true},
      {"file_missing",
       "def run(**kw):\n    open('absent.txt')\n",
       {},
       "not_found",
       "[Errno 2] No such file or directory: 'absent.txt'",
       false,
       true},
      {"says_timeout",
       "def run(**kw):\n    raise RuntimeError('upstream TimeOut after 3 tries')\n",
       {},
       "timeout",
       timeout_text("says_timeout", "300"),
       false,
       true},
      {"says_timeout_custom",
       "def run(**kw):\n    raise OSError('read timeout')\n",
       {{"timeout", 45}},
       "timeout",
       timeout_text("says_timeout_custom", "45"),
       false,
       true},
      {"syntax",
       "def run(:\n",
       {},
       "error",
       std::string("SyntaxError: invalid syntax (temp_run_") + kSid + ".py, line 1)",
       false,
       true},
      {"top_level_import",
       "import no_such_module_here\n",
       {},
       "error",
       "ModuleNotFoundError: No module named 'no_such_module_here'",
       false,
       true},
      {"exits",
       "import sys\n\ndef run(**kw):\n    sys.exit(2)\n",
       {},
       "error",
       "SystemExit: 2",
       false,
       true},
      {"sleeper",
       "import time\n\ndef run(**kw):\n    time.sleep(30)\n",
       {{"timeout", 1}},
       "timeout",
       timeout_text("sleeper", "1"),
       false,
       false,
       1.0,
       10},
      {"sleeper_text_limit",
       "import time\n\ndef run(**kw):\n    time.sleep(30)\n",
       {{"timeout", "1.5"}},
       "timeout",
       timeout_text("sleeper_text_limit", "1.5"),
       false,
       false,
       1.5,
       10},
      {"zero_limit",
       "def run(**kw):\n    return 1\n",
       {{"timeout", 0}},
       "timeout",
       timeout_text("zero_limit", "0")},
      // A crash sends no record: the time-out text, without waiting for the limit.
      {"crash",
       "import os\n\ndef run(**kw):\n    os._exit(3)\n",
       {{"timeout", 120}},
       "timeout",
       timeout_text("crash", "120"),
       false,
       false,
       0,
       60},
      {"bad_limit",
       "def run(**kw):\n    return 1\n",
       {{"timeout", "soon"}},
       "error",
       "ValueError: 'timeout' must be a non-negative number of seconds, not 'soon'"},
  };
}

// Joins the fixture's folder and helpers with the parameter, so each case gets a fresh data
// folder.
class RunnerFailureTest : public RunnerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RunnerFailureTest, RecordsTheMappedText) {
  const FailureCase& c = GetParam();
  // The folder is made even when there is no source, so missing_run covers a package that exists
  // but has no sealed script.
  std::filesystem::create_directories(dir() / "scripts" / c.name);
  if (!c.source.empty()) {
    seal_run(c.name, c.source);
    // The damage is done after sealing, to the bytes on disk, so the runner meets it when it opens
    // the envelope.
    if (c.damage) {
      const auto path = dir() / "scripts" / c.name / "run.py.enc";
      std::string envelope = pemrox::testing::slurp(path);
      c.damage(envelope);
      pemrox::testing::spit(path, envelope);
    }
  }
  const Failure f = fail_step(c.name, step_kwargs(c.extra_kwargs));
  EXPECT_EQ(f.kind, c.kind);
  // A prefix case compares just the first c.text.size() bytes and leaves the rest of the message
  // open.
  if (c.prefix)
    EXPECT_EQ(f.text.substr(0, c.text.size()), c.text) << f.text;
  else
    EXPECT_EQ(f.text, c.text);
  EXPECT_GE(f.seconds, c.min_seconds);
  EXPECT_LT(f.seconds, c.max_seconds);
  // Holds for failures too: whichever way the step ended, no temporary script file may remain.
  EXPECT_TRUE(temp_files().empty());
  const std::string header = "ERROR: [SCRIPT ERROR] 스크립트 '" + c.name + "' 실행 중 오류:\n";
  // Compares presence with the flag, so a header that should be absent fails the case just as a
  // missing one does.
  EXPECT_EQ(log_text().find(header) != std::string::npos, c.traceback_logged) << log_text();
}

// GoogleTest builds the test names from the case names, so these must be unique and use just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RunnerFailureTest, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(RunnerTest, TracebackNamesTheTemporaryFileAndItsLines) {
  seal_run("trace",
           "def helper():\n    raise ValueError('deep')\n\ndef run(**kw):\n    helper()\n");
  EXPECT_EQ(fail_step("trace", step_kwargs()).text, "ValueError: deep");
  const std::string log = log_text();
  const std::string file = std::string("File \"temp_run_") + kSid + ".py\"";
  EXPECT_NE(log.find(file + ", line 5, in run\n    helper()"), std::string::npos) << log;
  EXPECT_NE(log.find(file + ", line 2, in helper\n    raise ValueError('deep')"), std::string::npos)
      << log;
  EXPECT_NE(log.find("ValueError: deep"), std::string::npos);
}

TEST_F(RunnerTest, StoppedChildOfALimitIsGone) {
  // The script records its pid, then sleeps past the limit; the child must not outlive the step.
  seal_run("sleep_pid",
           "import os, time\n\ndef run(**kw):\n"
           "    open('pid.txt', 'w').write(str(os.getpid()))\n    time.sleep(60)\n");
  EXPECT_EQ(fail_step("sleep_pid", step_kwargs({{"timeout", 1}})).kind, "timeout");
  // The script opens pid.txt by a relative name, so this also relies on the child working in the
  // data folder.
  const int pid = std::stoi(pemrox::testing::slurp(dir() / "pid.txt"));
  // Signal 0 delivers nothing and just tests whether the pid exists. A killed child that nobody
  // has waited for would still be found, so the runner must also have reaped it.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_NE(log_text().find("ERROR: [TIMEOUT] 스크립트 'sleep_pid' 실행 중 타임아웃 또는 오류 "
                            "발생, 프로세스 종료 중..."),
            std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Successful steps.

TEST_F(RunnerTest, KeywordArgumentsReachRunAndTimeoutDoesNot) {
  // `*args` would catch arguments passed by position, so a count of 0 shows that the values
  // arrived as keywords.
  seal_run("echo", "def run(*args, **kw):\n    return {'positional': len(args), 'kw': kw}\n");
  Json kwargs = step_kwargs({{"count", 3},
                             {"name", "보고서"},
                             {"empty", nullptr},
                             {"nested", {{"list", {1, 2.5, true}}}},
                             {"timeout", 30}});
  const ScriptResult r = run_script_sync("echo", kwargs);
  Json expected_kw = kwargs;
  // `timeout` is taken by the runner as the limit of the step, so the script must see the other
  // arguments unchanged and no `timeout`.
  expected_kw.erase("timeout");
  EXPECT_EQ(r.value["positional"], 0);
  EXPECT_EQ(r.value["kw"], expected_kw);
  EXPECT_FALSE(r.value["kw"].contains("timeout"));
  EXPECT_EQ(r.value["kw"]["session_id"], kSid);
}

TEST_F(RunnerTest, KeywordValuesSurviveTheTrip) {
  seal_run("values", "def run(**kw):\n    return kw\n");
  // These values sit at the edges of the number forms: 2147483648 is one more than a signed 32-bit
  // integer holds, UINT64_MAX does not fit a signed 64-bit one, and 5e-324 is the smallest
  // positive double.
  Json kwargs = step_kwargs({{"int32_edge", 2147483648LL},
                             {"below_int32", -2147483649LL},
                             {"int64_max", INT64_MAX},
                             {"int64_min", INT64_MIN},
                             {"uint64_max", UINT64_MAX},
                             {"huge", 1e300},
                             {"tiny", 5e-324},
                             {"negative_zero", -0.0},
                             {"text", "한글 😀 \"q\" \\"},
                             {"empty", Json::object()},
                             {"list", Json::array({Json::array(), nullptr, false})}});
  Json expected = kwargs;
  // A lone 0xff byte is not valid UTF-8 and arrives as U+FFFD, the bytes ef bf bd. It is added
  // after `expected` was copied, so the two objects differ in this member alone.
  kwargs["malformed"] = std::string("a\xff");
  expected["malformed"] = "a\xef\xbf\xbd";
  const ScriptResult r = run_script_sync("values", kwargs);
  EXPECT_EQ(r.value, expected) << r.value.dump();
  EXPECT_EQ(r.value["uint64_max"].get<std::uint64_t>(), UINT64_MAX);
  // -0.0 compares equal to 0.0, so the comparison above cannot notice a lost sign.
  EXPECT_TRUE(std::signbit(r.value["negative_zero"].get<double>()));
}

TEST(PythonMarshal, ReadByTheInterpreter) {
  // marshal.loads of what the agent writes, printed back as JSON by the interpreter itself.
  const Json value = {{"n", nullptr},
                      {"t", true},
                      {"f", false},
                      {"i", -7},
                      {"l", -123456789012345LL},
                      {"u", 18446744073709551615ULL},
                      {"g", 0.1},
                      {"s", "é😀"},
                      {"a", {1, {{"k", "v"}}}}};
  const std::string path = (std::filesystem::temp_directory_path() / "pemrox-marshal.bin").string();
  pemrox::testing::spit(path, python::marshal_dumps(value));
  const std::string out = (std::filesystem::temp_directory_path() / "pemrox-marshal.json").string();
  // json.dumps escapes non-ASCII characters by default, so the output file does not depend on the
  // interpreter's text encoding.
  const auto done = python::run_with_limit(
      {pemrox::testing::python_path(), "-c",
       "import json, marshal, sys\n"
       "open(sys.argv[2], 'w').write(json.dumps(marshal.loads(open(sys.argv[1], 'rb').read())))",
       path, out},
      std::chrono::seconds(30));
  // Stops here on failure, since the output file may then be missing; the end of stderr tells why.
  ASSERT_EQ(done.exit_status, 0) << done.stderr_tail;
  EXPECT_EQ(core::parse_json(pemrox::testing::slurp(out)), value);
  std::filesystem::remove(path);
  std::filesystem::remove(out);
}

TEST_F(RunnerTest, SourceIsNeverOnDisk) {
  // The script looks at the disk while it runs, which a check after the step could not replace: a
  // file written and then removed would go unnoticed.
  seal_run("where", R"(import glob, os

def run(**kw):
    return [__name__, __file__, os.path.exists(__file__), sorted(glob.glob('temp_run_*'))]
)");
  const ScriptResult r = run_script_sync("where", step_kwargs());
  // `__file__` names a temp_run_ file that does not exist, and the glob finds no other file of
  // that pattern.
  EXPECT_EQ(r.value, Json::array({std::string("where_") + kSid,
                                  std::string("temp_run_") + kSid + ".py", false, Json::array()}));
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(RunnerTest, ResultsWithAndWithoutAJsonForm) {
  struct Case {
    // Python source placed after `return` in the generated script.
    std::string expression;
    Json value;
    // Python's str() of the result, kept beside the JSON value because the two can differ: None is
    // null in one and "None" in the other.
    std::string text;
  };
  // JSON keys must be strings, so 1 becomes "1", True "true" and None "null", while the text keeps
  // Python's own spelling. A date inside a dict shows its repr in the text but "2024-01-02" in the
  // value; a date returned alone gives "2024-01-02" in both.
  const std::vector<Case> cases = {
      {"None", nullptr, "None"},
      {"'텍스트'", "텍스트", "텍스트"},
      {"(1, 2)", {1, 2}, "(1, 2)"},
      {"{'a': 1, 'b': [True, None]}",
       {{"a", 1}, {"b", {true, nullptr}}},
       "{'a': 1, 'b': [True, None]}"},
      {"{1: 'x'}", {{"1", "x"}}, "{1: 'x'}"},
      // No JSON form inside: that member becomes its text form.
      {"{'day': datetime.date(2024, 1, 2)}",
       {{"day", "2024-01-02"}},
       "{'day': datetime.date(2024, 1, 2)}"},
      {"datetime.date(2024, 1, 2)", "2024-01-02", "2024-01-02"},
      {R"('q"b\\c\n\x01é😀')", "q\"b\\c\n\u0001é😀", "q\"b\\c\n\u0001é😀"},
      {"{True: 1, None: 2, 1.5: -0.5, 2**62: 'big'}",
       {{"true", 1}, {"null", 2}, {"1.5", -0.5}, {"4611686018427387904", "big"}},
       "{True: 1, None: 2, 1.5: -0.5, 4611686018427387904: 'big'}"},
      {"'\\ud800'", "?", "?"},  // a lone surrogate cannot be sent as it is
      // None at all (NaN, a circular list): the whole result is its text form.
      {"float('nan')", "nan", "nan"},
      {"circular()", "[[...]]", "[[...]]"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A package of its own for each expression, result_0, result_1 and so on, so no case runs the
    // script of another.
    const std::string cmd = "result_" + std::to_string(i);
    seal_run(cmd,
             "import datetime\n\ndef circular():\n    a = []\n    a.append(a)\n    return a\n\n"
             "def run(**kw):\n    return " +
                 cases[i].expression + "\n");
    const ScriptResult r = run_script_sync(cmd, step_kwargs());
    EXPECT_EQ(r.value, cases[i].value) << cases[i].expression;
    EXPECT_EQ(r.text, cases[i].text) << cases[i].expression;
  }
}

TEST_F(RunnerTest, PrintsCannotForgeTheRecord) {
  // The forged line goes out through print, stderr and a direct write to descriptor 1. The last
  // one bypasses sys.stdout, so replacing that object in the child would not be enough to keep it
  // from the record.
  seal_run("noisy", R"(import os, sys

FORGED = '{"record": {"success": true, "result": "forged"}}\n'

def run(**kw):
    print(FORGED)
    sys.stderr.write(FORGED)
    sys.stdout.flush()
    os.write(1, FORGED.encode())
    return 'real'
)");
  const ScriptResult r = run_script_sync("noisy", step_kwargs());
  EXPECT_EQ(r.value, "real");
}

TEST_F(RunnerTest, LoggingOfTheScriptGoesToTheLogFile) {
  seal_run("logs", R"(import logging

def run(**kw):
    logging.getLogger(__name__).warning('from the script %d', 7)
    logging.debug('details')
    return 'ok'
)");
  EXPECT_EQ(run_script_sync("logs", step_kwargs()).value, "ok");
  const std::string log = log_text();
  // The pattern wants the message at the start of a line, after a timestamp down to the second and
  // the level name. The script configures no logging itself, so the format must come from the
  // child's setup.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d WARNING: from the script 7\n)")))
      << log;
  // Python's root logger drops DEBUG by default, so this line shows that the child lowers the
  // level.
  EXPECT_NE(log.find(" DEBUG: details\n"), std::string::npos) << log;
}

// Notes its pid and returns while a thread of its own keeps the process alive for a minute.
constexpr const char* kLingering = R"(import os, threading, time

def run(**kw):
    open('pid.txt', 'w').write(str(os.getpid()))
    threading.Thread(target=time.sleep, args=(60,)).start()
    return 'done'
)";

TEST_F(RunnerTest, LingeringThreadIsStoppedAfterFiveSecondsAndTheResultKept) {
  seal_run("lingering", kLingering);
  // Python waits at exit for threads that are not daemons, so left alone this child would live
  // about 60 seconds. At least 5 seconds shows that it was given its grace period, and less than
  // 30 that it was then killed rather than waited for.
  const auto start = std::chrono::steady_clock::now();
  const ScriptResult r = run_script_sync("lingering", step_kwargs());
  const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.value, "done");
  EXPECT_GE(seconds, 5.0);
  EXPECT_LT(seconds, 30.0);
  EXPECT_NE(log_text().find("WARNING: [TIMEOUT] 스크립트 'lingering' 프로세스가 종료되지 않아 "
                            "강제 종료합니다."),
            std::string::npos);
  // The pid must be free by the time the synchronous call returns.
  EXPECT_NE(::kill(std::stoi(pemrox::testing::slurp(dir() / "pid.txt")), 0), 0);
}

// The same script as above, but the coroutine must complete as soon as the record has arrived,
// while the wait for the child and its kill go on as separate work of the loop.
TEST_F(RunnerTest, StepAnswersAtItsRecordWhileTheLingeringChildIsEndedBeside) {
  seal_run("lingering_async", kLingering);
  boost::asio::io_context loop;
  // Named locals that outlive loop.run(), so they stay valid for the coroutine however it takes
  // its arguments.
  const std::string cmd = "lingering_async";
  const Json kwargs = step_kwargs();
  const auto start = std::chrono::steady_clock::now();
  std::optional<double> answered;
  boost::asio::co_spawn(loop, run_script_async(cmd, kwargs),
                        [&](std::exception_ptr e, ScriptResult r) {
                          // Noted in the completion handler, which runs when the step answers and
                          // not when the loop runs dry.
                          answered = Seconds(std::chrono::steady_clock::now() - start).count();
                          EXPECT_FALSE(e);
                          EXPECT_EQ(r.value, "done");
                        });
  // Returns when the loop has no work left, which includes ending the child; hence `ended` is at
  // least 5 seconds although the answer came before 3.
  loop.run();
  const double ended = Seconds(std::chrono::steady_clock::now() - start).count();
  // Guards the dereference below in case the handler did not run.
  ASSERT_TRUE(answered);
  EXPECT_LT(*answered, 3.0) << "the step waited for its child's end";
  EXPECT_GE(ended, 5.0);
  EXPECT_NE(::kill(std::stoi(pemrox::testing::slurp(dir() / "pid.txt")), 0), 0);
}

TEST_F(RunnerTest, ConcurrentStepsOfTwoRunsKeepTheirOwnModules) {
  // The sleep of 0.3 seconds makes the two runs of the same package overlap, so a module name or
  // temporary file shared between them would show up in the results.
  seal_run("twin",
           "import time\n\ndef run(session_id, **kw):\n    time.sleep(0.3)\n"
           "    return [__name__, session_id]\n");
  ScriptResult a, b;
  // This thread writes just `b` and the main thread just `a`; both are read after the join, so no
  // lock is needed.
  std::thread other([&] { b = run_script_sync("twin", {{"session_id", "second"}}); });
  a = run_script_sync("twin", {{"session_id", "first"}});
  other.join();
  EXPECT_EQ(a.value, Json::array({"twin_first", "first"}));
  EXPECT_EQ(b.value, Json::array({"twin_second", "second"}));
}

// ---------------------------------------------------------------------------------------------
// run_script: the direct call, no limit, the script's own texts.

TEST_F(RunnerTest, DirectCallReturnsAndFailsWithTheOwnMessage) {
  seal_run("direct_ok", "def run(**kw):\n    return {'got': sorted(kw)}\n");
  // Unlike run_script_sync, the direct call has no limit to take out, so `timeout` stays among the
  // script's arguments.
  EXPECT_EQ(run_script("direct_ok", step_kwargs({{"timeout", 5}})).value,
            Json({{"got", {"session_id", "timeout"}}}));

  // The message contains "timeout" on purpose: run_script_sync would turn it into its time-out
  // text, but here it must stay a plain ScriptError.
  seal_run("direct_fail", "def run(**kw):\n    raise ValueError('connection timeout')\n");
  try {
    run_script("direct_fail", step_kwargs());
    ADD_FAILURE() << "no failure";
  } catch (const ScriptTimeoutError&) {
    ADD_FAILURE() << "the direct call rewrote the text";
  } catch (const ScriptError& e) {
    // The bare message, without the "ValueError: " prefix that a step records; the type is given
    // by error_type().
    EXPECT_STREQ(e.what(), "connection timeout");
    EXPECT_EQ(e.error_type(), "ValueError");
    EXPECT_NE(e.traceback().find("temp_run_"), std::string::npos) << e.traceback();
  }

  EXPECT_THROW(run_script("absent", step_kwargs()), ScriptNotFoundError);
  try {
    // The session id is required, and leaving it out is reported as a KeyError.
    run_script("direct_ok", Json::object());
    ADD_FAILURE() << "ran without a session id";
  } catch (const ScriptError& e) {
    EXPECT_EQ(e.error_type(), "KeyError");
  }
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(RunnerTest, PackageNamesThatAreNotOneFolderHaveNoPackage) {
  // A sealed script outside scripts/ must not be reachable through the command name.
  seal("../outside", "run.py.enc", "def run(**kw):\n    return 'escaped'\n");
  // Covers a parent path, a nested path, and the names "", "." and "..", which would lead to the
  // scripts folder itself or the one above it. They fail like an unknown package and not with an
  // error of their own.
  for (const std::string cmd : {"../outside", "", ".", "..", "a/b"}) {
    EXPECT_FALSE(is_package_name(cmd)) << cmd;
    EXPECT_EQ(fail_step(cmd, step_kwargs()).kind, "not_found") << cmd;
  }
  EXPECT_TRUE(is_package_name("http_test"));
}

TEST_F(RunnerTest, MissingInterpreterFailsTheStep) {
  // Changes a copy and installs it as a whole, so the other settings from the fixture stay in
  // force.
  config::Settings s = config::settings();
  s.python = (dir() / "no-python-here").string();
  config::set_settings(s);
  seal_run("any", "def run(**kw):\n    return 1\n");
  const Failure f = fail_step("any", step_kwargs());
  EXPECT_EQ(f.error_type, "OSError");
  // rfind with position 0 matches at the start alone, so this is a prefix test; the part after it
  // is left open.
  EXPECT_EQ(f.text.rfind("OSError: cannot start the task-script interpreter", 0), 0u) << f.text;
}

// ---------------------------------------------------------------------------------------------
// The child itself.

TEST(PythonChild, CalledOffChildEndsWithoutRunningAnything) {
  // There is no fixture here, so the interpreter must be set before the Child is constructed
  // without a path.
  config::Settings s = config::settings();
  s.python = pemrox::testing::python_path();
  config::set_settings(s);
  python::Child child;
  child.cancel();
  python::Record record;
  // A cancelled child must report its end well before the deadline, with no record read.
  EXPECT_EQ(child.wait_record(python::SteadyClock::now() + std::chrono::seconds(30), record),
            python::Child::Outcome::ended);
  EXPECT_TRUE(child.wait_exit(std::chrono::seconds(10)));
  // Status 0 means that the child left by itself when called off and was not killed.
  EXPECT_EQ(child.process().exit_status(), 0);
}

// A child without a job says when its bootstrap has loaded, and is gone once it ended, also when
// the interpreter could not run the bootstrap at all.
TEST(PythonChild, ReadinessFollowsTheBootstrap) {
  using Readiness = python::Child::Readiness;
  // Waits until the child leaves `starting`, for at most 2000 rounds of 10 ms, about 20 seconds.
  // The wait on the descriptor wakes early when there is something to read; if time runs out,
  // `starting` is returned and the expectation fails.
  auto settle = [](python::Child& child) {
    Readiness r = child.readiness();
    for (int i = 0; i < 2000 && r == Readiness::starting; ++i) {
      platform::wait_any_readable({child.readiness_fd()},
                                  python::SteadyClock::now() + std::chrono::milliseconds(10));
      r = child.readiness();
    }
    return r;
  };
  python::Child child(pemrox::testing::python_path());
  EXPECT_EQ(settle(child), Readiness::waiting);
  // Asking again must give the same answer: reading the readiness does not use it up.
  EXPECT_EQ(child.readiness(), Readiness::waiting);
  child.process().kill();
  // The kill takes effect asynchronously, so the state is polled for up to 500 rounds of 10 ms,
  // about 5 seconds.
  for (int i = 0; i < 500 && child.readiness() != Readiness::gone; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(child.readiness(), Readiness::gone);

  // /bin/false exits at once without loading the bootstrap, so the child must go from `starting`
  // to `gone` and not stay in `starting`.
  python::Child broken("/bin/false");
  EXPECT_EQ(settle(broken), Readiness::gone);
}

TEST(PythonChild, RecordFieldsDefaultWhenAbsent) {
  const python::Record failure = python::parse_record(Json{{"success", false}});
  EXPECT_FALSE(failure.success);
  EXPECT_EQ(failure.error_type, "Exception");
  EXPECT_EQ(failure.error_message, "Unknown error");
  EXPECT_EQ(failure.traceback, "");
  // A `success` of 1 is a number and not the JSON value true, so it does not count as success even
  // though a result is present.
  const python::Record odd = python::parse_record(Json{{"success", 1}, {"result", 5}});
  EXPECT_FALSE(odd.success);
  const python::Record ok = python::parse_record(Json{{"success", true}, {"result", {1}}});
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.result, Json::array({1}));
}

TEST(PythonProcess, LimitStopsAndReportsNoStatus) {
  const auto start = std::chrono::steady_clock::now();
  // The script writes 10003 bytes to stderr and flushes them before it sleeps past the limit. With
  // a tail of 100, the last 97 x's and "END" remain, so "END" starts at index 97.
  const python::Completed done = python::run_with_limit(
      {pemrox::testing::python_path(), "-c",
       "import sys, time\nsys.stderr.write('x' * 10000 + 'END')\nsys.stderr.flush()\n"
       "time.sleep(30)"},
      std::chrono::seconds(1), 100);
  // A program stopped at its limit has no status of its own, which tells it apart from one that
  // ended with an error, such as the 4 below.
  EXPECT_FALSE(done.exit_status.has_value());
  EXPECT_LT(Seconds(std::chrono::steady_clock::now() - start).count(), 15);
  EXPECT_EQ(done.stderr_tail.size(), 100u);
  EXPECT_EQ(done.stderr_tail.substr(97), "END");

  const python::Completed failed = python::run_with_limit(
      {pemrox::testing::python_path(), "-c", "raise SystemExit(4)"}, std::chrono::seconds(30));
  EXPECT_EQ(failed.exit_status, 4);
  // A program that cannot be started throws instead of returning a Completed without a status, so
  // it cannot be mistaken for a run stopped at its limit.
  EXPECT_THROW(python::run_with_limit({"/nonexistent/program"}, std::chrono::seconds(1)),
               std::system_error);
}

}  // namespace
}  // namespace pemrox::engine
