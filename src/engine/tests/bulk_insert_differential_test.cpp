// The bulk-load path of INSERT ... SELECT compared with SQLite and with this
// engine's own row path: 1023 rows (row path) and 1024 or more (bulk path)
// into empty tables with plain, UNIQUE, partial and expression indexes give
// the same rows, index entries and errors; the SELECT streams into the load.
// A load past its share of the cache writes its trees on the way and gives
// the same again. That the bulk path ran shows in
// the table's catalog row: its trees are new, so its root page moves.
//
// Deliberate differences, not compared here: sqlite_schema's rootpage; a
// STRICT column refusing a value of another type undoes the whole statement
// here, where SQLite keeps the rows an INSERT ... SELECT stored before it
// (its statement opens no statement journal).

#include <gtest/gtest.h>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

EnginePair memory_pair() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().to_string();
  return EnginePair(std::move(*db));
}

std::string series(int n, const std::string& select) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + ") " +
         select;
}

std::int64_t root_of(EnginePair& pair, const std::string& name) {
  auto rows = pair.connection.query("SELECT rootpage FROM sqlite_schema WHERE name = '" + name + "'");
  EXPECT_TRUE(rows && rows->rows.size() == 1);
  if (!rows || rows->rows.empty()) return -1;
  return rows->rows[0][0].view().as_integer();
}

struct Case {
  const char* name;
  const char* schema;  // the table t and its indexes
  const char* select;  // over n(i)
  std::vector<const char*> reads;
};

const Case kCases[] = {
    {"indexes",
     "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL, d TEXT COLLATE NOCASE);"
     "CREATE INDEX tb ON t(b DESC); CREATE UNIQUE INDEX tcd ON t(c, d);"
     "CREATE INDEX tp ON t(b) WHERE c > 100; CREATE INDEX te ON t(length(b), lower(d))",
     "SELECT i * 3, 'b' || (i % 17), i * 0.5, CASE WHEN i % 2 THEN 'X' ELSE 'x' END || i FROM n",
     {"SELECT * FROM t ORDER BY a", "SELECT b, a FROM t INDEXED BY tb ORDER BY b DESC, a",
      "SELECT c, d FROM t INDEXED BY tcd WHERE c > 400 ORDER BY c, d",
      "SELECT b, a FROM t INDEXED BY tp WHERE c > 100 ORDER BY b, a",
      "SELECT a FROM t INDEXED BY te WHERE length(b) = 3 AND lower(d) > 'x5' ORDER BY a"}},
    {"unordered rowids",
     "CREATE TABLE t(a INTEGER PRIMARY KEY, b NOT NULL DEFAULT 'd', c CHECK (c >= 0)); CREATE INDEX tb ON t(b)",
     "SELECT (i * 7919) % 100003, 'v' || (i % 5), i FROM n",
     {"SELECT * FROM t ORDER BY a", "SELECT b, a FROM t INDEXED BY tb ORDER BY b, a"}},
    {"implicit rowids and defaults",
     "CREATE TABLE t(x TEXT, y INTEGER DEFAULT 7, z)",
     "(x, z) SELECT 'x' || i, i % 3 FROM n",
     {"SELECT rowid, * FROM t ORDER BY rowid"}},
};

// The errors, as each row count gives them: the same on both paths.
const Case kFailures[] = {
    {"unique duplicate", "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE)", "SELECT i, i % 1000 FROM n", {}},
    {"unique nocase duplicate", "CREATE TABLE t(a, b TEXT COLLATE NOCASE); CREATE UNIQUE INDEX tb ON t(b)",
     "SELECT i, CASE WHEN i = 900 THEN 'ABC' WHEN i = 1010 THEN 'abc' ELSE 'k' || i END FROM n", {}},
    {"not null", "CREATE TABLE t(a, b NOT NULL); CREATE INDEX tb ON t(b)",
     "SELECT i, CASE WHEN i = 1000 THEN NULL ELSE i END FROM n", {}},
    {"check", "CREATE TABLE t(a, b CHECK (b <> 500))", "SELECT i, i FROM n", {}},
    {"not null past the first rows", "CREATE TABLE t(a, b NOT NULL); CREATE INDEX tb ON t(b)",
     "SELECT i, CASE WHEN i = 2000 THEN NULL ELSE i END FROM n", {}},
    {"failing select past the first rows", "CREATE TABLE t(a INTEGER PRIMARY KEY, b); CREATE INDEX tb ON t(b)",
     "SELECT i, CASE WHEN i < 2000 THEN i ELSE abs(-9223372036854775807 - 1) END FROM n", {}},
    {"repeated rowid", "CREATE TABLE t(a INTEGER PRIMARY KEY, b)", "SELECT i % 1000, i FROM n", {}},
    // The first row breaking a rule is the one reported, under the last
    // declared UNIQUE index it breaks.
    {"unique duplicate before a not null", "CREATE TABLE t(a, b UNIQUE, c NOT NULL)",
     "SELECT i, CASE WHEN i = 900 THEN 1 ELSE i END, CASE WHEN i = 950 THEN NULL ELSE i END FROM n", {}},
    {"the earlier of two unique duplicates",
     "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c); CREATE UNIQUE INDEX tb ON t(b); CREATE UNIQUE INDEX tc ON t(c)",
     "SELECT i, CASE WHEN i = 800 THEN 3 ELSE i END, CASE WHEN i = 700 THEN 5 ELSE i END FROM n", {}},
    {"one row breaking two unique indexes",
     "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c); CREATE UNIQUE INDEX tc ON t(c); CREATE UNIQUE INDEX tb ON t(b)",
     "SELECT i, CASE WHEN i = 700 THEN 3 ELSE i END, CASE WHEN i = 700 THEN 5 ELSE i END FROM n", {}},
    {"partial unique duplicate", "CREATE TABLE t(a INTEGER PRIMARY KEY, b); CREATE UNIQUE INDEX tb ON t(b) WHERE b > 10",
     "SELECT i, CASE WHEN i < 300 THEN i % 5 WHEN i = 900 THEN 400 ELSE i END FROM n", {}},
    {"expression unique duplicate", "CREATE TABLE t(a, b TEXT); CREATE UNIQUE INDEX te ON t(lower(b))",
     "SELECT i, CASE WHEN i = 950 THEN 'K5' ELSE 'k' || i END FROM n", {}},
    {"unique duplicate of a row past the first rows", "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE)",
     "SELECT i, CASE WHEN i = 2500 THEN 1100 ELSE i END FROM n", {}},
};

TEST(BulkInsertDifferential, SameRowsAndEntriesEitherSideOfTheThreshold) {
  for (const Case& c : kCases) {
    for (int n : {1023, 1024, 2500}) {
      SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(n) + " rows");
      EnginePair pair = memory_pair();
      ASSERT_TRUE(pair.sqlite.execute(c.schema).ok());
      ASSERT_TRUE(pair.connection.execute_batch(c.schema));
      const std::int64_t before = root_of(pair, "t");
      EXPECT_TRUE(pair.same(series(n, std::string("INSERT INTO t ") + c.select)));
      EXPECT_TRUE(pair.same("SELECT changes(), total_changes(), last_insert_rowid()"));
      EXPECT_EQ(root_of(pair, "t") != before, n >= 1024) << "the bulk path runs from 1024 rows";
      for (const char* read : c.reads) EXPECT_TRUE(pair.same(read)) << read;
      // The trees take ordinary writes afterwards.
      EXPECT_TRUE(pair.same("DELETE FROM t WHERE rowid % 3 = 0"));
      for (const char* read : c.reads) EXPECT_TRUE(pair.same(read)) << read;
    }
  }
}

TEST(BulkInsertDifferential, SameErrorsEitherSideOfTheThreshold) {
  for (const Case& c : kFailures) {
    for (int n : {1023, 1024, 3000}) {
      SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(n) + " rows");
      EnginePair pair = memory_pair();
      ASSERT_TRUE(pair.sqlite.execute(c.schema).ok());
      ASSERT_TRUE(pair.connection.execute_batch(c.schema));
      for (const char* sql : {"BEGIN", "INSERT INTO t(a) VALUES(-1)"}) EXPECT_TRUE(pair.same(sql)) << sql;
      EXPECT_TRUE(pair.same("DELETE FROM t"));
      EXPECT_TRUE(pair.same(series(n, std::string("INSERT INTO t ") + c.select)));
      EXPECT_TRUE(pair.same("SELECT changes(), total_changes()"));
      // A failing statement is undone alone; the transaction goes on.
      for (const char* sql : {"SELECT count(*) FROM t", "INSERT INTO t(a) VALUES(-2)", "COMMIT",
                              "SELECT * FROM t ORDER BY rowid"})
        EXPECT_TRUE(pair.same(sql)) << sql;
      EXPECT_TRUE(pair.same(series(n, std::string("INSERT INTO t ") + c.select)));
      EXPECT_TRUE(pair.same("SELECT count(*) FROM t"));
    }
  }
}

TEST(BulkInsertDifferential, RowPathWhenTheTableHoldsRowsOrConflictsAreHandled) {
  EnginePair pair = memory_pair();
  const char* schema = "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE)";
  ASSERT_TRUE(pair.sqlite.execute(schema).ok());
  ASSERT_TRUE(pair.connection.execute_batch(schema));
  std::int64_t root = root_of(pair, "t");
  EXPECT_TRUE(pair.same(series(2000, "INSERT OR IGNORE INTO t SELECT i, i % 1500 FROM n")));
  EXPECT_EQ(root_of(pair, "t"), root);
  EXPECT_TRUE(pair.same(series(2000, "INSERT INTO t SELECT i + 5000, i + 5000 FROM n")));
  EXPECT_EQ(root_of(pair, "t"), root);
  EXPECT_TRUE(pair.same("SELECT count(*), sum(a), sum(b) FROM t"));
  EXPECT_TRUE(pair.same("DELETE FROM t"));
  // Emptied, the table takes the bulk path again.
  EXPECT_TRUE(pair.same(series(2000, "INSERT INTO t SELECT i, -i FROM n")));
  EXPECT_NE(root_of(pair, "t"), root);
  EXPECT_TRUE(pair.same("SELECT b FROM t INDEXED BY sqlite_autoindex_t_1 WHERE b > -10 ORDER BY b"));
  // CREATE TABLE AS fills its new table the same way.
  EXPECT_TRUE(pair.same(series(3000, "CREATE TABLE c AS SELECT i AS k, i % 7 AS m FROM n")));
  EXPECT_TRUE(pair.same("SELECT count(*), sum(k), sum(m) FROM c"));
}

// The SELECT's rows go into the load as they are made: an endless recursion
// under the INSERT's LIMIT ends, and a SELECT that reads the table it fills
// sees it as it was, empty.
TEST(BulkInsertDifferential, TheSelectStreamsIntoTheLoad) {
  EnginePair pair = memory_pair();
  const char* schema = "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c TEXT); CREATE INDEX tb ON t(b, c)";
  ASSERT_TRUE(pair.sqlite.execute(schema).ok());
  ASSERT_TRUE(pair.connection.execute_batch(schema));
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
  const std::string loads[] = {
      endless + "INSERT INTO t SELECT x, x % 13, 'c' || x FROM c LIMIT 5000",
      endless + "INSERT INTO t SELECT x, (SELECT count(*) FROM t), NULL FROM c LIMIT 3000",
      series(2500, "INSERT INTO t SELECT n.i, t.b, t.c FROM n LEFT JOIN t ON t.a = n.i"),
      endless + "INSERT INTO t SELECT y, y % 5, NULL FROM (SELECT x * 2 AS y FROM c) WHERE y % 3 = 0 LIMIT 4000",
  };
  for (const std::string& load : loads) {
    SCOPED_TRACE(load);
    EXPECT_TRUE(pair.same("DELETE FROM t"));
    const std::int64_t before = root_of(pair, "t");
    EXPECT_TRUE(pair.same(load));
    EXPECT_NE(root_of(pair, "t"), before) << "the bulk path ran";
    EXPECT_TRUE(pair.same("SELECT changes(), last_insert_rowid(), count(*), sum(a), sum(b), max(c) FROM t"));
    EXPECT_TRUE(pair.same("SELECT b, c, a FROM t INDEXED BY tb WHERE b < 3 ORDER BY b, c, a"));
  }
  EXPECT_TRUE(pair.same("CREATE TABLE m AS " + endless + "SELECT x AS k, x % 7 AS r FROM c LIMIT 3000"));
  EXPECT_TRUE(pair.same("SELECT count(*), sum(k), sum(r) FROM m"));
}

// A load larger than its share of the cache writes its trees part way and
// puts the later rows into them: the same rows and entries, a SELECT that
// reads the table it fills still sees it empty, and a failure past that
// point or a rollback leaves the table as it was.
TEST(BulkInsertDifferential, ALoadPastItsShareOfTheCacheWritesItsTreesOnTheWay) {
  EnginePair pair = memory_pair();
  const char* schema = "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c TEXT); CREATE INDEX tb ON t(b, c)";
  for (const char* sql : {"PRAGMA cache_size=-2000", schema}) {
    ASSERT_TRUE(pair.sqlite.execute(sql).ok()) << sql;
    ASSERT_TRUE(pair.connection.execute_batch(sql)) << sql;
  }
  constexpr int kRows = 150000;  // about 18 MB held, past the 4 MiB share
  const std::string loads[] = {
      series(kRows, "INSERT INTO t SELECT (i * 7919) % 1000003, i % 13, 'c' || i FROM n"),
      series(kRows, "INSERT INTO t SELECT i, (SELECT count(*) FROM t), 'c' || i FROM n"),
      series(kRows, "INSERT INTO t SELECT n.i, t.b, 'c' || n.i FROM n LEFT JOIN t ON t.a = n.i"),
  };
  for (const std::string& load : loads) {
    SCOPED_TRACE(load);
    EXPECT_TRUE(pair.same("DELETE FROM t"));
    const std::int64_t before = root_of(pair, "t");
    EXPECT_TRUE(pair.same(load));
    EXPECT_NE(root_of(pair, "t"), before) << "the bulk path ran";
    EXPECT_TRUE(pair.same("SELECT changes(), last_insert_rowid(), count(*), sum(a), sum(b), max(c) FROM t"));
    EXPECT_TRUE(pair.same("SELECT b, c, a FROM t INDEXED BY tb WHERE b < 2 ORDER BY b, c, a"));
    EXPECT_TRUE(pair.same("SELECT a, b, c FROM t WHERE a % 997 = 0 ORDER BY a"));
    EXPECT_TRUE(pair.same("PRAGMA integrity_check"));
  }
  const std::string failing = series(
      kRows, "INSERT INTO t SELECT i, CASE WHEN i = 140000 THEN abs(-9223372036854775807 - 1) ELSE i END, 'c' FROM n");
  for (const std::string& sql :
       {std::string("DELETE FROM t"), failing, std::string("SELECT count(*) FROM t"), std::string("BEGIN"), loads[0],
        std::string("SELECT count(*), sum(b) FROM t"), std::string("ROLLBACK"), std::string("SELECT count(*) FROM t"),
        std::string("PRAGMA integrity_check")})
    EXPECT_TRUE(pair.same(sql)) << sql;
}

// A load into a table with UNIQUE, partial and expression indexes streams
// too: past its share of the cache it writes its trees and checks each later
// row against them. The same rows and entries, and a duplicate found among
// the rows held or past that point fails the statement with SQLite's error,
// leaving what SQLite leaves.
TEST(BulkInsertDifferential, ALoadWithUniqueAndComputedIndexesPastItsShareStreams) {
  EnginePair pair = memory_pair();
  const char* schema =
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c TEXT); CREATE INDEX tl ON t(lower(c));"
      "CREATE UNIQUE INDEX tp ON t(c) WHERE b % 2 = 0";
  for (const char* sql : {"PRAGMA cache_size=-2000", schema}) {
    ASSERT_TRUE(pair.sqlite.execute(sql).ok()) << sql;
    ASSERT_TRUE(pair.connection.execute_batch(sql)) << sql;
  }
  constexpr int kRows = 150000;  // past the 4 MiB share
  const std::string loads[] = {
      series(kRows, "INSERT INTO t SELECT (i * 7919) % 1000003, i, "
                    "CASE WHEN i % 2 THEN 'C' || (i % 50000) ELSE 'c' || i END FROM n"),
      series(kRows, "INSERT INTO t SELECT i, -i, 'c' || i FROM n"),
      // NULLs never collide.
      series(kRows, "INSERT INTO t SELECT i, CASE WHEN i % 3 = 0 THEN NULL ELSE i END, "
                    "CASE WHEN i % 4 = 0 THEN NULL ELSE 'c' || i END FROM n"),
  };
  const char* reads[] = {
      "SELECT changes(), last_insert_rowid(), count(*), sum(a), sum(b), max(c) FROM t",
      "SELECT b, a FROM t INDEXED BY sqlite_autoindex_t_1 WHERE b < -149000 OR b BETWEEN 100 AND 300 ORDER BY b",
      "SELECT a FROM t INDEXED BY tl WHERE lower(c) BETWEEN 'c100' AND 'c1005' ORDER BY lower(c), a",
      "SELECT c, a FROM t INDEXED BY tp WHERE b % 2 = 0 AND c > 'C4999' ORDER BY c",
      "PRAGMA integrity_check",
  };
  for (const std::string& load : loads) {
    SCOPED_TRACE(load);
    EXPECT_TRUE(pair.same("DELETE FROM t"));
    const std::int64_t before = root_of(pair, "t");
    EXPECT_TRUE(pair.same(load));
    EXPECT_NE(root_of(pair, "t"), before) << "the bulk path ran";
    for (const char* read : reads) EXPECT_TRUE(pair.same(read)) << read;
  }
  const std::string failing[] = {
      // Past the point where the trees were written.
      series(kRows, "INSERT INTO t SELECT i, CASE WHEN i = 140000 THEN 17 ELSE i END, 'c' || i FROM n"),
      series(kRows, "INSERT INTO t SELECT i, i, 'c' || CASE WHEN i = 140002 THEN 4 ELSE i END FROM n"),
      // Among the rows held when the trees are written.
      series(kRows, "INSERT INTO t SELECT i, CASE WHEN i = 20 THEN 10 ELSE i END, 'c' || i FROM n"),
      // The source failing after a duplicate among the rows held.
      series(kRows, "INSERT INTO t SELECT i, CASE WHEN i = 2000 THEN 10 ELSE i END, "
                    "CASE WHEN i = 3000 THEN abs(-9223372036854775807 - 1) ELSE 'c' || i END FROM n"),
  };
  for (const std::string& load : failing) {
    SCOPED_TRACE(load);
    for (const std::string& sql :
         {std::string("DELETE FROM t"), load,
          std::string("SELECT changes(), total_changes(), last_insert_rowid(), count(*) FROM t"),
          std::string("BEGIN"), load, std::string("SELECT count(*) FROM t"),
          std::string("INSERT INTO t VALUES(-1, -1, 'x')"), std::string("COMMIT"),
          std::string("SELECT * FROM t"), std::string("PRAGMA integrity_check")})
      EXPECT_TRUE(pair.same(sql)) << sql;
  }
}

}  // namespace
}  // namespace qv::engine
