// UPDATE and DELETE of many rows over a scan compared with SQLite, in memory
// and in a file: a table of several thousand rows with a descending integer
// index, a UNIQUE one and a text one, written inside transactions that roll
// back whole, back to a savepoint in the middle, and by statements a UNIQUE
// conflict or a trigger's RAISE stops part way (their rows undone). After
// every statement the rows, the orders the indexes give and the integrity
// check are compared.
//
// Deliberate differences: none in what is compared here.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::MemoryAndFile;
using testing::run_checking_at;

const std::vector<std::string> kReads = {
    "SELECT * FROM t ORDER BY a",
    "SELECT b, a FROM t ORDER BY b DESC, a",
    "SELECT d, a FROM t WHERE d BETWEEN 1000 AND 4000 ORDER BY d",
    "SELECT c, count(*) FROM t GROUP BY c ORDER BY c",
    "SELECT count(*), sum(b), sum(d) FROM t WHERE b >= 500 AND b < 30000",
    "PRAGMA integrity_check",
};

TEST(ScanWritesDifferential, RolledBackSavedAndStoppedStatementsLeaveTheRowsSQLiteLeaves) {
  MemoryAndFile where("scan_writes");
  const std::vector<std::string> script = {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b INT, c TEXT, d INT)",
      "CREATE INDEX tb ON t(b DESC)",
      "CREATE UNIQUE INDEX td ON t(d)",
      "CREATE INDEX tc ON t(c)",
      "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 6000) "
      "INSERT INTO t SELECT i, (i * 7919) % 4001 - 2000, 'n' || (i % 97), i * 2 FROM s",
      // A whole transaction rolled back.
      "BEGIN",
      "UPDATE t SET b = b + 1 WHERE a % 10 = 0",
      "DELETE FROM t WHERE a % 3 = 0",
      "UPDATE t SET c = c || 'x' WHERE a % 7 = 1",
      "ROLLBACK",
      // Back to a savepoint in the middle, then more and a commit.
      "BEGIN",
      "UPDATE t SET b = b + 1 WHERE a % 10 = 0",
      "SAVEPOINT s",
      "DELETE FROM t WHERE a % 3 = 0",
      "UPDATE t SET b = -b WHERE a % 5 = 1",
      "UPDATE t SET d = d + 100000 WHERE a % 4 = 0",
      "ROLLBACK TO s",
      "DELETE FROM t WHERE a % 11 = 0",
      "RELEASE s",
      "COMMIT",
      // A UNIQUE conflict part way: the rows changed before it are undone.
      "UPDATE t SET d = CASE WHEN a = 4500 THEN 2 ELSE d + 100000 END WHERE a > 10",
      "BEGIN",
      "DELETE FROM t WHERE a % 13 = 0",
      "UPDATE t SET d = CASE WHEN a = 3000 THEN 4 ELSE d + 100000 END WHERE a > 20",
      "UPDATE t SET b = b * 2 WHERE a % 6 = 5",
      "COMMIT",
      // A trigger stopping a DELETE part way.
      "CREATE TRIGGER stop BEFORE DELETE ON t WHEN OLD.a = 5000 BEGIN SELECT RAISE(ABORT, 'stop'); END",
      "DELETE FROM t WHERE a % 2 = 0",
      "BEGIN",
      "DELETE FROM t WHERE a % 2 = 0",
      "DELETE FROM t WHERE a % 5 = 0 AND a < 4000",
      "ROLLBACK",
      "DROP TRIGGER stop",
      "DELETE FROM t WHERE a % 2 = 0",
      "UPDATE t SET b = b - 3 WHERE a % 3 = 1",
  };
  run_checking_at(where, script, kReads);
}

}  // namespace
}  // namespace qv::engine
