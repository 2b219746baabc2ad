// A write returning more rows than it holds in memory keeps the earlier ones
// in a temporary file: stepped through, they come out in the order SQLite
// gives them; the write is whole before the first row, a write failing
// after many rows gives SQLite's error and no row, and a statement reset
// part way leaves what SQLite's leaves.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

// Our statement stepped to its end, its rows as the oracle's cells; at most
// `limit` rows read when given (the statement is then reset).
Result<std::vector<oracle::Row>> stepped(connect::Connection& connection, const std::string& sql,
                                         std::size_t limit = SIZE_MAX) {
  QV_TRY(connect::Statement statement, connection.prepare(sql));
  std::vector<oracle::Row> rows;
  while (rows.size() < limit) {
    QV_TRY(bool more, statement.step());
    if (!more) break;
    oracle::Row row;
    for (std::size_t i = 0; i < statement.row_width(); ++i) {
      QV_TRY(Value value, statement.column(i));
      row.push_back(testing::cell_of(tree::OwnedDatum::from(std::move(value))));
    }
    rows.push_back(std::move(row));
  }
  statement.reset();
  return rows;
}

// 40,000 rows of about 70 bytes each: the RETURNING rows of half of them
// pass the megabyte held in memory.
EnginePair filled_pair() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().to_string();
  EnginePair pair(std::move(*db));
  const char* schema =
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b INT, c TEXT); CREATE TABLE u(a INTEGER PRIMARY KEY, b INT, c TEXT);"
      "CREATE INDEX tb ON t(b);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
      "INSERT INTO t SELECT i, i % 1000, printf('row-%08d-padding-text-and-more-padding-text', i) FROM n";
  EXPECT_TRUE(pair.sqlite.execute(schema).ok());
  EXPECT_TRUE(pair.connection.execute_batch(schema));
  return pair;
}

TEST(ReturningSpillDifferential, ManyReturnedRowsStepOutInSQLitesOrder) {
  EnginePair pair = filled_pair();
  const char* writes[] = {
      "UPDATE t SET b = b + 1 WHERE a % 2 = 0 RETURNING a, b, c",
      "UPDATE t SET c = c || 'x' WHERE a % 5 < 3 RETURNING *, length(c)",
      "INSERT INTO u SELECT a + 100000, b, c FROM t RETURNING rowid, c",
      "INSERT INTO t(b, c) SELECT b, c || 'y' FROM t WHERE a < 30000 RETURNING a, b, c",
      "DELETE FROM t WHERE a % 3 = 0 RETURNING *",
      "DELETE FROM u RETURNING a, c",
  };
  for (const char* sql : writes) {
    SCOPED_TRACE(sql);
    const oracle::QueryResult theirs = pair.sqlite.query(sql);
    ASSERT_TRUE(theirs.status.ok()) << theirs.status;
    ASSERT_GE(theirs.rows.size(), 20000u);
    Result<std::vector<oracle::Row>> ours = stepped(pair.connection, sql);
    ASSERT_TRUE(ours) << ours.error().to_string();
    EXPECT_TRUE(oracle::same_rows_in_order(*ours, theirs.rows));
    for (const char* read : {"SELECT count(*), sum(a), sum(b), max(c) FROM t", "SELECT count(*), sum(a) FROM u"})
      EXPECT_TRUE(pair.same(read)) << read;
  }
}

TEST(ReturningSpillDifferential, AFailureAfterManyRowsGivesTheErrorAndNoRow) {
  EnginePair pair = filled_pair();
  const std::string failing[] = {
      "UPDATE t SET b = CASE WHEN a = 35000 THEN abs(-9223372036854775807 - 1) ELSE b + 1 END RETURNING a, c",
      "INSERT INTO u SELECT a, b, c FROM t UNION ALL SELECT 39990, 0, 'again' RETURNING a, c",
  };
  for (const std::string& sql : failing) {
    SCOPED_TRACE(sql);
    EXPECT_TRUE(pair.same(sql));
    Result<std::vector<oracle::Row>> ours = stepped(pair.connection, sql);
    ASSERT_FALSE(ours);
    for (const char* read : {"SELECT count(*), sum(b) FROM t", "SELECT count(*) FROM u"})
      EXPECT_TRUE(pair.same(read)) << read;
  }
}

TEST(ReturningSpillDifferential, AResetPartWayLeavesTheWriteWhole) {
  EnginePair pair = filled_pair();
  const std::string sql = "DELETE FROM t WHERE a > 5000 RETURNING a, c";
  Result<std::vector<oracle::Row>> ours = stepped(pair.connection, sql, 10);
  ASSERT_TRUE(ours) << ours.error().to_string();
  const oracle::QueryResult theirs = pair.sqlite.query(sql);
  ASSERT_TRUE(theirs.status.ok()) << theirs.status;
  ASSERT_EQ(ours->size(), 10u);
  EXPECT_TRUE(oracle::same_rows_in_order(*ours, std::span(theirs.rows).first(10)));
  for (const char* read : {"SELECT count(*), sum(a) FROM t", "INSERT INTO t(b, c) VALUES (1, 'z') RETURNING a",
                           "SELECT count(*), max(a) FROM t"})
    EXPECT_TRUE(pair.same(read)) << read;
}

}  // namespace
}  // namespace qv::engine
