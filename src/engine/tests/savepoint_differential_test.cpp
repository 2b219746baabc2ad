// SAVEPOINT, RELEASE and ROLLBACK TO compared with SQLite: marks in BEGIN
// batches and in batches SAVEPOINT opens, nesting, repeated names, undo
// followed by more writes, schema changes undone, triggers, failing
// statements inside a savepoint, and undo that outgrew its share of the cache.
//
// Deliberate differences: none in what is compared here.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "engine/state.h"
#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;
using testing::memory_pair;
using testing::run_script;

TEST(SavepointDifferential, MarksInsideBegin) {
  EnginePair pair = memory_pair();
  run_script(pair, {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE)",
      "INSERT INTO t VALUES(1, 'one')",
      "BEGIN",
      "INSERT INTO t VALUES(2, 'two')",
      "SAVEPOINT a",
      "INSERT INTO t VALUES(3, 'three')",
      "UPDATE t SET b = b || '!' WHERE a = 1",
      "SAVEPOINT b",
      "DELETE FROM t WHERE a = 2",
      "SELECT * FROM t ORDER BY a",
      "ROLLBACK TO b",
      "SELECT * FROM t ORDER BY a",
      "INSERT INTO t VALUES(4, 'four')",
      "ROLLBACK TO a",
      "SELECT * FROM t ORDER BY a",
      // ROLLBACK TO a dropped b and kept a.
      "RELEASE b",
      "INSERT INTO t VALUES(5, 'five')",
      "RELEASE a",
      "RELEASE a",
      "SELECT * FROM t ORDER BY a",
      "COMMIT",
      "SELECT * FROM t ORDER BY a",
      // Releasing the marks of a BEGIN batch commits nothing: ROLLBACK undoes it all.
      "BEGIN",
      "SAVEPOINT x",
      "INSERT INTO t VALUES(6, 'six')",
      "RELEASE x",
      "ROLLBACK",
      "SELECT * FROM t ORDER BY a",
  });
}

TEST(SavepointDifferential, SavepointOutsideBatchOpensOne) {
  EnginePair pair = memory_pair();
  run_script(pair, {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b)",
      "SAVEPOINT outer_one",
      "INSERT INTO t VALUES(1, 'x')",
      "BEGIN",
      "SAVEPOINT inner_one",
      "INSERT INTO t VALUES(2, 'y')",
      "RELEASE inner_one",
      "ROLLBACK TO outer_one",
      "SELECT * FROM t",
      "INSERT INTO t VALUES(3, 'z')",
      // The outermost release commits the batch SAVEPOINT opened.
      "RELEASE outer_one",
      "COMMIT",
      "ROLLBACK",
      "SELECT * FROM t ORDER BY a",
      // COMMIT and ROLLBACK end a batch SAVEPOINT opened, marks and all.
      "SAVEPOINT s",
      "INSERT INTO t VALUES(4, 'w')",
      "COMMIT",
      "RELEASE s",
      "SAVEPOINT s",
      "INSERT INTO t VALUES(5, 'v')",
      "ROLLBACK",
      "ROLLBACK TO s",
      "SELECT * FROM t ORDER BY a",
  });
}

TEST(SavepointDifferential, NamesAndErrors) {
  EnginePair pair = memory_pair();
  run_script(pair, {
      "CREATE TABLE t(a)",
      "RELEASE nothing",
      "ROLLBACK TO nothing",
      "ROLLBACK TRANSACTION TO SAVEPOINT nothing",
      "BEGIN",
      "SAVEPOINT a",
      "INSERT INTO t VALUES(1)",
      "SAVEPOINT A",
      "INSERT INTO t VALUES(2)",
      // The newest mark of the name, matched without regard to case.
      "ROLLBACK TO a",
      "SELECT * FROM t",
      "RELEASE a",
      "SELECT * FROM t",
      "ROLLBACK TO a",
      "SELECT * FROM t",
      "RELEASE Foo",
      "SAVEPOINT \"Ü\"",
      "RELEASE \"ü\"",
      "RELEASE \"Ü\"",
      "ROLLBACK TO SAVEPOINT a",
      "RELEASE SAVEPOINT a",
      "RELEASE a",
      "COMMIT",
      "SELECT * FROM t",
  });
}

TEST(SavepointDifferential, SchemaTriggersAndFailingStatements) {
  EnginePair pair = memory_pair();
  run_script(pair, {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE)",
      "CREATE TABLE log(what)",
      "CREATE TRIGGER t_ins AFTER INSERT ON t BEGIN INSERT INTO log VALUES('ins ' || new.a); END",
      "INSERT INTO t VALUES(1, 'a')",
      "SAVEPOINT s",
      "INSERT INTO t VALUES(2, 'b')",
      "CREATE TABLE made(x)",
      "INSERT INTO made VALUES(1)",
      "SAVEPOINT inner_s",
      // Fails on its second row: the first row goes with it, the batch stays.
      "INSERT INTO t VALUES(3, 'c'), (4, 'a')",
      "SELECT * FROM t ORDER BY a",
      "SELECT * FROM log ORDER BY rowid",
      "INSERT INTO t VALUES(5, 'e')",
      "DROP TABLE made",
      "SELECT * FROM made",
      "ROLLBACK TO inner_s",
      "SELECT * FROM made",
      "SELECT * FROM log ORDER BY rowid",
      "ROLLBACK TO s",
      "SELECT * FROM made",
      "SELECT name FROM sqlite_schema ORDER BY name",
      "INSERT INTO t VALUES(6, 'f')",
      "CREATE TABLE later(y)",
      "INSERT INTO later VALUES('kept')",
      "RELEASE s",
      "SELECT * FROM t ORDER BY a",
      "SELECT * FROM log ORDER BY rowid",
      "SELECT * FROM later",
      // ON CONFLICT ROLLBACK ends the whole batch, marks included.
      "SAVEPOINT r",
      "INSERT INTO t VALUES(7, 'g')",
      "INSERT OR ROLLBACK INTO t VALUES(8, 'a')",
      "RELEASE r",
      "SELECT * FROM t ORDER BY a",
  });
}

// Statements nested inside statements (trigger bodies two and three deep,
// writing the main and an attached database) each hold a mark of their own:
// a failure deep inside undoes the outermost statement whole and nothing
// before it, an OR IGNORE row skipped deep inside undoes nothing, a FAIL
// keeps what came before it, and marks and savepoints interleave.
TEST(SavepointDifferential, NestedStatementMarksUndoOnlyTheirStatement) {
  EnginePair pair = memory_pair();
  run_script(pair, {
      "ATTACH ':memory:' AS aux",
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b)",
      "CREATE TABLE u(a INTEGER PRIMARY KEY, b UNIQUE)",
      "CREATE TABLE aux.v(a INTEGER PRIMARY KEY, b)",
      "CREATE TABLE w(a INTEGER PRIMARY KEY, b CHECK (b < 100))",
      "CREATE TRIGGER t_ins AFTER INSERT ON t BEGIN INSERT INTO u VALUES(new.a, new.b); END",
      "CREATE TRIGGER u_ins AFTER INSERT ON u BEGIN INSERT INTO w VALUES(new.a, new.b); "
      "INSERT OR IGNORE INTO u VALUES(new.a + 1000, new.b); END",
      "CREATE TRIGGER w_ins AFTER INSERT ON w BEGIN SELECT RAISE(ABORT, 'too many') WHERE new.a = 13; END",
      "BEGIN",
      "INSERT INTO t VALUES(1, 1)",
      "INSERT INTO aux.v VALUES(1, 'kept')",
      // Fails three deep: t, u, w and aux.v of this statement all go, row 1 stays.
      "INSERT INTO t VALUES(2, 2), (13, 13)",
      "SELECT * FROM t ORDER BY a",
      "SELECT * FROM u ORDER BY a",
      "SELECT * FROM w ORDER BY a",
      // The CHECK of w fails two deep on the second row.
      "INSERT INTO t VALUES(3, 3), (4, 400)",
      "SELECT * FROM u ORDER BY a",
      "SAVEPOINT s",
      "INSERT INTO t VALUES(5, 5)",
      // The same b again: u refuses it under its own statement's mark.
      "INSERT INTO t VALUES(6, 5)",
      "INSERT INTO aux.v SELECT a + 10, b FROM u",
      "INSERT OR FAIL INTO u VALUES(7, 7), (8, 5), (9, 9)",
      "SELECT * FROM u ORDER BY a",
      "SELECT * FROM w ORDER BY a",
      "ROLLBACK TO s",
      "SELECT * FROM u ORDER BY a",
      "SELECT * FROM aux.v ORDER BY a",
      "INSERT INTO t VALUES(20, 20)",
      "RELEASE s",
      "COMMIT",
      "SELECT * FROM t ORDER BY a",
      "SELECT * FROM u ORDER BY a",
      "SELECT * FROM w ORDER BY a",
      "SELECT * FROM aux.v ORDER BY a",
      // Outside a transaction a failure deep inside undoes its implicit one.
      "INSERT INTO t VALUES(30, 30), (13, 13)",
      "SELECT count(*) FROM t",
      "SELECT count(*) FROM w",
  });
}

// Random sequences of savepoint statements, transaction statements and
// writes (some failing), in a database with an attached one; the tables are
// compared after every statement.
TEST(SavepointDifferential, RandomSequences) {
  const char* seed_text = std::getenv("QV_SEED");
  const std::uint64_t seed = seed_text ? std::strtoull(seed_text, nullptr, 10) : 111;
  std::cout << "QV_SEED=" << seed << "\n";
  std::mt19937_64 rng(seed);
  EnginePair pair = memory_pair();
  run_script(pair, {"ATTACH ':memory:' AS aux", "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE)",
                    "CREATE TABLE aux.u(a INTEGER PRIMARY KEY, b)"});
  const char* names[] = {"a", "B", "c", "A"};
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  for (int step = 0; step < 600; ++step) {
    const std::string name = names[pick(4)];
    const std::string key = std::to_string(pick(12));
    const std::string table = pick(2) ? "t" : "aux.u";
    std::string sql;
    switch (pick(11)) {
      case 0: sql = "SAVEPOINT " + name; break;
      case 1: sql = "RELEASE " + name; break;
      case 2: sql = "ROLLBACK TO " + name; break;
      case 3: sql = pick(3) == 0 ? "BEGIN" : pick(2) ? "COMMIT" : "ROLLBACK"; break;
      case 4:
      case 5: sql = "INSERT INTO " + table + " VALUES(" + key + ", " + std::to_string(pick(6)) + ")"; break;
      case 6: sql = "INSERT OR REPLACE INTO " + table + " VALUES(" + key + ", 'r" + key + "')"; break;
      case 7: sql = "UPDATE " + table + " SET b = b || 'x' WHERE a % 3 = " + std::to_string(pick(3)); break;
      case 8: sql = "DELETE FROM " + table + " WHERE a = " + key; break;
      case 9: sql = "INSERT INTO t SELECT a + 20, b FROM aux.u"; break;
      default: sql = "INSERT INTO aux.u SELECT a + 40, b FROM t WHERE a < 20"; break;
    }
    ASSERT_TRUE(pair.same(sql)) << "step " << step << " of seed " << seed;
    ASSERT_TRUE(pair.same_tables({"t", "aux.u"})) << "after " << sql << " at step " << step << " of seed " << seed;
  }
}

// A deferred foreign key is checked when the release of the outermost mark
// commits: a violation keeps the batch and its marks.
TEST(SavepointDifferential, DeferredKeysAtTheCommittingRelease) {
  EnginePair pair = memory_pair();
  pair.ours.state().settings().foreign_keys = true;
  ASSERT_TRUE(pair.sqlite.execute("PRAGMA foreign_keys = ON").ok());
  run_script(pair, {
      "CREATE TABLE p(id INTEGER PRIMARY KEY)",
      "CREATE TABLE c(id INTEGER PRIMARY KEY, p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)",
      "SAVEPOINT s",
      "INSERT INTO c VALUES(1, 7)",
      "SAVEPOINT inner_s",
      "RELEASE s",
      "SELECT * FROM c",
      "RELEASE inner_s",
      "INSERT INTO p VALUES(7)",
      "RELEASE s",
      "ROLLBACK",
      "SELECT * FROM c",
      "SAVEPOINT s",
      "INSERT INTO c VALUES(2, 8)",
      "ROLLBACK TO s",
      "RELEASE s",
      "SELECT * FROM c",
  });
}

// The undo of a savepoint must leave pages the log rebuilds: after a
// reopen the committed rows are there, those rolled back are not.
TEST(SavepointDifferential, RolledBackWorkStaysGoneAfterReopen) {
  const std::string dir = ::testing::TempDir() + "savepoint_reopen_" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/db.tvb";
  {
    auto db = connect::Database::open(path);
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE(db->execute_batch("CREATE TABLE t(a INTEGER PRIMARY KEY, b);"
                                  "SAVEPOINT s; INSERT INTO t VALUES(1, zeroblob(20000));"
                                  "SAVEPOINT u; INSERT INTO t VALUES(2, 'two'); UPDATE t SET b = 'one' WHERE a = 1;"
                                  "ROLLBACK TO u; INSERT INTO t VALUES(3, 'three'); RELEASE s;"));
  }
  auto db = connect::Database::open(path);
  ASSERT_TRUE(db) << db.error().to_string();
  auto rows = db->connect().query("SELECT a, length(b) FROM t ORDER BY a");
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[0][0].view().as_integer(), 1);
  EXPECT_EQ(rows->rows[0][1].view().as_integer(), 20000);
  EXPECT_EQ(rows->rows[1][0].view().as_integer(), 3);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::engine

namespace qv::engine {
namespace {

// COMMIT, END and RELEASE after whatever ended the transaction (a COMMIT, a
// ROLLBACK, the release of the outermost mark, an OR ROLLBACK conflict, a
// trigger's RAISE(ROLLBACK), a failing statement, DDL) must fail as SQLite's
// do, and a statement that fails inside a transaction must leave it open.
TEST(SavepointDifferential, NothingToCommitAfterTheTransactionEnded) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t(a)",
                       "CREATE TABLE u(a PRIMARY KEY)",
                       "CREATE TABLE g(a)",
                       "CREATE TRIGGER gr AFTER INSERT ON g WHEN new.a = 2 BEGIN SELECT raise(ROLLBACK, 'two'); END",
                       "COMMIT",
                       "BEGIN", "COMMIT", "COMMIT", "END",
                       "BEGIN", "ROLLBACK", "COMMIT",
                       "SAVEPOINT s1", "RELEASE s1", "COMMIT", "RELEASE s1",
                       "SAVEPOINT s1", "SAVEPOINT s2", "ROLLBACK TO s1", "RELEASE s1", "COMMIT",
                       "BEGIN", "INSERT INTO u VALUES(1)", "INSERT OR ROLLBACK INTO u VALUES(1)", "COMMIT",
                       "BEGIN", "INSERT INTO g VALUES(2)", "COMMIT", "SELECT count(*) FROM g",
                       "BEGIN", "INSERT INTO u VALUES(1)", "SELEC 1", "SELECT * FROM nowhere",
                       "INSERT INTO u VALUES(abs(-9223372036854775808))", "COMMIT", "COMMIT",
                       "BEGIN", "CREATE TABLE w(a)", "DROP TABLE w", "CREATE INDEX ti ON t(a)", "COMMIT", "COMMIT",
                       "BEGIN", "SAVEPOINT s1", "UPDATE OR ROLLBACK u SET a = 2 WHERE a = 1", "INSERT INTO u VALUES(3)",
                       "UPDATE OR ROLLBACK u SET a = 2", "RELEASE s1", "COMMIT",
                       "BEGIN IMMEDIATE", "VACUUM", "ALTER TABLE t ADD COLUMN b", "END", "END",
                       "SELECT * FROM u ORDER BY a", "SELECT count(*) FROM t",
                   });
}

// A transaction whose undo outgrows its share of a small cache holds no more
// than that share in memory (the rest goes to a spill file of the store's
// file system: memory, disk, or encrypted on disk), and ROLLBACK TO and
// ROLLBACK still put back every row and index entry.
TEST(SavepointDifferential, UndoPastItsShareOfTheCacheSpillsAndStillRestoresEveryRow) {
  const std::string dir = ::testing::TempDir() + "savepoint_spill_" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    std::string path;
    bool encrypted;
  };
  for (const Case& c : {Case{"in memory", ":memory:", false}, Case{"file", dir + "/plain.qv", false},
                        Case{"encrypted file", dir + "/keyed.qv", true}}) {
    SCOPED_TRACE(c.name);
    OpenOptions options;
    if (c.encrypted) options.key = EncryptionKey::passphrase_with_iterations("undo key", 2);
    auto db = connect::Database::open(c.path, options);
    ASSERT_TRUE(db) << db.error().to_string();
    EnginePair pair(std::move(*db));
    run_script(pair, {
        "PRAGMA cache_size=-256",
        "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c)",
        "CREATE INDEX tb ON t(b)",
        "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 20000) "
        "INSERT INTO t SELECT i, 'row' || i, i * 3 FROM s",
        "BEGIN",
        "UPDATE t SET b = b || '-changed', c = c + 1",
        "SAVEPOINT s",
        "DELETE FROM t WHERE a % 3 = 0",
        "INSERT INTO t SELECT a + 20000, b || '-copy', zeroblob(a % 50) FROM t WHERE a % 5 = 0",
        "SELECT count(*), sum(a), max(b) FROM t",
    });
    const std::optional<txn::Transaction>& open = pair.ours.state().batch().txn;
    ASSERT_TRUE(open.has_value());
    const std::uint64_t limit = std::max(txn::VersionedStore::kUndoResidentFloor, pair.ours.pool_bytes() / 4);
    EXPECT_GT(open->undo_spilled_bytes(), limit);
    // The chunk still being filled may sit above the limit.
    EXPECT_LE(open->undo_resident_bytes(), limit + txn::UndoBuffer::kChunkBytes);
    run_script(pair, {
        "ROLLBACK TO s",
        "SELECT * FROM t ORDER BY a",
        "SELECT b, a FROM t ORDER BY b",
        "DELETE FROM t WHERE a > 5000",
        "UPDATE t SET c = NULL WHERE a % 2 = 0",
        "SELECT count(*), sum(c) FROM t",
        "ROLLBACK",
        "SELECT * FROM t ORDER BY a",
        "SELECT a FROM t WHERE b >= 'row1' AND b < 'row2' ORDER BY b",
        "PRAGMA integrity_check",
    });
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::engine
