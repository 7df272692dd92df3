// The /log keyword: through the trigram index it answers exactly the rows the plain LIKE over the
// workflow name and the run's output answers, before the index is filled in and after.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/upkeep.hpp"
#include "logs/logs.hpp"
#include "support.hpp"

using pemrox::Json;
namespace db = pemrox::db;
namespace logs = pemrox::logs;

namespace {

class KeywordSearch : public pemrox::testing::TempDatabaseTest {
 protected:
  void SetUp() override {
    TempDatabaseTest::SetUp();
    db::Connection c;
    for (const char* name : {"보고서 Report", "Invoice_2024", "100% done", "abc"})
      c.run("INSERT INTO workflow (workflow_id, type, name, scripts) VALUES (?, 't', ?, 'a')",
            std::string("wf-") + name, name);
    const char* outputs[] = {
        R"({"type": "result", "result": "Finished the REPORT"})",
        R"({"type": "result", "result": "월간 보고서 완료"})",
        R"({"type": "error", "message": "école fermée"})",
        R"({"type": "error", "message": "ÉCOLE"})",
        R"({"type": "result", "result": "50% off_sale say "hi" \\ back"})",
        R"({"type": "result", "result": "ab"})",
        "{}",
        "Invoice paid",
    };
    int i = 0;
    for (const char* wf : {"wf-보고서 Report", "wf-Invoice_2024", "wf-100% done", "wf-abc", "gone"})
      for (const char* out : outputs) {
        ++i;  // not in the arguments below, whose order of evaluation is the compiler's choice
        c.run(
            "INSERT INTO log (workflow_id, session_id, started_at, status, output) "
            "VALUES (?, ?, '2024-01-01 00:00:00', 'success', ?)",
            std::string(wf), std::to_string(i), i % 9 == 0 ? Json() : Json(out));
      }
  }

  // The page as the plain LIKE query answers it.
  static Json by_like(const std::string& keyword, std::int64_t limit, std::int64_t offset) {
    db::Connection c;
    const std::string pattern = "%" + keyword + "%";
    return c.all(
        "SELECT l.log_id, l.workflow_id, w.name AS workflow_name, l.session_id, l.started_at, "
        "l.finished_at, l.duration_ms, l.status FROM log l JOIN workflow w ON l.workflow_id = "
        "w.workflow_id WHERE w.name LIKE ? OR l.output LIKE ? ORDER BY l.log_id DESC LIMIT ? "
        "OFFSET ?",
        pattern, pattern, limit, offset);
  }

  static void expect_like_answers() {
    const std::vector<std::string> keywords = {"report",
                                               "REPORT",
                                               "Report Finished",
                                               "보고서",
                                               "고서",
                                               "서",
                                               "a",
                                               "ab",
                                               "abc",
                                               "in%ce",
                                               "Inv_ice",
                                               "_202",
                                               "100%",
                                               "0% d",
                                               "%",
                                               "_",
                                               "__",
                                               "___",
                                               "ÉCOLE",
                                               "école",
                                               "cole",
                                               "say \"hi\"",
                                               "\" \\ ",
                                               "finished%report",
                                               "report%finished",
                                               "f_n_s_e_",
                                               "result",
                                               "no such text",
                                               "e_2024",
                                               "%%%abc"};
    const std::pair<std::int64_t, std::int64_t> pages[] = {{20, 0}, {3, 0}, {3, 2},  {-1, 0},
                                                           {2, -5}, {0, 0}, {5, 100}};
    const logs::Date today = logs::local_date(0);
    for (const std::string& k : keywords)
      for (auto [limit, offset] : pages) {
        const Json expected = by_like(k, limit, offset);
        EXPECT_EQ(logs::get_log(limit, offset, k, today).at("data"), expected)
            << "keyword '" << k << "' limit " << limit << " offset " << offset;
      }
  }
};

TEST_F(KeywordSearch, AnswersWhatLikeAnswersBeforeAndAfterTheIndexIsFilledIn) {
  {
    db::Connection c;
    ASSERT_TRUE(db::log_search_ready(c));  // every row was written through the triggers
  }
  expect_like_answers();
  {
    // As after the first start on a log of an older build.
    db::Connection c;
    c.exec(
        "INSERT INTO log_search (log_search) VALUES ('delete-all'); "
        "UPDATE log_search_state SET indexed_from = (SELECT MAX(log_id) + 1 FROM log)");
    ASSERT_FALSE(db::log_search_ready(c));
  }
  expect_like_answers();
  while (db::index_log_search_step(4)) {
  }
  db::Connection c;
  ASSERT_TRUE(db::log_search_ready(c));
  expect_like_answers();
}

}  // namespace
