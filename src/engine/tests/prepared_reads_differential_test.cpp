// Point reads and index ranges through one prepared statement run again and
// again, compared with SQLite's reused statement: each run binds ?1 afresh,
// and between runs rows change and the schema changes under the statement.
// The table's rows come from a bulk load (clean leaves), later INSERTs (rows
// pending in a leaf) and texts long enough to be held out of line, so that a
// seek by an index fetches table rows of every kind.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

// A step of a case: "=..." runs the statement with ?1 bound to the value
// after the sign (NULL, a 'quoted' text, a number with a point as a real,
// else an integer); anything else is SQL run on both between runs.
struct Bound {
  Value ours;
  oracle::Cell theirs;
};

Bound bound_of(std::string_view text) {
  if (text == "NULL") return {Value::null(), oracle::Cell::null()};
  if (text.front() == '\'') {
    const std::string inner(text.substr(1, text.size() - 2));
    return {*Value::owned_text(inner), oracle::Cell::of_text(inner)};
  }
  if (text.find('.') != std::string_view::npos) {
    const double v = std::stod(std::string(text));
    return {Value::real(v), oracle::Cell::of_real(v)};
  }
  const std::int64_t v = std::stoll(std::string(text));
  return {Value::integer(v), oracle::Cell::of_integer(v)};
}

// Every row of one run of our statement, or its error text.
::testing::AssertionResult same_run(connect::Statement& ours, oracle::Statement& theirs, const Bound& value,
                                    const std::string& where) {
  theirs.reset();
  theirs.bind(1, value.theirs);
  std::vector<oracle::Row> expected;
  while (std::optional<oracle::Row> row = theirs.next()) expected.push_back(std::move(*row));
  ours.reset();
  if (Result<void> b = ours.bind(1, value.ours); !b)
    return ::testing::AssertionFailure() << where << ": bind: " << b.error().to_string();
  std::vector<oracle::Row> got;
  while (true) {
    Result<bool> more = ours.step();
    if (!more) {
      if (theirs.status().ok())
        return ::testing::AssertionFailure() << where << ": ours failed where SQLite did not: "
                                             << more.error().to_string();
      if (std::string(more.error().message()) != theirs.status().message)
        return ::testing::AssertionFailure() << where << ": ours " << more.error().message() << ", SQLite "
                                             << theirs.status();
      return ::testing::AssertionSuccess();
    }
    if (!*more) break;
    oracle::Row row;
    for (std::size_t c = 0; c < ours.column_count(); ++c) {
      Result<Value> v = ours.column(c);
      if (!v) return ::testing::AssertionFailure() << where << ": column " << c << ": " << v.error().to_string();
      row.push_back(testing::cell_of(tree::OwnedDatum::from(std::move(*v))));
    }
    got.push_back(std::move(row));
  }
  if (!theirs.status().ok()) return ::testing::AssertionFailure() << where << ": SQLite failed: " << theirs.status();
  ::testing::AssertionResult rows = oracle::same_rows_in_order(got, expected);
  if (!rows) return rows << " in " << where;
  return ::testing::AssertionSuccess();
}

// The statement prepared on both, then the steps in order.
void run_case(EnginePair& pair, const std::string& sql, std::initializer_list<const char*> steps) {
  Result<connect::Statement> ours = pair.connection.prepare(sql);
  ASSERT_TRUE(ours) << sql << ": " << ours.error().to_string();
  oracle::Statement theirs = pair.sqlite.prepare(sql);
  ASSERT_TRUE(theirs.status().ok()) << sql << ": " << theirs.status();
  for (const char* step : steps) {
    const std::string_view text(step);
    if (text.front() == '=') {
      EXPECT_TRUE(same_run(*ours, theirs, bound_of(text.substr(1)), sql + " with ?1 " + std::string(text.substr(1))));
      continue;
    }
    ASSERT_TRUE(pair.same(step)) << step;
  }
}

// r: a rowid table with an index on k (NULLs among its keys), one on a, and
// rows of every kind; n: a NOCASE index; f: REAL keys; w: WITHOUT ROWID.
void fill(EnginePair& pair) {
  for (const char* sql : {
           "CREATE TABLE r(id INTEGER PRIMARY KEY, k INTEGER, a TEXT, b REAL, c BLOB, d TEXT)",
           "WITH RECURSIVE s(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM s WHERE v < 3000) "
           "INSERT INTO r SELECT v, CASE WHEN v % 97 = 0 THEN NULL ELSE v * 7 % 3001 END, 'alpha' || v, v / 4.0, "
           "CASE WHEN v % 5 = 0 THEN x'00ff10' END, NULL FROM s",
           "CREATE INDEX rk ON r(k)",
           "CREATE INDEX ra ON r(a)",
           "INSERT INTO r VALUES(4001, 70, 'later', 0.5, NULL, 'd'), (4002, 71, 'later too', NULL, x'01', NULL)",
           "UPDATE r SET d = hex(zeroblob(9000)) || id, c = zeroblob(12000 + id) WHERE k BETWEEN 100 AND 104",
           "CREATE TABLE n(id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE, v)",
           "INSERT INTO n VALUES(1, 'Alpha', 1), (2, 'alpha', 2), (3, 'BETA', 3), (4, 'beta ', 4), (5, NULL, 5)",
           "CREATE INDEX nn ON n(name)",
           "CREATE TABLE f(id INTEGER PRIMARY KEY, x REAL, t TEXT)",
           "INSERT INTO f VALUES(1, 1.5, 'one and a half'), (2, 2, 'two'), (3, -0.25, 'minus'), (4, NULL, 'none')",
           "CREATE INDEX fx ON f(x)",
           "CREATE TABLE w(k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID",
           "INSERT INTO w VALUES('k1', 1), ('k5', 5), ('K5', 50), ('k55', 55), ('5', 500)",
       })
    ASSERT_TRUE(pair.same(sql)) << sql;
}

TEST(PreparedReadsDifferential, PointReadsByRowid) {
  EnginePair pair = testing::memory_pair();
  fill(pair);
  run_case(pair, "SELECT k, a, b, c, d FROM r WHERE id = ?1",
           {"=3", "='3'", "=3.0", "=3.5", "=NULL", "=0", "='abc'", "=4001", "=-1", "=100000",
            "DELETE FROM r WHERE id = 3", "=3", "INSERT INTO r VALUES(3, 9, 'back', 1.25, NULL, NULL)", "=3",
            "UPDATE r SET a = 'changed' WHERE id = 4001", "=4001"});
  // A long text held out of line, then a schema change under the statement.
  run_case(pair, "SELECT * FROM r WHERE id = ?1",
           {"=443", "=14", "ALTER TABLE r ADD COLUMN z DEFAULT 7", "=14", "=4002", "ALTER TABLE r DROP COLUMN z",
            "=14"});
}

TEST(PreparedReadsDifferential, PointReadsByAnIndex) {
  EnginePair pair = testing::memory_pair();
  fill(pair);
  run_case(pair, "SELECT id, a, b FROM r WHERE k = ?1",
           {"=7", "='7'", "=7.0", "=7.5", "=NULL", "=-1", "='x'", "=70", "=71", "=700", "DELETE FROM r WHERE k = 7",
            "=7", "INSERT INTO r VALUES(5001, 7, 'again', 2.0, NULL, NULL)", "=7", "DROP INDEX rk", "=7", "=70",
            "CREATE INDEX rk ON r(k)", "=7", "=700"});
  run_case(pair, "SELECT id, v FROM n WHERE name = ?1", {"='alpha'", "='ALPHA'", "='beta'", "='beta '", "=NULL"});
  run_case(pair, "SELECT id, t FROM f WHERE x = ?1", {"=1.5", "='1.5'", "=2", "=2.0", "='2'", "=-0.25", "=NULL"});
  run_case(pair, "SELECT k, v FROM w WHERE k = ?1", {"='k5'", "='K5'", "=5", "='5'", "=NULL", "='nope'"});
}

TEST(PreparedReadsDifferential, RangesByAnIndex) {
  EnginePair pair = testing::memory_pair();
  fill(pair);
  run_case(pair, "SELECT id, a, c, d FROM r WHERE k >= ?1 AND k < ?1 + 40",
           {"=10", "='10'", "=10.5", "=NULL", "=2990", "=60", "=98", "UPDATE r SET k = k + 1 WHERE k BETWEEN 20 AND 30",
            "=10", "DELETE FROM r WHERE k BETWEEN 12 AND 14", "=10",
            "INSERT INTO r VALUES(6001, 15, 'pending', NULL, NULL, 'p')", "=10"});
  run_case(pair, "SELECT id, length(c), length(d), a FROM r WHERE k BETWEEN ?1 AND ?1 + 6", {"=98", "=100", "='100'"});
  run_case(pair, "SELECT id, k FROM r WHERE k IN (?1, ?1 + 1, ?1 + 7) ORDER BY id", {"=7", "=69", "=NULL"});
  run_case(pair, "SELECT id FROM r WHERE k = ?1 OR a = 'alpha9' ORDER BY id", {"=7", "=63", "=NULL"});
  run_case(pair, "SELECT id, name FROM n WHERE name >= ?1 ORDER BY name, id", {"='ALPHA'", "='b'", "=NULL"});
  run_case(pair, "SELECT id FROM f WHERE x > ?1 ORDER BY x", {"=0", "=-1", "='1.5'", "=1.5"});
  run_case(pair, "SELECT k, v FROM w WHERE k >= ?1 AND k < 'k6'", {"='k'", "='K'", "=5", "=NULL"});
  // The same range read again after the index went and came back.
  run_case(pair, "SELECT id, b FROM r WHERE k > ?1 AND k <= ?1 + 3",
           {"=200", "DROP INDEX rk", "=200", "CREATE INDEX rk ON r(k)", "=200", "='200'"});
}

// A read whose form no value changes (a probe by row id, an index's range
// walked up or down) is built once and takes only its key from each run:
// keys of every kind, runs that find nothing between runs that do, and
// writes between runs, inside a transaction too.
TEST(PreparedReadsDifferential, KeptProbesTakeEachRunsKey) {
  EnginePair pair = testing::memory_pair();
  fill(pair);
  const std::initializer_list<const char*> keys = {"=7",  "=NULL", "=7",   "='7'", "=7.5", "=-1", "=9223372036854775807",
                                                   "=70", "='x'",  "=7.0", "=0",   "=70"};
  for (const char* sql : {"SELECT id, a, b FROM r WHERE id = ?1", "SELECT id, a, b FROM r WHERE k = ?1",
                          "SELECT id, a, d FROM r WHERE k >= ?1 AND k < ?1 + 5 ORDER BY k DESC",
                          "SELECT id, a FROM r WHERE k > ?1 AND k <= ?1 + 3 ORDER BY k"})
    run_case(pair, sql, keys);
  run_case(pair, "SELECT id, a, b FROM r WHERE k = ?1 ORDER BY id DESC",
           {"=7", "BEGIN", "INSERT INTO r VALUES(7001, 7, 'in the batch', 1.0, NULL, NULL)", "=7",
            "UPDATE r SET k = 7 WHERE id = 71", "=7", "ROLLBACK", "=7", "=NULL", "=7"});
  // The table emptied and loaded whole again: its trees and its index's are built afresh.
  ASSERT_TRUE(pair.same("CREATE TABLE kept AS SELECT * FROM r"));
  for (const char* sql : {"SELECT id, a, b FROM r WHERE id = ?1", "SELECT id, a, b FROM r WHERE k = ?1"})
    run_case(pair, sql, {"=7", "=70", "DELETE FROM r", "=7", "INSERT INTO r SELECT * FROM kept", "=7", "=70"});
}

// A range walked by its key alone, without testing the seek's own terms on
// the rows: every way the range's ends could differ from the terms is
// compared (values of every kind under an INTEGER and a REAL column, NULLs
// beside an open end, texts bound against numbers, NOCASE, descending keys,
// an equality before the range, rowid bounds that are no integers), over
// clean leaves, rows pending in a leaf and rows changed inside a transaction.
TEST(PreparedReadsDifferential, RangesTheKeyAloneDecides) {
  EnginePair pair = testing::memory_pair();
  for (const char* sql : {
           "CREATE TABLE m(id INTEGER PRIMARY KEY, k INTEGER, x REAL, t TEXT COLLATE NOCASE, g INTEGER)",
           "WITH RECURSIVE s(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM s WHERE v < 2000) "
           "INSERT INTO m SELECT v, CASE v % 11 WHEN 0 THEN NULL WHEN 1 THEN v / 2.0 WHEN 2 THEN 'abc' || v "
           "WHEN 3 THEN x'05' || v ELSE v END, CASE WHEN v % 13 = 0 THEN NULL WHEN v % 7 = 0 THEN 't' || v "
           "ELSE v / 3.0 END, CASE v % 4 WHEN 0 THEN 'Alpha' || v WHEN 1 THEN 'alpha' || v WHEN 2 THEN NULL "
           "ELSE 'BETA' || v END, v % 5 FROM s",
           "CREATE INDEX mk ON m(k)",
           "CREATE INDEX mx ON m(x)",
           "CREATE INDEX mt ON m(t)",
           "CREATE INDEX mgk ON m(g, k DESC)",
           "INSERT INTO m VALUES(5001, 5, 5, 'alpha5', 1), (5002, '5', '5.0', 'ALPHA5', 1), (5003, 5.5, 5.5, NULL, 1), "
           "(5004, NULL, NULL, 'beta', NULL), (5005, 9223372036854775807, 9223372036854775807, 'z', 2), "
           "(5006, -9223372036854775808, 9007199254740993, 'Z', 2), (5007, '', '', '', 2)",
           "CREATE TABLE d(k INTEGER, v TEXT, PRIMARY KEY(k DESC)) WITHOUT ROWID",
           "INSERT INTO d SELECT id, t FROM m WHERE typeof(k) = 'integer' AND id < 400",
       })
    ASSERT_TRUE(pair.same(sql)) << sql;
  const std::initializer_list<const char*> values = {
      "=5",    "='5'",  "=5.5",  "=5.0",  "='5x'", "='abc5'", "=''", "=NULL", "=-1",
      "=9223372036854775807", "=9007199254740992", "=1.0e300", "='alpha1'", "='ALPHA1'"};
  // Each bound alone (a NULL beside the open end), both, strict and not, and
  // the count a covering walk answers.
  for (const char* sql : {
           "SELECT id, k FROM m WHERE k > ?1", "SELECT id, k FROM m WHERE k <= ?1",
           "SELECT id, k FROM m WHERE k >= ?1 AND k < ?1 + 40", "SELECT count(*), sum(k) FROM m WHERE k < ?1",
           "SELECT k FROM m WHERE k >= ?1", "SELECT id, x FROM m WHERE x > ?1 AND x <= ?1 + 10",
           "SELECT x FROM m WHERE x < ?1", "SELECT id, t FROM m WHERE t >= ?1 AND t < 'b'",
           "SELECT t FROM m WHERE t < ?1 ORDER BY t DESC", "SELECT id, k FROM m WHERE g = 1 AND k > ?1",
           "SELECT k FROM m WHERE g = 2 AND k <= ?1 ORDER BY k DESC", "SELECT k, v FROM d WHERE k > ?1 AND k < ?1 + 30 ORDER BY k DESC",
           "SELECT k FROM d WHERE k <= ?1 ORDER BY k DESC LIMIT 7", "SELECT id, t FROM m WHERE id > ?1 AND id < 30",
           "SELECT id FROM m WHERE id >= ?1 AND id <= ?1 + 5 ORDER BY id DESC"})
    run_case(pair, sql, values);
  // The walk carries only the columns read past the seek: those of the
  // filter the seek leaves, of the results, the order, the groups and the
  // subqueries that read the row.
  for (const char* sql : {
           "SELECT id FROM m WHERE k > ?1 AND t LIKE 'a%' ORDER BY k, id",
           "SELECT count(*) FROM m WHERE k >= ?1 AND x > 3",
           "SELECT k + 1, count(*) FROM m WHERE k BETWEEN ?1 AND ?1 + 10 GROUP BY k HAVING count(*) > 0",
           "SELECT id, (SELECT count(*) FROM d WHERE d.k = m.k) FROM m WHERE k >= ?1 AND k < ?1 + 10",
           "SELECT id FROM m WHERE k > ?1 AND EXISTS (SELECT 1 FROM d WHERE d.k = m.g + 10) ORDER BY id",
           "SELECT rowid, g FROM m WHERE t > ?1 AND g IN (1, 3)", "SELECT v FROM d WHERE k < ?1 AND v IS NOT NULL ORDER BY k DESC"})
    run_case(pair, sql, {"=5", "='5'", "=5.5", "=NULL", "='alpha1'", "=9223372036854775807"});
  // Rows pending in leaves, then changed inside a transaction between runs.
  run_case(pair, "SELECT id, k, t FROM m WHERE k >= ?1 AND k < ?1 + 25",
           {"=100", "INSERT INTO m VALUES(6001, 101, 1, 'p', 3), (6002, 'abc', 2, 'q', 3), (6003, NULL, 3, 'r', 3)",
            "=100", "='abc'", "BEGIN", "UPDATE m SET k = k + 3 WHERE id BETWEEN 95 AND 130", "=100",
            "DELETE FROM m WHERE k BETWEEN 104 AND 108", "=100", "=NULL", "ROLLBACK", "=100"});
  // The kept statement across schema changes: its index gone, back descending, and a column added.
  run_case(pair, "SELECT id, k, t FROM m WHERE k > ?1 AND k <= ?1 + 30 ORDER BY k, id",
           {"=300", "DROP INDEX mk", "=300", "='abc'", "CREATE INDEX mk ON m(k DESC)", "=300", "='abc'",
            "ALTER TABLE m ADD COLUMN z DEFAULT 1", "=300", "UPDATE m SET k = k - 1 WHERE id BETWEEN 40 AND 60", "=300"});
  // A column of no affinity holding equal numbers as integers and reals, in
  // clean leaves and in a leaf with rows pending.
  for (const char* sql : {"CREATE TABLE u(id INTEGER PRIMARY KEY, v)",
                          "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 3000) "
                          "INSERT INTO u SELECT i, CASE i % 3 WHEN 0 THEN i / 3 WHEN 1 THEN (i / 3) * 1.0 "
                          "ELSE CAST(i / 3 AS TEXT) END FROM s",
                          "CREATE INDEX uv ON u(v)"})
    ASSERT_TRUE(pair.same(sql)) << sql;
  for (const char* sql : {"SELECT id, v FROM u WHERE v >= ?1 AND v <= ?1 ORDER BY id",
                          "SELECT id, v FROM u WHERE v > ?1 AND v < ?1 + 2 ORDER BY id"}) {
    run_case(pair, sql, {"=500", "=500.0", "='500'", "=499.5"});
    run_case(pair, sql, {"INSERT INTO u VALUES(9001, 500), (9002, 500.0), (9003, '500'), (9004, 501.0), (9005, 500.5)",
                         "=500", "=500.0", "='500'", "=499.5", "DELETE FROM u WHERE id IN (9001, 9004)", "=500"});
  }
  run_case(pair, "SELECT k, v FROM d WHERE k > ?1 AND k < ?1 + 20 ORDER BY k DESC",
           {"=50", "INSERT INTO d VALUES(55.5, 'half'), (60, 'sixty'), ('61', 'text key')", "=50", "='50'",
            "DELETE FROM d WHERE k BETWEEN 52 AND 54", "=50"});
}

}  // namespace
}  // namespace qv::engine
