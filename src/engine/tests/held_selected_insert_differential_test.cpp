// INSERT ... SELECT whose selected rows outgrow the store that holds them
// before they are inserted (they spill and are read back in order): into a
// table with triggers, into an AUTOINCREMENT table, from a SELECT that reads
// the target itself, in a trigger's program, and into empty tables whose
// UNIQUE rule ignores, replaces, fails or rolls back on a collision (the
// bulk load's shape), with and without collisions and with an error part way
// (where SQLite too reads the whole SELECT before inserting: the table has
// triggers, or the SELECT reads it). The rows, errors, changes(),
// last_insert_rowid() and the sequence are SQLite's.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "engine/tests/engine_pair.h"
#include "exec/write/held_rows.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

constexpr std::uint64_t kRows = 9000;
constexpr std::uint64_t kPadWidth = 160;

void compare_after(EnginePair& pair, const std::string& table) {
  for (const std::string& read :
       {std::string("SELECT changes(), total_changes(), last_insert_rowid()"),
        "SELECT count(*), sum(a), sum(k), total(length(pad)), min(pad), max(pad) FROM " + table,
        "SELECT * FROM " + table + " WHERE a % 997 = 0 ORDER BY a", std::string("SELECT * FROM sqlite_sequence"),
        std::string("SELECT count(*), sum(a), sum(b), min(a), max(b) FROM log")})
    EXPECT_TRUE(pair.same(read)) << read;
}

// A statement, and the table whose rows are compared after it.
struct Write {
  const char* sql;
  const char* table;
};

TEST(HeldSelectedInsertDifferential, RowsPastTheHeldBoundAreInsertedAsSQLiteInsertsThem) {
  ASSERT_GT(kRows * kPadWidth, exec::dml::HeldRows::kHeldBytes);
  const std::string dir = ::testing::TempDir() + "held_selected_" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const std::string& path : {std::string(":memory:"), dir + "/held.qv"}) {
    SCOPED_TRACE(path);
    auto db = connect::Database::open(path);
    ASSERT_TRUE(db) << db.error().to_string();
    EnginePair pair(std::move(*db));
    const std::string schema =
        "CREATE TABLE src(i INTEGER PRIMARY KEY, k INT, pad TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
        ") INSERT INTO src SELECT i, i % 7000, printf('%0" + std::to_string(kPadWidth) + "d', i) FROM n;"
        "CREATE TABLE log(a, b); CREATE TABLE flags(stop); INSERT INTO flags VALUES (0);"
        "CREATE TABLE trig(a INTEGER PRIMARY KEY, k, pad);"
        "CREATE TRIGGER trig_skip BEFORE INSERT ON trig WHEN new.k % 13 = 0 BEGIN SELECT RAISE(IGNORE); END;"
        "CREATE TRIGGER trig_stop BEFORE INSERT ON trig WHEN new.k = 5000 "
        "BEGIN SELECT RAISE(ABORT, 'stopped at 5000') FROM flags WHERE stop; END;"
        "CREATE TRIGGER trig_log AFTER INSERT ON trig BEGIN INSERT INTO log VALUES (new.a, last_insert_rowid()); END;"
        "CREATE TABLE seq(a INTEGER PRIMARY KEY AUTOINCREMENT, k UNIQUE, pad);"
        "CREATE TABLE ignoring(a INTEGER PRIMARY KEY, k UNIQUE ON CONFLICT IGNORE, pad);"
        "CREATE TABLE ignoring_clean(a INTEGER PRIMARY KEY, k UNIQUE ON CONFLICT IGNORE, pad);"
        "CREATE TABLE replacing(a INTEGER PRIMARY KEY, k UNIQUE ON CONFLICT REPLACE, pad);"
        "CREATE TABLE failing(a INTEGER PRIMARY KEY, k UNIQUE ON CONFLICT FAIL, pad);"
        "CREATE TABLE rolling(a INTEGER PRIMARY KEY, k UNIQUE ON CONFLICT ROLLBACK, pad);"
        "CREATE TABLE erring(a INTEGER PRIMARY KEY, k UNIQUE ON CONFLICT IGNORE, pad);"
        "CREATE TABLE kick(x); CREATE TABLE copies(a INTEGER PRIMARY KEY AUTOINCREMENT, k UNIQUE, pad);"
        "CREATE TRIGGER kick_copy AFTER INSERT ON kick BEGIN "
        "INSERT OR IGNORE INTO copies(k, pad) SELECT k + new.x, pad FROM src; END;";
    ASSERT_TRUE(pair.sqlite.execute(schema).ok());
    ASSERT_TRUE(pair.connection.execute_batch(schema));
    const Write writes[] = {
        // Triggers: rows a BEFORE trigger skips, last_insert_rowid() in an AFTER trigger.
        {"INSERT INTO trig(k, pad) SELECT k, pad FROM src", "trig"},
        // The SELECT reads the table it fills, and sees it as it was.
        {"INSERT INTO trig(k, pad) SELECT k + 100000, pad || 'x' FROM trig", "trig"},
        // A trigger stops the statement part way: none of its rows stay.
        {"UPDATE flags SET stop = 1", "trig"},
        {"INSERT INTO trig(k, pad) SELECT k, pad FROM src", "trig"},
        {"INSERT OR FAIL INTO trig(k, pad) SELECT k, pad FROM src", "trig"},
        // The SELECT fails part way: nothing is inserted.
        {"INSERT INTO trig(k, pad) SELECT CASE WHEN i = 6000 THEN abs(-9223372036854775807 - 1) ELSE k + 200000 END, "
         "pad FROM src",
         "trig"},
        // AUTOINCREMENT under each way of meeting a collision.
        {"INSERT INTO seq(k, pad) SELECT i, pad FROM src", "seq"},
        {"INSERT OR IGNORE INTO seq(k, pad) SELECT k + 4000, pad FROM src", "seq"},
        {"INSERT OR REPLACE INTO seq(k, pad) SELECT k, pad || 'r' FROM src WHERE i % 3 = 0", "seq"},
        {"INSERT OR FAIL INTO seq(k, pad) SELECT k + 20000, pad FROM src", "seq"},
        {"INSERT INTO seq(k, pad) SELECT k + 40000, pad FROM src", "seq"},
        {"INSERT INTO seq(k, pad) SELECT a + 100000, pad FROM seq", "seq"},
        // Empty tables whose rule does not abort: collisions, and none.
        {"INSERT INTO ignoring SELECT * FROM src", "ignoring"},
        {"INSERT INTO ignoring_clean SELECT * FROM src", "ignoring_clean"},
        {"INSERT INTO replacing SELECT * FROM src", "replacing"},
        {"INSERT INTO failing SELECT * FROM src", "failing"},
        {"INSERT INTO rolling SELECT * FROM src", "rolling"},
        // A SELECT that reads the target fails part way: nothing is inserted.
        {"INSERT INTO erring SELECT i, CASE WHEN i = 6000 THEN abs(-9223372036854775807 - 1) ELSE k END, pad "
         "FROM src WHERE i > (SELECT count(*) FROM erring)",
         "erring"},
        {"BEGIN", "erring"},
        {"INSERT INTO erring SELECT i, k, pad FROM src WHERE i % 2 = 0", "erring"},
        {"INSERT INTO erring SELECT i + 1, k, pad FROM src WHERE i % 2 = 0", "erring"},
        {"COMMIT", "erring"},
        // A trigger's INSERT ... SELECT.
        {"INSERT INTO kick VALUES (0), (3000)", "copies"},
    };
    for (const Write& write : writes) {
      SCOPED_TRACE(write.sql);
      EXPECT_TRUE(pair.same(write.sql));
      compare_after(pair, write.table);
    }
    EXPECT_TRUE(pair.same("PRAGMA integrity_check"));
  }
  std::filesystem::remove_all(dir);
}

// A load past its share of the cache has written trees before the late
// collision that abandons it: the row path then inserts every row, and the
// file stays whole.
TEST(HeldSelectedInsertDifferential, ALoadThatMeetsALateCollisionGivesWayToTheRowPath) {
  EnginePair pair = testing::memory_pair();
  const char* schema =
      "CREATE TABLE src(i INTEGER PRIMARY KEY, k INT, pad TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
      "INSERT INTO src SELECT i, CASE i WHEN 39000 THEN 1 WHEN 39500 THEN 2 ELSE i END, printf('%0160d', i) FROM n;"
      "CREATE TABLE log(a, b);"
      "CREATE TABLE ignoring(a INTEGER PRIMARY KEY, k UNIQUE ON CONFLICT IGNORE, pad);"
      "CREATE TABLE replacing(a INTEGER PRIMARY KEY, k UNIQUE ON CONFLICT REPLACE, pad);"
      "CREATE TABLE failing(a INTEGER PRIMARY KEY, k UNIQUE ON CONFLICT FAIL, pad);"
      "CREATE TABLE clean(a INTEGER PRIMARY KEY, k UNIQUE ON CONFLICT IGNORE, pad);";
  ASSERT_TRUE(pair.sqlite.execute(schema).ok());
  ASSERT_TRUE(pair.connection.execute_batch(schema));
  for (const Write& write : {Write{"INSERT INTO ignoring SELECT * FROM src", "ignoring"},
                             Write{"INSERT INTO replacing SELECT * FROM src", "replacing"},
                             Write{"INSERT INTO failing SELECT * FROM src", "failing"},
                             Write{"INSERT INTO clean SELECT i, i, pad FROM src", "clean"}}) {
    SCOPED_TRACE(write.sql);
    EXPECT_TRUE(pair.same(write.sql));
    compare_after(pair, write.table);
  }
  EXPECT_TRUE(pair.same("PRAGMA integrity_check"));
}

}  // namespace
}  // namespace qv::engine
