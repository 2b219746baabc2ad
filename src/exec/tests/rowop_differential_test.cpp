// Aggregates, GROUP BY and HAVING, DISTINCT and compound SELECTs run through
// the executor and through SQLite over the same rows.
//
// Deliberate differences (none of these are generated below):
// - A bare column of an aggregate query with no min() or max() takes the
//   group's first row here; SQLite takes whichever row it saw last.
// - Within one batch of an integer column read in place, sum() adds exactly:
//   9223372036854775807, 1 and -1 give 9223372036854775807 here, where
//   SQLite, adding one by one, fails with "integer overflow".
// - A group key under NOCASE with a min() or max() beside it: SQLite shows
//   the key's value from the row that gave the min or max; here it is the
//   value of the group's first row.
// - median and the percentiles read a text or blob input as a number and
//   give NULL for a fraction out of range; SQLite fails ("input to median()
//   is not numeric", "the fraction argument to percentile() is not between
//   0.0 and 100.0"). Their inputs below are numbers.
// - geopoly_group_bbox over values none of which is a polygon is NULL here;
//   SQLite answers a box of four zero corners.
// - nth_value(x, 0) is NULL here; SQLite fails ("second argument to
//   nth_value must be a positive integer").
// - sum() over a frame that moves keeps the real form once a non-integer
//   entered it, as SQLite's own inverse steps do; but SQLite computes some
//   frames afresh and then answers an integer when only integers are left.
// - group_concat over a window whose frame holds only empty texts: SQLite
//   answers a text of one zero byte; here the empty text. Not generated.
// - Over a window, aggregates other than count, sum, total, avg, min, max
//   and group_concat with a literal separator are refused (code 21); SQLite
//   runs them.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "exec/testing/oracle_pair.h"

namespace qv::exec {
namespace {

using oracle::Cell;
using testing::OraclePair;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(RowOperatorDifferential, FixedAggregates) {
  OraclePair db({"CREATE TABLE t(k INTEGER PRIMARY KEY, a INTEGER, b TEXT COLLATE NOCASE, c REAL, d)",
                 "CREATE TABLE big(v INTEGER)", "CREATE TABLE e(x)", "CREATE TABLE mixed(v)",
                 "CREATE TABLE poly(p)"});
  const std::vector<std::vector<Cell>> rows{
      {Cell::of_integer(1), Cell::of_integer(10), Cell::of_text("abc"), Cell::of_real(1.5), Cell::null()},
      {Cell::of_integer(2), Cell::of_text("12"), Cell::of_text("ABC"), Cell::of_integer(3), Cell::of_text("x")},
      {Cell::of_integer(3), Cell::null(), Cell::of_text("ab "), Cell::null(), Cell::of_real(2.0)},
      {Cell::of_integer(4), Cell::of_text("zz"), Cell::null(), Cell::of_text("4.5"), Cell::of_integer(7)},
      {Cell::of_integer(5), Cell::of_integer(-3), Cell::of_text("Abc"), Cell::of_real(0.25), Cell::of_blob("\x01\x02")},
      {Cell::of_integer(6), Cell::of_integer(10), Cell::of_text("b"), Cell::of_real(-2.0), Cell::of_text("0.5")},
  };
  for (const auto& r : rows) db.insert("t", r);
  for (std::int64_t v : {9223372036854775807LL, 1LL}) db.insert("big", {Cell::of_integer(v)});
  for (const Cell& v : {Cell::of_integer(9223372036854775807LL), Cell::of_integer(1), Cell::of_real(0.5),
                        Cell::of_integer(-9223372036854775807LL - 1), Cell::of_text("12"), Cell::of_text("abc")})
    db.insert("mixed", {v});
  for (const char* p : {"[[0,0],[2,0],[2,1],[0,0]]", "[[-1,3],[1,3],[1,5],[-1,3]]", "not a polygon"})
    db.insert("poly", {Cell::of_text(p)});
  const char* unordered[] = {
      "SELECT count(*), count(a), count(b), count(d) FROM t",
      "SELECT sum(a), total(a), avg(a), min(a), max(a) FROM t",
      "SELECT sum(c), total(c), avg(c), min(c), max(c) FROM t",
      "SELECT sum(b), total(b), avg(d), min(d), max(d), min(b), max(b) FROM t",
      "SELECT count(*), sum(a), total(a), avg(a), min(a), group_concat(a), json_group_array(a) FROM t WHERE k > 100",
      "SELECT count(*) FROM e",
      "SELECT count(*)",
      "SELECT count(*) WHERE 0",
      "SELECT sum(v) FROM big",
      "SELECT total(v), avg(v) FROM big",
      "SELECT sum(v), total(v), avg(v), count(v), min(v), max(v) FROM mixed",
      "SELECT geopoly_json(geopoly_group_bbox(p)), geopoly_group_bbox(p) IS NULL FROM poly",
      "SELECT sum(v), total(v) FROM mixed WHERE typeof(v) = 'integer'",
      "SELECT sum(v) FROM mixed WHERE v > 0 AND typeof(v) = 'integer'",
      "SELECT group_concat(a), group_concat(a, '; '), group_concat(b, a), string_agg(b, '-') FROM t",
      "SELECT group_concat(b ORDER BY c DESC), group_concat(a, '|' ORDER BY b, k DESC) FROM t",
      "SELECT json_group_array(a), json_group_array(json_object('k', k)), json_group_object(b, c) FROM t",
      "SELECT json_group_array(a ORDER BY k DESC), jsonb_group_array(k) = jsonb(json_group_array(k)) FROM t",
      "SELECT count(DISTINCT b), count(DISTINCT a), sum(DISTINCT a), group_concat(DISTINCT b) FROM t",
      "SELECT count(*) FILTER (WHERE a > 0), sum(a) FILTER (WHERE d), count(*) FILTER (WHERE d) FROM t",
      "SELECT median(a + 0), percentile(k, 25), percentile_cont(c + 0, 0.5), percentile_disc(c + 0, 0.5) FROM t",
      "SELECT percentile(k, 100), percentile(k, 0), median(k), percentile_disc(k, 0.5), percentile_cont(k, 0.5) FROM t",
      "SELECT median(k) FROM t WHERE k > 100",
      "SELECT b, count(*), sum(a) FROM t GROUP BY b",
      "SELECT b COLLATE BINARY, count(*) FROM t GROUP BY b COLLATE BINARY",
      "SELECT a, count(*), group_concat(k) FROM t GROUP BY a",
      "SELECT typeof(a), count(*) FROM t GROUP BY typeof(a) HAVING count(*) > 1",
      "SELECT a, max(c), k FROM t GROUP BY a",
      "SELECT a, min(c), k, d FROM t GROUP BY a",
      "SELECT min(c), k, b FROM t",
      "SELECT a % 2, sum(c) FROM t WHERE k < 6 GROUP BY 1",
      "SELECT count(*) FROM t GROUP BY d HAVING sum(k) > 2",
      "SELECT sum(k) * 2 + count(*), max(b) || '!' FROM t",
      "SELECT DISTINCT b FROM t",
      "SELECT DISTINCT a, b FROM t",
      "SELECT DISTINCT a FROM t WHERE k > 1",
      "SELECT DISTINCT count(*) FROM t GROUP BY b",
      "SELECT a FROM t UNION SELECT b FROM t",
      "SELECT a FROM t UNION ALL SELECT b FROM t",
      "SELECT b FROM t INTERSECT SELECT 'ABC'",
      "SELECT b FROM t EXCEPT SELECT 'ABC'",
      "SELECT 2 UNION SELECT 1 UNION SELECT 2",
      "SELECT NULL UNION SELECT NULL",
      "SELECT NULL INTERSECT SELECT NULL",
      "SELECT NULL EXCEPT SELECT NULL",
      "SELECT 1 EXCEPT SELECT 2 WHERE 0",
      "SELECT 1 INTERSECT SELECT 2 WHERE 0",
      "SELECT a, b FROM t UNION SELECT k, d FROM t WHERE k < 3",
      "SELECT count(*) FROM t UNION ALL SELECT sum(k) FROM t",
  };
  for (const char* sql : unordered) db.check(sql, false);
  const char* ordered[] = {
      "SELECT b, count(*) FROM t GROUP BY b ORDER BY count(*) DESC, b",
      "SELECT a, sum(k) FROM t GROUP BY a ORDER BY a DESC LIMIT 2",
      "SELECT a, sum(k) FROM t GROUP BY a ORDER BY 2 LIMIT 2 OFFSET 1",
      "SELECT DISTINCT b FROM t ORDER BY b",
      "SELECT DISTINCT a FROM t ORDER BY a LIMIT 3",
      "SELECT a FROM t UNION SELECT b FROM t ORDER BY 1",
      "SELECT a FROM t UNION ALL SELECT b FROM t ORDER BY 1 DESC LIMIT 4",
      "SELECT k, a FROM t UNION SELECT k, b FROM t ORDER BY 1, 2 LIMIT 5 OFFSET 2",
      "SELECT k FROM t EXCEPT SELECT a FROM t ORDER BY k DESC",
      "SELECT b AS x FROM t INTERSECT SELECT b FROM t WHERE k > 2 ORDER BY x",
  };
  for (const char* sql : ordered) db.check(sql, true);
}

// Groups that arrive in the source's order (the row id, a WITHOUT ROWID
// key, an index walked for its range) are aggregated as they stream past:
// keys equal as numbers (1, 1.0), NULL keys, keys apart by type, filters
// between the scan and the groups.
TEST(RowOperatorDifferential, GroupsInTheSourcesOrder) {
  OraclePair db({"CREATE TABLE t(k INTEGER PRIMARY KEY, a, b TEXT)", "CREATE INDEX t_a ON t(a)",
                 "CREATE TABLE w(g, n INTEGER, v, PRIMARY KEY(g, n)) WITHOUT ROWID"});
  const Cell keys[] = {Cell::of_integer(1), Cell::of_real(1.0), Cell::null(), Cell::of_text("1"),
                       Cell::of_integer(2), Cell::of_real(2.5), Cell::of_text("b"), Cell::null()};
  for (std::int64_t i = 0; i < 40; ++i) {
    db.insert("t", {Cell::of_integer(i * 3 + 1), keys[(i * 5) % 8], Cell::of_text(i % 3 ? "x" : "y")});
    db.insert("w", {keys[i % 8].type == oracle::Type::Null ? Cell::of_integer(0) : keys[i % 8],
                    Cell::of_integer(i), Cell::of_integer(i % 7)});
  }
  for (const char* sql : {
           "SELECT k, count(*), max(b) FROM t GROUP BY k",
           "SELECT k, a, count(*) FROM t GROUP BY k, a",
           "SELECT count(*), sum(k) FROM t WHERE b = 'x' GROUP BY k",
           "SELECT a, count(*), sum(k) FROM t WHERE a IS NOT NULL AND a < 3 GROUP BY a",
           "SELECT a, count(*) FROM t WHERE a > 0 GROUP BY a HAVING count(*) > 4",
           "SELECT g, count(*), sum(v) FROM w GROUP BY g",
           "SELECT g, n, v FROM w GROUP BY g, n",
           "SELECT n, count(*) FROM w GROUP BY n",
       }) {
    db.check(sql, false);
  }
  for (const char* sql : {"SELECT k, count(*) FROM t GROUP BY k ORDER BY k DESC LIMIT 3",
                          "SELECT g, sum(v) FROM w GROUP BY g ORDER BY g", "SELECT k FROM t GROUP BY k LIMIT 4 OFFSET 2"})
    db.check(sql, true);
}

// Groups streamed over a walk in either direction pass each group on as it
// closes and stop at the LIMIT: keys of an index walked backwards (NULLs,
// numbers equal as 1 and 1.0, texts), a descending index, NOCASE and RTRIM
// keys, a WITHOUT ROWID key declared descending, ranges, HAVING, OFFSET,
// groups of one row and an empty table; and groups found by hashing, which
// leave in key order, under an ORDER BY of their keys in either direction.
TEST(RowOperatorDifferential, GroupsStreamInEitherDirectionAndStopAtTheLimit) {
  OraclePair db({"CREATE TABLE t(k INTEGER PRIMARY KEY, a, b TEXT COLLATE NOCASE, c TEXT COLLATE RTRIM, d INTEGER)",
                 "CREATE INDEX t_a ON t(a)", "CREATE INDEX t_b ON t(b)", "CREATE INDEX t_c ON t(c)",
                 "CREATE INDEX t_d ON t(d DESC)",
                 "CREATE TABLE w(g TEXT, n INTEGER, v, PRIMARY KEY(g DESC, n)) WITHOUT ROWID",
                 "CREATE TABLE e(x INTEGER PRIMARY KEY, y)", "CREATE INDEX e_y ON e(y)",
                 "CREATE TABLE h(x, y TEXT COLLATE NOCASE, z INTEGER)",
                 "CREATE TABLE x(k TEXT PRIMARY KEY, p INTEGER, q) WITHOUT ROWID", "CREATE INDEX x_p ON x(p)",
                 "CREATE TABLE z(c0 INT, c1, PRIMARY KEY(c0, c1)) WITHOUT ROWID", "CREATE INDEX z_e ON z(c1 + 1)"});
  const Cell keys[] = {Cell::of_integer(1), Cell::of_real(1.0), Cell::null(),       Cell::of_text("1"),
                       Cell::of_integer(-4), Cell::of_real(2.5), Cell::of_text("b"), Cell::of_blob("\x01")};
  const char* texts[] = {"ab", "x", "AB", "x ", "b", "y  ", "Ab", "y"};
  for (std::int64_t i = 0; i < 60; ++i) {
    const Cell text = Cell::of_text(texts[(i * 3) % 8]);
    const Cell d = i % 9 == 0 ? Cell::null() : Cell::of_integer((i * 7) % 11);
    db.insert("t", {Cell::of_integer(i * 2 + 1), keys[(i * 5) % 8], text, text, d});
    db.insert("w", {Cell::of_text(texts[i % 8]), Cell::of_integer(i), Cell::of_integer(i % 7)});
    db.insert("h", {keys[(i * 3) % 8], text, Cell::of_integer(i % 4)});
    db.insert("x", {Cell::of_text("k" + std::to_string((i * 7) % 60)), i % 7 == 0 ? Cell::null() : Cell::of_integer(i % 5),
                    Cell::of_integer(i)});
    db.insert("z", {Cell::of_integer(i % 4), i % 3 == 0 ? Cell::of_blob("") : Cell::of_real(static_cast<double>(i) * 1.5)});
  }
  for (const char* sql : {
           "SELECT a, count(*) FROM t GROUP BY a ORDER BY a DESC LIMIT 4",
           "SELECT a, count(*), sum(k), max(k) FROM t GROUP BY a ORDER BY a DESC",
           "SELECT a, count(*) FROM t GROUP BY a ORDER BY a DESC LIMIT 3 OFFSET 2",
           "SELECT a, count(*) FROM t GROUP BY a ORDER BY a LIMIT 3 OFFSET 1",
           "SELECT a, count(*) FROM t GROUP BY a LIMIT 2 OFFSET 1",
           "SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > 7 ORDER BY a DESC LIMIT 2",
           "SELECT a, count(*) FROM t WHERE a > 1 GROUP BY a ORDER BY a DESC LIMIT 2",
           "SELECT a, count(*) FROM t WHERE a < 'b' GROUP BY a ORDER BY a DESC",
           "SELECT a FROM t GROUP BY a ORDER BY a DESC NULLS FIRST LIMIT 3",
           "SELECT a FROM t GROUP BY a ORDER BY a NULLS LAST LIMIT 3",
           "SELECT lower(b), count(*) FROM t GROUP BY b ORDER BY b DESC LIMIT 3",
           "SELECT rtrim(c), count(*) FROM t GROUP BY c ORDER BY c DESC",
           "SELECT d, count(*) FROM t GROUP BY d ORDER BY d DESC LIMIT 3",
           "SELECT d, count(*) FROM t GROUP BY d ORDER BY d LIMIT 3",
           "SELECT d, sum(k) FROM t WHERE d > 3 GROUP BY d ORDER BY d",
           "SELECT k, count(*) FROM t GROUP BY k ORDER BY k DESC LIMIT 2",
           "SELECT k, a FROM t GROUP BY k ORDER BY k DESC LIMIT 3 OFFSET 57",
           "SELECT g, count(*), sum(v) FROM w GROUP BY g ORDER BY g DESC LIMIT 2",
           "SELECT g, count(*) FROM w GROUP BY g ORDER BY g",
           "SELECT g, n, v FROM w GROUP BY g, n ORDER BY g DESC, n DESC LIMIT 5",
           "SELECT g, n FROM w WHERE g > 'b' GROUP BY g, n ORDER BY g, n LIMIT 4",
           "SELECT y, count(*) FROM e GROUP BY y ORDER BY y DESC LIMIT 2",
           "SELECT x, count(*) FROM e GROUP BY x ORDER BY x DESC",
           "SELECT DISTINCT a FROM t ORDER BY a DESC LIMIT 4",
           "SELECT DISTINCT d FROM t ORDER BY d LIMIT 3 OFFSET 1",
           "SELECT DISTINCT lower(b) FROM t ORDER BY 1 DESC",
           "SELECT x, count(*) FROM h GROUP BY x ORDER BY x LIMIT 3",
           "SELECT x, count(*) FROM h GROUP BY x ORDER BY x DESC LIMIT 3 OFFSET 1",
           "SELECT lower(y), count(*) FROM h GROUP BY y ORDER BY y DESC",
           "SELECT x, lower(y), count(*) FROM h GROUP BY x, y ORDER BY x DESC, y",
           "SELECT x, z, count(*) FROM h GROUP BY x, z ORDER BY x, z DESC LIMIT 5",
           "SELECT x, count(*) FROM h GROUP BY x ORDER BY x NULLS LAST",
           "SELECT x, count(*) FROM h GROUP BY x ORDER BY x DESC NULLS FIRST",
           "SELECT z, count(*) FROM h GROUP BY z HAVING count(*) > 14 ORDER BY z DESC",
           "SELECT z, count(*) FROM h WHERE 0 GROUP BY z ORDER BY z DESC",
           // A WITHOUT ROWID table's secondary index that does not cover the query is read as the table.
           "SELECT p, q, k FROM x INDEXED BY x_p WHERE p > 1 ORDER BY p, k",
           "SELECT p, count(*), max(q) FROM x INDEXED BY x_p GROUP BY p ORDER BY p DESC",
           "SELECT DISTINCT p, q % 2 FROM x INDEXED BY x_p WHERE p >= 0 ORDER BY p, 2",
       }) {
    db.check(sql, true);
  }
  // DISTINCT over a full scan read through a covering index in the table's place.
  for (const char* sql : {"SELECT DISTINCT c0 FROM z", "SELECT count(*) FROM (SELECT DISTINCT c0 FROM z)",
                          "SELECT p, max(q) FROM x INDEXED BY x_p GROUP BY p"})
    db.check(sql, false);
}

// Sorts by key bytes in every direction and NULL placement: mixed types
// (integers and reals equal as numbers, texts and blobs holding zero and
// 0xFF bytes, empty values, the integer extremes), NOCASE and RTRIM texts,
// several keys with their own directions, a LIMIT too large for a top-N.
TEST(RowOperatorDifferential, SortsByKeyBytesInEveryDirection) {
  OraclePair db({"CREATE TABLE s(k INTEGER PRIMARY KEY, v, t TEXT COLLATE NOCASE, r TEXT COLLATE RTRIM, u INTEGER)"});
  const Cell values[] = {Cell::of_integer(3),  Cell::of_real(3.0),   Cell::null(),
                         Cell::of_text(""),     Cell::of_text(std::string_view("a\0b", 3)), Cell::of_text("a"),
                         Cell::of_blob(std::string("\0\xff", 2)), Cell::of_blob(""),
                         Cell::of_integer(INT64_MIN), Cell::of_integer(INT64_MAX), Cell::of_real(-0.5),
                         Cell::of_text("ab"),   Cell::of_blob("\xff")};
  const char* texts[] = {"Bee", "bee", "apple", "", "APPLE ", "b", "Apple", "bee  "};
  for (std::int64_t i = 0; i < 90; ++i) {
    const Cell text = i % 11 == 0 ? Cell::null() : Cell::of_text(texts[(i * 5) % 8]);
    db.insert("s", {Cell::of_integer(i), values[(i * 7) % 13], text, text,
                    i % 6 == 0 ? Cell::null() : Cell::of_integer(i % 4)});
  }
  for (const char* sql : {
           "SELECT k, v FROM s ORDER BY v, k",
           "SELECT k, v FROM s ORDER BY v DESC, k",
           "SELECT k, v FROM s ORDER BY v NULLS LAST, k DESC",
           "SELECT k, v FROM s ORDER BY v DESC NULLS FIRST, k",
           "SELECT k, t FROM s ORDER BY t, k",
           "SELECT k, t FROM s ORDER BY t DESC, k DESC",
           "SELECT k, r FROM s ORDER BY r DESC NULLS FIRST, k",
           "SELECT k, r FROM s ORDER BY r, k DESC",
           "SELECT k, u, v FROM s ORDER BY u DESC, v, k DESC",
           "SELECT k, u, t FROM s ORDER BY u NULLS LAST, t DESC NULLS LAST, k",
           "SELECT k, v FROM s ORDER BY v COLLATE NOCASE DESC, k LIMIT 100000 OFFSET 7",
           "SELECT k FROM s WHERE u = 2 ORDER BY t DESC, k",
           "SELECT k FROM s WHERE 0 ORDER BY v",
       }) {
    db.check(sql, true);
  }
  db.check("SELECT count(*), sum(length(t)), max(k) FROM (SELECT k, t FROM s ORDER BY t DESC, k)", false);
}

TEST(RowOperatorDifferential, FixedWindows) {
  OraclePair db({"CREATE TABLE t(k INTEGER PRIMARY KEY, g TEXT, x INTEGER, y)"});
  const char* groups[] = {"a", "b", "a", "c", "b", "a", "a", "c", "b", "a"};
  const std::int64_t xs[] = {1, 1, 2, 3, 3, 3, 5, 8, 8, 13};
  for (std::int64_t k = 0; k < 10; ++k)
    db.insert("t", {Cell::of_integer(k + 1), Cell::of_text(groups[k]), Cell::of_integer(xs[k]),
                    k % 4 == 0 ? Cell::null() : k % 3 == 0 ? Cell::of_text("t" + std::to_string(k)) : Cell::of_real(0.5 * k)});
  const char* unordered[] = {
      "SELECT k, row_number() OVER (ORDER BY x, k), rank() OVER (ORDER BY x), dense_rank() OVER (ORDER BY x) FROM t",
      "SELECT k, percent_rank() OVER (ORDER BY x), cume_dist() OVER (ORDER BY x) FROM t",
      "SELECT k, percent_rank() OVER (PARTITION BY g ORDER BY x), cume_dist() OVER (PARTITION BY g) FROM t",
      "SELECT k, ntile(4) OVER (ORDER BY k), ntile(20) OVER (PARTITION BY g ORDER BY k), ntile(3) OVER () FROM t",
      "SELECT k, lag(x) OVER (ORDER BY k), lag(x, 2, 'd') OVER (ORDER BY k), lead(x, -1) OVER (ORDER BY k), lead(y, 2) OVER (PARTITION BY g ORDER BY k) FROM t",
      "SELECT k, first_value(y) OVER (ORDER BY k), last_value(y) OVER (ORDER BY k), nth_value(x, 3) OVER (ORDER BY k) FROM t",
      "SELECT k, nth_value(x, 2) OVER (PARTITION BY g ORDER BY k ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) FROM t",
      "SELECT k, sum(x) OVER (ORDER BY k ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING), sum(x) OVER (ORDER BY k ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING EXCLUDE CURRENT ROW) FROM t",
      "SELECT k, count(*) OVER (ORDER BY k ROWS BETWEEN 2 FOLLOWING AND 3 FOLLOWING), sum(x) OVER (ORDER BY k ROWS BETWEEN 2 FOLLOWING AND 3 FOLLOWING), first_value(x) OVER (ORDER BY k ROWS BETWEEN 2 FOLLOWING AND 3 FOLLOWING) FROM t",
      "SELECT k, sum(x) OVER (ORDER BY x RANGE BETWEEN 1 PRECEDING AND CURRENT ROW), count(*) OVER (ORDER BY x RANGE BETWEEN 2 PRECEDING AND 3 FOLLOWING) FROM t",
      "SELECT k, sum(x) OVER (ORDER BY x DESC RANGE BETWEEN 1 PRECEDING AND 2 FOLLOWING), max(k) OVER (ORDER BY x DESC RANGE 3 PRECEDING) FROM t",
      "SELECT k, count(*) OVER (ORDER BY y RANGE BETWEEN 1 PRECEDING AND 1 FOLLOWING), sum(k) OVER (ORDER BY y RANGE BETWEEN CURRENT ROW AND 2 FOLLOWING) FROM t",
      "SELECT k, group_concat(k, '.') OVER (ORDER BY x GROUPS BETWEEN 1 PRECEDING AND 1 FOLLOWING), count(*) OVER (ORDER BY x GROUPS 2 PRECEDING) FROM t",
      "SELECT k, group_concat(k) OVER (ORDER BY x, k ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW EXCLUDE TIES), group_concat(k) OVER (ORDER BY x RANGE BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING EXCLUDE GROUP) FROM t",
      "SELECT k, group_concat(k, ';') OVER (ORDER BY x RANGE BETWEEN 1 PRECEDING AND 1 FOLLOWING EXCLUDE TIES) FROM t",
      "SELECT k, count(*) FILTER (WHERE y) OVER (ORDER BY k), sum(x) FILTER (WHERE x > 2) OVER (PARTITION BY g ORDER BY k ROWS 1 PRECEDING) FROM t",
      "SELECT k, avg(x) OVER (PARTITION BY g ORDER BY k ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING), total(y) OVER (PARTITION BY g), min(y) OVER (ORDER BY k), max(y) OVER (PARTITION BY g ORDER BY k DESC) FROM t",
      "SELECT k, count(*) OVER (), group_concat(g) OVER (), group_concat(g, '; ') OVER (), count(y) OVER () FROM t",
      "SELECT k, sum(x) OVER (ORDER BY k) + (SELECT max(x) FROM t) FROM t WHERE x < (SELECT avg(x) FROM t)",
      "SELECT k, rank() OVER (ORDER BY x) FROM t WHERE g IN (SELECT g FROM t WHERE x > 7)",
      "SELECT k, rank() OVER (ORDER BY x), rank() OVER (ORDER BY y), row_number() OVER (PARTITION BY g ORDER BY k DESC) FROM t",
      "SELECT k, x + rank() OVER (ORDER BY x), sum(x) OVER w, count(*) OVER w FROM t WINDOW w AS (PARTITION BY g ORDER BY k)",
      "SELECT g, sum(x), rank() OVER (ORDER BY sum(x)), count(*) OVER () FROM t GROUP BY g",
      "SELECT DISTINCT rank() OVER (ORDER BY x) FROM t",
      "SELECT k, sum(x) OVER (PARTITION BY g ORDER BY k) FROM t WHERE x > 1",
      "SELECT ntile(0) OVER (ORDER BY k) FROM t",
      "SELECT count(*) OVER (), row_number() OVER (ORDER BY 1), 5 + rank() OVER ()",
      "SELECT k, count(*) OVER () FROM t WHERE 0",
      "SELECT ntile(NULL) OVER (ORDER BY k) FROM t",
      "SELECT k, json_group_array(y) OVER (ORDER BY k), json_group_object(k, x) OVER (PARTITION BY g ORDER BY k ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM t",
      "SELECT k, json_group_array(json_array(x, y)) OVER (PARTITION BY g ORDER BY k), json_group_object(k, json('[1]')) OVER (ORDER BY k ROWS 1 PRECEDING) FROM t",
      "SELECT k, json_group_array(x) FILTER (WHERE x > 2) OVER (ORDER BY k GROUPS BETWEEN 1 PRECEDING AND CURRENT ROW EXCLUDE CURRENT ROW) FROM t",
  };
  for (const char* sql : unordered) db.check(sql, false);
  const char* ordered[] = {
      "SELECT x, row_number() OVER (ORDER BY x, k) FROM t ORDER BY x DESC, k DESC",
      "SELECT k, sum(x) OVER (ORDER BY k) FROM t ORDER BY 2 DESC LIMIT 2 OFFSET 1",
      "SELECT k, rank() OVER (PARTITION BY g ORDER BY x) AS r FROM t ORDER BY r, k",
      "SELECT k FROM t ORDER BY lag(x) OVER (ORDER BY k), k",
  };
  for (const char* sql : ordered) db.check(sql, true);
  const auto refused = db.ours.query("SELECT group_concat(g, g) OVER () FROM t");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("group_concat with a computed separator"), std::string_view::npos);
}

// Random rows and random aggregate, DISTINCT and compound queries. Values are
// small integers, quarters and a few texts, so that sums are exact whatever
// order rows arrive in; group_concat and json_group_array order their input
// by a unique key. QV_SEED replays one seed, QV_ROUNDS runs longer.
struct Generator {
  std::mt19937_64 rng;
  explicit Generator(std::uint64_t seed) : rng(seed) {}
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng() % n); }
  template <class T>
  const T& one(const std::vector<T>& items) { return items[pick(items.size())]; }

  Cell value() {
    static const std::vector<std::string> texts{"abc", "ABC", "abc ", "b", "B", "12", " 7", "", "x"};
    switch (pick(7)) {
      case 0: return Cell::null();
      case 1:
      case 2: return Cell::of_integer(static_cast<std::int64_t>(pick(9)) - 4);
      // Odd quarters: no real equals an integer, so that values equal across
      // types (1 and 1.0) never meet in one key, whose shown value would hang
      // on arrival order.
      case 3: return Cell::of_real(static_cast<double>(2 * static_cast<int>(pick(9)) - 9) / 4.0);
      default: return Cell::of_text(one(texts));
    }
  }
  std::string column() { return one(std::vector<std::string>{"a", "b", "c", "d", "k"}); }
  std::string predicate() {
    static const std::vector<std::string> forms{"{} > 0", "{} IS NULL", "{} NOT NULL", "{} = 'abc'", "{} < 2",
                                                "{} IN (1, 'b', 0.5)", "{} BETWEEN -1 AND 1", "{}"};
    std::string f = one(forms);
    f.replace(f.find("{}"), 2, column());
    return f;
  }
  std::string aggregate() {
    static const std::vector<std::string> forms{
        "count(*)", "count({})", "sum({})", "total({})", "avg({})", "min({})", "max({})", "count(DISTINCT {})",
        "sum(DISTINCT {})", "group_concat({} ORDER BY {}, k)", "group_concat({}, '/' ORDER BY k DESC)",
        "json_group_array({} ORDER BY k)", "median({} + 0)", "percentile({} + 0, 40)", "percentile_disc({} + 0, 0.25)",
        "count(*) FILTER (WHERE {})", "sum({}) FILTER (WHERE {} > 0)", "max(upper({}) COLLATE NOCASE)",
        "min(DISTINCT {})", "avg(DISTINCT {})"};
    std::string f = one(forms);
    for (std::size_t at; (at = f.find("{}")) != std::string::npos;) f.replace(at, 2, column());
    return f;
  }
  std::string group_key() {
    static const std::vector<std::string> forms{"{}", "typeof({})", "length({})", "{} IS NULL"};
    std::string f = one(forms);
    f.replace(f.find("{}"), 2, column());
    return f;
  }
  // One window call: PARTITION BY maybe, ORDER BY either total (x, k) or
  // with ties (x alone, where only functions blind to the order among peers
  // and frames of whole peer groups are generated), and a frame.
  std::string window_call() {
    const std::string x = column();
    const bool ordered = pick(6) != 0;
    const bool total = ordered && pick(2);
    std::string over = pick(2) ? "PARTITION BY " + one(std::vector<std::string>{"a", "b", "typeof(d)", "c IS NULL"}) + " " : "";
    if (ordered) over += "ORDER BY " + x + (pick(3) == 0 ? " DESC" : "") + (total ? ", k" : "");
    static const std::vector<std::string> exclusions{"", "", " EXCLUDE CURRENT ROW", " EXCLUDE GROUP", " EXCLUDE TIES",
                                                     " EXCLUDE NO OTHERS"};
    // Bounds by rank: UNBOUNDED PRECEDING, n PRECEDING, CURRENT ROW, n
    // FOLLOWING, UNBOUNDED FOLLOWING; a start ranked after its end is a frame
    // SQLite refuses.
    const std::size_t start_rank = pick(4);
    const std::size_t end_rank = start_rank + pick(5 - start_rank);
    auto bound = [&](bool start) {
      switch (start ? start_rank : std::max<std::size_t>(end_rank, 1)) {
        case 0: return std::string("UNBOUNDED PRECEDING");
        case 1: return std::to_string(pick(3)) + " PRECEDING";
        case 2: return std::string("CURRENT ROW");
        case 3: return std::to_string(pick(3)) + " FOLLOWING";
        default: return std::string("UNBOUNDED FOLLOWING");
      }
    };
    std::string frame;
    const std::size_t unit = pick(4);
    if (unit > 0 && ordered) {
      // RANGE with an offset wants one ORDER BY term: then the order is x alone.
      std::string u = unit == 1 ? "ROWS" : unit == 2 ? "GROUPS" : "RANGE";
      if (!total && u == "ROWS") u = "GROUPS";
      std::string s = bound(true), e = bound(false);
      if (u == "RANGE" && total && (s.find("ING") != std::string::npos && s.find("UNBOUNDED") == std::string::npos))
        s = "CURRENT ROW";
      if (u == "RANGE" && total && (e.find("ING") != std::string::npos && e.find("UNBOUNDED") == std::string::npos))
        e = "UNBOUNDED FOLLOWING";
      frame = " " + u + " BETWEEN " + s + " AND " + e + one(exclusions);
      if (!total && (frame.find("EXCLUDE CURRENT") != std::string::npos || frame.find("EXCLUDE TIES") != std::string::npos))
        frame = " " + u + " BETWEEN " + s + " AND " + e;
    }
    // sum over integers only: see the differences above.
    std::vector<std::string> calls{"count(*)", "count({})", "sum(length({}))", "total({})", "avg({})", "min({})", "max({})",
                                   "rank()", "dense_rank()", "percent_rank()", "cume_dist()",
                                   "count(*) FILTER (WHERE {})", "sum(k) FILTER (WHERE {} > 0)"};
    if (total) {
      for (const char* c : {"row_number()", "ntile(3)", "lag({})", "lead({}, 2, 'z')", "lag({}, -1)", "first_value({})",
                            "last_value({})", "nth_value({}, 2)", "group_concat(k || {}, '.')"})
        calls.push_back(c);
    }
    std::string f = one(calls);
    for (std::size_t at; (at = f.find("{}")) != std::string::npos;) f.replace(at, 2, column());
    return f + " OVER (" + over + frame + ")";
  }
  std::string simple_select() {
    std::string sql = "SELECT " + column() + (pick(2) ? ", " + column() : "") + " FROM t";
    if (pick(2)) sql += " WHERE " + predicate();
    return sql;
  }
};

TEST(RowOperatorDifferential, RandomQueries) {
  const std::uint64_t first = env_or("QV_SEED", 20261219);
  const std::uint64_t rounds = std::getenv("QV_SEED") ? 1 : env_or("QV_ROUNDS", 6);
  std::printf("row operator differential: seeds %llu to %llu\n", static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(first + rounds - 1));
  std::size_t compared = 0;
  for (std::uint64_t seed = first; seed < first + rounds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Generator g(seed);
    // Keys equal under NOCASE but shown differently would hang on arrival
    // order too: NOCASE keys are left to the fixed cases.
    std::vector<std::string> creates{"CREATE TABLE t(k INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, d)"};
    if (g.pick(2)) creates.push_back("CREATE INDEX t_a ON t(a)");
    if (g.pick(2)) creates.push_back("CREATE INDEX t_b ON t(b)");
    OraclePair db(creates);
    const std::size_t rows = 20 + g.pick(150);
    for (std::size_t r = 0; r < rows; ++r)
      db.insert("t", {Cell::of_integer(static_cast<std::int64_t>(r + 1)), g.value(), g.value(), g.value(), g.value()});
    for (int q = 0; q < 60; ++q) {
      std::string sql;
      bool ordered = false;
      switch (g.pick(5)) {
        case 4: {  // window calls; k makes every row unique
          sql = "SELECT k, " + g.window_call();
          for (std::size_t n = g.pick(3); n > 0; --n) sql += ", " + g.window_call();
          sql += " FROM t";
          if (g.pick(3) == 0) sql += " WHERE " + g.predicate();
          break;
        }
        case 0: {  // aggregates, maybe grouped
          const bool grouped = g.pick(3) != 0;
          const std::string key = g.group_key();
          sql = "SELECT " + std::string(grouped ? key + ", " : "") + g.aggregate();
          for (std::size_t n = g.pick(3); n > 0; --n) sql += ", " + g.aggregate();
          sql += " FROM t";
          if (g.pick(2)) sql += " WHERE " + g.predicate();
          if (grouped) {
            sql += " GROUP BY " + key;
            if (g.pick(3) == 0) sql += " HAVING count(*) > 1";
            if (g.pick(2)) {  // group keys are distinct: the order is total
              ordered = true;
              sql += " ORDER BY 1 DESC LIMIT " + std::to_string(g.pick(6));
            }
          }
          break;
        }
        case 1: {  // DISTINCT
          const bool two = g.pick(2);
          sql = "SELECT DISTINCT " + g.column() + (two ? ", " + g.group_key() : "") + " FROM t";
          if (g.pick(2)) sql += " WHERE " + g.predicate();
          if (g.pick(2)) {
            ordered = true;
            sql += std::string(two ? " ORDER BY 1, 2" : " ORDER BY 1") + " LIMIT " + std::to_string(1 + g.pick(8));
          }
          break;
        }
        default: {  // compounds
          static const std::vector<std::string> ops{" UNION ", " UNION ALL ", " INTERSECT ", " EXCEPT "};
          const bool two = g.pick(2);
          auto arm = [&] {
            std::string s = "SELECT " + g.column() + (two ? ", " + g.column() : "") + " FROM t";
            if (g.pick(2)) s += " WHERE " + g.predicate();
            return s;
          };
          sql = arm() + g.one(ops) + arm();
          if (g.pick(3) == 0) sql += g.one(ops) + arm();
          if (g.pick(2)) {
            ordered = true;
            sql += two ? " ORDER BY 1, 2" : " ORDER BY 1";
            if (g.pick(2)) sql += " LIMIT " + std::to_string(g.pick(10)) + " OFFSET " + std::to_string(g.pick(3));
          }
          break;
        }
      }
      ++compared;
      if (!db.check(sql, ordered)) std::printf("seed %llu differs: %s\n", static_cast<unsigned long long>(seed), sql.c_str());
    }
  }
  std::printf("row operator differential: %zu queries compared\n", compared);
}

}  // namespace
}  // namespace qv::exec
