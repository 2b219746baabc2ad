// Pages a transaction takes and gives back before it ends are free once it
// has committed: a large value written and removed in one transaction, a
// refused insert of a large value, a large value updated twice, or one
// rolled back to a savepoint, repeated, leaves the pages in use as they were.

#include <gtest/gtest.h>

#include <string>

#include "engine/connect.h"
#include "engine/tests/two_files.h"
#include "vfs/memory.h"

namespace qv::engine {
namespace {

using testing::integer_of;

std::int64_t pages_in_use(connect::Connection& c) {
  return integer_of(c, "PRAGMA page_count") - integer_of(c, "PRAGMA freelist_count");
}

TEST(PageLeak, PagesTakenAndGivenBackInOneTransactionAreFreeAfterIt) {
  struct Case {
    const char* what;
    const char* transaction;
  };
  const Case cases[] = {
      {"inserted and deleted", "BEGIN; INSERT INTO t VALUES(2, randomblob(100000)); DELETE FROM t WHERE a = 2; COMMIT"},
      {"an insert refused on a present key", "INSERT OR IGNORE INTO t VALUES(1, randomblob(100000))"},
      {"a refused insert in a transaction",
       "BEGIN; INSERT OR IGNORE INTO t VALUES(1, randomblob(100000)); INSERT OR IGNORE INTO t VALUES(1, "
       "randomblob(50000)); COMMIT"},
      {"updated twice", "BEGIN; UPDATE t SET b = randomblob(90000) WHERE a = 1; UPDATE t SET b = randomblob(20) WHERE "
                        "a = 1; COMMIT"},
      {"rolled back to a savepoint",
       "BEGIN; SAVEPOINT s; INSERT INTO t VALUES(2, randomblob(100000)); ROLLBACK TO s; RELEASE s; COMMIT"},
      {"replaced in one statement", "INSERT OR REPLACE INTO t VALUES(1, randomblob(100000)); "
                                    "UPDATE t SET b = randomblob(20) WHERE a = 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto vfs = MemoryVfs::create();
    auto db = connect::Database::open_on(vfs, DbPath::from("leak.tvb"));
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection conn = db->connect();
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE t(a INTEGER PRIMARY KEY, b BLOB); INSERT INTO t VALUES(1, x'01')"));
    // The first round may grow the trees and the free map.
    ASSERT_TRUE(conn.execute_batch(c.transaction));
    ASSERT_TRUE(db->checkpoint());
    const std::int64_t before = pages_in_use(conn);
    for (int round = 0; round < 5; ++round) {
      ASSERT_TRUE(conn.execute_batch(c.transaction));
      EXPECT_EQ(pages_in_use(conn), before) << "round " << round;
    }
    ASSERT_TRUE(db->checkpoint());
    EXPECT_EQ(pages_in_use(conn), before);
    EXPECT_EQ(integer_of(conn, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);
  }
}

}  // namespace
}  // namespace qv::engine
