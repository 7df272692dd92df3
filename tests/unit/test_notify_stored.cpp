// A notification stored among the caller's other writes: it commits or rolls back with them, and
// an insert that fails leaves them in place.
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "notify/notify.hpp"
#include "support.hpp"

namespace pemrox {
namespace {

using StoredNotification = testing::TempDatabaseTest;

notify::Notification sample(const std::string& message) {
  return notify::Notification{message, "info", std::string("workflow_start"), std::string("wf")};
}

std::int64_t count(db::Connection& c, const std::string& sql) {
  return c.one(sql)->at("n").get<std::int64_t>();
}

TEST_F(StoredNotification, CommitsAndRollsBackWithTheCallersTransaction) {
  db::Connection c;
  c.exec("CREATE TABLE other (a INTEGER)");
  std::optional<std::int64_t> kept;
  {
    db::Transaction tx(c);
    c.run("INSERT INTO other (a) VALUES (1)");
    kept = notify::save_notification_to_db(c, sample("kept"));
    tx.commit();
  }
  {
    db::Transaction tx(c);
    c.run("INSERT INTO other (a) VALUES (2)");
    EXPECT_TRUE(notify::save_notification_to_db(c, sample("rolled back")));
  }
  ASSERT_TRUE(kept);
  const Json rows = c.all("SELECT notification_id, message, action_type FROM notification");
  EXPECT_EQ(
      rows,
      (Json::array({Json{
          {"notification_id", *kept}, {"message", "kept"}, {"action_type", "workflow_start"}}})));
  EXPECT_EQ(count(c, "SELECT COUNT(*) AS n FROM other"), 1);
}

TEST_F(StoredNotification, AFailingInsertLeavesTheOtherWritesOfTheTransaction) {
  db::Connection c;
  c.exec("CREATE TABLE other (a INTEGER)");
  {
    db::Transaction tx(c);
    c.run("INSERT INTO other (a) VALUES (1)");
    c.exec("ALTER TABLE notification RENAME TO gone");  // the insert now fails
    EXPECT_FALSE(notify::save_notification_to_db(c, sample("lost")));
    c.exec("ALTER TABLE gone RENAME TO notification");
    c.run("INSERT INTO other (a) VALUES (2)");
    // The failed part left the transaction open and usable.
    EXPECT_TRUE(notify::save_notification_to_db(c, sample("after")));
    tx.commit();
  }
  EXPECT_EQ(count(c, "SELECT COUNT(*) AS n FROM other"), 2);
  EXPECT_EQ(c.all("SELECT message FROM notification"), Json::array({Json{{"message", "after"}}}));
}

}  // namespace
}  // namespace pemrox
