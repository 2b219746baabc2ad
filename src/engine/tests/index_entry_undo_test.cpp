// A tenth of a big table UPDATEd through the column its indexes lead with
// (each entry moves next to its old place, leaf by leaf) and a third
// DELETEd, with indexes ascending, descending in their second column and
// over a text column: ROLLBACK TO a savepoint in the middle, more writes,
// COMMIT and a whole ROLLBACK leave every table and index as SQLite leaves
// them, in memory and in a file.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

void load(EnginePair& pair) {
  for (const char* sql :
       {"CREATE TABLE t1(a INTEGER PRIMARY KEY, b INTEGER, c TEXT)", "CREATE INDEX i1b ON t1(b)",
        "CREATE INDEX i1ba ON t1(b, a DESC)", "CREATE INDEX i1cb ON t1(c, b)",
        "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 40000) "
        "INSERT INTO t1 SELECT i, (i * 7919) % 1000003, 'name' || ((i * 31) % 1003) || '-' || (i % 17) FROM s"})
    ASSERT_TRUE(pair.same(sql)) << sql;
}

void expect_same_contents(EnginePair& pair) {
  for (const char* sql : {"SELECT count(*), sum(a), sum(b), sum(length(c)) FROM t1",
                          "SELECT * FROM t1 WHERE a % 401 = 0 ORDER BY a",
                          "SELECT count(*), sum(a), sum(b) FROM t1 INDEXED BY i1b WHERE b >= 0",
                          "SELECT b, a FROM t1 INDEXED BY i1ba WHERE b < 60000 ORDER BY b, a DESC",
                          "SELECT count(*), sum(a), sum(b) FROM t1 INDEXED BY i1cb WHERE c >= ''",
                          "PRAGMA integrity_check"})
    EXPECT_TRUE(pair.same(sql)) << sql;
}

TEST(IndexEntryUndo, BigUpdatesAndDeletesRollBackAsSqlite) {
  const testing::MemoryAndFile where("index_entry_undo");
  for (const std::string& path : where.paths) {
    SCOPED_TRACE(path);
    auto db = connect::Database::open(path);
    ASSERT_TRUE(db) << db.error().to_string();
    EnginePair pair(std::move(*db));
    ASSERT_NO_FATAL_FAILURE(load(pair));
    testing::run_checking(pair,
                          {"BEGIN", "UPDATE t1 SET b = b + 1 WHERE a % 10 = 0", "SAVEPOINT s",
                           "DELETE FROM t1 WHERE a % 3 = 0", "UPDATE t1 SET b = b - 2 WHERE a % 7 = 1",
                           "UPDATE t1 SET c = c || 'x' WHERE a % 11 = 4", "ROLLBACK TO s",
                           "DELETE FROM t1 WHERE a % 5 = 2", "RELEASE s", "COMMIT", "BEGIN",
                           "DELETE FROM t1 WHERE a % 3 = 0", "UPDATE t1 SET b = b + 1 WHERE a % 10 = 1",
                           "SAVEPOINT a", "DELETE FROM t1 WHERE b % 2 = 0", "ROLLBACK TO a",
                           "UPDATE t1 SET b = -b WHERE a % 4 = 1", "ROLLBACK"},
                          expect_same_contents);
  }
}

}  // namespace
}  // namespace qv::engine
