// Many rows inserted, updated and deleted inside transactions that are then
// undone in part: ROLLBACK TO a savepoint in the middle, a statement that
// fails on a UNIQUE index part of the way through, and a ROLLBACK of the
// whole, in memory, in the temporary database and in a file, each compared
// with SQLite statement by statement and then row by row. A small pool
// makes the changed pages leave it while the transaction is open. A database
// with no file keeps no log records: every undo here restores from the
// transaction's own undo alone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/result.h"
#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine/statements.h"
#include "engine/state.h"
#include "engine/state/opening.h"
#include "engine/tests/engine_pair.h"
#include "txn/versioned_store.h"
#include "wal/writer.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

struct Where {
  const char* name;
  std::string path;
  const char* table;  // "t" in main, "temp.t" in the temporary database
};

// A statement and whether both engines fail it (on the UNIQUE index).
struct Step {
  std::string sql;
  bool fails = false;
};

std::vector<Step> workload(const std::string& t) {
  const std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) ";
  return {
      {"BEGIN"},
      {"INSERT INTO " + t + "(id, a, b, c) " + rows + "SELECT i, 'a' || i, i % 97, printf('%0120d', i) FROM n"},
      {"UPDATE " + t + " SET c = c || 'x', b = b + 1 WHERE id % 3 = 0"},
      {"SAVEPOINT middle"},
      {"DELETE FROM " + t + " WHERE id % 5 = 0"},
      {"UPDATE " + t + " SET a = a || '-moved' WHERE id % 7 = 0"},
      {"INSERT INTO " + t + "(id, a, b, c) " + rows + "SELECT i + 10000, 'z' || i, i % 13, printf('%090d', i) FROM n"},
      {"ROLLBACK TO middle"},
      {"UPDATE " + t + " SET b = -b WHERE id % 11 = 0"},
      // Fails on a row part of the way through: the rows before it go too.
      {"INSERT INTO " + t + "(id, a, b, c) " + rows + "SELECT i + 20000, CASE WHEN i = 4000 THEN 'a17' ELSE 'y' || i END, i, 'n' FROM n",
       true},
      {"UPDATE " + t + " SET a = CASE WHEN id = 4000 THEN 'a5' ELSE a || '+' END WHERE id > 2000", true},
      {"DELETE FROM " + t + " WHERE id BETWEEN 100 AND 300"},
      {"RELEASE middle"},
      {"COMMIT"},
      {"BEGIN"},
      {"DELETE FROM " + t + " WHERE id % 2 = 0"},
      {"UPDATE " + t + " SET c = 'gone' WHERE id % 3 = 1"},
      {"ROLLBACK"},
      {"UPDATE " + t + " SET a = 'a9' WHERE id = 10", true},
      {"DELETE FROM " + t + " WHERE id % 4 = 1"},
  };
}

TEST(WriteUndoDifferential, UndoneChangesOfManyRowsLeaveWhatSqliteLeaves) {
  testing::MemoryAndFile places("write_undo");
  const std::vector<Where> wheres = {
      {"in memory", ":memory:", "t"},
      {"the temporary database", places.dir + "/beside_temp.qv", "temp.t"},
      {"a file", places.paths[1], "t"},
  };
  for (const Where& where : wheres) {
    SCOPED_TRACE(where.name);
    OpenOptions options;
    options.frames = 64;
    auto db = connect::Database::open(where.path, options);
    ASSERT_TRUE(db) << db.error().to_string();
    EnginePair pair(std::move(*db));
    const std::string t = where.table;
    const std::string create =
        "CREATE " + std::string(t == "t" ? "" : "TEMP ") + "TABLE t(id INTEGER PRIMARY KEY, a TEXT UNIQUE, b INTEGER, c TEXT)";
    ASSERT_TRUE(pair.same(create));
    ASSERT_TRUE(pair.same("CREATE INDEX " + std::string(t == "t" ? "" : "temp.") + "t_b ON t(b)"));
    for (const Step& step : workload(t)) {
      SCOPED_TRACE(step.sql);
      const oracle::QueryResult theirs = pair.sqlite.query(step.sql);
      Result<Outcome> mine = pair.connection.query(step.sql);
      EXPECT_EQ(!theirs.status.ok(), step.fails) << theirs.status;
      if (theirs.status.ok()) {
        EXPECT_TRUE(mine) << mine.error().to_string();
      } else {
        ASSERT_FALSE(mine);
        EXPECT_EQ(mine.error().extended_code, theirs.status.extended_code);
        EXPECT_EQ(std::string(mine.error().message()), theirs.status.message);
      }
      EXPECT_TRUE(pair.same("SELECT changes()"));
      EXPECT_TRUE(pair.same("SELECT count(*), sum(b), total(length(c)) FROM " + t));
    }
    EXPECT_TRUE(pair.same("SELECT * FROM " + t + " ORDER BY id"));
    // Read through each index too: the undo restored their entries.
    EXPECT_TRUE(pair.same("SELECT a, id FROM " + t + " WHERE a >= 'a' ORDER BY a"));
    EXPECT_TRUE(pair.same("SELECT b, count(*) FROM " + t + " WHERE b BETWEEN -50 AND 50 GROUP BY b ORDER BY b"));
    EXPECT_TRUE(pair.same("PRAGMA integrity_check"));
    // Only the file's log keeps its records.
    DatabaseState& opened = pair.ours.state();
    DatabaseState* written = t == "t" ? &opened : opened.database_at(1);
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->storage().wal().keeps_records(), !written->memory());
  }
}

}  // namespace
}  // namespace qv::engine
