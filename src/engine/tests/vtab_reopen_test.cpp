// Virtual tables across a close and an open: the table is connected again
// from its catalog entry, its module finds its shadow tables and every
// committed row, and a batch left open at the close leaves nothing in them.
#include <gtest/gtest.h>

#include "engine/connect.h"
#include "engine/tests/engine_pair.h"
#include "vfs/memory.h"

namespace qv::engine {
namespace {

const DbPath kPath = DbPath::from("vtab_reopen.tvb");

connect::Database open_on(const VfsRef& vfs) {
  auto db = connect::Database::open_on(vfs, kPath);
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

void run(connect::Connection& c, const std::string& sql) {
  auto done = c.execute_batch(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
}

::testing::AssertionResult same_rows(connect::Connection& c, oracle::Database& sqlite, const std::string& sql) {
  const oracle::QueryResult theirs = sqlite.query(sql);
  if (!theirs.status.ok()) return ::testing::AssertionFailure() << sql << ": SQLite " << theirs.status;
  Result<Outcome> mine = c.query(sql);
  if (!mine) return ::testing::AssertionFailure() << sql << ": " << mine.error().to_string();
  return oracle::same_rows_in_order(testing::cells_of(mine->rows), theirs.rows) << " in " << sql;
}

TEST(VtabReopen, TablesAndRowsSurviveAndAnOpenBatchLeavesNothing) {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  oracle::Database sqlite;
  const char* script =
      "CREATE VIRTUAL TABLE docs USING fts5(title, body);"
      "CREATE VIRTUAL TABLE r USING rtree(id, x0, x1);"
      "INSERT INTO docs VALUES('a', 'alpha beta'), ('b', 'beta gamma');"
      "INSERT INTO r VALUES(1, 0, 5), (2, 3, 9);"
      "BEGIN; INSERT INTO docs VALUES('c', 'gamma delta'); DELETE FROM r WHERE id = 1; COMMIT;";
  ASSERT_TRUE(sqlite.execute(script).ok());
  {
    connect::Database db = open_on(vfs);
    connect::Connection c = db.connect();
    run(c, script);
    // Left open at the close: none of it stays.
    run(c, "BEGIN; INSERT INTO docs VALUES('lost', 'beta lost'); INSERT INTO r VALUES(7, 1, 2)");
  }
  const char* queries[] = {
      "SELECT title FROM docs WHERE docs MATCH 'beta' ORDER BY title",
      "SELECT title FROM docs WHERE docs MATCH 'gam*' ORDER BY title",
      "SELECT title, body FROM docs ORDER BY title",
      "SELECT * FROM r ORDER BY id",
      "SELECT id FROM r WHERE x1 > 6",
  };
  {
    connect::Database db = open_on(vfs);
    connect::Connection c = db.connect();
    for (const char* q : queries) EXPECT_TRUE(same_rows(c, sqlite, q));
    // Writes after the open reach the reconnected modules, and new rowids
    // follow the largest one kept.
    const char* more = "INSERT INTO docs VALUES('d', 'beta again'); INSERT INTO r VALUES(3, 1, 1);";
    ASSERT_TRUE(sqlite.execute(more).ok());
    run(c, more);
  }
  connect::Database db = open_on(vfs);
  connect::Connection c = db.connect();
  for (const char* q : queries) EXPECT_TRUE(same_rows(c, sqlite, q));
  EXPECT_TRUE(same_rows(c, sqlite, "SELECT title FROM docs WHERE rowid = 4"));
}

}  // namespace
}  // namespace qv::engine
