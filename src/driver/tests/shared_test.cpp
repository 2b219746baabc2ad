// One database served from its owner thread to many callers.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "driver/shared.h"

namespace qv::driver::shared {
namespace {

using value::Value;

// Opens an in-memory database for one test. It uses EXPECT because ASSERT_* returns from the
// calling function without a value, which a helper that returns a database cannot do.
SharedDatabase open_memory() {
  auto db = SharedDatabase::open(":memory:", {});
  EXPECT_TRUE(db) << db.error().display();
  return std::move(*db);
}

// Four threads insert 50 rows each through one database, so 4 * 50 = 200 rows from 4 distinct
// callers must be there at the end.
TEST(SharedOwner, ManyCallersShareOneSession) {
  SharedDatabase db = open_memory();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t(a INTEGER PRIMARY KEY, who INTEGER)"));
  std::vector<std::thread> callers;
  for (int who = 0; who < 4; ++who)
    callers.emplace_back([&, who] {
      SharedConnection conn = db.connection();
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(conn.execute("INSERT INTO t(who) VALUES (?1)", {Value::integer(who)}));
    });
  // The count below is exact only once every insert has returned, and the threads hold references
  // to db, so they are joined first.
  for (std::thread& t : callers) t.join();
  auto count = db.query_all("SELECT count(*), count(DISTINCT who) FROM t", {});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->rows[0], (rows::Row{Value::integer(200), Value::integer(4)}));
  // A limit of 0 keeps no rows, while total still counts all 200 that the statement produced.
  auto none = db.query("SELECT a FROM t", {}, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rows.empty());
  EXPECT_EQ(none->total, 200u);
  // A SELECT changes no rows, so execute reports 0 for it and not an error.
  EXPECT_EQ(db.execute("SELECT a FROM t", {}), 0u);
}

TEST(SharedOwner, ATransactionKeepsOtherCallersOut) {
  SharedDatabase db = open_memory();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t(a)"));
  std::atomic<bool> other_done{false};
  // Declared outside the block because it can be joined only after the transaction is released:
  // its query waits for that, and a join inside the block would never return.
  std::thread other;
  {
    auto txn = db.begin();
    ASSERT_TRUE(txn) << txn.error().display();
    EXPECT_TRUE(txn->open());
    other = std::thread([&] {
      auto seen = db.query_all("SELECT count(*) FROM t", {});
      EXPECT_TRUE(seen);
      // The transaction was rolled back before this call got through.
      if (seen) { EXPECT_EQ(seen->rows[0][0], Value::integer(0)); }
      other_done = true;
    });
    ASSERT_TRUE(txn->execute("INSERT INTO t VALUES (1)", {}));
    // Gives the other thread time to get through if nothing held it back. While the transaction
    // does keep it out, the check below cannot fail, however slowly that thread starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(other_done.load());
    // The thread holding the transaction is refused at once instead of waiting on itself.
    auto own = db.query_all("SELECT 1", {});
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().status, Status::InvalidState);
  }  // released open: one ROLLBACK, then the lock
  other.join();
  EXPECT_TRUE(other_done.load());
  // The first insert was rolled back and this one is committed, so the final count is 1 and not 2.
  auto txn = db.begin();
  ASSERT_TRUE(txn);
  ASSERT_TRUE(txn->execute("INSERT INTO t VALUES (2)", {}));
  ASSERT_TRUE(std::move(*txn).commit());
  EXPECT_EQ(db.query_all("SELECT count(*) FROM t", {})->rows[0][0], Value::integer(1));
}

// The foreign key is deferred, so a child row that names the absent parent 5 is accepted by the
// INSERT and refused only at COMMIT.
TEST(SharedOwner, AFailedCommitEndsTheTransactionAndRollsBack) {
  SharedDatabase db = open_memory();
  ASSERT_TRUE(db.execute_batch(
      "PRAGMA foreign_keys = ON; CREATE TABLE parent(id INTEGER PRIMARY KEY);"
      "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
  auto txn = db.begin();
  ASSERT_TRUE(txn);
  ASSERT_TRUE(txn->execute("INSERT INTO child VALUES (5)", {}));
  auto committed = std::move(*txn).commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().status, Status::Constraint);
  // commit() runs on this very object, the std::move being only a cast, so its state can still be
  // asked for afterwards.
  EXPECT_FALSE(txn->open());
  EXPECT_EQ(db.query_all("SELECT count(*) FROM child", {})->rows[0][0], Value::integer(0));
  // A new transaction can begin only if the failed one left neither the lock held nor a
  // transaction open in the engine.
  EXPECT_TRUE(db.begin());
}

TEST(SharedOwner, OpenFailuresAndReadOnly) {
  DatabaseOptions no_create;
  no_create.create = false;
  const std::string missing = ::testing::TempDir() + "shared_missing.tvb";
  // A file left by an earlier run would make the open succeed, so it is removed first.
  std::filesystem::remove(missing);
  auto failed = SharedDatabase::open(missing, no_create);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, Status::NotFound);
  EXPECT_EQ(failed.error().message, "there is no database at " + missing + ".");
  EXPECT_EQ(SharedDatabase::open("", no_create).error().message, "there is no database at .");

  DatabaseOptions read_only;
  read_only.read_only = true;
  auto ro = SharedDatabase::open(":memory:", read_only);
  ASSERT_TRUE(ro);
  auto begin = ro->begin();
  ASSERT_FALSE(begin);
  EXPECT_EQ(begin.error().status, Status::Readonly);
  EXPECT_EQ(begin.error().message, "this connection is read only, and a batch is for statements that change something.");
  EXPECT_TRUE(ro->query_all("SELECT 1", {}));  // the lock was released
  EXPECT_EQ(ro->execute("CREATE TABLE t(a)", {}).error().status, Status::Readonly);
}

TEST(SharedOwner, AnEndedOwnerThreadIsReported) {
  // The receiving end is destroyed before anything is sent, so each kind of request must come back
  // with an error and not wait for a reply.
  auto [requests, incoming] = channel::make<OwnerRequest>();
  { auto gone = std::move(incoming); }
  for (const error::Error& e : {send_query(requests, "SELECT 1", {}, 1).error(), send_batch(requests, "BEGIN").error(),
                                send_commit(requests).error()}) {
    EXPECT_EQ(e.status, Status::Internal);
    EXPECT_EQ(e.message, "the thread this database runs on is no longer there, so the statement was not run.");
  }
  // A request taken and never answered closes its reply channel.
  auto [live, served] = channel::make<OwnerRequest>();
  // Takes one request and destroys it unanswered, which must wake the sender with an error and not
  // leave it blocked.
  std::thread dropper([&served] { (void)served.receive(); });
  EXPECT_EQ(send_batch(live, "BEGIN").error().status, Status::Internal);
  dropper.join();
}

}  // namespace
}  // namespace qv::driver::shared
