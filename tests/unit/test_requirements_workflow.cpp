// Reading a workflow row: the forms of `scripts`, `params` and `approval_points`.
#include <gtest/gtest.h>

#include "core/pyjson.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "engine/workflow.hpp"
#include "http/request.hpp"
#include "test_runner_fixture.hpp"

namespace pemrox::engine {
namespace {

using Names = std::vector<std::string>;

// Text that parses as a JSON array gives its string items and the string `command` of its objects,
// so 3, null, {"command": 4} and an object with just a name are passed over. Other text is split
// at commas, with blanks trimmed and empty pieces dropped: " a , b,,c ," gives a, b, c.
TEST(WorkflowScripts, BothForms) {
  struct Case {
    std::optional<std::string> column;
    Names commands;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"", {}},
      {"  ", {}},
      {"a", {"a"}},
      {" a , b,,c ,", {"a", "b", "c"}},
      {R"(["a", "b"])", {"a", "b"}},
      {R"(  [{"command": "a", "x": 1}, "b", {"name": "skipped"}, 3, null, {"command": 4}])",
       {"a", "b"}},
      {R"([" spaced "])", {" spaced "}},  // JSON names are taken as they are
      {"[]", {}},
      // Starts with "[" but is not JSON: the comma form.
      {"[a, b", {"[a", "b"}},
      {"[\"a\", ", {"[\"a\""}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_scripts(c.column), c.commands) << c.column.value_or("<null>");
}

// Absent, blank and empty-array columns mean no parameters, but a malformed one throws, unlike the
// approval points below.
TEST(WorkflowParams, ItemsByKey) {
  EXPECT_EQ(parse_params(std::nullopt), Json::object());
  EXPECT_EQ(parse_params(" \n"), Json::object());
  EXPECT_EQ(parse_params("[]"), Json::object());
  const Json params = parse_params(
      R"([{"key": "a", "value": 1, "type": "text", "optional": false},
          {"key": "b"},
          {"key": "c", "value": {"n": [1]}},
          {"key": "a", "value": "later"}])");
  // The second "a" replaces the first, so its value is "later", and an item without `value` is
  // kept as null.
  EXPECT_EQ(params.dump(), R"({"a":"later","b":null,"c":{"n":[1]}})");
  for (const std::string bad : {"{", R"({"key": "a"})", R"([{"value": 1}])", R"([1])",
                                R"([{"key": 5, "value": 1}])", "null"})
    EXPECT_THROW(parse_params(bad), std::invalid_argument) << bad;
}

// Unreadable text or a non-array gives an empty list instead of an exception. Inside an array, the
// 7 is dropped and missing titles and descriptions are filled in, while after_step is kept even at
// -1.
TEST(WorkflowApprovalPoints, DefaultsAndLeniency) {
  for (const std::optional<std::string> none :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("not json"), std::optional<std::string>(R"({"after_step": 1})")})
    EXPECT_EQ(parse_approval_points(none), Json::array()) << none.value_or("<null>");
  EXPECT_EQ(parse_approval_points(R"([{"after_step": -1}, 7,
                                      {"after_step": 2, "title": "검토", "description": "d"}])"),
            core::parse_json(R"([{"after_step": -1, "title": "승인 필요", "description": ""},
                                 {"after_step": 2, "title": "검토", "description": "d"}])"));
}

class WorkflowRowTest : public pemrox::testing::DataFolder {
 protected:
  // The base SetUp comes first because dir() is used here, and the path must be set before
  // init_db() creates the tables in it.
  void SetUp() override {
    DataFolder::SetUp();
    db::set_database_path(dir() / "data.db");
    db::init_db();
  }
};

TEST_F(WorkflowRowTest, ModelWorkflowReadsTheRow) {
  {
    // The block closes this connection before model_workflow reads the rows.
    db::Connection c;
    c.run(
        "INSERT INTO workflow (workflow_id, type, name, scripts, params, approval_points) "
        "VALUES ('w1', 'local', 'n', 'one, two', ?, ?)",
        R"([{"key": "k", "value": "v"}])", R"([{"after_step": 0}])");
    c.run(
        "INSERT INTO workflow (workflow_id, type, name, scripts, params) "
        "VALUES ('w2', 'local', 'n', '[\"x\"]', '[{\"nokey\": 1}]')");
  }
  const WorkflowModel w = model_workflow("w1");
  EXPECT_EQ(w.scripts, (Names{"one", "two"}));
  EXPECT_EQ(w.params, Json({{"k", "v"}}));
  EXPECT_EQ(w.approval_points, core::parse_json(R"([{"after_step": 0, "title": "승인 필요",
                                                     "description": ""}])"));
  // The params of w2 are valid JSON but have an item without a key, so the parser's exception must
  // pass through model_workflow unchanged.
  EXPECT_THROW(model_workflow("w2"), std::invalid_argument);
  try {
    model_workflow("missing");
    ADD_FAILURE() << "no failure";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(e.detail, "Workflow not found");
  }
}

}  // namespace
}  // namespace pemrox::engine
