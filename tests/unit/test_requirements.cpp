// Requirement declarations, the merged parameter list of a workflow, and the task library
// folders with their fallback installation.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "core/pyjson.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "engine/requirements.hpp"
#include "engine/runner.hpp"
#include "http/request.hpp"
#include "python/process.hpp"
#include "test_runner_fixture.hpp"

namespace pemrox::engine {
namespace {

namespace fs = std::filesystem;
using pemrox::testing::DataFolder;

// Adds an empty database to the data folder, so that the tests can store workflows beside the
// sealed declarations the engine reads. The helpers set up just what the code under test looks at:
// a workflow row, or a task library folder that is not empty.
class RequirementsTest : public DataFolder {
 protected:
  // The order matters: the base class provides the folder, the database path points into it, and
  // only then may the tables be created there.
  void SetUp() override {
    DataFolder::SetUp();
    db::set_database_path(dir() / "data.db");
    db::init_db();
  }

  // Stores scripts and params as the raw text given, so a test can choose between a JSON list, a
  // bare command name and an empty text.
  void add_workflow(const std::string& id, const std::string& scripts,
                    const std::optional<std::string>& params) {
    db::Connection c;
    c.run("INSERT INTO workflow (workflow_id, type, name, scripts, params) VALUES (?, ?, ?, ?, ?)",
          id, "local", "test " + id, scripts, params);
  }

  // Any file will do, since an installation is judged by whether the folder holds something and
  // not by what it holds.
  void fill_folder(const std::string& command) {
    pemrox::testing::spit(dir() / "task_libs" / command / "leftover.txt", "x");
  }
};

// ---------------------------------------------------------------------------------------------
// Reading one declaration.

struct DeclarationCase {
  // Serves as the package's folder, as the start of the module names and as the ending of the
  // test's name, so it may hold only letters, digits and underscores.
  std::string name;
  std::string source;  // require.py; empty: the package has none
  Json parameters;     // get_requirements
  Json pip;            // get_pip_packages
  Json system;         // get_system_dependencies
};

// GoogleTest finds this by its argument type and prints the name in failures in place of the raw
// bytes of the struct.
void PrintTo(const DeclarationCase& c, std::ostream* os) { *os << c.name; }

// The expected values follow the order of the struct: plain parameters, pip packages, system
// dependencies. The two keys with double underscores never show up among the parameters, and a
// value of the wrong kind under either of them counts as nothing declared, not as a failure.
std::vector<DeclarationCase> declaration_cases() {
  const Json ffmpeg = {{"ffmpeg",
                        {{"description", "영상 변환"},
                         {"install_commands", {{"Linux", {"apt-get", "install", "ffmpeg"}}}}}}};
  return {
      {"none", "", Json::object(), Json::array(), Json::object()},
      {"no_run", "VALUE = 1\n", Json::object(), Json::array(), Json::object()},
      {"full",
       "def run():\n    return {\n"
       "        'region': {'type': 'text', 'description': '지역', 'optional': True},\n"
       "        'count': 3,\n"
       "        '__pip_packages__': ['demo==1.0', 'other'],\n"
       "        '__system_dependencies__': {'ffmpeg': {'description': '영상 변환',\n"
       "            'install_commands': {'Linux': ['apt-get', 'install', 'ffmpeg']}}},\n"
       "    }\n",
       {{"region", {{"type", "text"}, {"description", "지역"}, {"optional", true}}}, {"count", 3}},
       {"demo==1.0", "other"},
       ffmpeg},
      {"pip_as_text", "def run():\n    return {'__pip_packages__': 'requests'}\n", Json::object(),
       Json::array(), Json::object()},
      {"system_as_list", "def run():\n    return {'__system_dependencies__': ['ffmpeg']}\n",
       Json::object(), Json::array(), Json::object()},
      // Each read runs the declaration afresh under its own module name.
      {"names",
       "def run():\n    return {'name': __name__, '__pip_packages__': [__name__],\n"
       "            '__system_dependencies__': {__name__: {}}}\n",
       {{"name", "names_require"}},
       {"names_require_pip"},
       {{"names_require_system", Json::object()}}},
  };
}

class DeclarationTest : public RequirementsTest,
                        public ::testing::WithParamInterface<DeclarationCase> {};

TEST_P(DeclarationTest, ReadsEachPart) {
  const DeclarationCase& c = GetParam();
  // Made for every case, so that "none" is a package that exists but has no declaration.
  fs::create_directories(dir() / "scripts" / c.name);
  // The empty source must not be sealed: that would test an empty declaration and not a missing
  // one.
  if (!c.source.empty()) seal_require(c.name, c.source);
  // The three readers load the same file under module names of their own, ending in _require,
  // _require_pip and _require_system; the "names" case returns them to show it.
  EXPECT_EQ(get_requirements(c.name), c.parameters);
  EXPECT_EQ(get_pip_packages(c.name), c.pip);
  EXPECT_EQ(get_system_dependencies(c.name), c.system);
}

// The lambda turns the case name into the test's suffix, so a failure names the declaration and
// not an index.
INSTANTIATE_TEST_SUITE_P(Cases, DeclarationTest, ::testing::ValuesIn(declaration_cases()),
                         [](const auto& info) { return info.param.name; });

// A declaration is read once per module name while its sealed file stays as it is; a changed file,
// and a failed read, are read again.
TEST_F(RequirementsTest, DeclarationsAreReadOnceUntilTheFileChanges) {
  // Each run of the declaration appends its module name to a file, so the file's lines count the
  // real reads. VALUE is left undefined here and is put in front by each use, which changes the
  // file's bytes but not its behaviour.
  const std::string counting =
      "import os\n"
      "def run():\n"
      "    with open(os.path.join(os.getcwd(), 'reads.txt'), 'a') as f:\n"
      "        f.write(__name__ + '\\n')\n"
      "    return {'__pip_packages__': ['a'], 'p': VALUE}\n";
  // Gives an empty text while no declaration has run, because the file comes into being with the
  // first read.
  const auto reads = [&] {
    std::error_code ec;
    if (!fs::exists(dir() / "reads.txt", ec)) return std::string();
    return pemrox::testing::slurp(dir() / "reads.txt");
  };
  seal_require("cached", "VALUE = 1\n" + counting);
  EXPECT_EQ(get_requirements("cached"), Json({{"p", 1}}));
  EXPECT_EQ(get_requirements("cached"), Json({{"p", 1}}));
  EXPECT_EQ(get_pip_packages("cached"), Json({"a"}));
  EXPECT_EQ(get_pip_packages("cached"), Json({"a"}));
  // Four calls but two lines: the second call of each kind was answered from what was kept, and
  // the two kinds are kept apart.
  EXPECT_EQ(reads(), "cached_require\ncached_require_pip\n");

  seal_require("cached", "VALUE = 2\n" + counting);  // same size, new bytes
  EXPECT_EQ(get_requirements("cached"), Json({{"p", 2}}));
  // One line more and not two: the parameters were read again because the file changed, while the
  // packages were not asked for since.
  EXPECT_EQ(reads(), "cached_require\ncached_require_pip\ncached_require\n");

  // The declaration loads but fails when run. Two calls in a row must both fail, and neither may
  // answer with the value 2 from before.
  seal_require("cached", "def run():\n    raise ValueError('not yet')\n");
  EXPECT_THROW(get_requirements("cached"), std::exception);
  EXPECT_THROW(get_requirements("cached"), std::exception);  // failures are not kept
  seal_require("cached", "VALUE = 3\n" + counting);
  // A sound declaration after the failures is read at once, so a failure leaves nothing behind
  // that blocks the next read.
  EXPECT_EQ(get_requirements("cached"), Json({{"p", 3}}));
}

TEST_F(RequirementsTest, ExcludedKeysAreLeftOut) {
  seal_require("ex", "def run():\n    return {'session_id': 1, 'keep': 2, 'drop': 3}\n");
  // Keys named by the caller are dropped from the answer even though the script declares them.
  EXPECT_EQ(get_requirements("ex", {"session_id", "drop"}), Json({{"keep", 2}}));
}

// The same broken declaration is met in two ways: get_requirements throws, while the readers for
// pip packages and system dependencies write the failure to the log and answer with an empty
// value.
TEST_F(RequirementsTest, FailuresPassToTheCallerOrAreLoggedAsNone) {
  struct Case {
    std::string name;
    std::string source;
    std::string thrown;  // beginning of get_requirements' failure
  };
  // Four stages at which a read can fail: running the code, the kind of its result, turning that
  // into JSON, and opening the sealed file. The empty source of "damaged" marks the case that gets
  // a raw file.
  const std::vector<Case> cases = {
      {"raises", "def run():\n    raise ValueError('broken declaration')\n",
       "ValueError: broken declaration"},
      {"not_object", "def run():\n    return ['a']\n",
       "the requirement declaration of 'not_object' is not an object"},
      {"no_json_form", "import datetime\n\ndef run():\n    return {'d': datetime.date.today()}\n",
       "TypeError: Object of type date is not JSON serializable"},
      {"damaged", "", "scripts/damaged/require.py.enc: envelope failed authentication"},
  };
  for (const Case& c : cases) {
    // Writes 48 equal bytes in place of a sealed file, so the failure comes from the envelope and
    // no Python code is reached.
    if (c.source.empty())
      pemrox::testing::spit(dir() / "scripts" / c.name / "require.py.enc", std::string(48, '\x01'));
    else
      seal_require(c.name, c.source);
    try {
      get_requirements(c.name);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const std::exception& e) {
      // Position 0 means the message begins with the expected text; what follows it, such as a
      // traceback, is free to change.
      EXPECT_EQ(std::string(e.what()).find(c.thrown), 0u) << c.name << ": " << e.what();
    }
    EXPECT_EQ(get_pip_packages(c.name), Json::array()) << c.name;
    EXPECT_EQ(get_system_dependencies(c.name), Json::object()) << c.name;
    // Read after both calls, since it is they that write the lines. Each line quotes the command,
    // so those of earlier cases cannot satisfy this one.
    const std::string log = log_text();
    EXPECT_NE(log.find("[PIP_PACKAGES] Error getting pip packages for '" + c.name + "': "),
              std::string::npos)
        << c.name;
    EXPECT_NE(log.find("[SYSTEM_DEPS] Error getting system dependencies for '" + c.name + "': "),
              std::string::npos)
        << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Merging the declarations of a workflow's steps.

TEST_F(RequirementsTest, LaterDeclarationWinsAtTheFirstPosition) {
  seal_require("a",
               "def run():\n    return {'shared': {'type': 'first', 'description': 'one'},\n"
               "                'only_a': 1}\n");
  seal_require("b",
               "def run():\n    return {'opt': {'type': 't', 'optional': True},\n"
               "                'shared': {'type': 'second', 'description': 'two', "
               "'options': ['x']}}\n");
  const ScriptRequirements r = get_requirements_for_scripts({"a", "b"}, Json::object());
  // The keys are gathered in the order of iteration, because here the position of a parameter
  // matters as well as its value.
  std::vector<std::string> keys;
  for (auto& [k, v] : r.requirements.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"shared", "only_a", "opt"}));
  // "shared" has the value declared by b, the later step, but stands first, where a had put it.
  EXPECT_EQ(r.requirements["shared"],
            Json({{"type", "second"}, {"description", "two"}, {"options", {"x"}}}));
  // "opt" is absent because it is optional. A bare value such as the 1 of "only_a" has no such
  // mark and therefore counts as required.
  EXPECT_EQ(r.missing, Json({{"shared", r.requirements["shared"]}, {"only_a", 1}}));

  // A command listed again declares again: its declaration is the last one.
  const ScriptRequirements again = get_requirements_for_scripts({"a", "b", "a"}, Json::object());
  // With the list a, b, a the last word is a's again, and the parameter still keeps the place of
  // its first appearance.
  EXPECT_EQ(again.requirements["shared"]["type"], "first");
  EXPECT_EQ(again.requirements.begin().key(), "shared");
}

TEST_F(RequirementsTest, WhatCountsAsProvided) {
  seal_require("p", "def run():\n    return {'k': {'type': 'text'}}\n");
  struct Case {
    Json params;
    bool missing;
  };
  // Only an absent key and a null count as missing. Values that Python would treat as false,
  // namely 0, false, an empty text and an empty list, were given by the user and must be kept.
  const std::vector<Case> cases = {
      {Json::object(), true},       {{{"k", nullptr}}, true}, {{{"k", 0}}, false},
      {{{"k", false}}, false},      {{{"k", ""}}, false},     {{{"k", Json::array()}}, false},
      {{{"other", "value"}}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(get_requirements_for_scripts({"p"}, c.params).missing.contains("k"), c.missing)
        << c.params.dump();
}

// ---------------------------------------------------------------------------------------------
// The listing of GET /workflow/requirements.

TEST_F(RequirementsTest, ListingOfAWorkflow) {
  // Brings together the shapes a declared parameter can take: an object, an empty object, an
  // optional one with a default, and bare values that are true or false in Python's sense.
  seal_require("first",
               "def run():\n    return {\n"
               "        'shared': {'type': 'old', 'description': 'first'},\n"
               "        'number': 5, 'blank': '', 'zero': 0, 'flag': True, 'pair': [1, 2],\n"
               "        'bare_object': {},\n"
               "        'maybe': {'type': 'text', 'optional': True, 'default': 'd'},\n"
               "        '__pip_packages__': ['demo_pkg'],\n"
               "    }\n");
  seal_require("second",
               "def run():\n    return {'shared': {'type': 'new', 'description': '두번째', "
               "'options': ['a', 'b']},\n"
               "                '__pip_packages__': ['x>=1', 'y']}\n");
  // A step without a declaration adds neither parameters nor an entry under packages.
  fs::create_directories(dir() / "scripts" / "plain");
  // Only the second package gets a filled folder, so the listing has to show both states of
  // "installed".
  fill_folder("second");
  // Steps may be plain names or objects with a command. "second" is listed twice on purpose: its
  // packages appear once per step, its parameters once in all.
  add_workflow("wf", R"(["first", {"command": "plain"}, "second", "second"])",
               R"([{"key": "shared", "value": "값"}, {"key": "zero", "value": 0},
                   {"key": "flag", "value": false}, {"key": "pair", "value": null}])");

  const Json answer = get_workflow_requirements("wf");
  // A bare value becomes the type, in Python's spelling: 5 gives "5", True gives "True", a list
  // gives "[1, 2]"; the false ones, '' and 0, give "string". Bare values have an empty
  // description, objects without one have null. "zero" and "flag" are not missing, as 0 and false
  // were stored, but "pair" is, as its stored value is null.
  const Json expected = core::parse_json(R"({
    "status": true, "workflow_id": "wf",
    "requirements": [
      {"key": "shared", "type": "new", "options": ["a", "b"], "description": "두번째",
       "value": "값", "optional": false, "default": null},
      {"key": "number", "type": "5", "options": null, "description": "", "value": null,
       "optional": false, "default": null},
      {"key": "blank", "type": "string", "options": null, "description": "", "value": null,
       "optional": false, "default": null},
      {"key": "zero", "type": "string", "options": null, "description": "", "value": 0,
       "optional": false, "default": null},
      {"key": "flag", "type": "True", "options": null, "description": "", "value": false,
       "optional": false, "default": null},
      {"key": "pair", "type": "[1, 2]", "options": null, "description": "", "value": null,
       "optional": false, "default": null},
      {"key": "bare_object", "type": null, "options": null, "description": null, "value": null,
       "optional": false, "default": null},
      {"key": "maybe", "type": "text", "options": null, "description": null, "value": null,
       "optional": true, "default": "d"}
    ],
    "missing": ["number", "blank", "pair", "bare_object"],
    "count": 8,
    "packages": [
      {"script": "first", "packages": ["demo_pkg"], "installed": false, "missing": ["demo_pkg"]},
      {"script": "second", "packages": ["x>=1", "y"], "installed": true, "missing": []},
      {"script": "second", "packages": ["x>=1", "y"], "installed": true, "missing": []}
    ]})");
  EXPECT_EQ(answer, expected) << answer.dump(2);
  // The texts are compared as well, since the comparison of the values need not notice members in
  // another order.
  EXPECT_EQ(answer.dump(), expected.dump());  // member order too
}

// Three edges of the listing: an unknown workflow answers 404, a declaration that fails passes its
// failure on, and a workflow without steps gives an empty listing.
TEST_F(RequirementsTest, ListingFailures) {
  try {
    get_workflow_requirements("nope");
    ADD_FAILURE() << "no failure";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(e.detail, "Workflow not found");
  }
  seal_require("bad", "def run():\n    raise RuntimeError('declaration failed')\n");
  // The scripts column holds a bare command name here, not a JSON list, and is still understood as
  // one step; otherwise its declaration would not run and nothing would be thrown.
  add_workflow("wf_bad", "bad", std::nullopt);
  EXPECT_THROW(get_workflow_requirements("wf_bad"), std::exception);
  add_workflow("wf_empty", "", std::nullopt);
  EXPECT_EQ(get_workflow_requirements("wf_empty"),
            core::parse_json(R"({"status": true, "workflow_id": "wf_empty", "requirements": [],
                                 "missing": [], "count": 0, "packages": []})"));
}

TEST_F(RequirementsTest, StoredFormEscapesAndSpaces) {
  const Json items = core::parse_json(
      R"([{"key": "지역", "type": "text", "description": "설명", "value": ["a", 1],
           "optional": false, "default": null}])");
  EXPECT_EQ(requirements_stored_form(items),
            R"([{"key": "\uc9c0\uc5ed", "type": "text", "description": "\uc124\uba85", )"
            R"("value": ["a", 1], "optional": false, "default": null}])");
}

// ---------------------------------------------------------------------------------------------
// Installation state and the fallback installation.

TEST_F(RequirementsTest, InstalledCheck) {
  seal_require("none", "def run():\n    return {}\n");
  seal_require("pkgs", "def run():\n    return {'__pip_packages__': ['a', 'b']}\n");
  // With nothing required the answer is "installed", although no folder exists.
  EXPECT_EQ(check_packages_installed("none"),
            Json({{"required", Json::array()}, {"installed", true}, {"missing", Json::array()}}));
  EXPECT_EQ(check_packages_installed("pkgs"),
            Json({{"required", {"a", "b"}}, {"installed", false}, {"missing", {"a", "b"}}}));
  // Creating the folder is the first thing an installation does visibly, so an empty one must not
  // pass for a finished one.
  fs::create_directories(dir() / "task_libs" / "pkgs");
  EXPECT_EQ(check_packages_installed("pkgs")["installed"], false);  // empty folder
  fill_folder("pkgs");
  // Neither a nor b is really there. The one leftover file settles the answer for the whole
  // declaration, and "missing" becomes empty with it.
  EXPECT_EQ(check_packages_installed("pkgs"),
            Json({{"required", {"a", "b"}}, {"installed", true}, {"missing", Json::array()}}));
  {
    // While the folder is marked as being filled, files in it do not count as an installation. The
    // inner block ends the mark, and the check after it sees the same files as installed again.
    TaskLibFill hold("pkgs");
    hold.filling();
    EXPECT_EQ(check_packages_installed("pkgs")["installed"], false);
  }
  EXPECT_EQ(check_packages_installed("pkgs")["installed"], true);
}

TEST_F(RequirementsTest, NothingToInstallOrAlreadyThere) {
  seal_require("bare", "def run():\n    return {'k': 1}\n");
  // No value means there is no folder to put on the import path, which is not a failure; the log
  // line tells it apart from an error.
  EXPECT_EQ(ensure_task_dependencies("bare"), std::nullopt);
  EXPECT_NE(log_text().find("INFO: [TASK_LIBS] No pip packages required for 'bare'"),
            std::string::npos);

  // One file left by an interrupted installation: installed, nothing is run.
  seal_require("left", "def run():\n    return {'__pip_packages__': ['never_installed']}\n");
  fill_folder("left");
  const auto path = ensure_task_dependencies("left");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (dir() / "task_libs" / "left").string());
  EXPECT_NE(log_text().find("[TASK_LIBS] Packages already installed for 'left': " + *path),
            std::string::npos);
  // The log holds no start of an installation, so the answer came from the folder alone. The
  // package name exists nowhere, and a real attempt could not have succeeded.
  EXPECT_EQ(log_text().find("installing now"), std::string::npos);
}

TEST_F(RequirementsTest, OptionLikeSpecifiersAreRefused) {
  // pip would take a text that begins with a dash as an option and not as a package. The second
  // one starts with a space, so looking at the first character alone would not be enough.
  for (const std::string specifier : {"--index-url=http://127.0.0.1:9/simple", " -r/etc/passwd"}) {
    // python_dumps writes the specifier as a quoted text, which lets it stand inside the Python
    // source as a literal.
    seal_require("opt", "def run():\n    return {'__pip_packages__': [" +
                            core::python_dumps(specifier) + "]}\n");
    EXPECT_EQ(ensure_task_dependencies("opt"), std::nullopt) << specifier;
    // The refusal comes before the folder is made, so no trace of an installation is left.
    EXPECT_FALSE(fs::exists(dir() / "task_libs" / "opt")) << specifier;
  }
  seal_require("not_text", "def run():\n    return {'__pip_packages__': [1]}\n");
  EXPECT_EQ(ensure_task_dependencies("not_text"), std::nullopt);
  // Two option-like texts and one number make three errors; each was logged and answered with no
  // value, and none was thrown.
  EXPECT_EQ(count(log_text(), "ERROR: [TASK_LIBS] Error in ensure_task_dependencies: "), 3u);
}

// Real installations with pip, from wheels this test makes in a local folder (no index).
class InstallTest : public RequirementsTest {
 protected:
  // Turns pip away from the network through its environment variables: no index, and a folder of
  // wheels to search. The old values are noted first, since the environment belongs to the whole
  // test process.
  void SetUp() override {
    RequirementsTest::SetUp();
    for (const char* name : {"PIP_NO_INDEX", "PIP_FIND_LINKS"}) {
      const char* v = std::getenv(name);
      // Keeps "not set" apart from "set to an empty text", so that TearDown can restore either one
      // exactly.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    wheels_ = dir() / "wheels";
    fs::create_directories(wheels_);
    ::setenv("PIP_NO_INDEX", "1", 1);
    ::setenv("PIP_FIND_LINKS", wheels_.c_str(), 1);
  }
  // Puts the environment back before the base class cleans up; otherwise later tests in this
  // process would run with the settings of this one.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    RequirementsTest::TearDown();
  }

  // A pure-Python wheel `<name>-<version>` whose module sets VALUE.
  void make_wheel(const std::string& name, const std::string& version, int value) {
    // A wheel is a zip archive with a fixed layout. The RECORD file lists each file with its
    // SHA-256 in unpadded URL-safe base64 and its size, and names itself with both fields empty,
    // because it cannot hold its own digest.
    const std::string program = R"(import base64, hashlib, sys, zipfile
out, name, version, value = sys.argv[1:]
info = f"{name}-{version}.dist-info"
files = {
    f"{name}/__init__.py": f"VALUE = {value}\n".encode(),
    f"{info}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode(),
    f"{info}/WHEEL": b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
record = []
for path, data in files.items():
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    record.append(f"{path},sha256={digest},{len(data)}")
record.append(f"{info}/RECORD,,")
files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
with zipfile.ZipFile(f"{out}/{name}-{version}-py3-none-any.whl", "w") as z:
    for path, data in files.items():
        z.writestr(path, data)
)";
    // The name, version and value go in as arguments, not pasted into the program, and the program
    // takes them from sys.argv[1:].
    const auto done =
        python::run_with_limit({pemrox::testing::python_path(), "-c", program, wheels_.string(),
                                name, version, std::to_string(value)},
                               std::chrono::seconds(60));
    // A fatal assertion needs a function that returns void. It leaves this helper only, so the
    // calling test goes on.
    ASSERT_EQ(done.exit_status, 0) << done.stderr_tail;
  }

  fs::path wheels_;
  // The variables' names with their values from before the test, in the order in which they are
  // put back.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(InstallTest, InstallsIntoTheTaskLibraryAndTheScriptImportsIt) {
  make_wheel("demo_pkg", "1.0", 42);
  seal_require("uses_demo", "def run():\n    return {'__pip_packages__': ['demo_pkg==1.0']}\n");
  // The script reports what it sees itself: the module's value, where the module was loaded from,
  // and the first entry of the import path, which must be the task library.
  seal_run("uses_demo",
           "import demo_pkg, sys\n\ndef run(**kw):\n"
           "    return [demo_pkg.VALUE, demo_pkg.__file__, sys.path[0]]\n");
  const std::string lib = (dir() / "task_libs" / "uses_demo").string();

  // Nothing is installed beforehand; running the step finds the folder absent and starts the
  // installation on its own.
  const ScriptResult r = run_script_sync("uses_demo", {{"session_id", "s1"}});
  EXPECT_EQ(r.value, Json::array({42, lib + "/demo_pkg/__init__.py", lib}));
  EXPECT_TRUE(fs::exists(dir() / "task_libs" / "uses_demo" / "demo_pkg-1.0.dist-info"));
  const std::string log = log_text();
  EXPECT_NE(log.find("WARNING: [TASK_LIBS] Packages not found, installing now for 'uses_demo': "
                     "['demo_pkg==1.0']"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO: [TASK_LIBS] Successfully installed packages for 'uses_demo'"),
            std::string::npos);
  // The folder is on the import path only for the step: the log must show it being added and taken
  // away again.
  EXPECT_NE(log.find("INFO: [TASK_LIBS] Added to sys.path: " + lib), std::string::npos);
  EXPECT_NE(log.find("INFO: [TASK_LIBS] Removed from sys.path: " + lib), std::string::npos);
  EXPECT_EQ(check_packages_installed("uses_demo")["installed"], true);

  // A package added to the declaration later is not installed: the folder is not empty.
  make_wheel("late_pkg", "1.0", 1);
  // The wheel for late_pkg exists, so its absence below cannot come from pip failing to find it.
  // The new declaration is read, but the filled folder ends the check before pip would start.
  seal_require("uses_demo",
               "def run():\n    return {'__pip_packages__': ['demo_pkg==1.0', 'late_pkg']}\n");
  EXPECT_EQ(ensure_task_dependencies("uses_demo"), lib);
  EXPECT_FALSE(fs::exists(dir() / "task_libs" / "uses_demo" / "late_pkg"));
}

TEST_F(InstallTest, FailedInstallationRunsTheStepWithoutTheFolder) {
  // No wheel is made for this name and the index is switched off, so pip must fail.
  seal_require("no_such", "def run():\n    return {'__pip_packages__': ['no_such_pkg_xyz']}\n");
  seal_run("no_such", "import sys\n\ndef run(**kw):\n    return 'ran'\n");
  try {
    // Called directly, the failure reaches the caller as an exception; the step further down meets
    // the same failure and only logs it.
    ensure_task_dependencies("no_such");
    ADD_FAILURE() << "no failure";
  } catch (const TaskLibInstallError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("패키지 설치 실패: pip exited with status 1: ERROR: ", 0),
              0u)
        << e.what();
  }
  EXPECT_TRUE(fs::is_directory(dir() / "task_libs" / "no_such"));  // stays in place

  // The folder left by the first attempt does not count as installed, so the step tries again,
  // fails again and then runs the script, which does not need the package.
  EXPECT_EQ(run_script_sync("no_such", {{"session_id", "s"}}).value, "ran");
  const std::string log = log_text();
  EXPECT_NE(log.find("ERROR: [TASK_LIBS] Failed to install packages for 'no_such': pip exited"),
            std::string::npos);
  EXPECT_NE(log.find("WARNING: [TASK_LIBS] Failed to ensure dependencies for 'no_such': 패키지 "
                     "설치 실패: "),
            std::string::npos)
      << log;
  // A folder whose installation failed must not reach the import path.
  EXPECT_EQ(log.find("Added to sys.path"), std::string::npos);
}

// Both steps find the folder missing at about the same time. One installs while the other waits
// and then finds it filled, so each message must appear exactly once, whichever step comes first.
TEST_F(InstallTest, TwoStepsStartingAtOnceInstallOnce) {
  make_wheel("shared_pkg", "2.0", 7);
  seal_require("twin", "def run():\n    return {'__pip_packages__': ['shared_pkg']}\n");
  seal_run("twin", "import shared_pkg\n\ndef run(**kw):\n    return shared_pkg.VALUE\n");
  ScriptResult a, b;
  std::thread other([&] { b = run_script_sync("twin", {{"session_id", "b"}}); });
  a = run_script_sync("twin", {{"session_id", "a"}});
  // b is written by the other thread, so it may be read only after the join.
  other.join();
  EXPECT_EQ(a.value, 7);
  EXPECT_EQ(b.value, 7);
  const std::string log = log_text();
  EXPECT_EQ(count(log, "[TASK_LIBS] Packages not found, installing now for 'twin'"), 1u) << log;
  EXPECT_EQ(count(log, "[TASK_LIBS] Packages already installed for 'twin'"), 1u) << log;
}

TEST_F(InstallTest, InstallationCountsAgainstTheStepLimit) {
  make_wheel("slow_pkg", "1.0", 3);
  seal_require("slow", "def run():\n    return {'__pip_packages__': ['slow_pkg']}\n");
  seal_run("slow", "def run(**kw):\n    return 'ran'\n");
  try {
    // The 0.2 seconds cover the installation too. The script itself returns at once, so it is the
    // work of pip that uses up the limit.
    run_script_sync("slow", {{"session_id", "s"}, {"timeout", 0.2}});
    ADD_FAILURE() << "the step did not time out";
  } catch (const ScriptTimeoutError& e) {
    // The message gives the limit as it was set, in seconds, and names the script.
    EXPECT_STREQ(e.what(), "스크립트 'slow' 실행이 0.2초를 초과하여 중단되었습니다.");
  }
  // The installation itself goes on and completes the folder.
  for (int i = 0; i < 600 && log_text().find("installing now for 'slow'") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  { TaskLibFill wait_for_installer("slow"); }
  // The loop above allows up to 30 seconds (600 times 50 ms) for the installation to be logged as
  // started; without it, the wait for the installer could come too early and find nobody to wait
  // for.
  EXPECT_TRUE(fs::exists(dir() / "task_libs" / "slow" / "slow_pkg" / "__init__.py"));
  // Must come before TearDown, which changes environment variables that work still running in the
  // background may read.
  wait_for_step_preparations();  // the preparation's last part runs on after the step
}

}  // namespace
}  // namespace pemrox::engine
