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
  ASSERT_TRUE(pair.same("INSERT INTO t VALUES (1, 'p', 5), (2, 'q', NULL), (3, 'r', 'x'), (4, 's', 2), (10, 't', 0)"));
  for (const char* statement : {
           "SELECT a FROM t WHERE a IN (1, 2, 10, 999999) ORDER BY a",
           "SELECT a, c FROM t WHERE a IN (1, 2, 10, 999999) ORDER BY a DESC",
           "SELECT a FROM t WHERE a IN (4, 2) ORDER BY a LIMIT 1",
           "SELECT a, c FROM t WHERE a IN (3, 1, 2) ORDER BY a DESC, c",
           "SELECT a, c FROM t WHERE a IN (3, 1, 2) ORDER BY a, c DESC",
       }) {
    EXPECT_TRUE(same_plan(pair, statement));
    EXPECT_TRUE(pair.same(statement)) << statement;
  }
}

// An OR of equalities on one key column is the IN list it amounts to: a set
// of seeks, also on a WITHOUT ROWID table's own key (which SQLite names
// "PRIMARY KEY"); a GROUP BY or ORDER BY on a table's own key reads it in
// key order; a partial index on a > 0 serves what implies it. Rows and their
// order are compared too, repeats among the values included.
TEST(ExplainDifferential, OrOfEqualitiesAndImpliedPartialIndexesSeek) {
  EnginePair pair = testing::memory_pair();
  for (const char* sql : {
           "CREATE TABLE w(k TEXT PRIMARY KEY, v INT) WITHOUT ROWID",
           "CREATE TABLE wn(k TEXT COLLATE NOCASE, j INT, v, PRIMARY KEY(k, j)) WITHOUT ROWID",
           "CREATE TABLE wc(k TEXT COLLATE NOCASE PRIMARY KEY, v) WITHOUT ROWID",
           "CREATE TABLE u(id INTEGER PRIMARY KEY, x INT, y TEXT COLLATE NOCASE)",
           "CREATE INDEX u_x ON u(x)",
           "CREATE INDEX u_y ON u(y)",
           "CREATE TABLE p(a INT, b)",
           "CREATE INDEX p_a ON p(a) WHERE a > 0",
           "INSERT INTO w VALUES ('a', 1), ('b', 2), ('B', 3), ('1', 4), ('c', 5)",
           "INSERT INTO wn VALUES ('a', 1, 1), ('A', 2, 2), ('b', 1, 3), ('B', 1, 4)",
           "INSERT INTO wc VALUES ('a', 1), ('B', 2), ('c', 3)",
           "INSERT INTO u VALUES (1, 1, 'a'), (2, 2, 'B'), (3, 1, 'b'), (4, NULL, NULL), (5, 3, 'A')",
           "INSERT INTO p VALUES (-2, 'n'), (0, 'z'), (1, 'o'), (4, 'f'), (5, 'v'), (NULL, 'x')",
       })
    ASSERT_TRUE(pair.same(sql)) << sql;
  auto as_sqlite_names = [](std::string text) {
    for (const std::string ours : {"USING INDEX sqlite_autoindex_w_1", "USING INDEX sqlite_autoindex_wc_1"})
      if (const auto at = text.find(ours); at != std::string::npos) text.replace(at, ours.size(), "USING PRIMARY KEY");
    return text;
  };
  for (const char* statement : {
           "SELECT * FROM w WHERE k = 'b' OR k = 'a'",
           "SELECT * FROM w WHERE k = 'b' OR k = 'a' OR k = 'b' OR k = 1",
           "SELECT * FROM w WHERE k IN ('c', 'a', 'zz')",
           "SELECT x FROM u WHERE x = 3 OR x = 1",
           "SELECT x FROM u WHERE x = 3 OR x = 1 OR x = 1.0 OR x = '3' ORDER BY x",
           "SELECT * FROM w WHERE k = 'c' OR 'a' = k ORDER BY k",
           "SELECT id, y FROM u WHERE y = 'a' OR y = 'b'",
           "SELECT id, y FROM u WHERE y = 'a' OR y = 'A' OR y = 'b'",
           "SELECT * FROM wc WHERE k = 'A' OR k = 'a' OR k = 'b'",
           "SELECT id, count(*) FROM u GROUP BY id",
           "SELECT k, count(*), sum(v) FROM w GROUP BY k",
           "SELECT k, v FROM w ORDER BY k DESC",
           "SELECT k FROM w GROUP BY k ORDER BY k DESC",
       }) {
    const std::string sql = "EXPLAIN QUERY PLAN " + std::string(statement);
    const oracle::QueryResult theirs = pair.sqlite.query(sql);
    ASSERT_TRUE(theirs.status.ok()) << sql << ": " << theirs.status;
    auto mine = pair.connection.query(sql);
    ASSERT_TRUE(mine) << sql << ": " << mine.error().to_string();
    std::vector<oracle::Row> ours = testing::cells_of(mine->rows);
    for (oracle::Row& row : ours) row.at(3).bytes = as_sqlite_names(row.at(3).bytes);
    EXPECT_EQ(shape_of(ours), shape_of(theirs.rows)) << sql << "\n ours: " << (ours.empty() ? "" : ours[0].at(3).bytes);
    EXPECT_TRUE(pair.same(statement, std::string(statement).find("ORDER BY") != std::string::npos)) << statement;
  }
  // Not the key's collation, or one arm on another column: no union of seeks,
  // the same rows. The partial index serves a = 5 and a > 3 here, where
  // SQLite scans or finds no plan. An IN list's seeks run ascending: an
  // ORDER BY DESC over them sorts here, where SQLite seeks from the top.
  for (const char* statement : {
           "SELECT * FROM w WHERE k = 'c' OR 'a' = k ORDER BY k DESC",
           "SELECT x FROM u WHERE x = 3 OR x = 1 OR x = 1.0 OR x = '3' ORDER BY x DESC",
           "SELECT * FROM w WHERE k IN ('c', 'a', 'b') ORDER BY k DESC",
           "SELECT * FROM p WHERE a = 5",
           "SELECT * FROM p INDEXED BY p_a WHERE a > 3",
           "SELECT * FROM p INDEXED BY p_a WHERE a >= 1 ORDER BY a DESC",
           "SELECT * FROM p WHERE a > 3 ORDER BY a",
           "SELECT * FROM wn WHERE k = 'a' OR k = 'b'",
           "SELECT * FROM w WHERE k = 'a' COLLATE NOCASE OR k = 'b' COLLATE NOCASE",
           "SELECT * FROM w WHERE k = 'a' OR v = 2",
           "SELECT * FROM p WHERE a > -1",
       })
    EXPECT_TRUE(pair.same(statement, std::string(statement).find("ORDER BY") != std::string::npos)) << statement;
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
