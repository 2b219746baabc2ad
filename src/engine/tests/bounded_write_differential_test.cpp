// UPDATE and DELETE over more rows than they hold at once, compared with
// SQLite under a tiny cache. With 8 cache pages a write holds index entries
// and walks its keys in parts (at least 256 KiB of entries, 4096 keys at a
// time); the statements here change or remove 10,000 to 40,000 rows of a
// 60,000-row table, several parts each, through every road: in place with
// entries written on the way, row by row in the walk's order or the table's,
// one sorted run per tree, with triggers and RETURNING, and failures half
// way that undo the statement alone.

#include <gtest/gtest.h>

#include <string>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

constexpr int kRows = 60000;

std::string series(int n, const std::string& select) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + ") " +
         select;
}

// Both sides with 8 cache pages and the table t: a rowid table with a
// plain, a unique, a partial and an expression index, a CHECK, and a log
// table its triggers write.
void load(EnginePair& pair) {
  const std::string schema =
      "PRAGMA cache_size=8;"
      "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, a TEXT, u INTEGER UNIQUE, c INTEGER CHECK (c < 500000));"
      "CREATE INDEX tk ON t(k); CREATE INDEX tp ON t(a) WHERE k % 2 = 0; CREATE INDEX te ON t(lower(a), k);"
      "CREATE TABLE log(what TEXT, id INTEGER, k INTEGER);"
      "CREATE TABLE w(p TEXT, q INTEGER, r TEXT, PRIMARY KEY (p, q)) WITHOUT ROWID; CREATE INDEX wr ON w(r);";
  ASSERT_TRUE(pair.sqlite.execute(schema).ok());
  ASSERT_TRUE(pair.connection.execute_batch(schema));
  for (const std::string& sql :
       {series(kRows, "INSERT INTO t SELECT i, (i * 7919) % 50000, 'Alpha' || (i % 977), i, i FROM n"),
        series(kRows / 2, "INSERT INTO w SELECT 'p' || (i % 13), i, 'r' || (i % 101) FROM n")})
    ASSERT_TRUE(pair.same(sql)) << sql;
}

// The rows and every index of both tables, and the file's own check.
void expect_same_contents(EnginePair& pair) {
  for (const char* sql : {"SELECT count(*), sum(id), sum(k), sum(u), sum(c), max(a) FROM t",
                          "SELECT * FROM t WHERE id % 97 = 0 ORDER BY id",
                          "SELECT k, id FROM t INDEXED BY tk WHERE k < 400 ORDER BY k, id",
                          "SELECT u FROM t INDEXED BY sqlite_autoindex_t_1 WHERE u > 59000 ORDER BY u",
                          "SELECT a, id FROM t INDEXED BY tp WHERE k % 2 = 0 AND a > 'Alpha970' ORDER BY a, id",
                          "SELECT lower(a), k FROM t INDEXED BY te WHERE lower(a) = 'alpha5' ORDER BY k",
                          "SELECT count(*), sum(q), max(r) FROM w", "SELECT r, p, q FROM w INDEXED BY wr WHERE r < 'r12' ORDER BY r, p, q",
                          "SELECT what, count(*), sum(id), sum(k) FROM log GROUP BY what ORDER BY what",
                          "PRAGMA integrity_check"})
    EXPECT_TRUE(pair.same(sql)) << sql;
}

// Every road of UPDATE and DELETE, each past the held share: the statement,
// its changes() and the contents after it the same as SQLite's.
TEST(BoundedWriteDifferential, UpdatesAndDeletesPastTheirShareMatchSqlite) {
  EnginePair pair = testing::memory_pair();
  ASSERT_NO_FATAL_FAILURE(load(pair));
  const char* statements[] = {
      // In place: the changed entries of tk, tp and te written on the way.
      "UPDATE t SET k = k + 1 WHERE id % 3 = 0",
      // Keys from a walk of tk: moved in the walk's order.
      "UPDATE t SET a = a || 'x' WHERE k < 20000",
      // A unique key moved: each row checked against those moved before it.
      "UPDATE t SET u = u + 100000 WHERE id % 2 = 0",
      // One sorted run per tree, keys in rowid order and from an index walk.
      "DELETE FROM t WHERE id % 7 = 0",
      "DELETE FROM t WHERE k BETWEEN 30000 AND 45000",
      // A WITHOUT ROWID table: keys that are not one integer.
      "UPDATE w SET r = r || 'y' WHERE q % 3 = 0",
      "DELETE FROM w WHERE q % 4 = 1",
      // RETURNING: row by row, every returned row kept.
      "UPDATE t SET c = c + 1 WHERE id % 5 = 1 RETURNING id, k, c",
      "DELETE FROM t WHERE id % 11 = 2 RETURNING id, u",
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    EXPECT_TRUE(pair.same(sql)) << sql;
    EXPECT_TRUE(pair.same("SELECT changes()"));
    expect_same_contents(pair);
  }
  // Triggers on both roads' statements, reading the table they change.
  for (const char* sql : {"CREATE TRIGGER tu AFTER UPDATE ON t WHEN new.id % 50 = 0 BEGIN "
                          "INSERT INTO log VALUES('u', new.id, (SELECT count(*) FROM t WHERE k = new.k)); END",
                          "CREATE TRIGGER td BEFORE DELETE ON t WHEN old.id % 40 = 0 BEGIN "
                          "INSERT INTO log VALUES('d', old.id, (SELECT count(*) FROM t WHERE id > old.id)); END",
                          "UPDATE t SET k = k * 2 WHERE id % 3 = 1", "SELECT changes()",
                          "DELETE FROM t WHERE id % 4 = 3 RETURNING id", "SELECT changes()"})
    EXPECT_TRUE(pair.same(sql)) << sql;
  expect_same_contents(pair);
}

// A failure half way through undoes the statement alone: a CHECK met by the
// 25,000th changed row, a UNIQUE collision, a trigger's ABORT and a foreign
// key the DELETE would leave dangling, inside a transaction that goes on
// (OR FAIL keeps the rows changed before the failure; OR ROLLBACK ends it).
TEST(BoundedWriteDifferential, AFailureHalfWayUndoesTheWholeStatement) {
  EnginePair pair = testing::memory_pair();
  ASSERT_NO_FATAL_FAILURE(load(pair));
  for (const char* sql : {"PRAGMA foreign_keys=ON", "CREATE TABLE child(p INTEGER REFERENCES t(id))",
                          "INSERT INTO child VALUES(42000)", "BEGIN", "DELETE FROM t WHERE id % 9 = 0"})
    EXPECT_TRUE(pair.same(sql)) << sql;
  const char* failing[] = {
      "UPDATE t SET c = id * 10 WHERE id % 2 = 1",
      "UPDATE t SET k = k + 1, c = id * 9 WHERE id % 2 = 0",
      "UPDATE t SET u = CASE WHEN id = 40001 THEN 4 ELSE u + 1000000 END WHERE id % 2 = 1",
      "DELETE FROM t WHERE id % 7 = 0",
      "UPDATE OR FAIL t SET c = id * 10 WHERE id % 2 = 1",
      "UPDATE OR ROLLBACK t SET c = id * 10 WHERE id % 3 = 1",
  };
  for (const char* sql : failing) {
    SCOPED_TRACE(sql);
    EXPECT_TRUE(pair.same(sql)) << sql;
    EXPECT_TRUE(pair.same("SELECT changes()"));
    expect_same_contents(pair);
  }
  for (const char* sql : {"BEGIN",
                          "CREATE TRIGGER stop BEFORE DELETE ON t WHEN old.id = 30005 BEGIN "
                          "SELECT RAISE(ABORT, 'stopped half way'); END",
                          "DELETE FROM t WHERE id % 5 = 0", "COMMIT"})
    EXPECT_TRUE(pair.same(sql)) << sql;
  expect_same_contents(pair);
}

// Statements whose entries go out in many parts, undone by a ROLLBACK TO
// after every part was written: the rows and every index as they were at the
// savepoint, and the transaction goes on to commit what followed.
TEST(BoundedWriteDifferential, ARollbackToUndoesEveryWrittenPart) {
  EnginePair pair = testing::memory_pair();
  ASSERT_NO_FATAL_FAILURE(load(pair));
  for (const char* sql : {"BEGIN", "UPDATE t SET c = c + 1 WHERE id % 10 = 0", "SAVEPOINT s",
                          "UPDATE t SET k = k + 7 WHERE id % 2 = 0", "UPDATE t SET a = upper(a) WHERE id % 4 = 1",
                          "DELETE FROM t WHERE id % 5 = 0", "UPDATE w SET r = r || 'z' WHERE q % 2 = 0",
                          "DELETE FROM w WHERE q % 3 <> 1", "ROLLBACK TO s"})
    ASSERT_TRUE(pair.same(sql)) << sql;
  expect_same_contents(pair);
  for (const char* sql : {"UPDATE t SET k = k - 3 WHERE id % 3 = 2", "DELETE FROM w WHERE q % 5 <> 0", "RELEASE s",
                          "COMMIT"})
    ASSERT_TRUE(pair.same(sql)) << sql;
  expect_same_contents(pair);
}

}  // namespace
}  // namespace qv::engine
