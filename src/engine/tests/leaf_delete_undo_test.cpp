// DELETEs over many leaves keep the undo of each leaf's removed rows as one
// entry. Compared with SQLite under an 8-page cache, in memory and in a file,
// with the undo spilled past its share: ROLLBACK TO a savepoint, statements
// that fail part way (a trigger's DELETEs followed by its RAISE or by a
// foreign key left dangling), more writes, RELEASE, COMMIT and ROLLBACK leave
// every table and index as SQLite leaves them.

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
       {std::string("PRAGMA cache_size=8"), std::string("PRAGMA foreign_keys=ON"),
        std::string("CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, a TEXT, u INTEGER UNIQUE)"),
        std::string("CREATE INDEX tk ON t(k)"),
        std::string("CREATE TABLE w(p TEXT, q INTEGER, r TEXT, PRIMARY KEY (p, q)) WITHOUT ROWID"),
        std::string("CREATE INDEX wr ON w(r)"), std::string("CREATE TABLE par(id INTEGER PRIMARY KEY)"),
        std::string("CREATE TABLE child(p INTEGER REFERENCES par(id))"), std::string("CREATE TABLE cmd(n INTEGER)"),
        // Removes rows of t and w in sorted runs, then fails for n = 7 and 8.
        std::string("CREATE TRIGGER cmd_runs AFTER INSERT ON cmd BEGIN "
                    "DELETE FROM t WHERE id % 3 = new.n % 3; DELETE FROM w WHERE q % 4 = new.n % 4; "
                    "SELECT RAISE(ABORT, 'stopped half way') WHERE new.n = 7; "
                    "INSERT INTO child SELECT new.n + 1000 WHERE new.n = 8; END"),
        series(30000, "INSERT INTO t SELECT i, (i * 7919) % 20000, 'name' || ((i * 31) % 100003) || '-' || "
                      "(i % 17) || '-padding-padding-padding-padding', i FROM n"),
        series(15000, "INSERT INTO w SELECT 'p' || (i % 13), i, 'r' || (i % 101) || '-padding-padding' FROM n"),
        std::string("INSERT INTO par VALUES(1)")})
    ASSERT_TRUE(pair.same(sql)) << sql;
}

void expect_same_contents(EnginePair& pair) {
  for (const char* sql : {"SELECT count(*), sum(id), sum(k), sum(u), max(a), min(a) FROM t",
                          "SELECT * FROM t WHERE id % 89 = 0 ORDER BY id",
                          "SELECT k, id FROM t INDEXED BY tk WHERE k < 300 ORDER BY k, id",
                          "SELECT count(*), sum(k), sum(id) FROM t INDEXED BY tk WHERE k >= 0",
                          "SELECT u FROM t INDEXED BY sqlite_autoindex_t_1 WHERE u > 29000 ORDER BY u",
                          "SELECT count(*), sum(q), max(r) FROM w",
                          "SELECT r, p, q FROM w INDEXED BY wr WHERE r < 'r12' ORDER BY r, p, q",
                          "SELECT count(*), sum(q) FROM w INDEXED BY wr WHERE r >= ''",
                          "SELECT * FROM cmd ORDER BY n", "SELECT * FROM child ORDER BY p", "PRAGMA integrity_check"})
    EXPECT_TRUE(pair.same(sql)) << sql;
}

void run(EnginePair& pair, std::initializer_list<const char*> script) {
  testing::run_checking(pair, script, expect_same_contents);
}

TEST(LeafDeleteUndo, RollbacksRestoreEveryLeafsRowsAsSqlite) {
  const testing::MemoryAndFile where("leaf_delete_undo");
  for (const std::string& path : where.paths) {
    SCOPED_TRACE(path);
    auto db = connect::Database::open(path);
    ASSERT_TRUE(db) << db.error().to_string();
    EnginePair pair(std::move(*db));
    ASSERT_NO_FATAL_FAILURE(load(pair));
    ASSERT_TRUE(pair.same("BEGIN"));
    ASSERT_TRUE(pair.same("DELETE FROM w WHERE q % 3 = 1"));
    ASSERT_TRUE(pair.same("DELETE FROM t WHERE id % 3 = 1"));
    {
      // The rows of one leaf are one entry: far fewer entries than rows.
      const std::optional<txn::Transaction>& open = pair.ours.state().batch().txn;
      ASSERT_TRUE(open.has_value());
      EXPECT_LT(open->undo_entries(), (5000u + 10000u) * 2 / 10);
      EXPECT_GT(open->undo_spilled_bytes(), 0u);
    }
    run(pair, {"SAVEPOINT s", "DELETE FROM w WHERE q % 4 = 0", "DELETE FROM t WHERE k BETWEEN 12500 AND 19000",
               // A RAISE and a foreign key after the trigger's DELETEs: each undoes its statement.
               "INSERT INTO cmd VALUES(7)", "INSERT INTO cmd VALUES(8)", "INSERT INTO cmd VALUES(3)", "ROLLBACK TO s",
               "DELETE FROM w WHERE q % 5 = 2", "UPDATE t SET k = k + 1 WHERE id % 10 = 2",
               "INSERT INTO t SELECT id + 100000, k, a, u + 100000 FROM t WHERE id % 9 = 2", "RELEASE s", "COMMIT",
               "BEGIN", "DELETE FROM t WHERE id % 4 = 3", "DELETE FROM w WHERE q % 2 = 0", "SAVEPOINT a",
               "DELETE FROM t WHERE id > 15000 AND id < 25000", "DELETE FROM w", "ROLLBACK TO a",
               "DELETE FROM t WHERE id % 7 = 1", "ROLLBACK"});
  }
}

}  // namespace
}  // namespace qv::engine
