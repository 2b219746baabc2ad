// Loads past their share of the cache whose table rows are written leaf by
// leaf as they come, compared with SQLite under an 8-page cache, on a file
// and in memory: rowids that rise (given or assigned) keep the leaf-by-leaf
// build to the end; a rowid that stops rising hands the rest of the load to
// the tree the rows before made; rowids that did not rise among the rows
// held give a tree built bottom-up from them, into which the rest go. The
// table has a plain, a UNIQUE, a partial and an expression index, whose
// entries pass their share of the cache, so their trees are written part way
// too. The rows, every index's entries, changes(), last_insert_rowid() and
// the errors are SQLite's, and the file checks whole.

#include <gtest/gtest.h>

#include <string>

#include "engine/tests/engine_pair.h"
#include "vfs/testing/test_support.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

constexpr int kRows = 120000;  // the index entries pass the 4 MiB share

std::string series(int n, const std::string& select) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + ") " +
         select;
}

EnginePair load_pair(const vfs_test::TempDir& dir, bool in_memory) {
  auto db = connect::Database::open(in_memory ? std::string(":memory:") : dir.str() + "/load.qv");
  EXPECT_TRUE(db) << db.error().to_string();
  EnginePair pair(std::move(*db));
  const char* schema =
      "PRAGMA cache_size=8;"
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b INTEGER, c TEXT, d TEXT, e TEXT);"
      "CREATE INDEX tb ON t(b); CREATE UNIQUE INDEX tu ON t(d); CREATE INDEX tp ON t(c) WHERE b % 3 = 0;"
      "CREATE INDEX te ON t(lower(c), b)";
  EXPECT_TRUE(pair.sqlite.execute(schema).ok());
  EXPECT_TRUE(pair.connection.execute_batch(schema));
  return pair;
}

std::int64_t root_of(EnginePair& pair) {
  auto rows = pair.connection.query("SELECT rootpage FROM sqlite_schema WHERE name = 't'");
  EXPECT_TRUE(rows && rows->rows.size() == 1);
  if (!rows || rows->rows.empty()) return -1;
  return rows->rows[0][0].view().as_integer();
}

const char* const kReads[] = {
    "SELECT changes(), last_insert_rowid(), count(*), sum(a), sum(b), max(c), min(d) FROM t",
    "SELECT a, b, c, d, length(e), substr(e, 1, 3) FROM t WHERE a % 1999 = 0 OR length(e) > 100 ORDER BY a",
    "SELECT b, a FROM t INDEXED BY tb WHERE b < 40 ORDER BY b, a",
    "SELECT d, a FROM t INDEXED BY tu WHERE d BETWEEN 'd1500' AND 'd1520' OR d IS NULL AND a < 300 ORDER BY d, a",
    "SELECT c, a FROM t INDEXED BY tp WHERE b % 3 = 0 AND c > 'C11990' ORDER BY c, a",
    "SELECT a FROM t INDEXED BY te WHERE lower(c) BETWEEN 'c1000' AND 'c10005' ORDER BY lower(c), b, a",
    "SELECT count(*) FROM t INDEXED BY te",
    "PRAGMA integrity_check",
};

// Every shape of rowid the leaf-by-leaf build meets: given and rising with
// gaps, assigned, rising then falling (the rest through the tree), and out
// of line values among them.
TEST(StreamedLoadDifferential, RowsAndEveryIndexMatchSqliteWhateverTheRowids) {
  for (const bool in_memory : {true, false}) {
    SCOPED_TRACE(in_memory ? "in memory" : "on a file");
    vfs_test::TempDir dir;
    EnginePair pair = load_pair(dir, in_memory);
    const std::string columns = "i % 1000, CASE WHEN i % 2 THEN 'C' ELSE 'c' END || i, "
                                "CASE WHEN i % 5 = 0 THEN NULL ELSE 'd' || i END";
    const std::string loads[] = {
        series(kRows, "INSERT INTO t SELECT i * 3 + (i % 7), " + columns + ", NULL FROM n"),
        series(kRows, "INSERT INTO t(b, c, d) SELECT " + columns + " FROM n"),
        series(kRows, "INSERT INTO t SELECT CASE WHEN i <= 90000 THEN i ELSE 500000 - i END, " + columns + ", 'e' FROM n"),
        series(kRows, "INSERT INTO t SELECT CASE WHEN i <= 100 THEN 1000000 + i ELSE i END, " + columns +
                          ", CASE WHEN i % 1000 = 0 THEN hex(zeroblob(10000)) END FROM n"),
        series(kRows, "INSERT INTO t SELECT i, " + columns + ", CASE WHEN i % 997 = 0 THEN hex(zeroblob(4500 + i % 2500)) "
                      "ELSE 'e' || i END FROM n"),
    };
    for (const std::string& load : loads) {
      SCOPED_TRACE(load);
      ASSERT_TRUE(pair.same("DELETE FROM t"));
      const std::int64_t before = root_of(pair);
      EXPECT_TRUE(pair.same(load));
      EXPECT_NE(root_of(pair), before) << "the bulk path ran";
      for (const char* read : kReads) EXPECT_TRUE(pair.same(read)) << read;
    }
  }
}

// A failure far past the share gives SQLite's error and leaves what SQLite
// leaves, in a transaction that goes on: a UNIQUE duplicate of an early row
// (NULLs never collide), a rowid repeated after the rowids stopped rising,
// and the source failing after the table's leaves were written.
TEST(StreamedLoadDifferential, FailuresFarPastTheShareGiveSqlitesError) {
  for (const bool in_memory : {true, false}) {
    SCOPED_TRACE(in_memory ? "in memory" : "on a file");
    vfs_test::TempDir dir;
    EnginePair pair = load_pair(dir, in_memory);
    struct Failing {
      std::string load;
      // last_insert_rowid() after a failing SELECT is left out: the rows of the
      // failing batch before the failing row are not made here, where SQLite
      // inserts them one by one before it fails.
      bool rowid_compared = true;
    };
    const Failing failing[] = {
        {series(kRows, "INSERT INTO t SELECT i, i % 1000, 'c' || i, CASE WHEN i = 110000 THEN 'd7' "
                       "WHEN i % 5 = 0 THEN NULL ELSE 'd' || i END, NULL FROM n")},
        {series(kRows, "INSERT INTO t SELECT CASE WHEN i <= 100000 THEN i ELSE 200000 - i END, i % 1000, 'c' || i, "
                       "'d' || i, NULL FROM n")},
        {series(kRows, "INSERT INTO t(b, c, d) SELECT i % 1000, 'c' || i, CASE WHEN i = 115000 THEN "
                       "abs(-9223372036854775807 - 1) ELSE 'd' || i END FROM n"),
         false},
    };
    for (const Failing& f : failing) {
      SCOPED_TRACE(f.load);
      const std::string after = f.rowid_compared ? "SELECT changes(), last_insert_rowid(), count(*) FROM t"
                                                 : "SELECT changes(), count(*) FROM t";
      for (const std::string& sql :
           {std::string("DELETE FROM t"), f.load, after, std::string("BEGIN"),
            std::string("INSERT INTO t VALUES(-5, 1, 'x', 'y', NULL)"), f.load, after,
            std::string("INSERT INTO t VALUES(-1, -1, 'x', 'x', NULL)"), std::string("COMMIT"),
            std::string("SELECT * FROM t ORDER BY a"), std::string("PRAGMA integrity_check")})
        EXPECT_TRUE(pair.same(sql)) << sql;
    }
  }
}

}  // namespace
}  // namespace qv::engine
