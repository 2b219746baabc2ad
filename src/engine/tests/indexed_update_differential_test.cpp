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
#include <vector>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::MemoryAndFile;
using testing::run_checking_at;

const std::vector<std::string> kReads = {
    "SELECT * FROM t ORDER BY a",
    "SELECT b, a FROM t INDEXED BY tb ORDER BY b DESC, a",
    "SELECT b % 1000 + length(c), a FROM t INDEXED BY te WHERE b % 1000 + length(c) > 500 ORDER BY 1, 2",
    "SELECT e, a FROM t INDEXED BY tp WHERE e > 0 AND e < 70000 ORDER BY e, a",
    "SELECT d, a FROM t INDEXED BY td WHERE d > 1000 ORDER BY d",
    "SELECT count(*), sum(b), sum(d), sum(e) FROM t WHERE b BETWEEN -5000 AND 5000",
    "PRAGMA integrity_check",
};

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
  run_checking_at(where, script, kReads);
}

// Index entries of texts under a collation, of reals and of integers moved
// in leaves that also hold rows put in since they were packed and rows
// marked removed: a change of case only (the same key under NOCASE, other
// bytes), texts that grow, reals that move a place, reals of a column with
// no affinity that become integers, integers pushed past what their leaf's
// slots hold, and a UNIQUE conflict part way.
TEST(IndexedUpdateDifferential, TextRealAndChangedLeafEntriesMoveAsInSQLite) {
  MemoryAndFile where("indexed_update_kinds");
  const std::vector<std::string> reads = {
      "SELECT * FROM u ORDER BY a",
      "SELECT n, r, a FROM u INDEXED BY un ORDER BY n COLLATE NOCASE, r, a",
      "SELECT r, a FROM u INDEXED BY ur WHERE r > 100 ORDER BY r DESC, a",
      "SELECT k, a FROM u INDEXED BY uk WHERE k > 5000 ORDER BY k",
      "SELECT x, typeof(x), a FROM u INDEXED BY ux ORDER BY x, a",
      "SELECT count(*), sum(r), sum(k) FROM u WHERE n BETWEEN 'W1' AND 'W3'",
      "PRAGMA integrity_check",
  };
  const std::vector<std::string> script = {
      "CREATE TABLE u(a INTEGER PRIMARY KEY, n TEXT, r REAL, k INT, x)",
      "CREATE INDEX un ON u(n COLLATE NOCASE, r)",
      "CREATE INDEX ur ON u(r DESC)",
      "CREATE UNIQUE INDEX uk ON u(k)",
      "CREATE INDEX ux ON u(x)",
      std::string("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 12000) ") +
          "INSERT INTO u SELECT i, 'w' || (i * 37 % 5003), (i * 13 % 9001) / 4.0, i, i + 0.5 FROM s",
      "BEGIN",
      "UPDATE u SET n = upper(n) WHERE a % 3 = 0",
      "UPDATE u SET r = r + 0.25 WHERE a % 4 = 1",
      "SAVEPOINT s",
      "INSERT INTO u SELECT a + 100000, n || 'q', r + 0.1, a + 100000, x + 0.25 FROM u WHERE a % 50 = 7",
      "UPDATE u SET x = CAST(x + 0.5 AS INTEGER) WHERE a % 3 = 1",
      "DELETE FROM u WHERE a % 17 = 3",
      "UPDATE u SET n = n || ' and a longer tail' WHERE a % 5 = 2",
      "UPDATE u SET k = k + 4000000000 WHERE a % 9 = 0",
      "ROLLBACK TO s",
      "UPDATE u SET r = r * 2, n = lower(n) WHERE a % 6 = 1",
      "UPDATE u SET k = CASE WHEN a = 9000 THEN 5 ELSE k + 50000 END WHERE a > 100",
      "COMMIT",
      "INSERT INTO u SELECT a + 200000, n || 'p', r - 0.1, a + 200000, x FROM u WHERE a % 40 = 3",
      "UPDATE u SET x = CAST(x + 0.5 AS INTEGER) WHERE a % 5 = 4",
      "DELETE FROM u WHERE a % 13 = 5",
      "UPDATE u SET n = upper(n), r = r + 0.25 WHERE a % 2 = 0",
      "BEGIN",
      "UPDATE u SET k = k + 7 WHERE a % 3 = 1",
      "ROLLBACK",
      "UPDATE u SET k = k + 4000000000 WHERE a % 11 = 0",
  };
  run_checking_at(where, script, reads);
}

// UPDATEs whose new values are decided over the stored ones: SET values that
// take their column's affinity (texts made integers, integers made texts and
// reals, a numeric text made a number), rows the SET leaves unchanged and
// still counts, NULLs, a NOT NULL column skipped or given its default, a
// NOT NULL failure and an evaluation error part way (under ABORT and FAIL),
// a UNIQUE conflict part way, OR clauses, savepoints rolled back, and a
// trigger, which sends its statement row by row.
TEST(IndexedUpdateDifferential, ValuesDecidedOverStoredRowsMatchSQLite) {
  MemoryAndFile where("value_update");
  const std::vector<std::string> reads = {
      "SELECT * FROM v ORDER BY a",
      "SELECT typeof(i), typeof(r), typeof(t), typeof(n), typeof(x), count(*) FROM v GROUP BY 1, 2, 3, 4, 5 "
      "ORDER BY 1, 2, 3, 4, 5",
      "SELECT t, a FROM v INDEXED BY vt WHERE t > 'k' ORDER BY t, a",
      "SELECT count(*), sum(a) FROM w",
      "PRAGMA integrity_check",
  };
  const std::vector<std::string> script = {
      "CREATE TABLE v(a INTEGER PRIMARY KEY, i INTEGER, r REAL, t TEXT, n NUMERIC, x, z INT NOT NULL DEFAULT 7, "
      "u INT UNIQUE)",
      "CREATE INDEX vt ON v(t)",
      "CREATE TABLE w(a INTEGER, b)",
      std::string("WITH RECURSIVE s(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM s WHERE k < 6000) ") +
          "INSERT INTO v SELECT k, k % 97, k / 8.0, 'k' || (k % 211), k % 13, k, k % 5, k * 2 FROM s",
      "UPDATE v SET i = i WHERE a % 2 = 0",
      "UPDATE v SET r = r * 1, x = x WHERE a > 100",
      "UPDATE v SET t = i WHERE a % 3 = 0",
      "UPDATE v SET i = t || '' WHERE a % 3 = 0",
      "UPDATE v SET r = i WHERE a % 5 = 1",
      "UPDATE v SET n = '12.0' WHERE a % 7 = 2",
      "UPDATE v SET n = ' 3' WHERE a % 7 = 3",
      "UPDATE v SET x = '5' WHERE a % 4 = 3",
      "UPDATE v SET i = NULL WHERE a % 9 = 4",
      "UPDATE v SET i = i + 1 WHERE a % 3 = 1",
      "UPDATE OR IGNORE v SET z = NULL WHERE a % 11 = 0",
      "UPDATE OR REPLACE v SET z = NULL WHERE a % 13 = 0",
      "UPDATE v SET z = CASE WHEN a = 3001 THEN NULL ELSE z + 1 END WHERE a % 2 = 1",
      "UPDATE OR FAIL v SET z = CASE WHEN a = 3001 THEN NULL ELSE z + 1 END WHERE a % 2 = 1",
      "UPDATE v SET i = CASE WHEN a = 2000 THEN abs(-9223372036854775807 - 1) ELSE i + 2 END WHERE a % 4 = 0",
      "UPDATE OR FAIL v SET i = CASE WHEN a = 2000 THEN abs(-9223372036854775807 - 1) ELSE i + 2 END "
      "WHERE a % 4 = 0",
      "UPDATE v SET u = CASE WHEN a = 4000 THEN 2 ELSE u + 100000 END WHERE a > 1000",
      "UPDATE OR FAIL v SET u = CASE WHEN a = 4000 THEN 2 ELSE u + 100000 END WHERE a > 1000",
      "UPDATE v SET r = r + 0.5 WHERE a < 100 OR a > 5900 OR i = 7",
      "UPDATE v SET t = t || 'a' WHERE a % 5 = 0 OR n = 12",
      "BEGIN",
      "UPDATE v SET x = x + 1 WHERE a % 2 = 0",
      "SAVEPOINT s",
      "UPDATE v SET t = upper(t), z = z * 2 WHERE a % 3 = 2",
      "UPDATE v SET r = -r WHERE a % 6 = 5",
      "ROLLBACK TO s",
      "UPDATE v SET n = n + 0.5 WHERE a % 10 = 1",
      "RELEASE s",
      "COMMIT",
      "BEGIN",
      "UPDATE v SET i = 0 WHERE a > 10",
      "ROLLBACK",
      "CREATE TRIGGER vw AFTER UPDATE OF x ON v WHEN new.x > 100 BEGIN INSERT INTO w VALUES(new.a, old.x); END",
      "UPDATE v SET x = x + 50 WHERE a % 8 = 6",
      "DROP TRIGGER vw",
      "UPDATE v SET x = x + 50 WHERE a % 8 = 7",
  };
  run_checking_at(where, script, reads);
}

}  // namespace
}  // namespace qv::engine
