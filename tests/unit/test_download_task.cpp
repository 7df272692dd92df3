// The download task's own pieces: the workflow's identity and name in its catalogue entry, and
// the rollback of a failed download.
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/schema.hpp"
#include "download/task.hpp"
#include "test_runner_fixture.hpp"

namespace pemrox::download {
namespace {

namespace fs = std::filesystem;
using pemrox::testing::spit;

// The first usable value wins, workflow_id before uuid. Null and the empty string both count as
// missing, so {"workflow_id": "", "uuid": "u"} gives "u". A number is returned as a number, 7 and
// not "7", and with nothing usable the result is null.
TEST(WorkflowIdentity, WorkflowIdThenUuid) {
  struct Case {
    Json entry;
    Json identity;
  };
  for (const Case& c : std::vector<Case>{
           {{{"workflow_id", "wf"}, {"uuid", "u"}}, "wf"},
           {{{"uuid", "u"}}, "u"},
           {{{"workflow_id", ""}, {"uuid", "u"}}, "u"},
           {{{"workflow_id", nullptr}, {"uuid", "u"}}, "u"},
           {{{"workflow_id", 7}}, 7},
           {Json::object(), nullptr},
           {{{"workflow_id", ""}, {"uuid", ""}}, nullptr},
           {{{"uuid", nullptr}}, nullptr},
       }) {
    EXPECT_EQ(workflow_identity(c.entry), c.identity) << c.entry.dump();
  }
}

// Only an absent key gives "Unknown". A name that is present but null comes back as null, so
// callers must be ready for a value that is not text.
TEST(DisplayName, UnknownOnlyWhenAbsent) {
  EXPECT_EQ(display_name(Json{{"name", "보고서"}}), "보고서");
  EXPECT_EQ(display_name(Json::object()), "Unknown");
  EXPECT_EQ(display_name(Json{{"name", nullptr}}), nullptr);
}

class RollbackTest : public pemrox::testing::DataFolder {
 protected:
  // The order matters: the base creates the folder that dir() names, and the path must be set
  // before init_db creates the tables there.
  void SetUp() override {
    DataFolder::SetUp();
    db::set_database_path(dir() / "data.db");
    db::init_db();
  }
  // A connection of its own reads what is stored in the database, independently of the one handed
  // to the rollback.
  std::size_t rows(const std::string& id) {
    db::Connection c;
    return c.all("SELECT 1 FROM workflow WHERE workflow_id = ?", id).size();
  }
};

TEST_F(RollbackTest, RemovesTheRowAndOnlyTheFoldersThisDownloadMade) {
  {
    // The inner block closes this connection before the rollback works on the same database.
    db::Connection c;
    c.run("INSERT INTO workflow (workflow_id, type, name, scripts) VALUES ('wf', '', '', '')");
  }
  spit(dir() / "scripts" / "made" / "run.py.enc", "new");
  spit(dir() / "scripts" / "kept" / "run.py.enc", "overwritten");
  spit(dir() / "scripts" / "kept" / "own.txt", "the user's");
  auto connection = std::make_unique<db::Connection>();
  // Each flag tells whether the folder existed before the download. "made" is removed, "kept"
  // stays, and "never_made" has nothing on disk to remove. The next argument says that the row was
  // inserted.
  rollback_download(connection, {{"made", false}, {"kept", true}, {"never_made", false}}, true,
                    "wf");
  // The rollback takes the pointer by reference and resets it, so the caller holds no connection
  // afterwards.
  EXPECT_EQ(connection, nullptr);
  EXPECT_EQ(rows("wf"), 0u);
  EXPECT_FALSE(fs::exists(dir() / "scripts" / "made"));
  EXPECT_EQ(pemrox::testing::slurp(dir() / "scripts" / "kept" / "own.txt"), "the user's");
  const std::string log = log_text();
  const auto row = log.find("INFO: [ROLLBACK] DB에서 workflow_id=wf 삭제 완료\n");
  const auto folder = log.find("INFO: [ROLLBACK] 폴더 삭제 완료: scripts/made\n");
  const auto done = log.find("INFO: [ROLLBACK] 롤백 완료\n");
  ASSERT_NE(row, std::string::npos) << log;
  ASSERT_NE(folder, std::string::npos) << log;
  ASSERT_NE(done, std::string::npos) << log;
  // The row goes first, then the folders, and the closing line comes last.
  EXPECT_LT(row, folder);
  EXPECT_LT(folder, done);
  // Exactly one removal is logged, so "never_made" is passed over without a line.
  EXPECT_EQ(count(log, "폴더 삭제 완료"), 1u);
}

// The stored row has the very id passed in, yet it stays because the flag says this download did
// not insert it. An empty folder list still ends with the completion line.
TEST_F(RollbackTest, ARowThatWasNotInsertedIsLeftAlone) {
  {
    db::Connection c;
    c.run("INSERT INTO workflow (workflow_id, type, name, scripts) VALUES ('wf', '', '', '')");
  }
  auto connection = std::make_unique<db::Connection>();
  rollback_download(connection, {}, false, "wf");
  EXPECT_EQ(rows("wf"), 1u);
  EXPECT_EQ(log_text().find("DB에서"), std::string::npos);
  EXPECT_NE(log_text().find("INFO: [ROLLBACK] 롤백 완료\n"), std::string::npos);
}

TEST_F(RollbackTest, AFailingStepSkipsTheRestAndStillClosesTheConnection) {
  spit(dir() / "scripts" / "made" / "run.py.enc", "new");
  // A database without the table: the row's removal fails.
  auto connection = std::make_unique<db::Connection>(dir() / "empty.db");
  rollback_download(connection, {{"made", false}}, true, "wf");
  EXPECT_EQ(connection, nullptr);
  // The row's removal comes before the folders, so its failure leaves "made" on disk although its
  // flag asks for removal. The error is logged and does not reach the caller.
  EXPECT_TRUE(fs::exists(dir() / "scripts" / "made"));
  EXPECT_NE(log_text().find("ERROR: [ROLLBACK] 롤백 중 오류: "), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("롤백 완료"), std::string::npos);
}

}  // namespace
}  // namespace pemrox::download
