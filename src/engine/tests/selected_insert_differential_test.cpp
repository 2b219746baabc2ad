// An INSERT ... SELECT that the bulk path does not take (a table holding
// rows, a RETURNING clause) runs its SELECT to the end, holding its rows in
// a store that spills past a bound, and inserts them in one pass: across
// many rows the rows, the conflict handling
// (IGNORE, REPLACE, an upsert, FAIL keeping the rows before, ABORT undoing
// the statement) and the session counters are SQLite's, and an
// AUTOINCREMENT table's sequence is left as SQLite leaves it.

#include <gtest/gtest.h>

#include <string>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

TEST(SelectedInsertDifferential, ManyRowsGiveSQLitesRowsAndConflicts) {
  auto db = connect::Database::open(":memory:");
  ASSERT_TRUE(db) << db.error().to_string();
  EnginePair pair(std::move(*db));
  const char* schema =
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c TEXT); CREATE TABLE s(x, y);"
      "CREATE TABLE q(a INTEGER PRIMARY KEY AUTOINCREMENT, b UNIQUE);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "INSERT INTO s SELECT i, 'y' || i FROM n;"
      "INSERT INTO t(b, c) VALUES (-1, 'first'), (-2, 'second'); INSERT INTO q(b) VALUES (-1)";
  ASSERT_TRUE(pair.sqlite.execute(schema).ok());
  ASSERT_TRUE(pair.connection.execute_batch(schema));
  const char* writes[] = {
      "INSERT INTO t(b, c) SELECT x, y FROM s",
      "INSERT OR IGNORE INTO t(b, c) SELECT x + 3000, y || 'i' FROM s",
      "INSERT OR REPLACE INTO t(b, c) SELECT x % 5000, y || 'r' FROM s",
      "INSERT INTO t(b, c) SELECT x + 6000, y FROM s WHERE true ON CONFLICT(b) DO UPDATE SET c = excluded.c || 'u'",
      "INSERT OR FAIL INTO t(b, c) SELECT CASE WHEN x = 9000 THEN 30001 ELSE x + 30000 END, y FROM s",
      "INSERT INTO t(b, c) SELECT CASE WHEN x = 9000 THEN 1 ELSE x + 90000 END, y FROM s",
      "INSERT INTO t(b, c) SELECT b + 100000, c FROM t WHERE a % 2 = 0 RETURNING a, b, c",
      "BEGIN",
      "INSERT INTO t(b, c) SELECT x + 200000, y FROM s",
      "INSERT INTO t(b, c) SELECT x + 300000, y FROM s UNION ALL SELECT 200001, 'again'",
      "COMMIT",
  };
  for (const char* write : writes) {
    SCOPED_TRACE(write);
    EXPECT_TRUE(pair.same(write));
    for (const char* read : {"SELECT changes(), total_changes(), last_insert_rowid()",
                             "SELECT count(*), sum(a), sum(b), total(length(c)), max(c) FROM t",
                             "SELECT name, seq FROM sqlite_sequence", "SELECT count(*), sum(a), sum(b) FROM q",
                             "SELECT * FROM t WHERE a % 1999 = 0 ORDER BY a"})
      EXPECT_TRUE(pair.same(read)) << read;
  }
  EXPECT_TRUE(pair.same("PRAGMA integrity_check"));
}

}  // namespace
}  // namespace qv::engine
