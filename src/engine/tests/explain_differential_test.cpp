// EXPLAIN QUERY PLAN of statements that write, compared with SQLite: each
// line's text and the line it hangs under. And plain EXPLAIN, this engine's
// own listing of the same lines.
//
// Deliberate differences:
// - plain EXPLAIN lists the plan's lines (Init, one line a plan step, Halt),
//   not SQLite's bytecode program; it is not compared;
// - the ids of EXPLAIN QUERY PLAN lines are this engine's own (the lines are
//   compared by text and by the line each hangs under);
// - where the planner reads a key query another way than SQLite reads the
//   same rows, the lines differ and are not compared: a rowid IN (SELECT ...)
//   is a scan of a covering index here (SQLite: a rowid search and a LIST
//   SUBQUERY line); a WITHOUT ROWID table's key is searched "USING INDEX
//   sqlite_autoindex_w_1" (SQLite: "USING PRIMARY KEY"), and a range of it
//   is a scan.

#include <gtest/gtest.h>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

// Each line's detail with the position of the line it hangs under (-1 at the top).
using Shape = std::vector<std::pair<std::string, int>>;

Shape shape_of(const std::vector<oracle::Row>& rows) {
  Shape shape;
  std::vector<std::string> ids;
  for (const oracle::Row& row : rows) {
    int parent = -1;
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (ids[i] == row.at(1).bytes) parent = static_cast<int>(i);
    ids.push_back(row.at(0).bytes);
    shape.emplace_back(row.at(3).bytes, parent);
  }
  return shape;
}

::testing::AssertionResult same_plan(EnginePair& pair, const std::string& statement) {
  const std::string sql = "EXPLAIN QUERY PLAN " + statement;
  const oracle::QueryResult theirs = pair.sqlite.query(sql);
  if (!theirs.status.ok()) return ::testing::AssertionFailure() << sql << ": SQLite " << theirs.status;
  auto mine = pair.connection.query(sql);
  if (!mine) return ::testing::AssertionFailure() << sql << ": " << mine.error().to_string();
  const Shape ours = shape_of(testing::cells_of(mine->rows)), sqlite = shape_of(theirs.rows);
  if (ours == sqlite) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure() << sql << "\n ours:";
  for (const auto& [text, parent] : ours) failure << "\n  " << parent << " " << text;
  failure << "\n SQLite:";
  for (const auto& [text, parent] : sqlite) failure << "\n  " << parent << " " << text;
  return failure;
}

void make_tables(EnginePair& pair) {
  for (const char* sql : {"CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c)", "CREATE TABLE u(x, y)",
                          "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID",
                          "CREATE VIEW tv AS SELECT a, b FROM t",
                          "CREATE TRIGGER tv_delete INSTEAD OF DELETE ON tv BEGIN DELETE FROM t WHERE a = old.a; END"})
    ASSERT_TRUE(pair.same(sql)) << sql;
}

TEST(ExplainDifferential, WritesShowHowTheyFindTheirRows) {
  EnginePair pair = testing::memory_pair();
  make_tables(pair);
  for (const char* statement : {
           "UPDATE t SET c = 1 WHERE a = 5",
           "UPDATE t SET c = 1 WHERE b = 'x'",
           "UPDATE t SET c = 1 WHERE c > 3",
           "UPDATE u SET y = 1",
           "DELETE FROM t WHERE b = 'x'",
           "DELETE FROM t WHERE a > 10",
           "DELETE FROM u WHERE x = 1",
           "DELETE FROM t",
           "INSERT INTO u SELECT a, c FROM t",
           "INSERT INTO u SELECT x, y FROM u WHERE x = 3",
           "INSERT INTO u VALUES (1, 2)",
           "INSERT INTO u VALUES ((SELECT max(a) FROM t), 2)",
           "INSERT INTO u SELECT a, b FROM t ORDER BY c",
       })
    EXPECT_TRUE(same_plan(pair, statement));
}

// Plans of reads whose shapes SQLite shares: a rowid IN list under an
// ORDER BY on the rowid stays a set of seeks, in either direction; a
// many-source join reached from its constant-bound source seeks the rest.
TEST(ExplainDifferential, ReadsSeekWhereSQLiteSeeks) {
  EnginePair pair = testing::memory_pair();
  make_tables(pair);
  for (const char* statement : {
           "SELECT a FROM t WHERE a IN (1, 2, 10, 999999) ORDER BY a",
           "SELECT a, c FROM t WHERE a IN (1, 2, 10, 999999) ORDER BY a DESC",
           "SELECT a FROM t WHERE a IN (4, 2) ORDER BY a LIMIT 1",
       })
    EXPECT_TRUE(same_plan(pair, statement));
}

// A DELETE of the whole table reads no row, unless foreign keys make it look.
TEST(ExplainDifferential, DeleteOfAWholeTableUnderForeignKeys) {
  EnginePair pair = testing::memory_pair();
  ASSERT_TRUE(pair.same("CREATE TABLE p(id INTEGER PRIMARY KEY)"));
  auto off = pair.connection.query("EXPLAIN QUERY PLAN DELETE FROM p");
  ASSERT_TRUE(off) << off.error().to_string();
  EXPECT_TRUE(off->rows.empty());
  pair.ours.state().settings().foreign_keys = true;
  pair.ours.clear_statement_cache();  // as PRAGMA foreign_keys does
  auto on = pair.connection.query("EXPLAIN QUERY PLAN DELETE FROM p");
  ASSERT_TRUE(on) << on.error().to_string();
  ASSERT_EQ(on->rows.size(), 1u);
  EXPECT_EQ(testing::cells_of(on->rows).at(0).at(3).bytes, "SCAN p");
}

std::vector<std::string> texts(const std::vector<oracle::Row>& rows, std::size_t column) {
  std::vector<std::string> out;
  for (const oracle::Row& row : rows) out.push_back(row.at(column).bytes);
  return out;
}

TEST(ExplainDifferential, ProgramListing) {
  EnginePair pair = testing::memory_pair();
  make_tables(pair);
  struct Case {
    const char* statement;
    std::vector<std::string> opcodes, p4, comments;
  };
  const Case cases[] = {
      {"CREATE TABLE z(a)", {"Init", "A", "Halt"}, {"", "directive", ""}, {"Start at 1", "a directive", ""}},
      {"INSERT INTO u VALUES ((SELECT max(a) FROM t), 2)",
       {"Init", "Scalar", "Search", "Halt"},
       {"", "SUBQUERY 1", "t", ""},
       {"Start at 1", "SCALAR SUBQUERY 1", "SEARCH t", ""}},
  };
  for (const Case& c : cases) {
    const std::string sql = std::string("EXPLAIN ") + c.statement;
    auto listing = pair.connection.query(sql);
    ASSERT_TRUE(listing) << sql << ": " << listing.error().to_string();
    EXPECT_EQ(listing->names, (std::vector<std::string>{"addr", "opcode", "p1", "p2", "p3", "p4", "p5", "comment"}));
    const std::vector<oracle::Row> rows = testing::cells_of(listing->rows);
    EXPECT_EQ(texts(rows, 1), c.opcodes) << sql;
    EXPECT_EQ(texts(rows, 5), c.p4) << sql;
    EXPECT_EQ(texts(rows, 7), c.comments) << sql;
    // addr from 0; a plan line i has p1 i and p2 i + 2; p3 and p5 are 0.
    for (std::size_t addr = 0; addr < listing->rows.size(); ++addr) {
      const tree::OwnedRow& row = listing->rows[addr];
      auto number = [&](std::size_t column) { return row.at(column).view().as_integer(); };
      EXPECT_EQ(number(0), static_cast<std::int64_t>(addr));
      EXPECT_EQ(number(4), 0);
      EXPECT_EQ(number(6), 0);
      if (addr > 0 && addr + 1 < listing->rows.size()) {
        EXPECT_EQ(number(2), static_cast<std::int64_t>(addr) - 1);
        EXPECT_EQ(number(3), static_cast<std::int64_t>(addr) + 1);
      }
    }
  }
  // EXPLAIN inside EXPLAIN is refused when it binds.
  auto nested = pair.connection.query("EXPLAIN EXPLAIN SELECT 1");
  ASSERT_FALSE(nested);
  EXPECT_NE(std::string(nested.error().message()).find("nested EXPLAIN"), std::string::npos)
      << nested.error().to_string();
}

}  // namespace
}  // namespace qv::engine
