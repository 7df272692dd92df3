// The worker table: replacement in one transaction and the atomic claim of a free slot.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/workers.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using pemrox::Json;
namespace db = pemrox::db;

namespace {

using WorkerTable = pemrox::testing::TempDatabaseTest;

// Sets each column in db::kWorkerColumns to null before filling in three of them, so a row has
// every key that a replacement expects. A test that wants an incomplete row has to erase a key
// afterwards.
Json worker(const std::string& id, const std::string& type = "local", int locked = 0) {
  Json w = Json::object();
  for (const char* col : db::kWorkerColumns) w[col] = nullptr;
  w["worker_id"] = id;
  w["type"] = type;
  w["is_locked"] = locked;
  return w;
}

// Keeps the order in which db::all_workers returns the rows. The tests compare whole vectors, so a
// changed order fails them just as a missing row does.
std::vector<std::string> worker_ids() {
  db::Connection c;
  std::vector<std::string> ids;
  for (const Json& row : db::all_workers(c)) ids.push_back(row["worker_id"].get<std::string>());
  return ids;
}

TEST_F(WorkerTable, ReplaceSkipsItemsWithoutIdAndKeepsTheFirstOfADuplicate) {
  Json first = worker("w1");
  first["name"] = "first";
  Json second = worker("w1");
  second["name"] = "second";
  Json no_id = worker("x");
  no_id.erase("worker_id");
  Json empty_id = worker("");
  Json null_id = worker("y");
  null_id["worker_id"] = nullptr;
  db::replace_workers(Json::array({first, no_id, empty_id, null_id, second, worker("w2")}));
  EXPECT_EQ(worker_ids(), (std::vector<std::string>{"w1", "w2"}));
  db::Connection c;
  EXPECT_EQ(c.one("SELECT name FROM worker WHERE worker_id = 'w1'")->at("name"), "first");
}

TEST_F(WorkerTable, AFailedReplacementKeepsThePreviousRows) {
  db::replace_workers(Json::array({worker("old1"), worker("old2")}));
  Json broken = worker("new2");
  // A null time_limit is accepted in the other rows, so the key itself has to go to cause the
  // error. The broken row stands after "new1", so the check below also shows that a good row ahead
  // of the failure is not kept.
  broken.erase("time_limit");
  EXPECT_THROW(db::replace_workers(Json::array({worker("new1"), broken})), db::Error);
  EXPECT_EQ(worker_ids(), (std::vector<std::string>{"old1", "old2"}));
}

TEST_F(WorkerTable, ClaimTakesTheFirstFreeSlotOfTheTypeAndLocksIt) {
  // "busy" is locked and "remote" has another type, so a claim for "local" has to pass over both
  // and stop at "a", ahead of the equally free "b".
  db::replace_workers(Json::array(
      {worker("busy", "local", 1), worker("remote", "cloud"), worker("a"), worker("b")}));
  auto claimed = db::claim_free_worker("session-1", std::string("local"));
  ASSERT_TRUE(claimed);
  EXPECT_EQ((*claimed)["worker_id"], "a");
  EXPECT_EQ((*claimed)["is_locked"], 0);  // the row as it was selected
  db::Connection c;
  auto row = c.one("SELECT is_locked, lock_session FROM worker WHERE worker_id = 'a'");
  EXPECT_EQ((*row)["is_locked"], 1);
  EXPECT_EQ((*row)["lock_session"], "session-1");
  // Without a type the first free row of any kind is taken.
  auto any = db::claim_free_worker("session-2", std::nullopt);
  ASSERT_TRUE(any);
  // "a" is locked by now, which leaves "remote" as the first free row in table order.
  EXPECT_EQ((*any)["worker_id"], "remote");
}

TEST_F(WorkerTable, ConcurrentClaimsNeverShareASlot) {
  Json list = Json::array();
  for (int i = 0; i < 5; ++i) list.push_back(worker("w" + std::to_string(i)));
  db::replace_workers(list);
  constexpr int kThreads = 16;
  std::vector<std::optional<Json>> results(kThreads);
  // Holds the started threads in a spin until all 16 exist, so that their claims overlap instead
  // of running one after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      // Each thread writes only its own element of a vector sized beforehand, so the results need
      // no lock; they are read after the joins.
      results[t] = db::claim_free_worker("s" + std::to_string(t), std::string("local"));
    });
  go = true;
  for (auto& th : threads) th.join();
  std::set<std::string> taken;
  int claims = 0;
  for (const auto& r : results)
    if (r) {
      ++claims;
      taken.insert((*r)["worker_id"].get<std::string>());
    }
  EXPECT_EQ(claims, 5);
  // With 16 threads and 5 slots, 11 claims must come back empty. A slot given out twice would show
  // as more claims than distinct ids.
  EXPECT_EQ(taken.size(), 5u);
  db::Connection c;
  EXPECT_EQ(
      c.one("SELECT COUNT(DISTINCT lock_session) AS n FROM worker WHERE is_locked = 1")->at("n"),
      5);
}

}  // namespace
