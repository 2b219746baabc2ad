// Single-table SELECTs run through the executor and through SQLite over the
// same rows: rows, their types and error codes compared.
//
// Deliberate differences (none of these texts are generated below):
// - x REGEXP y: SQLite without the extension refuses ("no such function");
//   we answer it with our own matcher (tested in run_test.cpp).
// - x LIKE/GLOB p over a BLOB x: SQLite matches the blob's bytes in a scan
//   but its range rewrite of a prefix pattern (through an index or an OR)
//   skips blobs, so the same rows come out of one plan and not another. We
//   always match the bytes; blobs are generated only in column d, which no
//   pattern tests.
// - Queries the executor does not handle yet (joins, subqueries in
//   expressions) fail with code 21.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/testing/row_compare.h"
#include "base/testing/sqlite_oracle.h"
#include "exec/plan/compiled.h"
#include "exec/plan/stages.h"
#include "exec/testing/oracle_pair.h"
#include "exec/testing/sql_harness.h"

namespace qv::exec {
namespace {

using testing::oracle_rows;

// One schema on both sides, the same rows inserted into both; a row of a key
// already there replaces it.
struct Pair : testing::OraclePair {
  explicit Pair(const std::vector<std::string>& creates) : testing::OraclePair(creates) { replace = true; }
};

TEST(SelectDifferential, FixedQueries) {
  Pair db({"CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, d)",
           "CREATE TABLE w(k TEXT COLLATE NOCASE PRIMARY KEY, v INT) WITHOUT ROWID"});
  const std::vector<std::vector<oracle::Cell>> rows{
      {oracle::Cell::of_integer(1), oracle::Cell::of_integer(10), oracle::Cell::of_text("abc"), oracle::Cell::of_real(1.5), oracle::Cell::null()},
      {oracle::Cell::of_integer(2), oracle::Cell::of_text("12"), oracle::Cell::of_text("ABD"), oracle::Cell::of_integer(3), oracle::Cell::of_text("x")},
      {oracle::Cell::of_integer(3), oracle::Cell::null(), oracle::Cell::of_text("ab "), oracle::Cell::null(), oracle::Cell::of_real(2.0)},
      {oracle::Cell::of_integer(4), oracle::Cell::of_text("zz"), oracle::Cell::null(), oracle::Cell::of_text("4.5"), oracle::Cell::of_integer(7)},
      {oracle::Cell::of_integer(5), oracle::Cell::of_integer(-3), oracle::Cell::of_text("Abc"), oracle::Cell::of_real(9007199254740993.0), oracle::Cell::of_blob("\x01\x02")},
  };
  for (const auto& r : rows) db.insert("t", r);
  for (const char* k : {"b", "A", "a", "c "}) db.insert("w", {oracle::Cell::of_text(k), oracle::Cell::of_integer(static_cast<std::int64_t>(std::strlen(k)))});
  const char* unordered[] = {
      "SELECT * FROM t",
      "SELECT a, b FROM t WHERE a > 5",
      "SELECT a + 1, a * 2, a - c, a / 2, a % 3, b || 'x' FROM t",
      "SELECT id FROM t WHERE b LIKE 'ab%'",
      "SELECT id FROM t WHERE b GLOB 'A*'",
      "SELECT id, CASE WHEN a > 0 THEN 'pos' WHEN a < 0 THEN 'neg' ELSE 'none' END FROM t",
      "SELECT CAST(c AS INTEGER), CAST(a AS TEXT), typeof(a), typeof(c) FROM t",
      "SELECT id FROM t WHERE a IN (10, 12, 'zz')",
      "SELECT id FROM t WHERE a NOT IN (10, NULL)",
      "SELECT id FROM t WHERE c BETWEEN 1 AND 4",
      "SELECT id FROM t WHERE d IS NULL OR d IS 7",
      "SELECT length(b), upper(b), abs(a), coalesce(a, b, 0) FROM t",
      "SELECT id FROM t WHERE id = 3",
      "SELECT id FROM t WHERE id = '4'",
      "SELECT id FROM t WHERE id > 2 AND id <= 4",
      "SELECT id FROM t WHERE id IN (1, 5, 9)",
      "SELECT k, v FROM w WHERE k = 'a'",
      "SELECT k FROM w WHERE v > 0",
      "SELECT 1, 'x', NULL",
      "SELECT 1 WHERE 0",
      "SELECT 'B' || CAST(x'c3' AS TEXT) || 'B' LIKE '%B', CAST(x'c3' AS TEXT) || 'b' LIKE '%b', 'a' || CAST(x'c3' AS TEXT) LIKE 'A%'",
      "SELECT json_extract('{\"a\":[1,2]}', '$.a[1]'), round(2.5), printf('%5.2f', c) FROM t",
  };
  for (const char* sql : unordered) db.check(sql, false);
  // Calls refused before they run: the error, not a value.
  for (const char* sql : {"SELECT abs(-9223372036854775807 - 1)", "SELECT id FROM t WHERE abs(a - 9223372036854775807 - 2) > 0",
                          "SELECT like(b, 'a', 'xy') FROM t", "SELECT glob(printf('%.50001c', 'a'), b) FROM t",
                          "SELECT unistr('\\u00') FROM t"})
    db.check(sql, false);
  const char* ordered[] = {
      "SELECT id, b FROM t ORDER BY b, id",
      "SELECT id, b FROM t ORDER BY b COLLATE NOCASE DESC, id",
      "SELECT id FROM t ORDER BY a DESC, id LIMIT 3",
      "SELECT id FROM t ORDER BY c NULLS LAST, id LIMIT 2 OFFSET 1",
      "SELECT id FROM t ORDER BY id LIMIT -1 OFFSET 2",
      "SELECT id FROM t ORDER BY id DESC LIMIT 0",
      "SELECT k FROM w ORDER BY k, v",
      "SELECT id, d FROM t ORDER BY d, id",
  };
  for (const char* sql : ordered) db.check(sql, true);
}


// Index shapes whose seeks must neither reorder, split nor repeat rows: a
// NOCASE index does not give BINARY order, IN lists whose values are equal
// under the index's collation or affinity seek once, and a bound on a
// descending key column is the upper end of the walk.
TEST(SelectDifferential, IndexSeeksKeepRowsOnceAndInOrder) {
  Pair db({"CREATE TABLE t(name TEXT, a INTEGER, b TEXT, x TEXT)", "CREATE INDEX t_name ON t(name COLLATE NOCASE)",
           "CREATE INDEX t_ab ON t(a, b)", "CREATE INDEX t_x ON t(x COLLATE NOCASE)", "CREATE TABLE d(a INTEGER)",
           "CREATE INDEX d_a ON d(a DESC)"});
  const char* names[] = {"abc", "ABD", "Abe", "abf", "b", "AB", "ab"};
  for (std::size_t i = 0; i < std::size(names); ++i)
    db.insert("t", {oracle::Cell::of_text(names[i]), oracle::Cell::of_integer(static_cast<std::int64_t>(i % 3)),
                       oracle::Cell::of_text(i % 2 ? "p" : "q"), oracle::Cell::of_text(i % 2 ? "a" : "A")});
  for (int v : {3, 5, 6, 9, 5, 12}) db.insert("d", {oracle::Cell::of_integer(v)});
  db.check("SELECT name FROM t WHERE name LIKE 'ab%' ORDER BY name", true);
  db.check("SELECT name FROM t WHERE name LIKE 'ab%' ORDER BY name COLLATE NOCASE, name", true);
  db.check("SELECT name, a FROM t WHERE a IN (1, 1.0)", false);
  db.check("SELECT name, x FROM t WHERE x IN ('a', 'A')", false);
  db.check("SELECT a FROM d WHERE a > 5 ORDER BY a", true);
  db.check("SELECT a FROM d WHERE a >= 5 AND a < 12", false);
}

// ORDER BY on the leading key columns of the table tree or of the index
// walked, in the walk's direction and under the key's collation, takes the
// rows in the order the scan or probe gives them; any other order (NULLS
// against the direction, another collation, a column past the key, mixed
// directions) is sorted.
TEST(SelectDifferential, OrderOfTheTableKeySkipsTheSort) {
  Pair db({"CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)", "CREATE INDEX t_b ON t(b COLLATE NOCASE)",
           "CREATE INDEX t_a ON t(a)",
           "CREATE TABLE w(k TEXT, n INTEGER, v, PRIMARY KEY(k, n)) WITHOUT ROWID",
           "CREATE TABLE d(k TEXT PRIMARY KEY DESC, v) WITHOUT ROWID",
           "CREATE TABLE c(k TEXT COLLATE NOCASE PRIMARY KEY, v) WITHOUT ROWID"});
  const char* texts[] = {"abc", "ABD", "Abe", "abf", "b", "AB", "ab", "B", "a"};
  for (std::int64_t i = 0; i < 40; ++i) {
    const oracle::Cell text = oracle::Cell::of_text(texts[(i * 7) % 9]);
    db.insert("t", {oracle::Cell::of_integer((i * 37) % 101), oracle::Cell::of_integer(i % 5), text});
    db.insert("w", {oracle::Cell::of_text(texts[i % 9]), oracle::Cell::of_integer((i * 13) % 7), oracle::Cell::of_integer(i)});
    db.insert("d", {oracle::Cell::of_text(std::string(texts[i % 9]) + std::to_string(i)), oracle::Cell::of_integer(i)});
    db.insert("c", {oracle::Cell::of_text(std::string(texts[i % 9]) + std::to_string(i % 3)), oracle::Cell::of_integer(i)});
  }
  struct Case {
    const char* sql;
    bool sorts;
  };
  const Case cases[] = {
      {"SELECT id, b FROM t ORDER BY id", false},
      {"SELECT id FROM t ORDER BY rowid", false},
      {"SELECT id, a, b FROM t ORDER BY id, a", false},  // the row id orders every row: later terms never break a tie
      {"SELECT id FROM t WHERE id > 20 AND id < 80 ORDER BY id", false},
      {"SELECT id FROM t WHERE id IN (50, 3, 77, 3) ORDER BY id", false},
      {"SELECT id, a FROM t WHERE id IN (50, 3, 77, '3', 1000) ORDER BY id DESC", false},  // the probes walked back
      {"SELECT id FROM t WHERE id IN (50, 3.0, 77, 'x') AND a < 4 ORDER BY id DESC LIMIT 2", false},
      {"SELECT id FROM t WHERE a = 2 OR b = 'ab' ORDER BY id", false},
      {"SELECT id FROM t ORDER BY id DESC", false},  // the table walked from its highest key down
      {"SELECT id FROM t ORDER BY id NULLS LAST", true},
      {"SELECT id FROM t ORDER BY id COLLATE NOCASE", true},
      {"SELECT id FROM t ORDER BY +id", true},
      {"SELECT b, id FROM t WHERE b LIKE 'ab%' ORDER BY b, id", true},  // the NOCASE index's order is not BINARY
      {"SELECT a, id FROM t WHERE a = 3 ORDER BY id", false},            // one key of the index: its entries by row id
      {"SELECT a, id FROM t WHERE a > 2 ORDER BY a", false},             // ... which orders them by a, then id
      {"SELECT a, id FROM t WHERE a > 2 ORDER BY a, id", false},
      {"SELECT a, id FROM t WHERE a = 3 ORDER BY a, id LIMIT 3", false},
      {"SELECT a, id FROM t WHERE a >= 1 ORDER BY a DESC, id", true},
      {"SELECT a, id FROM t WHERE a > 1 ORDER BY a NULLS LAST", true},
      {"SELECT k, n FROM w ORDER BY k, n", false},
      {"SELECT k, n, v FROM w ORDER BY k, n, v", false},
      {"SELECT k, n FROM w WHERE k = 'abc' ORDER BY k, n", false},
      {"SELECT k, n FROM w WHERE k > 'Ab' AND k <= 'b' ORDER BY k, n", false},
      {"SELECT k, n FROM w ORDER BY n, k", true},
      {"SELECT k, n FROM w ORDER BY k, n DESC", true},
      {"SELECT k FROM d ORDER BY k", false},  // a PRIMARY KEY DESC is stored ascending
      {"SELECT k FROM d ORDER BY k DESC", false},  // ... and walked from its highest key down
      {"SELECT k, n FROM w ORDER BY k DESC, n DESC LIMIT 5", false},
      {"SELECT k FROM c ORDER BY k", false},  // the NOCASE key orders by the column's own collation
      {"SELECT k FROM c ORDER BY k COLLATE BINARY", true},
  };
  for (const Case& c : cases) {
    const std::size_t asks = db.ours.catalog().spill_asks;
    db.check(c.sql, true);
    EXPECT_EQ(db.ours.catalog().spill_asks > asks, c.sorts) << c.sql;
  }
  // A limit over rows already in order stops the scan early with the same rows.
  for (const char* sql : {"SELECT id FROM t ORDER BY id LIMIT 5 OFFSET 3", "SELECT k, n FROM w ORDER BY k, n LIMIT 7",
                          "SELECT id FROM t ORDER BY id LIMIT 0"})
    db.check(sql, true);
}

// A covering index read alone: over a range (an equality prefix, text and
// integer bounds under the column's affinity, a NOCASE key, a WITHOUT ROWID
// table's secondary index) and walked from its highest key down for an ORDER
// BY ... DESC, with and without LIMIT. Rows and their order agree with SQLite's.
TEST(SelectDifferential, CoveringIndexRangesAndBackwardWalks) {
  Pair db({"CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL)", "CREATE INDEX t_a ON t(a)",
           "CREATE INDEX t_ab ON t(b, a)", "CREATE INDEX t_n ON t(b COLLATE NOCASE)",
           "CREATE TABLE w(k TEXT PRIMARY KEY, n INTEGER, v) WITHOUT ROWID", "CREATE INDEX w_n ON w(n)"});
  const char* texts[] = {"abc", "ABD", "Abe", "abf", "b", "AB", "ab", "B", "a"};
  for (std::int64_t i = 0; i < 60; ++i) {
    const oracle::Cell a = i % 11 == 0 ? oracle::Cell::null() : oracle::Cell::of_integer((i * 37) % 23);
    db.insert("t", {oracle::Cell::of_integer(i + 1), a, oracle::Cell::of_text(texts[i % 9]),
                    oracle::Cell::of_real(static_cast<double>(i) / 4)});
    db.insert("w", {oracle::Cell::of_text(std::string(texts[i % 9]) + std::to_string(i)),
                    i % 7 == 0 ? oracle::Cell::null() : oracle::Cell::of_integer(i % 13), oracle::Cell::of_integer(i)});
  }
  for (const char* sql : {
           "SELECT count(*) FROM t WHERE a >= 5 AND a < 15",
           "SELECT a, id FROM t WHERE a > 3 AND a <= 9",
           "SELECT a FROM t WHERE a > '7'",
           "SELECT a FROM t WHERE a < 4.5",
           "SELECT a FROM t WHERE a IS NULL",
           "SELECT b, a FROM t WHERE b = 'ab' AND a > 2",
           "SELECT b, a, id FROM t WHERE b >= 'Ab' AND b < 'b'",
           "SELECT b FROM t WHERE b = 'ab' COLLATE NOCASE",
           "SELECT n, k FROM w WHERE n > 4 AND n < 10",
           "SELECT a, id FROM t ORDER BY a DESC",
           "SELECT a, id FROM t ORDER BY a DESC LIMIT 4",
           "SELECT a, id FROM t WHERE a > 3 ORDER BY a DESC",
           "SELECT a FROM t WHERE a < 10 ORDER BY a DESC LIMIT 3 OFFSET 2",
           "SELECT b, a FROM t WHERE b = 'ab' ORDER BY b DESC, a DESC",
           "SELECT n, k FROM w ORDER BY n DESC LIMIT 6",
       })
    db.check(sql, std::string_view(sql).find("ORDER BY") != std::string_view::npos);
}

// A partial index on a range serves a term that lies inside the range (an
// equality or a tighter bound on the same expression); one that reaches
// outside it, or compares as text, leaves the index alone. Rows agree with
// SQLite's either way.
TEST(SelectDifferential, PartialIndexOnARangeServesTermsInsideIt) {
  Pair db({"CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)", "CREATE INDEX t_pos ON t(a) WHERE a > 0",
           "CREATE INDEX t_b ON t(b) WHERE b >= 10"});
  for (std::int64_t i = 1; i <= 30; ++i)
    db.insert("t", {oracle::Cell::of_integer(i), i % 7 == 0 ? oracle::Cell::null() : oracle::Cell::of_integer(i % 11 - 4),
                    oracle::Cell::of_text(std::to_string(i % 13))});
  struct Case {
    const char* sql;
    bool partial;  // the partial index is the path
  };
  const Case cases[] = {
      {"SELECT id, a FROM t WHERE a = 5", true},
      {"SELECT id, a FROM t WHERE a = 0.5", true},
      {"SELECT id, a FROM t WHERE a = 0", false},
      {"SELECT id, a FROM t WHERE a = -2", false},
      {"SELECT id, a FROM t WHERE a IS NULL", false},
      {"SELECT id, b FROM t WHERE b = 12", false},  // b's TEXT affinity compares the number as text
  };
  for (const Case& c : cases) {
    db.check(c.sql, false);
    auto plan = db.ours.plan(c.sql);
    ASSERT_TRUE(plan) << c.sql;
    const auto* index = plan->sources[0].access.as<sql::AccessPath::Index>();
    EXPECT_EQ(index != nullptr && index->index == "t_pos", c.partial) << c.sql;
  }
  for (const char* sql : {"SELECT id FROM t WHERE a > 3", "SELECT id FROM t WHERE a >= 1 AND a < 4",
                          "SELECT id FROM t WHERE 2 < a", "SELECT id FROM t WHERE a > -1", "SELECT id FROM t WHERE b > 10"})
    db.check(sql, false);
}

// Seeks of an index on an expression walk its span and fetch the rows it
// names, which the whole WHERE then filters.
TEST(SelectDifferential, ExpressionIndexSeeksKeepTheirTerms) {
  Pair db({"CREATE TABLE t(id INTEGER PRIMARY KEY, b TEXT, n INTEGER)", "CREATE INDEX t_lower ON t(lower(b), n)",
           "CREATE INDEX t_sum ON t(n + id)"});
  const char* texts[] = {"Abc", "abc", "ABD", "x", "abc "};
  for (int i = 1; i <= 40; ++i)
    db.insert("t", {oracle::Cell::of_integer(i), oracle::Cell::of_text(texts[i % 5]), oracle::Cell::of_integer(i % 4)});
  struct Case {
    const char* sql;
    bool seeks;  // the plan seeks an index on an expression
  };
  const Case cases[] = {
      {"SELECT id FROM t WHERE lower(b) = 'abc'", true},
      {"SELECT id FROM t WHERE lower(b) = 'abc' AND n > 1", true},
      {"SELECT id FROM t WHERE lower(b) = 'abd' AND id < 30 ORDER BY id DESC", false},
      {"SELECT id FROM t WHERE n + id = 12 OR n + id = 20", true},
      {"SELECT id, b FROM t WHERE n + id BETWEEN 10 AND 14", false},
  };
  for (const Case& c : cases) {
    db.check(c.sql, std::strstr(c.sql, "ORDER BY") != nullptr);
    if (!c.seeks) continue;
    const std::vector<std::string>& plan = db.ours.last_plan();
    EXPECT_TRUE(std::ranges::any_of(plan, [](const std::string& line) { return line.find("INDEX") != std::string::npos; }))
        << c.sql;
  }
}

// Seeks of a WITHOUT ROWID table's own key read only the leaves their span reaches.
TEST(SelectDifferential, PrimaryKeySeeksOfAWithoutRowidTable) {
  Pair db({"CREATE TABLE w(k TEXT COLLATE NOCASE, n INTEGER, v, PRIMARY KEY(k, n DESC)) WITHOUT ROWID"});
  std::mt19937_64 rng(4);
  for (int i = 0; i < 3000; ++i)
    db.insert("w", {oracle::Cell::of_text(std::string(1, static_cast<char>((i % 2 ? 'a' : 'A') + i % 26)) +
                                             std::to_string(i % 40)),
                       oracle::Cell::of_integer(static_cast<std::int64_t>(rng() % 50)),
                       oracle::Cell::of_text(std::string(40, 'v'))});
  for (const char* sql : {"SELECT k, n FROM w WHERE k = 'b3'", "SELECT k, n FROM w WHERE k = 'B3' AND n > 20",
                          "SELECT k, n FROM w WHERE k = 'c1' AND n BETWEEN 10 AND 30", "SELECT k FROM w WHERE k > 'x3'",
                          "SELECT k FROM w WHERE k >= 'D' AND k < 'e'", "SELECT k, n FROM w WHERE k = 5",
                          "SELECT k, n FROM w WHERE k = 'q9' AND n <= '7'"})
    db.check(sql, false);
  // Unions of seeks of the key: each leaf their spans reach is read once, so
  // keys equal under the key's collation, or repeated, give their rows once.
  for (const char* sql : {"SELECT k, n FROM w WHERE k IN ('b3', 'c1', 'B3', 'b3', 'zz')",
                          "SELECT k, n FROM w WHERE k IN ('b3', 'c1') AND n > 25", "SELECT k, n FROM w WHERE k IN (5, 'd1')",
                          "SELECT k, n FROM w WHERE k IN ('b3', 'c1') ORDER BY k, n DESC",
                          "SELECT k, n FROM w WHERE k IN ('b3', NULL, 'c1') ORDER BY k DESC, n DESC"}) {
    db.check(sql, std::strstr(sql, "ORDER BY") != nullptr);
    const std::vector<std::string>& plan = db.ours.last_plan();
    EXPECT_TRUE(std::ranges::any_of(plan, [](const std::string& line) {
      return line.find("sqlite_autoindex_w_1 (k=?)") != std::string::npos;
    })) << sql;
  }
  db.check("SELECT k, n FROM w WHERE k = 'e1' OR k = 'E1' OR k = 'f2'", false);
}

// FROM terms whose rows are held in memory: subqueries the planner keeps
// (a LIMIT under an outer WHERE, an OFFSET), run once and read as rows; a
// REAL column of the subquery makes its integers reals. Subqueries the
// planner flattens run as the one SELECT they become.
TEST(SelectDifferential, SubqueriesInFromRunAndAreReadAsRows) {
  Pair db({"CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL)", "CREATE INDEX t_a ON t(a)",
           "CREATE VIEW v AS SELECT a, b, c FROM t WHERE a > 2 ORDER BY id LIMIT 20"});
  for (int i = 1; i <= 60; ++i)
    db.insert("t", {oracle::Cell::of_integer(i), oracle::Cell::of_integer(i % 9),
                       oracle::Cell::of_text(i % 3 ? "x" + std::to_string(i) : "Y"), oracle::Cell::of_integer(i % 4)});
  struct Case {
    const char* sql;
    bool ordered;
    bool held;  // the plan reads the subquery's rows
  };
  const Case cases[] = {
      {"SELECT x FROM (SELECT a AS x FROM t ORDER BY a DESC, id LIMIT 7)", false, false},
      {"SELECT x, y FROM (SELECT a AS x, b AS y FROM t ORDER BY id LIMIT 10 OFFSET 3) WHERE x > 3 ORDER BY y", true, true},
      {"SELECT a, b FROM v WHERE b = 'Y' ORDER BY a, b", true, true},
      {"SELECT * FROM v ORDER BY b, a", true, true},
      {"SELECT c, typeof(c) FROM v WHERE a < 5 ORDER BY 1, 2", true, true},
      {"SELECT c, typeof(c) FROM (SELECT c FROM t WHERE id < 9 ORDER BY id LIMIT 9 OFFSET 1) ORDER BY 1", true, true},
      {"SELECT n FROM (SELECT a + 1 AS n FROM t WHERE b = 'Y' ORDER BY id LIMIT 100) WHERE n % 2 = 0 ORDER BY n DESC LIMIT 3", true,
       true},
      {"SELECT * FROM (SELECT 1 AS p, 'q' AS q LIMIT 1)", false, true},
      {"SELECT * FROM (SELECT a FROM t LIMIT 0) WHERE a > 1", false, true},
  };
  for (const Case& c : cases) {
    db.check(c.sql, c.ordered);
    const std::vector<std::string>& plan = db.ours.last_plan();
    EXPECT_EQ(std::ranges::any_of(plan, [](const std::string& line) {
                return line.find("(subquery-") != std::string::npos || line.find("SCAN v") != std::string::npos;
              }),
              c.held)
        << c.sql;
  }
}

// SELECT DISTINCT of the leading columns of a plainly ordered key reads one
// row per distinct key prefix; with NULLs, repeated values and equal texts
// of another case each prefix comes once. Other DISTINCTs are not built yet.
TEST(SelectDifferential, DistinctKeyPrefixesBySkipScan) {
  Pair db({"CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)", "CREATE INDEX t_a ON t(a)",
           "CREATE TABLE w(k TEXT, n INTEGER, v, PRIMARY KEY(k, n)) WITHOUT ROWID",
           "CREATE TABLE c(k TEXT COLLATE NOCASE, n INTEGER, PRIMARY KEY(k, n)) WITHOUT ROWID"});
  const char* texts[] = {"abc", "ABC", "b", "a", "abc "};
  for (std::int64_t i = 0; i < 3000; ++i) {
    db.insert("t", {oracle::Cell::of_integer(i + 1), i % 11 == 0 ? oracle::Cell::null() : oracle::Cell::of_integer(i % 37),
                       oracle::Cell::of_text(texts[i % 5])});
    db.insert("w", {oracle::Cell::of_text(std::string(texts[i % 5]) + std::to_string(i % 300)), oracle::Cell::of_integer(i % 4),
                       oracle::Cell::of_integer(i)});
    db.insert("c", {oracle::Cell::of_text(texts[i % 5]), oracle::Cell::of_integer(i % 3)});
  }
  struct Case {
    const char* sql;
    bool skips;
  };
  const Case cases[] = {
      {"SELECT DISTINCT k FROM w", true},
      {"SELECT DISTINCT k, n FROM w ORDER BY k, n", true},
      {"SELECT DISTINCT k FROM w ORDER BY k", true},
      {"SELECT DISTINCT a FROM t", true},
      {"SELECT DISTINCT a FROM t ORDER BY a", true},
      {"SELECT DISTINCT k FROM w ORDER BY k DESC", false},
      {"SELECT DISTINCT k FROM c", false},
      {"SELECT DISTINCT n, k FROM w", false},
      {"SELECT DISTINCT k FROM w WHERE n > 1", false},
  };
  for (const Case& c : cases) {
    auto plan = db.ours.plan(c.sql);
    ASSERT_TRUE(plan) << c.sql;
    auto prepared = physical::stages::prepare(*plan, db.ours.catalog());
    ASSERT_TRUE(prepared) << c.sql;
    EXPECT_EQ(prepared->stages[0].kind == physical::stages::StageKind::SkipScan, c.skips) << c.sql;
    if (!c.skips) continue;
    db.check(c.sql, std::strstr(c.sql, "ORDER BY") != nullptr);
    // With the skip scan forbidden the stage is a scan.
    auto plain = physical::stages::prepare(*plan, db.ours.catalog(), {.noskip = true});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->stages[0].kind, physical::stages::StageKind::Scan) << c.sql;
  }
}

// Random schemas, rows and single-table SELECTs; QV_SEED replays one seed,
// QV_ROUNDS runs longer.
struct Generator {
  std::mt19937_64 rng;
  explicit Generator(std::uint64_t seed) : rng(seed) {}
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng() % n); }
  template <class T>
  const T& one(const std::vector<T>& items) { return items[pick(items.size())]; }

  oracle::Cell value(bool blobs) {
    static const std::vector<std::string> texts{"abc", "ABC", "abc ", "Abd", "b", "B ", "12", "12.0", " 7", "1e3", "", "a%c", "x_y"};
    switch (pick(9)) {
      case 0: return oracle::Cell::null();
      case 1: return oracle::Cell::of_integer(static_cast<std::int64_t>(pick(21)) - 10);
      case 2: return oracle::Cell::of_integer(9007199254740992LL + static_cast<std::int64_t>(pick(3)) - 1);
      case 3: return oracle::Cell::of_real(static_cast<double>(static_cast<int>(pick(41)) - 20) / 4.0);
      case 4: return oracle::Cell::of_real(9007199254740992.0 + 2.0 * static_cast<double>(pick(3)));
      case 5:
        if (blobs) return oracle::Cell::of_blob(std::string(1, static_cast<char>('a' + pick(3))));
        return oracle::Cell::of_text("a");
      default: return oracle::Cell::of_text(one(texts));
    }
  }
  std::string literal() {
    static const std::vector<std::string> lits{"1", "2", "-3", "0", "2.5", "-0.5", "9007199254740992", "9007199254740993.0",
                                               "'abc'", "'ABC'", "'abc '", "'12'", "'b'", "NULL", "x'62'"};
    return one(lits);
  }
  std::string column(const std::vector<std::string>& cols) { return one(cols); }
  std::string pattern() {
    static const std::vector<std::string> pats{"'ab%'", "'AB%'", "'%c'", "'_b%'", "'a\\%c' ESCAPE '\\'", "'%'", "'1%'"};
    return one(pats);
  }
  std::string atom(const std::vector<std::string>& cols) {
    static const std::vector<std::string> ops{"=", "<>", "<", "<=", ">", ">=", "==", "IS", "IS NOT"};
    const std::string c = column(cols);
    switch (pick(13)) {
      case 0: return c + " " + one(ops) + " " + literal();
      case 11: return "lower(b) " + one(ops) + " " + literal();  // the key of i_e
      case 1: return c + " " + one(ops) + " " + column(cols);
      case 2: return c + " IN (" + literal() + ", " + literal() + ", " + literal() + ")";
      case 3: return c + " NOT IN (" + literal() + ", " + literal() + ")";
      case 4: return (c == "d" ? "b" : c) + " LIKE " + pattern();
      case 5: return (c == "d" ? "a" : c) + " GLOB '" + std::string(pick(2) ? "a*" : "[a-c]*") + "'";
      case 6: return c + (pick(2) ? " IS NULL" : " NOT NULL");
      case 7: return c + " BETWEEN " + literal() + " AND " + literal();
      case 8: return "CAST(" + c + " AS " + std::string(pick(2) ? "INTEGER" : "TEXT") + ") = " + literal();
      case 9: return "length(" + c + ") > " + std::to_string(pick(4));
      case 10: return "CASE WHEN " + c + " > " + literal() + " THEN 1 ELSE 0 END = 1";
      default: return c + " COLLATE NOCASE = " + literal();
    }
  }
  std::string predicate(const std::vector<std::string>& cols, int depth = 0) {
    if (depth > 1 || pick(3) == 0) return atom(cols);
    switch (pick(3)) {
      case 0: return "(" + predicate(cols, depth + 1) + " AND " + predicate(cols, depth + 1) + ")";
      case 1: return "(" + predicate(cols, depth + 1) + " OR " + predicate(cols, depth + 1) + ")";
      default: return "NOT (" + predicate(cols, depth + 1) + ")";
    }
  }
  std::string projection(const std::vector<std::string>& cols) {
    const std::vector<std::string> forms{"{}", "{} + 1", "{} || 'x'", "upper({})", "typeof({})", "{} * 2", "{} % 3",
                                         "substr({}, 1, 2)", "abs({})", "coalesce({}, 'none')", "{} / 2", "-{}",
                                         "CAST({} AS REAL)", "round({}, 1)", "quote({})", "hex({})"};
    std::string out;
    const std::size_t n = 1 + pick(4);
    for (std::size_t i = 0; i < n; ++i) {
      std::string f = one(forms);
      f.replace(f.find("{}"), 2, column(cols));
      out += (i ? ", " : "") + f;
    }
    return out;
  }
};

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(SelectDifferential, RandomQueries) {
  const std::uint64_t first = env_or("QV_SEED", 20261219);
  const std::uint64_t rounds = std::getenv("QV_SEED") ? 1 : env_or("QV_ROUNDS", 12);
  std::size_t refused = 0;
  std::size_t compared = 0;
  for (std::uint64_t seed = first; seed < first + rounds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Generator g(seed);
    const bool without_rowid = g.pick(3) == 0;
    std::vector<std::string> creates;
    // A BINARY key orders the table's rows as ORDER BY k does; a NOCASE key does not.
    const std::string key_collation = without_rowid && g.pick(2) ? " COLLATE NOCASE" : "";
    creates.push_back(without_rowid ? "CREATE TABLE t(k TEXT" + key_collation +
                                          ", a INTEGER, b TEXT, c REAL, d, PRIMARY KEY(k)) WITHOUT ROWID"
                                    : "CREATE TABLE t(k INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, d)");
    const std::vector<std::string> indexes{"CREATE INDEX i_a ON t(a)", "CREATE INDEX i_b ON t(b COLLATE NOCASE)",
                                           "CREATE INDEX i_c ON t(c DESC)", "CREATE INDEX i_ab ON t(a, b)",
                                           "CREATE INDEX i_p ON t(a) WHERE a > 0", "CREATE INDEX i_e ON t(lower(b))"};
    for (const std::string& index : indexes)
      if (g.pick(3) == 0) creates.push_back(index);
    Pair db(creates);
    const std::size_t rows = 30 + g.pick(200);
    for (std::size_t r = 0; r < rows; ++r) {
      std::vector<oracle::Cell> row{without_rowid ? oracle::Cell::of_text("k" + std::to_string(g.pick(400)))
                                                  : oracle::Cell::of_integer(static_cast<std::int64_t>(g.pick(400)))};
      for (int c = 0; c < 4; ++c) row.push_back(g.value(c == 3));
      db.insert("t", row);
    }
    const std::vector<std::string> cols{"k", "a", "b", "c", "d"};
    for (int q = 0; q < 60; ++q) {
      std::string sql = "SELECT " + (g.pick(5) == 0 ? std::string("*") : g.projection(cols)) + " FROM t";
      if (g.pick(5) != 0) sql += " WHERE " + g.predicate(cols);
      bool ordered = false;
      if (g.pick(2) == 0) {
        ordered = true;
        sql += " ORDER BY ";
        if (g.pick(2)) sql += g.column(cols) + (g.pick(2) ? " DESC" : "") + (g.pick(3) == 0 ? " NULLS LAST" : "") + ", ";
        sql += std::string("k") + (g.pick(2) ? " DESC" : "");
        if (g.pick(2)) sql += " LIMIT " + std::to_string(g.pick(12)) + (g.pick(2) ? " OFFSET " + std::to_string(g.pick(5)) : "");
      }
      // Hash joins off now and then: joins without a seek key loop over the inner tree.
      db.ours.levers = sql::Levers(g.pick(4) == 0 ? sql::Levers::kNoHashJoins : 0);
      auto mine = db.ours.query(sql);
      if (!mine && mine.error().extended_code == code::kMisuse &&
          mine.error().message().find("does not handle") != std::string_view::npos) {
        ++refused;  // a shape not built yet
        continue;
      }
      ++compared;
      db.check(sql, ordered);
    }
    // Subqueries in FROM, held as rows, and DISTINCTs of key prefixes.
    for (int q = 0; q < 15; ++q) {
      std::string sql;
      bool ordered = false;
      switch (g.pick(3)) {
        case 0:
          sql = "SELECT " + g.projection(cols) + " FROM (SELECT * FROM t" +
                (g.pick(2) ? " WHERE " + g.predicate(cols) : std::string()) + " ORDER BY k" +
                (g.pick(2) ? " DESC" : "") + " LIMIT " + std::to_string(5 + g.pick(40)) + ") WHERE " + g.predicate(cols);
          if (g.pick(2)) {
            sql += " ORDER BY k";
            ordered = true;
          }
          break;
        case 1: {
          const std::string c = g.column(cols);
          sql = "SELECT DISTINCT " + c + " FROM t";
          if (g.pick(2)) {
            sql += " ORDER BY " + c;
            ordered = true;
          }
          break;
        }
        default:
          sql = "SELECT DISTINCT a, b FROM t ORDER BY a, b";
          ordered = true;
      }
      // Hash joins off now and then: joins without a seek key loop over the inner tree.
      db.ours.levers = sql::Levers(g.pick(4) == 0 ? sql::Levers::kNoHashJoins : 0);
      auto mine = db.ours.query(sql);
      if (!mine && mine.error().extended_code == code::kMisuse &&
          mine.error().message().find("does not handle") != std::string_view::npos) {
        ++refused;
        continue;
      }
      ++compared;
      db.check(sql, ordered);
    }
  }
  std::printf("random SELECTs: %zu compared, %zu refused as not handled yet\n", compared, refused);
}


// Keys that compare equal as numbers (1, 1.0), apart by type ('1'), NULL and
// duplicates, spread over tables a(id, x, y) and b(id, x, z).
const std::vector<oracle::Cell>& join_keys() {
  static const std::vector<oracle::Cell> xs{oracle::Cell::of_integer(1), oracle::Cell::of_real(1.0),
                                            oracle::Cell::of_text("1"),   oracle::Cell::null(),
                                            oracle::Cell::of_integer(2), oracle::Cell::of_integer(2),
                                            oracle::Cell::of_text("abc"), oracle::Cell::of_integer(7)};
  return xs;
}

void load_keys(Pair& db) {
  const std::vector<oracle::Cell>& xs = join_keys();
  for (std::size_t i = 0; i < xs.size(); ++i) {
    db.insert("a", {oracle::Cell::of_integer(static_cast<std::int64_t>(i + 1)), xs[i],
                       oracle::Cell::of_text(i % 2 ? "p" : "q")});
    db.insert("b", {oracle::Cell::of_integer(static_cast<std::int64_t>(i * 2 + 1)), xs[(i * 3) % xs.size()],
                       oracle::Cell::of_real(static_cast<double>(i) / 2)});
  }
}

// Joins of stored tables: every join kind, USING and NATURAL, conditions in
// ON and WHERE, keys of 1, 1.0 and '1', NULL and duplicate keys.
TEST(JoinDifferential, FixedJoins) {
  Pair db({"CREATE TABLE a(id INTEGER PRIMARY KEY, x, y TEXT)", "CREATE TABLE b(id INTEGER PRIMARY KEY, x INT, z REAL)",
           "CREATE TABLE c(k TEXT PRIMARY KEY, x, v) WITHOUT ROWID", "CREATE INDEX b_x ON b(x)"});
  load_keys(db);
  const std::vector<oracle::Cell>& xs = join_keys();
  for (std::size_t i = 0; i < xs.size(); ++i) {
    db.insert("c", {oracle::Cell::of_text("k" + std::to_string(i)), xs[(i * 5 + 1) % xs.size()],
                       oracle::Cell::of_integer(static_cast<std::int64_t>(i))});
  }
  const char* queries[] = {
      "SELECT * FROM a, b",
      "SELECT * FROM a CROSS JOIN b WHERE a.id < 3",
      "SELECT a.id, b.id FROM a JOIN b ON a.x = b.x",
      "SELECT a.id, b.id FROM a JOIN b ON b.x = a.x AND b.z > 1",
      "SELECT a.id, b.id FROM a, b WHERE a.x = b.x AND a.y = 'p'",
      "SELECT a.id, b.id FROM a JOIN b ON a.id = b.id",
      "SELECT a.id, b.id FROM a JOIN b ON a.x = b.id",
      "SELECT a.id, b.id FROM a LEFT JOIN b ON a.x = b.x",
      "SELECT a.id, b.id FROM a LEFT JOIN b ON a.x = b.x AND b.z > 1",
      "SELECT a.id, b.id FROM a LEFT JOIN b ON a.x = b.x AND a.y = 'p'",
      "SELECT a.id, b.id FROM a LEFT JOIN b ON a.x = b.x WHERE b.id IS NULL",
      "SELECT a.id, b.id FROM a LEFT JOIN b ON a.x < b.x",
      "SELECT a.id, b.id, b.z FROM a LEFT JOIN b ON b.id = a.x",
      "SELECT a.id, b.id FROM a LEFT JOIN b ON b.id = a.x AND b.z > 1 AND a.y = 'q'",
      "SELECT a.id, b.id FROM a LEFT JOIN b ON b.id = a.id WHERE b.id IS NULL",
      "SELECT a.id, b.id FROM a RIGHT JOIN b ON a.x = b.x",
      "SELECT a.id, b.id FROM a FULL JOIN b ON a.x = b.x",
      "SELECT a.id, b.id FROM a FULL JOIN b ON a.x = b.x AND b.z < 2",
      "SELECT a.id, b.id, c.k FROM a JOIN b ON a.x = b.x JOIN c ON c.x = b.x",
      "SELECT a.id, b.id, c.k FROM a LEFT JOIN b ON a.x = b.x LEFT JOIN c ON c.x = b.x",
      "SELECT a.id, b.id, c.k FROM a JOIN b ON a.x = b.x RIGHT JOIN c ON c.x = a.x",
      "SELECT a.id, b.id, c.k FROM a RIGHT JOIN b ON a.x = b.x WHERE a.id IS NULL OR c.v > 3",
      "SELECT * FROM a JOIN c USING (x)",
      "SELECT * FROM a NATURAL JOIN b",
      "SELECT * FROM a LEFT JOIN c USING (x)",
      "SELECT * FROM a FULL JOIN c USING (x)",
      "SELECT a.id, c.k FROM a JOIN c ON a.x = c.x COLLATE NOCASE",
      "SELECT a.id, c.k FROM a JOIN c ON a.y = c.k",
      "SELECT a.id, b.id FROM a JOIN b ON a.x = b.x WHERE a.id + b.id > 6",
      // Equalities of expressions: the side of plain columns keyed, the
      // other computed per row, under the comparison's affinity.
      "SELECT a.id, b.id FROM a JOIN b ON a.id % 3 = b.x",
      "SELECT a.id, b.id FROM a JOIN b ON b.x = a.id * 2 - 1 AND b.z > 0.5",
      "SELECT a.id, b.id FROM a JOIN b ON a.x + 0 = b.x",
      "SELECT a.id, b.id FROM a JOIN b ON a.y = CAST(b.x AS TEXT)",
      "SELECT a.id, b.id FROM a JOIN b ON abs(a.x) = b.z * 2",
      "SELECT a.id, b.id FROM a JOIN b ON a.id % 4 = b.id % 4 AND a.x = b.x",
      "SELECT a.id, b.id FROM a LEFT JOIN b ON b.x = a.id / 2",
      "SELECT a.id, c.k FROM a JOIN c ON 'k' || a.id = c.k",
      "SELECT a.id, c.k FROM a JOIN c ON lower(a.y) = substr(c.k, 1, 1)",
      // Inner sides sought by a range of their index or their row id.
      "SELECT a.id, b.id FROM a JOIN b ON b.x > a.x",
      "SELECT a.id, b.id FROM a JOIN b ON b.x BETWEEN a.x AND a.x + 1",
      "SELECT a.id, b.id FROM a LEFT JOIN b ON b.x < a.x AND b.x >= 0",
      "SELECT a.id, b.id FROM a JOIN b ON b.id > a.x AND b.id <= a.x + 2.5",
      "SELECT a.id, b.id FROM a LEFT JOIN b ON b.id < a.x",
      "SELECT a.id, c.k FROM a JOIN c ON c.k > a.y AND c.k < a.y || 'z'",
      "SELECT x FROM (SELECT x FROM a WHERE id < 4)",
      "SELECT s.x, b.id FROM (SELECT x, y FROM a) AS s JOIN b ON s.x = b.x",
      "SELECT * FROM (VALUES (1, 'p'), (2.0, 'q'), (NULL, 'p'), ('1', 'r')) AS v",
      "SELECT v.column1, a.id FROM (VALUES (1, 'p'), (2.0, 'q'), (NULL, 'p'), ('1', 'r')) AS v JOIN a ON a.x = v.column1",
      "SELECT a.id, v.column2 FROM a LEFT JOIN (VALUES (1, 'p'), (7, 'q')) AS v ON v.column1 = a.x",
      "SELECT a.id FROM a WHERE a.x IN (VALUES (1), (7))",
  };
  for (const char* sql : queries) db.check(sql, false);
  const char* ordered[] = {
      "SELECT a.id, b.id FROM a JOIN b ON a.x = b.x ORDER BY a.id, b.id",
      "SELECT a.id, b.id FROM a LEFT JOIN b ON a.x = b.x ORDER BY a.id, b.id LIMIT 4",
      "SELECT a.id, b.id FROM a, b ORDER BY a.id DESC, b.id LIMIT 5 OFFSET 2",
  };
  for (const char* sql : ordered) db.check(sql, true);
}


// An inner join whose outer side, after its own conditions, is much smaller
// than the stored table joined to it hashes the outer rows and streams the
// table through them: keys on expressions and plain columns, under the
// comparison's affinity (1, 1.0 and '1') and collation, NULL and repeated
// keys, more than one batch of matches, conditions on either side and over
// the pair, and a LEFT join beside it, which keeps its shape.
TEST(JoinDifferential, SmallOuterSideIsHashed) {
  Pair db({"CREATE TABLE big(id INTEGER PRIMARY KEY, x, t TEXT)",
           "CREATE TABLE small(id INTEGER PRIMARY KEY, y INT, u TEXT COLLATE NOCASE)"});
  const std::vector<oracle::Cell>& xs = join_keys();
  for (std::int64_t i = 1; i <= 3000; ++i) {
    const oracle::Cell x = i % 5 == 0 ? xs[static_cast<std::size_t>(i / 5) % xs.size()] : oracle::Cell::of_integer(i % 97);
    db.insert("big", {oracle::Cell::of_integer(i), x, oracle::Cell::of_text(i % 3 ? "Ab" : "ab")});
  }
  for (std::int64_t i = 1; i <= 40; ++i) {
    db.insert("small", {oracle::Cell::of_integer(i), i % 9 == 0 ? oracle::Cell::null() : oracle::Cell::of_integer(i % 13),
                        oracle::Cell::of_text(i % 2 ? "AB" : "cd")});
  }
  const char* queries[] = {
      "SELECT big.id, small.id FROM big JOIN small ON big.x % 13 = small.y AND small.id < 12",
      "SELECT count(*), sum(big.id) FROM small JOIN big ON small.y = big.id % 1000 WHERE small.id < 20",
      "SELECT big.id, small.id FROM big JOIN small ON big.x = small.y WHERE small.id < 6",
      "SELECT big.id, small.id FROM big JOIN small ON small.y = big.x + 0 AND small.id < 9 AND big.t = 'Ab'",
      "SELECT big.id, small.id FROM big JOIN small ON big.t = small.u WHERE small.id < 4",
      "SELECT big.id, small.id FROM big JOIN small ON small.u = big.t WHERE small.id < 4",
      "SELECT big.id, small.id FROM big JOIN small ON CAST(big.x AS TEXT) = small.y WHERE small.id < 15",
      ("SELECT big.id, small.id FROM big JOIN small ON big.x % 13 = small.y AND big.id + small.id > 2000 "
       "WHERE small.id < 12"),
      "SELECT small.id, big.id FROM small LEFT JOIN big ON big.x % 13 = small.y WHERE small.id < 12",
      "SELECT big.id, small.id FROM big JOIN small ON big.x % 13 = small.y WHERE small.id > 100",
  };
  for (const char* sql : queries) db.check(sql, false);
  db.check("SELECT big.id, small.id FROM big JOIN small ON big.x % 13 = small.y AND small.id < 12 "
           "ORDER BY big.id, small.id LIMIT 30",
           true);
}

// Hash joins on one-value keys that are taken over whole batches where they
// are integers: keys of every type beside integers (1, 1.0 and '1', the
// integers next to 2^53 against the reals there, -0.0, the extreme
// integers, NULL, texts and blobs), arithmetic that overflows into a real,
// divides by zero or negates the smallest integer, casts, more than a
// batch of rows and of matches, and both the hashed inner side and the
// hashed outer side, inner, outer and several-key joins.
TEST(JoinDifferential, IntegerKeysOverWholeBatches) {
  Pair db({"CREATE TABLE big(id INTEGER PRIMARY KEY, x, r REAL)",
           "CREATE TABLE small(id INTEGER PRIMARY KEY, y INT, v)"});
  const std::vector<oracle::Cell> odd_values{
      oracle::Cell::of_integer(INT64_MIN),         oracle::Cell::of_integer(INT64_MAX),
      oracle::Cell::of_integer(9007199254740993),  oracle::Cell::of_integer(9007199254740992),
      oracle::Cell::of_real(9007199254740992.0),   oracle::Cell::of_text("7"),
      oracle::Cell::of_text("7.0"),                oracle::Cell::of_real(7.0),
      oracle::Cell::of_real(7.5),                  oracle::Cell::of_real(-0.0),
      oracle::Cell::null(),                        oracle::Cell::of_blob(std::string("\x07", 1)),
      oracle::Cell::of_text("abc"),                oracle::Cell::of_integer(-7),
  };
  for (std::int64_t i = 1; i <= 5000; ++i) {
    const oracle::Cell x = i % 9 == 0 ? odd_values[static_cast<std::size_t>(i / 9) % odd_values.size()]
                                      : oracle::Cell::of_integer(i % 211);
    const oracle::Cell r = i % 11 == 0 ? odd_values[static_cast<std::size_t>(i / 11) % odd_values.size()]
                                       : oracle::Cell::of_real(static_cast<double>(i % 40) / 4);
    db.insert("big", {oracle::Cell::of_integer(i), x, r});
  }
  for (std::int64_t i = 1; i <= 60; ++i) {
    const oracle::Cell y = i % 10 == 0 ? odd_values[static_cast<std::size_t>(i / 10) % odd_values.size()]
                                       : oracle::Cell::of_integer(i % 23);
    const oracle::Cell v = i % 4 == 0 ? odd_values[static_cast<std::size_t>(i) % odd_values.size()]
                                      : oracle::Cell::of_integer(i % 17);
    db.insert("small", {oracle::Cell::of_integer(i), y, v});
  }
  const char* queries[] = {
      // The small side hashed, the big one probing it batch by batch.
      "SELECT big.id, small.id FROM big JOIN small ON big.x % 211 = small.y",
      "SELECT big.id, small.id FROM big JOIN small ON big.x = small.y",
      "SELECT big.id, small.id FROM big JOIN small ON big.x = small.v",
      "SELECT big.id, small.id FROM big JOIN small ON big.x + 0 = small.v",
      "SELECT big.id, small.id FROM big JOIN small ON big.r = small.y",
      "SELECT big.id, small.id FROM big JOIN small ON big.r = small.v",
      "SELECT big.id, small.id FROM big JOIN small ON big.x * 3037000500 = small.y",
      "SELECT big.id, small.id FROM big JOIN small ON big.x + 9223372036854775800 = small.y",
      "SELECT big.id, small.id FROM big JOIN small ON big.x - 1 = small.y - 1",
      "SELECT big.id, small.id FROM big JOIN small ON big.x / (big.id % 3) = small.y",
      "SELECT big.id, small.id FROM big JOIN small ON big.x % (big.id % 3 - 1) = small.y",
      "SELECT big.id, small.id FROM big JOIN small ON -big.x = small.y",
      "SELECT big.id, small.id FROM big JOIN small ON CAST(big.x AS INTEGER) = small.y",
      "SELECT big.id, small.id FROM big JOIN small ON CAST(big.x AS NUMERIC) = small.v",
      "SELECT big.id, small.id FROM big JOIN small ON big.x % 211 = small.y AND big.id % 5 = small.id % 5",
      "SELECT big.id, small.id FROM big LEFT JOIN small ON big.x % 211 = small.y",
      "SELECT big.id, small.id FROM big FULL JOIN small ON big.x % 23 = small.y",
      "SELECT count(*), sum(big.id), sum(small.id) FROM big JOIN small ON big.x % 3 = small.y % 3",
      // The small side, cut by its own condition, hashed; the big table streamed through it.
      "SELECT count(*), sum(big.id) FROM small JOIN big ON small.y = big.x % 211 WHERE small.id < 20",
      "SELECT big.id, small.id FROM small JOIN big ON small.v = big.x WHERE small.id < 30",
      "SELECT big.id, small.id FROM small JOIN big ON small.y = big.x * 3037000500 WHERE small.id < 30",
      "SELECT big.id, small.id FROM small JOIN big ON small.y = big.r WHERE small.id < 30",
      "SELECT big.id, small.id FROM small JOIN big ON small.y = -big.x WHERE small.id < 30",
      "SELECT count(*), sum(big.id) FROM small JOIN big ON small.y % 2 = big.x % 2 WHERE small.id < 5",
  };
  for (const char* sql : queries) db.check(sql, false);
}

// A join sought through a secondary index whose entries hold every column
// the statement reads of the table answers from the entries alone: row ids,
// key values under a collation (as stored, not folded), a WITHOUT ROWID
// table's key, a partial index, a range, a LEFT join, and beside them the
// same joins reading a column only the table holds. The entries-only join
// reads fewer pages than its twin through the table, which reads the
// table's leaves besides (each once while the rows gather, not once per match).
TEST(JoinDifferential, IndexEntriesAnswerTheColumnsTheyHold) {
  Pair db({"CREATE TABLE o(id INTEGER PRIMARY KEY, x, s TEXT)",
           "CREATE TABLE t(id INTEGER PRIMARY KEY, b INT, c TEXT COLLATE NOCASE, d INT)",
           "CREATE INDEX t_b ON t(b)", "CREATE INDEX t_c ON t(c)", "CREATE INDEX t_d ON t(d) WHERE d > 10",
           "CREATE TABLE w(k TEXT PRIMARY KEY, v INT, u TEXT) WITHOUT ROWID", "CREATE INDEX w_v ON w(v)"});
  const char* texts[] = {"Ab", "ab", "AB", "cd", "Cd", "e"};
  for (std::int64_t i = 1; i <= 3000; ++i) {
    const oracle::Cell b = i % 50 == 0 ? oracle::Cell::null() : oracle::Cell::of_integer(i % 700);
    db.insert("t", {oracle::Cell::of_integer(i), b, oracle::Cell::of_text(texts[i % 6]), oracle::Cell::of_integer(i % 40)});
  }
  for (std::int64_t i = 1; i <= 400; ++i)
    db.insert("w", {oracle::Cell::of_text("k" + std::to_string(i)), oracle::Cell::of_integer(i % 90),
                    oracle::Cell::of_text("u" + std::to_string(i % 3))});
  for (std::int64_t i = 1; i <= 40; ++i) {
    const oracle::Cell x = i == 7    ? oracle::Cell::null()
                           : i == 8  ? oracle::Cell::of_text("12")
                           : i == 40 ? oracle::Cell::of_integer(INT64_MIN)
                                     : oracle::Cell::of_integer(i * 3);
    db.insert("o", {oracle::Cell::of_integer(i), x, oracle::Cell::of_text(texts[i % 6])});
  }
  const char* queries[] = {
      "SELECT o.id, t.id, t.b FROM o JOIN t ON t.b = o.x",
      "SELECT o.id, t.rowid FROM o JOIN t ON t.b = o.x",
      "SELECT count(*), sum(t.id) FROM o JOIN t ON t.b = o.x",
      "SELECT o.id, t.id, t.d FROM o JOIN t ON t.b = o.x",
      "SELECT o.id, t.c, t.id FROM o JOIN t ON t.c = o.s WHERE o.id < 6",
      "SELECT o.id, t.c, t.d FROM o JOIN t ON t.c = o.s WHERE o.id < 6",
      "SELECT o.id, t.b FROM o LEFT JOIN t ON t.b = o.x",
      "SELECT o.id, t.b, t.d FROM o LEFT JOIN t ON t.b = o.x AND t.id > 1000",
      "SELECT o.id, t.b FROM o JOIN t ON t.b > o.x AND t.b <= o.x + 2",
      "SELECT o.id, t.id FROM o JOIN t ON t.d = o.x AND t.d > 10",
      "SELECT o.id, w.k, w.v FROM o JOIN w ON w.v = o.x",
      "SELECT o.id, w.k, w.u FROM o JOIN w ON w.v = o.x",
      "SELECT o.id, t.b, w.k FROM o JOIN t ON t.b = o.x JOIN w ON w.v = t.b",
      // Short runs of matches of many outer rows go on together: more than a
      // batch of them, a reader that stops among them, and an outer row whose
      // key fails after the rows a LIMIT wants (and with no LIMIT to stop it).
      "SELECT count(*), sum(t2.id), max(t2.c) FROM t AS t1 JOIN t AS t2 ON t2.b = t1.b",
      "SELECT count(*) FROM (SELECT t1.id FROM t AS t1 JOIN t AS t2 ON t2.b = t1.b LIMIT 2100)",
      "SELECT count(*) FROM (SELECT o.id FROM o JOIN t ON t.b = abs(o.x) LIMIT 5)",
      "SELECT o.id, t.id FROM o JOIN t ON t.b = abs(o.x)",
  };
  for (const char* sql : queries) db.check(sql, false);
  auto fetches = [&](const char* sql) -> std::pair<std::uint64_t, std::size_t> {
    const pool::PoolStats before = db.ours.catalog().pool->stats();
    auto out = db.ours.query(sql);
    EXPECT_TRUE(out) << sql;
    const pool::PoolStats after = db.ours.catalog().pool->stats();
    return {after.hits + after.misses - before.hits - before.misses, out ? out->rows.size() : 0};
  };
  const auto [covering, matches] = fetches("SELECT o.id, t.id, t.b FROM o JOIN t ON t.b = o.x");
  const auto [through_table, same_matches] = fetches("SELECT o.id, t.id, t.d FROM o JOIN t ON t.b = o.x");
  ASSERT_EQ(matches, same_matches);
  ASSERT_GT(matches, 100u);
  EXPECT_LT(covering, through_table) << matches << " matches";
}

// A join sought through an index by `column = value` does not test the
// condition again where the seek applies it in full (a value of no affinity
// of its own, under the key's collation); beside those, the conditions it
// must still test: a value with an affinity of its own (an INTEGER column
// against a TEXT key), a comparison under another collation than the key's,
// IS, and keys of every type (texts that look like numbers, reals equal to
// integers, NULLs, blobs) against INTEGER, TEXT, NOCASE, RTRIM, REAL and
// untyped key columns; the outer side a CTE of more than a batch of rows
// with integer keys taken over the whole batch, one that overflows into a
// real, and a LEFT join.
TEST(JoinDifferential, SeekAnsweredConditionsAreNotTestedAgain) {
  Pair db({"CREATE TABLE o(id INTEGER PRIMARY KEY, x, s TEXT)",
           "CREATE TABLE t(id INTEGER PRIMARY KEY, b INT, tx TEXT, c TEXT COLLATE NOCASE, r TEXT COLLATE RTRIM, f REAL, u)",
           "CREATE INDEX t_b ON t(b)", "CREATE INDEX t_tx ON t(tx)", "CREATE INDEX t_c ON t(c)",
           "CREATE INDEX t_r ON t(r)", "CREATE INDEX t_f ON t(f)", "CREATE INDEX t_u ON t(u)",
           "CREATE INDEX t_cb ON t(c COLLATE BINARY, b)"});
  const std::vector<oracle::Cell> odd{
      oracle::Cell::null(),          oracle::Cell::of_text("12"),  oracle::Cell::of_text("12.0"),
      oracle::Cell::of_real(12.0),   oracle::Cell::of_real(12.5),  oracle::Cell::of_text("Ab"),
      oracle::Cell::of_text("ab  "), oracle::Cell::of_text("AB"),  oracle::Cell::of_blob(std::string("\x0c", 1)),
      oracle::Cell::of_integer(INT64_MAX), oracle::Cell::of_text(" 12"),
  };
  auto pick = [&](std::int64_t i, std::int64_t every, oracle::Cell otherwise) {
    return i % every == 0 ? odd[static_cast<std::size_t>(i / every) % odd.size()] : std::move(otherwise);
  };
  for (std::int64_t i = 1; i <= 4000; ++i) {
    const std::string text = i % 3 == 0 ? "ab" : i % 3 == 1 ? "AB " : std::to_string(i % 300);
    db.insert("t", {oracle::Cell::of_integer(i), pick(i, 13, oracle::Cell::of_integer(i % 700)),
                    pick(i, 17, oracle::Cell::of_text(std::to_string(i % 300))), pick(i, 11, oracle::Cell::of_text(text)),
                    pick(i, 7, oracle::Cell::of_text(text)), pick(i, 19, oracle::Cell::of_real(static_cast<double>(i % 90))),
                    pick(i, 5, oracle::Cell::of_integer(i % 50))});
  }
  for (std::int64_t i = 1; i <= 60; ++i)
    db.insert("o", {oracle::Cell::of_integer(i), pick(i, 4, oracle::Cell::of_integer(i * 7)),
                    pick(i, 3, oracle::Cell::of_text(i % 2 ? "ab" : "Ab  "))});
  const std::string k = "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 2500) ";
  const std::vector<std::string> queries = {
      "SELECT o.id, t.id FROM o JOIN t ON t.b = o.x + 0",
      "SELECT o.id, t.id FROM o JOIN t ON o.x * 2 = t.b",
      "SELECT o.id, t.id FROM o JOIN t ON t.b = o.x",
      "SELECT o.id, t.id FROM o JOIN t ON t.b = o.s",
      "SELECT o.id, t.id FROM o JOIN t ON t.tx = o.x",
      "SELECT o.id, t.id FROM o JOIN t ON t.tx = o.x + 0",
      "SELECT o.id, t.id FROM o JOIN t ON t.tx = o.id",
      "SELECT o.id, t.id FROM o JOIN t ON t.tx = o.s || ''",
      "SELECT o.id, t.id FROM o JOIN t ON t.c = o.s || ''",
      "SELECT o.id, t.id FROM o JOIN t ON t.c = o.s",
      "SELECT o.id, t.id FROM o JOIN t ON t.c = (o.s || '') COLLATE BINARY",
      "SELECT o.id, t.id, t.b FROM o JOIN t ON t.c = o.s COLLATE BINARY AND t.b = o.x + 0",
      "SELECT o.id, t.id FROM o JOIN t ON t.r = o.s || ''",
      "SELECT o.id, t.id FROM o JOIN t ON t.r = o.s || ' '",
      "SELECT o.id, t.id FROM o JOIN t ON t.f = o.x / 7",
      "SELECT o.id, t.id FROM o JOIN t ON t.f = o.x + 0.0",
      "SELECT o.id, t.id FROM o JOIN t ON t.u = o.x % 50",
      "SELECT o.id, t.id FROM o JOIN t ON t.u = o.s || ''",
      "SELECT o.id, t.id FROM o JOIN t ON t.b IS o.x + 0",
      "SELECT o.id, t.id FROM o LEFT JOIN t ON t.b = o.x + 0 AND t.id > 2000",
      "SELECT o.id, t.id FROM o LEFT JOIN t ON t.u = o.x % 50",
      k + "SELECT count(*), sum(t.id), max(t.b) FROM k JOIN t ON t.b = (k.i * 31) % 701",
      k + "SELECT count(*), sum(t.id) FROM k JOIN t ON t.b = k.i * 3689348814741910323 % 701",
      k + "SELECT count(*), sum(t.id) FROM k JOIN t ON t.tx = k.i % 300",
      k + "SELECT count(*), sum(t.id) FROM k JOIN t ON t.f = k.i % 90",
      k + "SELECT k.i, t.id FROM k JOIN t ON t.b = k.i % 701 WHERE t.id % 97 = 0",
      k + "SELECT count(*), sum(t.id) FROM k LEFT JOIN t ON t.u = k.i % 60",
  };
  for (const std::string& sql : queries) db.check(sql, false);
}

// Random joins of two or three tables: every join kind, USING and NATURAL,
// ON conditions with and without equality keys, WHERE over the joined row,
// ordered or compared as multisets. QV_SEED replays one seed, QV_ROUNDS runs longer.
TEST(JoinDifferential, RandomJoins) {
  const std::uint64_t first = env_or("QV_SEED", 20261219);
  const std::uint64_t rounds = std::getenv("QV_SEED") ? 1 : env_or("QV_ROUNDS", 6);
  std::printf("random joins: seeds %llu to %llu\n", static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(first + rounds - 1));
  std::size_t refused = 0;
  std::size_t compared = 0;
  std::size_t kept = 0;
  for (std::uint64_t seed = first; seed < first + rounds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Generator g(seed);
    std::vector<std::string> creates{"CREATE TABLE t(k INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL)",
                                     "CREATE TABLE u(k INTEGER PRIMARY KEY, a, e TEXT, f INTEGER)",
                                     "CREATE TABLE v(g TEXT PRIMARY KEY, a NUMERIC, h) WITHOUT ROWID"};
    if (g.pick(2)) creates.push_back("CREATE INDEX u_a ON u(a)");
    if (g.pick(2)) creates.push_back("CREATE INDEX v_a ON v(a, h)");
    // Inner sides sought under a collation other than BINARY.
    if (g.pick(2)) creates.push_back("CREATE INDEX u_e ON u(e COLLATE NOCASE)");
    if (g.pick(2)) creates.push_back("CREATE INDEX t_b ON t(b COLLATE RTRIM)");
    Pair db(creates);
    const std::size_t rows = 5 + g.pick(40);
    for (std::size_t r = 0; r < rows; ++r) {
      db.insert("t", {oracle::Cell::of_integer(static_cast<std::int64_t>(g.pick(60))), g.value(false), g.value(false), g.value(false)});
      db.insert("u", {oracle::Cell::of_integer(static_cast<std::int64_t>(g.pick(60))), g.value(false), g.value(false), g.value(false)});
      db.insert("v", {oracle::Cell::of_text("g" + std::to_string(g.pick(60))), g.value(false), g.value(false)});
    }
    const std::vector<std::string> ops{"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "CROSS JOIN", ",", "INNER JOIN"};
    // Equality keys, keys under a collation, and ranges an inner side may be sought by.
    const std::vector<std::string> keys{"t.a = u.a", "t.k = u.f", "u.a = t.b", "t.c = u.a", "t.a = u.k", "u.e = t.b",
                                        "u.e COLLATE NOCASE = t.b", "t.b COLLATE RTRIM = u.e", "u.a > t.a",
                                        "u.k < t.a", "u.a BETWEEN t.c AND t.c + 3", "t.b >= u.e COLLATE RTRIM"};
    // Subqueries over the joined row's columns, correlated or not; a scalar one is ordered.
    auto subquery = [&](const std::vector<std::string>& cols) {
      const std::string c = g.column(cols);
      const std::string lit = g.literal();
      switch (g.pick(8)) {
        case 0: return "EXISTS (SELECT 1 FROM v WHERE v.a = " + c + ")";
        case 1: return "NOT EXISTS (SELECT 1 FROM u AS w WHERE w.a = " + c + " AND w.k > " + lit + ")";
        case 2: return c + " IN (SELECT a FROM v WHERE h IS NOT NULL)";
        case 3: return c + " NOT IN (SELECT f FROM u AS w WHERE w.k < " + g.column(cols) + ")";
        case 4: return "(SELECT e FROM u AS w WHERE w.k >= " + c + " ORDER BY w.k) = " + lit;
        case 5: return "(SELECT g FROM v ORDER BY g LIMIT 1 OFFSET 2) < " + c;
        case 6: return c + " NOT IN (SELECT a FROM v)";
        default: return "EXISTS (SELECT 1 FROM v WHERE v.h = " + c + " AND EXISTS (SELECT 1 FROM u AS w WHERE w.f = v.a))";
      }
    };
    for (int q = 0; q < 50; ++q) {
      std::vector<std::string> cols{"t.k", "t.a", "t.b", "t.c", "u.k", "u.a", "u.e", "u.f"};
      std::string from = "t";
      std::string op = g.one(ops);
      const bool natural = g.pick(6) == 0;
      if (natural) {
        from += g.pick(2) ? " NATURAL JOIN u" : " JOIN u USING (a)";
      } else {
        from += (op == "," ? ", " : " " + op + " ") + "u";
        if (op != "," && op != "CROSS JOIN") {
          std::string on = g.one(keys);
          if (g.pick(2)) on += " AND " + g.atom(cols);
          if (g.pick(5) == 0) on = g.predicate(cols);
          if (g.pick(6) == 0) on += " AND " + subquery(cols);
          from += " ON " + on;
        }
      }
      // (A third source beside USING or NATURAL is left out: the binder takes
      // "SELECT * FROM t NATURAL JOIN u RIGHT JOIN v ON ..." where SQLite finds a ambiguous.)
      if (!natural && g.pick(3) == 0) {
        const std::string third = g.one(ops);
        cols.insert(cols.end(), {"v.g", "v.a", "v.h"});
        from += (third == "," ? ", " : " " + third + " ") + "v";
        if (third != "," && third != "CROSS JOIN")
          from += " ON " + std::string(g.pick(3) == 0 ? "v.a = t.a" : g.pick(2) ? "v.a = u.f" : "v.a > t.a") +
                  (g.pick(2) ? " AND " + g.atom(cols) : "");
      }
      std::string sql = "SELECT " + (g.pick(4) == 0 ? std::string("*") : g.projection(cols));
      if (g.pick(4) == 0) sql += ", " + subquery(cols);
      sql += " FROM " + from;
      const bool where = g.pick(3) != 0;
      if (where) sql += " WHERE " + g.predicate(cols);
      if (g.pick(3) == 0) sql += (where ? " AND " : " WHERE ") + subquery(cols);
      bool ordered = false;
      if (g.pick(3) == 0) {
        // Every column of every source: a total order, whatever the join made.
        ordered = true;
        sql += " ORDER BY ";
        for (std::size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + cols[i];
        if (g.pick(2)) sql += " LIMIT " + std::to_string(g.pick(12));
      }
      // Hash joins off now and then: joins without a seek key loop over the inner tree.
      db.ours.levers = sql::Levers(g.pick(4) == 0 ? sql::Levers::kNoHashJoins : 0);
      auto mine = db.ours.query(sql);
      if (!mine && mine.error().extended_code == code::kMisuse &&
          mine.error().message().find("does not handle") != std::string_view::npos) {
        ++refused;
        if (std::getenv("QV_SHOW")) std::printf("refused: %s: %s\n", sql.c_str(), mine.error().to_string().c_str());
        continue;
      }
      ++compared;
      db.check(sql, ordered);
      // A join kept compiled answers the same, run twice over its reset chain
      // when it may run again (a call of a function folds its context in).
      auto plan = db.ours.plan(sql);
      ASSERT_TRUE(plan) << sql;
      auto prepared = physical::run::prepare_any(*plan, db.ours.catalog());
      ASSERT_TRUE(prepared) << sql;
      auto statement = compiled::try_compile(*plan, db.ours.catalog(), *prepared, db.ours.params());
      ASSERT_TRUE(statement) << sql << ": " << statement.error().to_string();
      if (!*statement) continue;
      ++kept;
      const oracle::QueryResult theirs = db.sqlite.query(sql);
      for (int run = 0; run < ((*statement)->reusable() ? 2 : 1); ++run) {
        const auto ran = (*statement)->run(*plan, db.ours.catalog(), db.ours.params());
        ASSERT_TRUE(ran) << sql << ": " << ran.error().to_string();
        const std::vector<oracle::Row> rows = oracle_rows((*statement)->take_rows());
        EXPECT_TRUE(ordered ? oracle::same_rows_in_order(rows, theirs.rows) : oracle::same_rows_in_any_order(rows, theirs.rows))
            << sql << " compiled, run " << run;
      }
    }
  }
  std::printf("random joins: %zu compared, %zu refused as not handled yet, %zu kept compiled\n", compared, refused, kept);
}


// Subqueries, folded once or answered per row: EXISTS, NOT EXISTS, scalar,
// IN and NOT IN with NULLs on either side, in WHERE, result columns, ON and
// ORDER BY; correlated IN both as the EXISTS probes it is lowered to and in
// the shapes left as they are; nested subqueries reading either level.
TEST(SubqueryDifferential, FixedSubqueries) {
  Pair db({"CREATE TABLE a(id INTEGER PRIMARY KEY, x, y TEXT)", "CREATE TABLE b(id INTEGER PRIMARY KEY, x INT, z REAL)",
           "CREATE TABLE e(id INTEGER PRIMARY KEY, x)"});
  load_keys(db);
  const char* queries[] = {
      "SELECT (SELECT 1)",
      "SELECT id, (SELECT id FROM b ORDER BY id DESC LIMIT 1) FROM a",
      "SELECT id, (SELECT id FROM b ORDER BY id DESC) FROM a",
      "SELECT id, (SELECT x FROM e) FROM a",
      "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM e)",
      "SELECT id FROM a WHERE NOT EXISTS (SELECT 1 FROM e)",
      "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE z > 3)",
      "SELECT id FROM a WHERE x IN (SELECT x FROM b)",
      "SELECT id FROM a WHERE x NOT IN (SELECT x FROM b)",
      "SELECT id FROM a WHERE x NOT IN (SELECT x FROM b WHERE x IS NOT NULL)",
      "SELECT id, x IN (SELECT x FROM b WHERE id < 5), x NOT IN (SELECT id FROM b) FROM a",
      "SELECT id FROM a WHERE id IN (SELECT id FROM b WHERE z IN (SELECT z FROM b WHERE id > 6))",
      "SELECT id FROM a WHERE id = (SELECT id FROM b ORDER BY id)",
      "SELECT a.id, b.id FROM a JOIN b ON b.id = (SELECT id + 8 FROM a ORDER BY id DESC)",
      "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.x = a.x)",
      "SELECT id FROM a WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.x = a.x)",
      "SELECT id, (SELECT b.id FROM b WHERE b.x = a.x ORDER BY b.id LIMIT 1 OFFSET 1) FROM a",
      "SELECT id, (SELECT b.id FROM b WHERE b.x = a.x ORDER BY b.id DESC) FROM a",
      "SELECT id, (SELECT z FROM b WHERE b.id = a.id) FROM a",
      "SELECT id FROM a WHERE x IN (SELECT x FROM b WHERE b.z > a.id)",
      "SELECT id FROM a WHERE x NOT IN (SELECT x FROM b WHERE b.z > a.id)",
      "SELECT id, x IN (SELECT b.x FROM b WHERE b.id > a.id) FROM a",
      "SELECT id, a.x + 1 IN (SELECT b.x + a.id FROM b) FROM a",
      "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.x = a.x AND EXISTS (SELECT 1 FROM e WHERE e.x = b.x))",
      "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.x = a.x AND b.z > (SELECT z FROM b ORDER BY z DESC LIMIT 1 OFFSET 3))",
      "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE EXISTS (SELECT 1 FROM e WHERE e.id = b.id AND a.id = 2))",
      "SELECT id FROM a WHERE (SELECT b.id FROM b WHERE b.id < a.id ORDER BY b.id LIMIT 1 OFFSET 2) IS NOT NULL",
      "SELECT a.id, b.id FROM a JOIN b ON a.x = b.x WHERE EXISTS (SELECT 1 FROM b AS c WHERE c.z = b.z AND c.id <> a.id)",
      "SELECT a.id, b.id FROM a JOIN b ON EXISTS (SELECT 1 FROM e WHERE e.x = a.x) OR b.id = a.id",
      "SELECT id, (SELECT b.id FROM b WHERE b.x = a.x ORDER BY b.id DESC), (SELECT b.z FROM b WHERE b.id < a.id ORDER BY z) FROM a",
      "SELECT id FROM a WHERE (x, y) IN (SELECT x, 'q' FROM b)",
      "SELECT id FROM a WHERE (x, id) IN ((1, 1), (2, 5))",
      "SELECT s.id FROM (SELECT id, x FROM a WHERE x IN (SELECT x FROM b)) AS s",
      "SELECT a.id, b.id FROM a LEFT JOIN b ON b.x = a.x AND EXISTS (SELECT 1 FROM b AS c WHERE c.z = b.z + 1)",
      "SELECT a.id, b.id FROM a LEFT JOIN b ON EXISTS (SELECT 1 FROM b AS c WHERE c.id = b.id + 2 AND c.x = a.x)",
      "SELECT a.id, b.id FROM a FULL JOIN b ON b.id = (SELECT c.id FROM b AS c WHERE c.x = a.x ORDER BY c.id)",
      "SELECT a.id, b.id FROM a RIGHT JOIN b ON a.x IN (SELECT c.x FROM b AS c WHERE c.id > b.id)",
      "SELECT a.id, b.id, (SELECT c.z FROM b AS c WHERE c.id = b.id) FROM a LEFT JOIN b ON NOT EXISTS (SELECT 1 FROM b AS c WHERE c.x = a.x) WHERE a.id < 6",
      // A correlated subquery in an inner join's ON before a RIGHT or FULL join, reading one or both sources.
      "SELECT a.id, b.id, c.id FROM a JOIN b ON EXISTS (SELECT 1 FROM b AS w WHERE w.x = a.x) RIGHT JOIN b AS c ON c.id = b.id",
      "SELECT a.id, b.id, c.id FROM a JOIN b ON b.id = a.id * 2 - 1 AND EXISTS (SELECT 1 FROM b AS w WHERE w.z = b.z + 1) RIGHT JOIN b AS c ON c.x = b.x",
      "SELECT a.id, b.id, c.id FROM a JOIN b ON b.x = a.x AND (SELECT count(*) FROM b AS w WHERE w.x = a.x) = 1 FULL JOIN b AS c ON c.id = a.id",
      // Aggregates, compounds and windows inside subqueries.
      "SELECT id FROM a WHERE x = (SELECT max(x) FROM b)",
      "SELECT id, (SELECT count(*) FROM b WHERE b.x = a.x) FROM a",
      "SELECT id FROM a WHERE x IN (SELECT x FROM b UNION SELECT 1)",
      "SELECT id, (SELECT x FROM b WHERE b.id < 4 EXCEPT SELECT 2 ORDER BY 1 LIMIT 1) FROM a",
      "SELECT s.id, s.r FROM (SELECT id, rank() OVER (ORDER BY x) AS r FROM a) AS s WHERE s.r < 4",
      "SELECT g, n FROM (SELECT x AS g, count(*) AS n FROM b GROUP BY x) WHERE n > 1",
  };
  for (const char* sql : queries) db.check(sql, false);
  db.check("SELECT id FROM a ORDER BY (SELECT b.z FROM b WHERE b.x = a.x ORDER BY b.z DESC), id", true);
  // Correlated IN answered as the whole test per row, not lowered to EXISTS probes first.
  db.ours.lower_correlated_in = false;
  for (const char* sql : {"SELECT id FROM a WHERE x IN (SELECT x FROM b WHERE b.z > a.id)",
                          "SELECT id FROM a WHERE x NOT IN (SELECT x FROM b WHERE b.z > a.id)",
                          "SELECT id, x IN (SELECT b.x FROM b WHERE b.id > a.id), x NOT IN (SELECT b.x FROM b WHERE b.x <> a.x) FROM a",
                          "SELECT id FROM a WHERE y NOT IN (SELECT b.x FROM b WHERE b.id = a.id OR b.x IS NULL)"})
    db.check(sql, false);
  db.ours.lower_correlated_in = true;
  db.check("SELECT id FROM a ORDER BY (SELECT z FROM b ORDER BY z DESC), id DESC LIMIT 3", true);
}


// A correlated subquery under a CASE arm, or on the right of an AND or OR,
// runs only for the rows that reach it: here every run of it fails (abs of
// the least integer), so only a row that reaches it may fail, as in SQLite.
TEST(SubqueryDifferential, SubqueriesUnderCaseArmsRunWhenReached) {
  Pair db({"CREATE TABLE t(a INTEGER PRIMARY KEY, b)", "CREATE TABLE u(x, y)"});
  for (std::int64_t a : {1, 2, 3}) db.insert("t", {oracle::Cell::of_integer(a), oracle::Cell::of_integer(a * 10)});
  db.insert("u", {oracle::Cell::of_integer(1), oracle::Cell::of_integer(INT64_MIN)});
  db.insert("u", {oracle::Cell::of_integer(2), oracle::Cell::of_integer(5)});
  for (const char* sql : {
           "SELECT a, CASE WHEN a > 5 THEN (SELECT abs(y) FROM u WHERE u.x = t.a) ELSE 0 END FROM t",
           "SELECT a, CASE WHEN a > 5 THEN EXISTS (SELECT 1 FROM u WHERE u.x = t.a AND abs(y) > 0) ELSE 0 END FROM t",
           "SELECT a, CASE WHEN a >= 2 THEN (SELECT abs(y) FROM u WHERE u.x = t.a) ELSE -1 END FROM t",
           "SELECT a, CASE a WHEN 1 THEN 'one' WHEN (SELECT abs(y) FROM u WHERE u.x = t.a + 1) THEN 'x' END FROM t",
           "SELECT a FROM t WHERE CASE WHEN a > 2 THEN (SELECT count(*) FROM u WHERE u.x < t.a) > 0 ELSE 1 END",
           "SELECT a, CASE WHEN a = 1 THEN (SELECT abs(y) FROM u WHERE u.x = t.a) END FROM t",  // fails on both
           "SELECT a, CASE WHEN a > 0 THEN (SELECT y FROM u WHERE u.x = t.a) ELSE (SELECT abs(y) FROM u WHERE u.x = t.a) END FROM t",
           "SELECT a, a > 5 AND (SELECT abs(y) FROM u WHERE u.x = t.a) > 0 FROM t",
           "SELECT a, a < 5 OR (SELECT abs(y) FROM u WHERE u.x = t.a) > 0 FROM t",
           "SELECT a, a <> 1 AND (b > 15 OR (SELECT abs(y) FROM u WHERE u.x = t.a) > 0) FROM t",
           "SELECT a, a = 1 AND (SELECT abs(y) FROM u WHERE u.x = t.a) > 0 FROM t",  // fails on both
           "SELECT a, NULL AND (SELECT abs(y) FROM u WHERE u.x = t.a) > 0 FROM t",  // fails on both
       })
    db.check(sql, false);
}

// EXISTS over a bare key lookup probes the tree with the outer row's value
// (rowid, secondary index, WITHOUT ROWID key) as the pipeline answers: text,
// real and NULL outer values, and a lookup with a further condition.
TEST(SubqueryDifferential, ExistsProbesOfKeys) {
  Pair db({"CREATE TABLE a(id INTEGER PRIMARY KEY, x, y TEXT)", "CREATE TABLE b(id INTEGER PRIMARY KEY, x INT, z REAL)",
           "CREATE INDEX b_x ON b(x)", "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID", "CREATE INDEX b_z ON b(z)"});
  load_keys(db);
  for (const char* k : {"p", "1", "abc"}) db.insert("w", {oracle::Cell::of_text(k), oracle::Cell::of_integer(1)});
  for (const char* sql : {"SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.id = a.x)",
                          "SELECT id FROM a WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.id = a.x)",
                          "SELECT id, EXISTS (SELECT 1 FROM b WHERE b.id = a.y) FROM a",
                          "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.x = a.x)",
                          "SELECT id FROM a WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.x = a.y)",
                          "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.z = a.x)",
                          "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM w WHERE w.k = a.y)",
                          "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM w WHERE w.k = a.x)",
                          "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.id = a.x AND b.z > 1)",
                          "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.id = a.id + 1 LIMIT 1 OFFSET 1)"})
    db.check(sql, false);
}


// Keyed lookups over joined tables run again and again with new parameter
// values, through the whole pipeline and through one compiled statement:
// every run answers for its own values.
TEST(JoinDifferential, KeyedLookupsWithNewParameters) {
  Pair db({"CREATE TABLE a(id INTEGER PRIMARY KEY, x, y TEXT)", "CREATE TABLE b(id INTEGER PRIMARY KEY, x INT, z REAL)",
           "CREATE INDEX b_x ON b(x)", "CREATE TABLE c(k TEXT PRIMARY KEY, v) WITHOUT ROWID"});
  load_keys(db);
  for (const char* k : {"p", "q", "1"}) db.insert("c", {oracle::Cell::of_text(k), oracle::Cell::of_integer(1)});
  const char* queries[] = {
      "SELECT a.id, b.id FROM a JOIN b ON b.id = a.x WHERE a.id = ?1",
      "SELECT a.id, b.z FROM a JOIN b ON b.x = a.x WHERE a.id = ?1",
      "SELECT a.id, b.id FROM a LEFT JOIN b ON b.id = a.id + ?1 WHERE a.id < 4",
      "SELECT a.id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.id = a.x + ?1)",
      "SELECT a.id, (SELECT b.z FROM b WHERE b.id = ?1) FROM a WHERE a.id = ?1",
      "SELECT a.id, b.id, b.z FROM a JOIN b ON b.x = a.x AND b.z > ?1 / 2.0 WHERE a.id > ?1",
      "SELECT a.id, c.k FROM a LEFT JOIN b ON b.x = a.x LEFT JOIN c ON c.k = a.y WHERE a.x = ?1 OR a.id = ?1",
      "SELECT a.id FROM a WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.x = a.x AND b.id > ?1)",
  };
  for (const char* sql : queries) {
    // Also through one compiled statement, built at the first run and run again.
    auto plan = db.ours.plan(sql);
    ASSERT_TRUE(plan) << sql;
    auto prepared = physical::run::prepare_any(*plan, db.ours.catalog());
    ASSERT_TRUE(prepared) << sql;
    compiled::Slot slot;
    for (const std::int64_t value : {1, 3, 5, 100, 2}) {
      const oracle::Cell cell = oracle::Cell::of_integer(value);
      const oracle::QueryResult theirs = db.sqlite.query(sql, std::vector<oracle::Cell>{cell});
      ASSERT_TRUE(theirs.status.ok()) << sql;
      db.ours.params().set(1, Value::integer(value));
      auto mine = db.ours.query(sql);
      ASSERT_TRUE(mine) << sql << ": " << mine.error().to_string();
      EXPECT_TRUE(oracle::same_rows_in_any_order(oracle_rows(mine->rows), theirs.rows)) << sql << " with " << value;
      auto kept = slot.run(*plan, db.ours.catalog(), *prepared, db.ours.params());
      ASSERT_TRUE(kept) << sql << ": " << kept.error().to_string();
      EXPECT_TRUE(oracle::same_rows_in_any_order(oracle_rows(*kept), theirs.rows)) << sql << " compiled, with " << value;
    }
    // Every one but the folded uncorrelated subquery stays compiled.
    EXPECT_EQ(slot.compiled(), std::string_view(sql).find("(SELECT b.z FROM b WHERE b.id = ?1)") == std::string_view::npos) << sql;
  }
}

}  // namespace
}  // namespace qv::exec
