// UPDATEs over many leaves keep the earlier rows each leaf's in-place changes
// replaced as one undo entry. Compared with SQLite under an 8-page cache, in
// memory and in a file: updates of non-key columns in place (integers,
// reals, texts that shrink and texts that grow until leaves split), of key
// columns, of an indexed column, a FAIL that stops part way, ROLLBACK TO a
// savepoint, RELEASE, COMMIT and ROLLBACK leave every table and index as
// SQLite leaves them.

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

std::string series(int n, const std::string& select) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + ") " +
         select;
}

void load(EnginePair& pair) {
  for (const std::string& sql :
       {std::string("PRAGMA cache_size=8"),
        std::string("CREATE TABLE t(id INTEGER PRIMARY KEY, c INTEGER CHECK (c < 1000000), r REAL, a TEXT, k INTEGER)"),
        std::string("CREATE INDEX tk ON t(k)"),
        std::string("CREATE TABLE w(p TEXT, q INTEGER, v INTEGER, s TEXT, PRIMARY KEY (p, q)) WITHOUT ROWID"),
        series(30000, "INSERT INTO t SELECT i, i % 1000, i / 7.0, 'name' || ((i * 31) % 100003) || '-padding', "
                      "(i * 7919) % 20000 FROM n"),
        series(12000, "INSERT INTO w SELECT 'p' || (i % 13), i, i % 50, 's' || i FROM n")})
    ASSERT_TRUE(pair.same(sql)) << sql;
}

void expect_same_contents(EnginePair& pair) {
  for (const char* sql : {"SELECT count(*), sum(id), sum(c), sum(r), sum(k), max(a), min(a), sum(length(a)) FROM t",
                          "SELECT * FROM t WHERE id % 97 = 0 ORDER BY id",
                          "SELECT k, id FROM t INDEXED BY tk WHERE k < 300 ORDER BY k, id",
                          "SELECT count(*), sum(k), sum(id) FROM t INDEXED BY tk WHERE k >= 0",
                          "SELECT count(*), sum(q), sum(v), max(s), sum(length(s)) FROM w",
                          "SELECT * FROM w WHERE q % 101 = 0 ORDER BY p, q", "PRAGMA integrity_check"})
    EXPECT_TRUE(pair.same(sql)) << sql;
}

void run(EnginePair& pair, std::initializer_list<const char*> script) {
  testing::run_checking(pair, script, expect_same_contents);
}

TEST(LeafUpdateUndo, RollbacksRestoreEveryLeafsRowsAsSqlite) {
  const testing::MemoryAndFile where("leaf_update_undo");
  for (const std::string& path : where.paths) {
    SCOPED_TRACE(path);
    auto db = connect::Database::open(path);
    ASSERT_TRUE(db) << db.error().to_string();
    EnginePair pair(std::move(*db));
    ASSERT_NO_FATAL_FAILURE(load(pair));
    ASSERT_TRUE(pair.same("BEGIN"));
    ASSERT_TRUE(pair.same("UPDATE t SET c = c + 1 WHERE id BETWEEN 1000 AND 25000"));
    {
      // The rows changed in one leaf are one entry: far fewer entries than rows.
      const std::optional<txn::Transaction>& open = pair.ours.state().batch().txn;
      ASSERT_TRUE(open.has_value());
      EXPECT_LT(open->undo_entries(), 24001u / 10);
    }
    run(pair, {"SAVEPOINT s", "UPDATE t SET r = r * 2 WHERE id % 3 = 0", "UPDATE w SET v = v + 100 WHERE q > 500",
               "UPDATE t SET a = substr(a, 1, 4) WHERE id % 5 = 1",
               // Texts that grow: rows move out of their slots and leaves split.
               "UPDATE t SET a = a || '-grown-grown-grown-grown-grown' WHERE id BETWEEN 2000 AND 9000",
               "UPDATE w SET s = s || printf('%040d', q) WHERE q % 2 = 0",
               "UPDATE OR FAIL t SET c = c + 999000 WHERE id BETWEEN 20000 AND 29000",
               "UPDATE t SET k = k + 1 WHERE id BETWEEN 5000 AND 15000", "ROLLBACK TO s",
               "UPDATE t SET c = c * 2, r = -r WHERE id % 7 = 2", "UPDATE t SET id = id + 100000 WHERE id % 11 = 0",
               "UPDATE w SET q = q + 50000 WHERE q % 9 = 0", "RELEASE s", "COMMIT", "BEGIN",
               "UPDATE t SET c = c + 5 WHERE id < 20000", "SAVEPOINT a",
               "UPDATE t SET a = a || a WHERE id BETWEEN 10000 AND 18000", "UPDATE w SET v = -v", "ROLLBACK TO a",
               "UPDATE t SET r = r + 1 WHERE id > 15000", "ROLLBACK"});
  }
}

}  // namespace
}  // namespace qv::engine
