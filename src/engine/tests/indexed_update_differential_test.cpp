// UPDATEs of many rows over indexed columns compared with SQLite, in memory
// and in a file: a table whose indexes each span many leaves (one on a
// column descending, one on an expression, one partial, one UNIQUE), so that
// each statement moves entries in runs over many index leaves at once.
// Written inside transactions that roll back whole, back to a savepoint in
// the middle, and by statements a UNIQUE conflict stops part way. After
// every statement the rows, the orders each index gives and the integrity
// check are compared.
//
// Deliberate differences: none in what is compared here.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/connect.h"
#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;
using testing::MemoryAndFile;

const std::vector<std::string> kReads = {
    "SELECT * FROM t ORDER BY a",
    "SELECT b, a FROM t INDEXED BY tb ORDER BY b DESC, a",
    "SELECT b % 1000 + length(c), a FROM t INDEXED BY te WHERE b % 1000 + length(c) > 500 ORDER BY 1, 2",
    "SELECT e, a FROM t INDEXED BY tp WHERE e > 0 AND e < 70000 ORDER BY e, a",
    "SELECT d, a FROM t INDEXED BY td WHERE d > 1000 ORDER BY d",
    "SELECT count(*), sum(b), sum(d), sum(e) FROM t WHERE b BETWEEN -5000 AND 5000",
    "PRAGMA integrity_check",
};

void same_after(EnginePair& pair, const std::string& sql) {
  SCOPED_TRACE(sql);
  EXPECT_TRUE(pair.same(sql));
  EXPECT_TRUE(pair.same("SELECT changes()"));
  for (const std::string& read : kReads) EXPECT_TRUE(pair.same(read));
}

TEST(IndexedUpdateDifferential, RunsOverManyIndexLeavesLeaveTheRowsSQLiteLeaves) {
  MemoryAndFile where("indexed_update");
  const std::vector<std::string> script = {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b INT, c TEXT, d INT, e INT)",
      "CREATE INDEX tb ON t(b DESC)",
      "CREATE INDEX te ON t(b % 1000 + length(c))",
      "CREATE INDEX tp ON t(e) WHERE e > 0 AND e < 70000",
      "CREATE UNIQUE INDEX td ON t(d)",
      std::string("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 20000) ") +
          "INSERT INTO t SELECT i, (i * 7919) % 40009 - 20000, 'name' || (i % 331), i * 3, (i * 31) % 100003 FROM s",
      // Every index's entries move: a whole transaction rolled back.
      "BEGIN",
      "UPDATE t SET b = b + 1 WHERE a % 10 = 0",
      "UPDATE t SET e = e + 35000 WHERE a % 4 = 1",
      "UPDATE t SET c = c || 'xy' WHERE a % 3 = 2",
      "ROLLBACK",
      // Back to a savepoint in the middle, then more and a commit.
      "BEGIN",
      "UPDATE t SET b = b + 1 WHERE a % 10 = 0",
      "SAVEPOINT s",
      "UPDATE t SET b = -b WHERE a % 5 = 1",
      "UPDATE t SET e = e - 40000 WHERE a % 2 = 0",
      "UPDATE t SET c = substr(c, 2) WHERE a % 7 = 3",
      "ROLLBACK TO s",
      "UPDATE t SET e = e * 2 WHERE a % 3 = 0",
      "RELEASE s",
      "UPDATE t SET b = b - 7 WHERE a % 9 = 4",
      "COMMIT",
      // A UNIQUE conflict part way: the rows changed before it are undone.
      "UPDATE t SET d = CASE WHEN a = 15000 THEN 3 ELSE d + 1000000 END WHERE a > 10",
      "BEGIN",
      "UPDATE t SET b = b * 2, e = e + 1 WHERE a % 6 = 5",
      "UPDATE t SET d = CASE WHEN a = 12000 THEN 9 ELSE d + 1000000 END, b = b + 3 WHERE a > 20",
      "UPDATE t SET e = 50000 - e WHERE a % 8 = 0",
      "COMMIT",
      "UPDATE t SET d = d + 5000000 WHERE a % 2 = 1",
      "UPDATE t SET b = b + 11, c = c || 'z' WHERE a % 5 = 2",
  };
  for (const std::string& path : where.paths) {
    SCOPED_TRACE(path);
    auto db = connect::Database::open(path);
    ASSERT_TRUE(db) << db.error().to_string();
    EnginePair pair(std::move(*db));
    for (const std::string& sql : script) same_after(pair, sql);
  }
}

}  // namespace
}  // namespace qv::engine
