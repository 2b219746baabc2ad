// Two connections on one file, each through its own open (its own handles
// and locks, as two processes would have), beside two SQLite connections on
// one file in WAL mode: the same steps give the same rows and the same BUSY
// codes and texts. What a reader sees after the other commits, inside and
// outside a transaction, and who is held off by whom.
//
// Deliberate differences, each in the steps' `differs` text:
// - a write inside a transaction whose reads another connection overtook:
//   SQLite says BUSY_SNAPSHOT (517) "database is locked"; here it is BUSY (5)
//   with a text that says what happened and what to do. The primary code is
//   compared.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tests/engine_pair.h"
#include "sqlite-btree/testing/test_support.h"

namespace qv::engine {
namespace {

// One step: which connection (0 or 1) runs the statement. With `differs`,
// only the primary result codes are compared, and the text says why.
struct Step {
  int who;
  std::string sql;
  const char* differs = nullptr;
};

struct Seen {
  int code = 0;
  std::string message;
  std::vector<oracle::Row> rows;
};

std::string shown(const Seen& o) {
  if (o.code != 0) return "error " + std::to_string(o.code) + " " + o.message;
  std::string out;
  for (const oracle::Row& row : o.rows) out += oracle::show(row);
  return out.empty() ? "(no rows)" : out;
}

Seen ours_run(connect::Connection& c, const std::string& sql) {
  Result<Outcome> done = c.query(sql);
  if (!done) return {done.error().extended_code & 0xFF, std::string(done.error().message()), {}};
  return {0, "", testing::cells_of(done->rows)};
}

Seen theirs_run(oracle::Database& db, const std::string& sql) {
  oracle::QueryResult done = db.query(sql);
  if (!done.status.ok()) return {done.status.code, done.status.message, {}};
  return {0, "", std::move(done.rows)};
}

// Runs the steps on both sides, after a set-up on connection 0 (no busy
// wait on either side).
void same_steps(const std::string& setup, const std::vector<Step>& steps) {
  sqlite::test::TempDir dir;
  const std::string ours_path = dir.file("two.tvb");
  const std::string theirs_path = dir.file("two.db");
  OpenOptions options;
  options.frames = 64;
  std::vector<connect::Database> ours;
  std::vector<connect::Connection> mine;
  std::vector<oracle::Database> theirs;
  ours.reserve(2);
  mine.reserve(2);
  theirs.reserve(2);
  for (int i = 0; i < 2; ++i) {
    auto db = connect::Database::open(ours_path, options);
    ASSERT_TRUE(db) << db.error().to_string();
    ours.push_back(std::move(*db));
    mine.push_back(ours.back().connect());
    ASSERT_TRUE(mine.back().execute_batch("PRAGMA busy_timeout = 0"));
    if (i == 0) {
      ASSERT_TRUE(mine.back().execute_batch(setup));
    }
    theirs.emplace_back(theirs_path);
    ASSERT_TRUE(theirs.back().execute("PRAGMA busy_timeout = 0").ok());
    if (i == 0) {
      ASSERT_TRUE(theirs.back().execute("PRAGMA journal_mode = WAL").ok());
      ASSERT_TRUE(theirs.back().execute(setup).ok());
    }
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const Seen a = ours_run(mine[step.who], step.sql);
    const Seen b = theirs_run(theirs[step.who], step.sql);
    const std::string where = "step " + std::to_string(i) + " (" + std::to_string(step.who) + "): " + step.sql;
    if (step.differs) {
      EXPECT_EQ(a.code, b.code) << where << ": ours " << shown(a) << ", SQLite " << shown(b) << " (" << step.differs
                                << ")";
      continue;
    }
    EXPECT_EQ(shown(a), shown(b)) << where;
  }
}

TEST(ProcessesDifferential, WhatAReaderSeesAfterTheOtherCommits) {
  same_steps("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT UNIQUE); INSERT INTO t VALUES(1, 'one')",
             {
                 {1, "SELECT count(*) FROM t"},
                 {0, "INSERT INTO t VALUES(2, 'two')"},
                 {1, "SELECT k, v FROM t ORDER BY k"},
                 // A read transaction keeps what it first read.
                 {1, "BEGIN"},
                 {1, "SELECT count(*) FROM t"},
                 {0, "INSERT INTO t VALUES(3, 'three')"},
                 {0, "UPDATE t SET v = 'uno' WHERE k = 1"},
                 {1, "SELECT k, v FROM t ORDER BY k"},
                 {1, "COMMIT"},
                 {1, "SELECT k, v FROM t ORDER BY k"},
                 // New tables and indexes reach the other at its next statement.
                 {0, "CREATE TABLE u(p INTEGER PRIMARY KEY, q UNIQUE); INSERT INTO u VALUES(7, 'seven')"},
                 {1, "SELECT p FROM u WHERE q = 'seven'"},
                 {0, "CREATE INDEX ix ON t(v)"},
                 {1, "SELECT name FROM sqlite_schema WHERE type = 'index' AND name = 'ix'"},
                 {1, "INSERT INTO u VALUES(8, 'seven')"},
                 {0, "DROP TABLE u"},
                 {1, "SELECT * FROM u"},
                 // A schema change that builds a tree, beside a read transaction.
                 {1, "BEGIN"},
                 {1, "SELECT count(*) FROM t"},
                 {0, "CREATE INDEX kv ON t(k, v)"},
                 {0, "ALTER TABLE t ADD COLUMN w DEFAULT 4"},
                 {1, "SELECT * FROM t ORDER BY k"},
                 {1, "COMMIT"},
                 {1, "SELECT * FROM t INDEXED BY kv WHERE k > 1 ORDER BY k"},
             });
}

// Schema changes that keep every tree where it was (a table's statement
// rewritten, a view or trigger made again under its name) reach the other
// connection as surely as those that add or drop trees: the reader's next
// statement, and its own writes, see the statement as it is now.
TEST(ProcessesDifferential, SchemaChangesThatKeepTheTreesReachTheOther) {
  same_steps("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES(1, 'one'), (2, 'two'); "
             "CREATE VIEW s AS SELECT count(*) AS n FROM t",
             {
                 {1, "SELECT * FROM t ORDER BY k"},
                 {0, "ALTER TABLE t ADD COLUMN w INTEGER DEFAULT 9"},
                 {1, "SELECT * FROM t ORDER BY k"},
                 {1, "INSERT INTO t(k, v) VALUES(3, 'three')"},
                 {0, "SELECT * FROM t ORDER BY k"},
                 {0, "ALTER TABLE t RENAME COLUMN v TO name"},
                 {1, "SELECT k, name FROM t ORDER BY k"},
                 {1, "SELECT v FROM t"},
                 {0, "ALTER TABLE t RENAME TO r"},
                 {1, "SELECT count(*) FROM r"},
                 {1, "SELECT count(*) FROM t"},
                 {1, "SELECT * FROM s"},
                 // Only the rows change: the statements read before still hold.
                 {0, "INSERT INTO r VALUES(4, 'four', 16)"},
                 {1, "SELECT k, w FROM r ORDER BY k"},
                 // A view and a trigger made again under their names.
                 {0, "DROP VIEW s; CREATE VIEW s AS SELECT max(k) AS n FROM r"},
                 {1, "SELECT * FROM s"},
                 {0, "CREATE TABLE log(x); CREATE TRIGGER keep AFTER INSERT ON r BEGIN INSERT INTO log VALUES(new.k); END"},
                 {1, "INSERT INTO r(k) VALUES(5)"},
                 {0, "DROP TRIGGER keep; "
                     "CREATE TRIGGER keep AFTER INSERT ON r BEGIN INSERT INTO log VALUES(-new.k); END"},
                 {1, "INSERT INTO r(k) VALUES(6)"},
                 {1, "SELECT group_concat(x) FROM log"},
                 // A table made again under its name, with other columns.
                 {0, "DROP TABLE log; CREATE TABLE log(a, b, c); INSERT INTO log VALUES(1, 2, 3)"},
                 {1, "SELECT * FROM log"},
                 {1, "INSERT INTO r(k) VALUES(7)"},
                 {1, "SELECT * FROM log"},
             });
}

TEST(ProcessesDifferential, BusyCodesAndTexts) {
  same_steps("CREATE TABLE t(x); INSERT INTO t VALUES(1)",
             {
                 // A write transaction holds the other's writes off, not its reads.
                 {0, "BEGIN IMMEDIATE"},
                 {1, "SELECT count(*) FROM t"},
                 {1, "INSERT INTO t VALUES(2)"},
                 {1, "BEGIN IMMEDIATE"},
                 {1, "BEGIN EXCLUSIVE"},
                 {0, "INSERT INTO t VALUES(3)"},
                 {1, "SELECT count(*) FROM t"},
                 {0, "COMMIT"},
                 {1, "SELECT count(*) FROM t"},
                 // The first write of a deferred transaction takes the lock.
                 {0, "BEGIN"},
                 {0, "INSERT INTO t VALUES(4)"},
                 {1, "DELETE FROM t"},
                 {1, "SELECT count(*) FROM t"},
                 {0, "ROLLBACK"},
                 {1, "DELETE FROM t WHERE x = 3"},
                 {0, "SELECT group_concat(x) FROM t"},
                 // A transaction that read, overtaken by the other's commit, may not write.
                 {0, "BEGIN"},
                 {0, "SELECT count(*) FROM t"},
                 {1, "INSERT INTO t VALUES(5)"},
                 {0, "INSERT INTO t VALUES(6)", "SQLite: BUSY_SNAPSHOT \"database is locked\"; here the stale-write text"},
                 {0, "SELECT count(*) FROM t"},
                 {0, "ROLLBACK"},
                 {0, "SELECT group_concat(x) FROM t"},
                 // BEGIN IMMEDIATE's writes are never overtaken.
                 {0, "BEGIN IMMEDIATE"},
                 {1, "INSERT INTO t VALUES(7)"},
                 {0, "INSERT INTO t VALUES(8)"},
                 {0, "COMMIT"},
                 {1, "SELECT group_concat(x) FROM t"},
             });
}

}  // namespace
}  // namespace qv::engine
