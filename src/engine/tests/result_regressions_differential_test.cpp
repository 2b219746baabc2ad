// Small scripts, each from a class of wrong results a random differential
// found, run through the engine and through SQLite: rows, change counts and
// error texts must agree after every statement.

#include <gtest/gtest.h>

#include <string>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::memory_pair;
using testing::run_script;

// An integer-affinity key of a WITHOUT ROWID table also holds text, reals
// and blobs: they must be found, kept unique and moved like integers, in a
// tree deep enough to have interior keys.
TEST(ResultRegressions, WithoutRowidIntegerKeyHoldsEveryClass) {
  testing::EnginePair pair = memory_pair();
  ASSERT_TRUE(pair.same("CREATE TABLE t(pk INTEGER PRIMARY KEY, c0) WITHOUT ROWID"));
  ASSERT_TRUE(pair.same("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                        "INSERT INTO t SELECT CASE i % 4 WHEN 0 THEN i WHEN 1 THEN 't' || i WHEN 2 THEN i + 0.5 "
                        "ELSE CAST('b' || i AS BLOB) END, i FROM n"));
  run_script(pair, {
                       "INSERT INTO t VALUES('t1', 0)",
                       "INSERT INTO t VALUES(2.5, 0)",
                       "INSERT INTO t VALUES(x'6233', 0)",
                       "INSERT INTO t VALUES('b', 1)",
                       "INSERT INTO t VALUES('b', 2)",
                       "SELECT * FROM t WHERE pk IN ('t1', 't2001', 2.5, 1000, x'6233', 'b')",
                       "UPDATE t SET c0 = c0 + 1 WHERE c0 % 7 = 0",
                       "SELECT changes()",
                       "DELETE FROM t WHERE pk = 't2001' OR pk = 1002.5",
                       "SELECT changes()",
                       "UPDATE t SET pk = 1e308 WHERE pk IN ('b', 't5')",
                       "SELECT count(*), sum(c0), min(pk), max(pk) FROM t",
                       "SELECT pk FROM t WHERE pk > 2990 AND pk < 't'",
                   });
}

// ON CONFLICT naming the PRIMARY KEY of a WITHOUT ROWID table meets the
// table's own key, also when the SET list moves the key.
TEST(ResultRegressions, UpsertOnWithoutRowidPrimaryKey) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE u(pk INTEGER PRIMARY KEY, v) WITHOUT ROWID",
                       "CREATE TABLE u2(a, b, v, PRIMARY KEY(a, b)) WITHOUT ROWID",
                       "INSERT INTO u VALUES(1, 1), (2, 2)",
                       "INSERT INTO u2 VALUES(1, 1, 1)",
                       "INSERT INTO u VALUES(1, 5) ON CONFLICT(pk) DO UPDATE SET v = 9",
                       "INSERT INTO u VALUES(1, 5) ON CONFLICT(pk) DO UPDATE SET pk = excluded.pk",
                       "INSERT INTO u VALUES(1, 5) ON CONFLICT(pk) DO UPDATE SET pk = 7",
                       "INSERT INTO u VALUES(7, 5) ON CONFLICT(pk) DO UPDATE SET pk = 2",
                       "INSERT INTO u2 VALUES(1, 1, 5) ON CONFLICT(a, b) DO UPDATE SET v = 9, b = 3",
                       "INSERT INTO u2 VALUES(1, 3, 5) ON CONFLICT(a, b) DO NOTHING",
                       "SELECT * FROM u",
                       "SELECT * FROM u2",
                   });
}

// A DEFAULT that stands in for a NULL under OR REPLACE takes the column's
// affinity like any stored value.
TEST(ResultRegressions, ReplacedNullTakesTheDefaultWithTheColumnAffinity) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE f(a FLOATING POINT NOT NULL DEFAULT '-1', b DOUBLE NOT NULL DEFAULT 7, "
                       "c TEXT NOT NULL DEFAULT 5, d INTEGER NOT NULL DEFAULT '12')",
                       "INSERT OR REPLACE INTO f VALUES(NULL, NULL, NULL, NULL)",
                       "REPLACE INTO f(a, b) VALUES(NULL, NULL)",
                       "SELECT a, typeof(a), b, typeof(b), c, typeof(c), d, typeof(d) FROM f",
                   });
}

// A partial index of a WITHOUT ROWID table whose WHERE the query implies:
// the rows it excludes stay out, used by the planner or named by INDEXED BY.
TEST(ResultRegressions, PartialIndexOnWithoutRowidKeepsItsWhere) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE p(a PRIMARY KEY, b, c) WITHOUT ROWID",
                       "CREATE INDEX pi ON p(c) WHERE b > 1",
                       "INSERT INTO p VALUES(1, 1, 'x'), (2, NULL, 'y'), (3, 3, 'z'), (4, NULL, 'w'), (5, 5, NULL)",
                       "SELECT a FROM p WHERE b > 1 AND c > 'a' ORDER BY a",
                       "SELECT a FROM p WHERE b > 1 AND c = 'x'",
                       "SELECT count(*) FROM p INDEXED BY pi WHERE b > 1",
                       "SELECT c FROM p INDEXED BY pi WHERE b > 1 ORDER BY c",
                   });
}

// x IN ((SELECT ...)): one parenthesised subquery in the list is the
// subquery's rows, not a scalar taken from its first row.
TEST(ResultRegressions, InListOfOneSubqueryIsThatSubquery) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE q(x)",
                       "INSERT INTO q VALUES(1), (2), (3)",
                       "SELECT 3 IN ((SELECT 2 UNION SELECT 3)), 3 NOT IN ((SELECT 2 UNION SELECT 3)), "
                       "3 IN ((SELECT 2), 3), 3 IN ((SELECT 2) + 1)",
                       "SELECT x FROM q WHERE x NOT IN ((SELECT x FROM q WHERE x > 1)) ORDER BY x",
                       "SELECT x FROM q WHERE x IN (((SELECT x FROM q WHERE x > 1))) ORDER BY x",
                   });
}

// A WITHOUT ROWID key updated to a value its tree holds equal to the old one
// (0 for 0.0, 'a' for 'A' under NOCASE) is the row's own key, no conflict.
TEST(ResultRegressions, WithoutRowidKeyUpdatedToAnEqualValue) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t0(c0, c1 BIGINT, c3, PRIMARY KEY(c0, c1)) WITHOUT ROWID",
                       "CREATE TABLE t2(c0 COLLATE NOCASE PRIMARY KEY, v) WITHOUT ROWID",
                       "INSERT INTO t0 VALUES(0.0, 0, 10), (1, 0, 11)",
                       "INSERT INTO t2 VALUES('A', 1), ('b', 2)",
                       "UPDATE t0 SET c0 = 0 WHERE c3 = 10",
                       "UPDATE t2 SET c0 = 'a' WHERE v = 1",
                       "UPDATE t2 SET c0 = 'B' WHERE v = 1",
                       "SELECT c0, typeof(c0), c1, c3 FROM t0",
                       "SELECT * FROM t2",
                   });
}

// LIKE and GLOB over an index's prefix range still reach the blobs a TEXT
// column holds; IN, NOT IN, BETWEEN and arithmetic over a column imply a
// partial index's column IS NOT NULL, as comparisons do, and a term implies
// an OR of which it is one side, an equality also with its sides swapped.
TEST(ResultRegressions, PatternRangesAndImpliedPartialIndexes) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE g(x TEXT)",
                       "CREATE TABLE gn(x TEXT COLLATE NOCASE)",
                       "INSERT INTO g VALUES(x'61'), ('a'), (x'6162'), ('ab'), ('b'), (x'62')",
                       "INSERT INTO gn VALUES(x'61'), ('a'), (x'41'), ('Ab'), (x'4162'), ('b')",
                       "CREATE INDEX gi ON g(x)",
                       "CREATE INDEX gni ON gn(x)",
                       "CREATE INDEX gnd ON gn(x DESC)",
                       "SELECT x FROM g WHERE x GLOB 'a*' ORDER BY x",
                       "SELECT x FROM gn INDEXED BY gni WHERE x LIKE 'a%' ORDER BY x",
                       "SELECT x FROM gn INDEXED BY gnd WHERE x LIKE 'A%' ORDER BY x",
                       "CREATE TABLE t0(c0, c1, PRIMARY KEY(c0, c1)) WITHOUT ROWID",
                       "CREATE INDEX t0_i0 ON t0(c1) WHERE c0 IS NOT NULL",
                       "INSERT INTO t0 VALUES('a', 1), (2, 2)",
                       "SELECT c0, c1 FROM t0 INDEXED BY t0_i0 WHERE c0 IN ('a', 'abc') ORDER BY c1",
                       "SELECT c0, c1 FROM t0 INDEXED BY t0_i0 WHERE c0 BETWEEN 1 AND 3 ORDER BY c1",
                       "SELECT c0, c1 FROM t0 INDEXED BY t0_i0 WHERE c0 NOT IN (1, 3) ORDER BY c1",
                       "SELECT c0, c1 FROM t0 INDEXED BY t0_i0 WHERE c0 + 1 > 2 ORDER BY c1",
                       "CREATE INDEX t0_i1 ON t0(c1) WHERE (c0 = x'' OR c0 == c1)",
                       "SELECT c0, c1 FROM t0 INDEXED BY t0_i1 WHERE c1 = c0",
                       "SELECT c0, c1 FROM t0 INDEXED BY t0_i1 WHERE c0 = x''",
                   });
}

// An index range over a REAL column bounded by an integer no double holds
// (9223372036854775807) keeps the bound where it is.
TEST(ResultRegressions, RealIndexRangeAtTheIntegerLimit) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t0(c0, c1 REAL)",
                       "INSERT INTO t0 VALUES(1, 9223372036854775807), (2, -9223372036854775808), (3, 5)",
                       "CREATE INDEX t0_i0 ON t0(c1)",
                       "SELECT c0 FROM t0 WHERE c1 > 9223372036854775807",
                       "SELECT c0 FROM t0 WHERE c1 >= 9223372036854775807",
                       "SELECT c0 FROM t0 WHERE c1 < -9223372036854775807",
                       "SELECT c0 FROM t0 WHERE c1 = 5 OR c1 < 9223372036854775807 ORDER BY c0",
                   });
}

// Names of tables, indexes, views and triggers match ignoring ASCII case in
// every schema statement, in the main, temp and an attached database.
TEST(ResultRegressions, SchemaNamesMatchIgnoringCase) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE Data(z, Y)",
                       "CREATE INDEX da ON Data(z)",
                       "CREATE UNIQUE INDEX DB ON DATA(Y)",
                       "INSERT INTO data VALUES(1, 2), (3, 4)",
                       "REINDEX Data",
                       "REINDEX DA",
                       "REINDEX main.Db",
                       "ANALYZE main.DA",
                       "SELECT * FROM sqlite_stat1 ORDER BY 1, 2",
                       "PRAGMA index_list('DATA')",
                       "PRAGMA index_info('Da')",
                       "PRAGMA integrity_check('Data')",
                       "CREATE VIEW Vw AS SELECT * FROM Data",
                       "CREATE TRIGGER Tv INSTEAD OF INSERT ON vw BEGIN SELECT 1; END",
                       "ALTER TABLE DATA ADD COLUMN W",
                       "ALTER TABLE Data RENAME COLUMN Z TO zz",
                       "ALTER TABLE data RENAME TO Other",
                       "DROP INDEX dA",
                       "DROP VIEW vW",
                       "SELECT type, name FROM sqlite_schema ORDER BY name",
                       "CREATE TEMP TABLE Tt(a)",
                       "CREATE INDEX tti ON TT(a)",
                       "CREATE INDEX temp.tti2 ON tT(a)",
                       "SELECT name FROM Temp.Sqlite_Master ORDER BY name",
                       "ATTACH ':memory:' AS Aux",
                       "CREATE TABLE AUX.Bt(a)",
                       "CREATE INDEX aux.bi ON BT(a)",
                       "INSERT INTO aux.BT VALUES(1)",
                       "REINDEX aux.BI",
                       "PRAGMA aux.index_list('bT')",
                       "DROP TABLE AUX.BT",
                       "DROP TABLE OTHER",
                       "SELECT count(*) FROM sqlite_schema",
                   });
}

// The rows a recursive UNION has seen are told apart under each column's
// collation, the first arm's that has one, as a compound's are.
TEST(ResultRegressions, RecursiveUnionDropsRowsItsCollationHoldsEqual) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t(a TEXT, b TEXT COLLATE NOCASE, r TEXT COLLATE RTRIM)",
                       "INSERT INTO t VALUES('a', 'a', 'a'), ('A', 'A', 'a '), ('a ', 'a ', 'a  '), ('b', 'B', 'b'), "
                       "('B', 'b', 'b ')",
                       "WITH RECURSIVE w(x) AS (SELECT b FROM t UNION SELECT x FROM w) SELECT count(*) FROM w",
                       "WITH RECURSIVE w(x) AS (SELECT r FROM t UNION SELECT x || '' FROM w) SELECT count(*) FROM w",
                       "WITH RECURSIVE w(x) AS (SELECT a FROM t UNION SELECT x COLLATE NOCASE FROM w) "
                       "SELECT count(*) FROM w",
                       "WITH RECURSIVE w(x, y) AS (SELECT a, r FROM t UNION SELECT upper(x), y FROM w) "
                       "SELECT count(*) FROM w",
                       "WITH RECURSIVE w(x) AS (SELECT b FROM t UNION SELECT x FROM w ORDER BY 1) SELECT count(*) FROM w",
                       "SELECT count(*) FROM (SELECT a FROM t UNION SELECT b FROM t)",
                       "SELECT count(*) FROM (SELECT r FROM t INTERSECT SELECT a FROM t)",
                   });
}

// The real -2^63 equals the row id -2^63, as the comparison says, whichever
// way a join or a WHERE reaches the row: seeking the row id, hashing, or
// scanning (SQLite's seeks miss it; docs/sqlite-differences.md).
TEST(ResultRegressions, SmallestRowidMeetsTheEqualReal) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE a(x REAL)",
                       "CREATE TABLE b(k INTEGER PRIMARY KEY, v)",
                       "INSERT INTO a VALUES(-9223372036854775807), (-9223372036854775808), (9223372036854775807), "
                       "(1.5), (2)",
                       "INSERT INTO b VALUES(-9223372036854775808, 'min'), (9223372036854775807, 'max'), (2, 'two'), "
                       "(-9223372036854775807, 'min1')",
                       "SELECT sum(a.x = b.k) FROM a, b",
                   });
  const auto count = [&](const std::string& sql) {
    Result<Outcome> out = pair.connection.query(sql);
    EXPECT_TRUE(out) << sql << ": " << out.error().to_string();
    return out ? out->rows.size() : 0;
  };
  for (const char* sql : {"SELECT 1 FROM a JOIN b ON a.x = b.k", "SELECT 1 FROM b JOIN a ON a.x = b.k",
                          "SELECT 1 FROM a FULL JOIN b ON a.x = b.k WHERE a.x IS NOT NULL AND b.k IS NOT NULL",
                          "SELECT 1 FROM a LEFT JOIN b ON b.k = a.x WHERE b.k IS NOT NULL",
                          "SELECT 1 FROM a, b WHERE a.x = +b.k", "SELECT 1 FROM a, b WHERE b.k IN (a.x)"})
    EXPECT_EQ(count(sql), 3u) << sql;
  EXPECT_EQ(count("SELECT k FROM b WHERE k = -9223372036854775808.0"), 1u);
  EXPECT_EQ(count("SELECT k FROM b WHERE k = -9223372036854775808.0 OR k = 2"), 2u);
  ASSERT_TRUE(pair.connection.query("CREATE INDEX ax ON a(x)"));
  EXPECT_EQ(count("SELECT 1 FROM b JOIN a ON a.x = b.k"), 3u);
  EXPECT_EQ(count("SELECT 1 FROM a WHERE x = -9223372036854775808"), 2u);
}

// A multi-row UPDATE checks each row's unique keys against the rows moved
// before it: in the order its WHERE walks an index the statement does not
// change, else in the table's key order (row id or primary key moved, the
// WHERE reading a written column, no WHERE), as SQLite moves them.
TEST(ResultRegressions, UpdateChecksUniqueKeysInSqlitesRowOrder) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE z(a INTEGER PRIMARY KEY, b UNIQUE, c)",
                       "CREATE INDEX zc ON z(c DESC)",
                       "INSERT INTO z VALUES(1, 1, 1), (2, 2, 2), (3, 3, 3)",
                       "UPDATE z SET b = b + 1 WHERE c > 0",
                       "UPDATE z SET b = b + 1 WHERE b > 0",
                       "UPDATE z SET a = a + 1 WHERE c > 0",
                       "UPDATE OR IGNORE z SET b = b - 1 WHERE c > 1",
                       "SELECT * FROM z ORDER BY a",
                       "CREATE TABLE y(a, b, c)",
                       "CREATE UNIQUE INDEX yi ON y(b DESC)",
                       "INSERT INTO y VALUES(1, 1, 0), (2, 2, 0), (3, 3, 0)",
                       "UPDATE y SET b = b + 1 WHERE b > 0",
                       "UPDATE y SET b = b - 1 WHERE b < 10",
                       "SELECT * FROM y ORDER BY a",
                       "CREATE TABLE r(a PRIMARY KEY, b UNIQUE) WITHOUT ROWID",
                       "INSERT INTO r VALUES(3, 1), (2, 2), (1, 3)",
                       "UPDATE r SET b = b + 1",
                       "UPDATE r SET b = b + 1 WHERE b > 0",
                       "UPDATE r SET a = a + 1 WHERE b > 0",
                       "SELECT * FROM r ORDER BY a",
                       // A walk of an index the statement changes, or of one no term bounds, is not SQLite's.
                       "CREATE TABLE t0(c0 TEXT PRIMARY KEY, c1 CLOB COLLATE NOCASE, c2 REAL)",
                       "INSERT INTO t0 VALUES('ab', '10', 0), ('10', -0.0, '-0')",
                       "CREATE UNIQUE INDEX t0_i1 ON t0(c2 COLLATE NOCASE, c1)",
                       "UPDATE t0 SET c1 = c0 WHERE c2 IS NOT NULL",
                       "CREATE TABLE t1(c0 VARCHAR(8) COLLATE RTRIM PRIMARY KEY, c1 CHARACTER(4), c2 CLOB, c3 INTEGER)",
                       "INSERT INTO t1 VALUES('A', 0.5, ' 3', 2), ('10', '-0', 'A', 1.5)",
                       "CREATE UNIQUE INDEX t1_i3 ON t1(c1, c2)",
                       "UPDATE t1 SET c0 = c2 WHERE NOT (c1 LIKE '%b')",
                       "SELECT * FROM t0 ORDER BY c0",
                       "SELECT * FROM t1 ORDER BY c0",
                   });
}

// INDEXED BY a partial index whose WHERE is a comparison the query's term
// states with its sides swapped (c0 <= c0 for c0 >= c0, c0 > c2 for c2 < c0),
// alone or as one side of an OR.
TEST(ResultRegressions, PartialIndexImpliedByASwappedComparison) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t(c0 COLLATE NOCASE, c1 NUMERIC, c2 TEXT COLLATE NOCASE, PRIMARY KEY(c0, c1)) "
                       "WITHOUT ROWID",
                       "INSERT INTO t VALUES('a', 1, 'B'), ('b', 2, 'A'), ('C', 3, 'c'), (4, 4, NULL)",
                       "CREATE INDEX i0 ON t(c1, c0) WHERE c0 <= c0",
                       "CREATE INDEX i1 ON t(c1) WHERE c0 > c2",
                       "CREATE INDEX i2 ON t(c1) WHERE (c2 IS NULL OR c1 >= c1)",
                       "SELECT c0, c1 FROM t INDEXED BY i0 WHERE c0 >= c0 ORDER BY c1",
                       "SELECT c0, c1 FROM t INDEXED BY i1 WHERE c2 < c0 ORDER BY c1",
                       "SELECT c0, c1 FROM t INDEXED BY i2 WHERE c1 <= c1 ORDER BY c1",
                   });
}

// INDEXED BY a partial index whose WHERE is terms ANDed, each implied by a
// term of the query's own (the same terms, or a GLOB implying IS NOT NULL),
// with the index on an expression; rows both with and without the hint.
TEST(ResultRegressions, PartialIndexWhoseWhereIsTermsAndedEachImpliedOnItsOwn) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t1(c0 DOUBLE COLLATE RTRIM, c1 BOOLEAN, c2 INT, c3 INT COLLATE RTRIM)",
                       "INSERT INTO t1 VALUES(NULL, 'ab', 1, 2), (NULL, 'xb', 'A', 3), (NULL, NULL, 2, 4), "
                       "(1.5, 'ab', 3, 5), (NULL, 'ab', 'a', NULL), (NULL, 'cb', 5, 6)",
                       "CREATE INDEX t1_i2 ON t1(lower(c2), c1 DESC) WHERE (c0 IS NULL AND c1 IS NOT NULL)",
                       "CREATE INDEX t1_i3 ON t1(c2) WHERE c0 IS NULL AND c1 IS NOT NULL AND c3 > 2",
                       "SELECT c1, count(*) FROM t1 INDEXED BY t1_i2 WHERE c0 IS NULL AND c1 IS NOT NULL "
                       "GROUP BY c1 ORDER BY c1",
                       "SELECT c1, count(*) FROM t1 INDEXED BY t1_i2 WHERE ((c0 IS NULL AND c2 <> c1) AND "
                       "(c1 GLOB '*b' AND c3 IS NOT NULL)) GROUP BY c1 HAVING count(*) > 1",
                       "SELECT c2 FROM t1 INDEXED BY t1_i3 WHERE c3 > 2 AND c1 IS NOT NULL AND c0 IS NULL ORDER BY c2",
                       "SELECT c2 FROM t1 WHERE c3 > 2 AND c1 GLOB '*b' AND c0 IS NULL ORDER BY c2",
                       "SELECT c2 FROM t1 INDEXED BY t1_i3 WHERE c1 IS NOT NULL AND c0 IS NULL",
                   });
}

// A REAL column sought from an outer row, in EXISTS, IN, a scalar subquery
// and a join, with integers at the int64 limits: 9223372036854775807 rounds
// to the real 2^63 that column stores for it, yet compares below it.
TEST(ResultRegressions, RealColumnSoughtByTheLargestInteger) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t(k, c)",
                       "INSERT INTO t VALUES(1, 9223372036854775807), (2, 9223372036854775806), "
                       "(3, -9223372036854775808), (4, 5)",
                       "CREATE TABLE u(d REAL, e)",
                       "INSERT INTO u VALUES(9223372036854775807, 'max'), (-9223372036854775808, 'min'), (5, 'five')",
                       "CREATE INDEX u_d ON u(d)",
                       "CREATE TABLE w(d REAL, e, PRIMARY KEY(d)) WITHOUT ROWID",
                       "INSERT INTO w SELECT d, e FROM u",
                       "SELECT k, EXISTS (SELECT 1 FROM u WHERE u.d = t.c), EXISTS (SELECT 1 FROM w WHERE w.d = t.c), "
                       "EXISTS (SELECT 1 FROM u WHERE u.d > t.c), EXISTS (SELECT 1 FROM w WHERE w.d <= t.c), "
                       "t.c IN (SELECT d FROM u), t.c IN (SELECT d FROM w) FROM t ORDER BY k",
                       "SELECT k, (SELECT group_concat(e) FROM u WHERE u.d <= t.c), "
                       "(SELECT group_concat(e) FROM w WHERE w.d >= t.c) FROM t ORDER BY k",
                       "SELECT k, e FROM t JOIN u ON u.d = t.c ORDER BY k",
                       "SELECT k, e FROM t JOIN w ON w.d = t.c ORDER BY k",
                       "SELECT k, e FROM t JOIN u ON u.d >= t.c ORDER BY k, e",
                   });
}

// A join's equality under its NOCASE left operand meets every key of a
// WITHOUT ROWID table that differs from another only in case. SQLite's
// automatic index keeps one of them (docs/sqlite-differences.md), so it is
// asked without one.
TEST(ResultRegressions, CrossJoinUnderANocaseLeftOperand) {
  testing::EnginePair pair = memory_pair();
  (void)pair.sqlite.query("PRAGMA automatic_index = OFF");
  run_script(pair, {
                       "CREATE TABLE t0(c0, c1 COLLATE NOCASE)",
                       "INSERT INTO t0 VALUES(0.5, 'A')",
                       "CREATE TABLE t1(c0, c1, PRIMARY KEY(c0, c1)) WITHOUT ROWID",
                       "INSERT INTO t1 VALUES(0, 'a'), (0, 'A'), (1, 'b')",
                       "SELECT t0.c0, t1.c0, t1.c1 FROM t0 CROSS JOIN t1 ON t0.c1 = t1.c1 ORDER BY t1.c1",
                       "SELECT sum(t0.c1 = t1.c1) FROM t0 CROSS JOIN t1",
                   });
}

// A WHERE term over the side a RIGHT or FULL join fills with NULLs holds
// after the join: it does not make a partial index on that side usable.
TEST(ResultRegressions, APartialIndexOnTheNullFilledSideOfAnOuterJoin) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t0(c0 VARCHAR(8), c1 DATE, c3 DATE)",
                       "INSERT INTO t0 VALUES(-0.0, ' 3', 2)",
                       "CREATE TABLE t1(c0 DOUBLE, c1 FLOATING POINT)",
                       "INSERT INTO t1 VALUES('x y', -0.0)",
                       "CREATE UNIQUE INDEX t0_i0 ON t0(c0, lower(c3)) WHERE c1 IS c0",
                       "SELECT t0.c0, t1.c0, t1.c1 FROM t0 RIGHT JOIN t1 ON t0.c0 = t1.c1 WHERE t0.c1 IS t0.c0",
                       "CREATE TABLE t2(c0 BLOB COLLATE RTRIM PRIMARY KEY, c1 DECIMAL(5,2))",
                       "INSERT INTO t2 VALUES('-0', 1)",
                       "CREATE TABLE t3(c0 INT COLLATE RTRIM, c1 INT)",
                       "INSERT INTO t3 VALUES(1, x'61')",
                       "CREATE INDEX t2_i0 ON t2(c0) WHERE (c0 IS NULL OR c1 BETWEEN 1e15 AND NULL)",
                       "SELECT t2.c0, t3.c0, t3.c1 FROM t2 FULL JOIN t3 ON t2.c0 < t3.c0 WHERE t2.c0 IS NULL",
                   });
}

// INDEXED BY a partial index whose WHERE a term implies through an OR of
// INs on the index's column, or through a CASE of one WHEN and no true ELSE.
TEST(ResultRegressions, PartialIndexImpliedThroughAnOrOrACase) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t0(c0 FLOAT COLLATE RTRIM PRIMARY KEY, c1 INTEGER COLLATE NOCASE)",
                       "INSERT INTO t0 VALUES(3, NULL), (0.5, 1), ('ab', NULL), (NULL, NULL), (9, NULL)",
                       "CREATE INDEX t0_i0 ON t0(c0) WHERE c0 IS NOT NULL",
                       "SELECT c0, c1 FROM t0 INDEXED BY t0_i0 WHERE (c1 IS NULL AND (c0 IN (x'61', 3, 0.5) OR "
                       "c0 IN (7, 'ab ', 0))) ORDER BY c0",
                       "CREATE TABLE t1(c0 INT, c1 COLLATE RTRIM)",
                       "INSERT INTO t1 VALUES(1, 0), (2, NULL), (NULL, 5), (7, 'a')",
                       "CREATE INDEX t1_i0 ON t1(c0) WHERE c1 IS NOT NULL",
                       "SELECT c0, c1 FROM t1 INDEXED BY t1_i0 WHERE CASE WHEN c0 >= c1 THEN 1 ELSE NULL END",
                       "SELECT c0, c1 FROM t1 INDEXED BY t1_i0 WHERE CASE WHEN c1 < 6 THEN c0 ELSE 0 END ORDER BY c0",
                       "SELECT c0, c1 FROM t1 INDEXED BY t1_i0 WHERE CASE WHEN c1 < 6 THEN c0 ELSE 1 END",
                       "SELECT c0, c1 FROM t1 INDEXED BY t1_i0 WHERE CASE WHEN c0 > 0 THEN c1 END",
                       "CREATE TABLE t2(c0, c1 COLLATE NOCASE, c2)",
                       "INSERT INTO t2 VALUES(1, 'a', 1), (2, 'b', NULL), (3, NULL, 3), ('a', 'A', 4)",
                       "CREATE INDEX t2_i0 ON t2(c2) WHERE (c1 IS NOT NULL AND c2 IS NOT NULL)",
                       "CREATE INDEX t2_i1 ON t2(c2) WHERE c1 IS c0",
                       "CREATE INDEX t2_i2 ON t2(c1) WHERE (c1 IS NOT NULL OR c1 LIKE 'a%')",
                       "SELECT c0 FROM t2 INDEXED BY t2_i0 WHERE NOT (c2 <> c1) ORDER BY c0",
                       "SELECT c0 FROM t2 INDEXED BY t2_i0 WHERE c1 >= c2 ORDER BY c0",
                       "SELECT c0 FROM t2 INDEXED BY t2_i1 WHERE c0 IS c1 ORDER BY c0",
                       "SELECT c0 FROM t2 INDEXED BY t2_i2 WHERE (c1 IN (NULL, 'b') OR (c1 = 'a' AND c0 IS NOT NULL)) "
                       "ORDER BY c0",
                       "CREATE INDEX t2_i3 ON t2(c0) WHERE c2 <= '4'",
                       "SELECT c0 FROM t2 INDEXED BY t2_i3 WHERE c2 BETWEEN 1 AND '4' ORDER BY c0",
                   });
}

}  // namespace
}  // namespace qv::engine

namespace qv::engine {
namespace {

// An EXISTS whose subquery holds another correlated EXISTS on a third
// table: correlated to the outer-most and to the middle table, negated, in
// WHERE, ON, the select list and CASE, over tables of other widths, with
// and without indexes, WITHOUT ROWID, LIMIT inside and a view.
TEST(ResultRegressions, ExistsInsideExistsOnAThirdTable) {
  testing::EnginePair pair = memory_pair();
  ASSERT_TRUE(pair.same("CREATE TABLE a(x INTEGER PRIMARY KEY, y, z)"));
  ASSERT_TRUE(pair.same("CREATE TABLE b(p0, p1, x INTEGER PRIMARY KEY, y, z) WITHOUT ROWID"));
  ASSERT_TRUE(pair.same("CREATE TABLE c(p0, x INTEGER PRIMARY KEY, y, z)"));
  ASSERT_TRUE(pair.same("CREATE VIEW v AS SELECT * FROM c WHERE z IS NOT NULL"));
  ASSERT_TRUE(pair.same("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12) "
                        "INSERT INTO a SELECT i, i % 4, CASE WHEN i % 5 = 0 THEN NULL ELSE i % 3 END FROM n"));
  ASSERT_TRUE(pair.same("INSERT INTO b(x, y, z) SELECT x, z, y + 0.5 FROM a WHERE x % 2 = 0"));
  ASSERT_TRUE(pair.same("INSERT INTO c(x, y, z) SELECT x, CAST(y AS TEXT), z FROM a WHERE x % 3 <> 1"));
  const char* queries[] = {
      "SELECT a.x FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.y = a.z AND EXISTS "
      "(SELECT 1 FROM c WHERE c.z = a.y AND c.x > b.x)) ORDER BY a.x",
      "SELECT a.x FROM a WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.z > a.y AND NOT EXISTS "
      "(SELECT * FROM c WHERE c.y = b.y LIMIT 1)) ORDER BY a.x",
      "SELECT a.x, EXISTS (SELECT b.x FROM b WHERE CASE WHEN b.y IS a.z THEN EXISTS "
      "(SELECT 1 FROM v WHERE v.z = a.z OR v.y < b.z) ELSE 0 END LIMIT 2) FROM a ORDER BY a.x",
      "SELECT a.x, d.x FROM a LEFT JOIN a AS d ON d.x = a.y AND EXISTS (SELECT 1 FROM b WHERE b.y = d.z AND "
      "EXISTS (SELECT 1 FROM c WHERE c.z IS a.z)) ORDER BY a.x, d.x",
      "SELECT a.x FROM a WHERE EXISTS (SELECT 1 FROM b JOIN c AS c2 ON c2.x = b.x AND EXISTS "
      "(SELECT 1 FROM c WHERE c.z = a.y) WHERE b.z IS NOT a.z) ORDER BY a.x",
      "SELECT a.y, count(*) FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.x > a.x AND EXISTS "
      "(SELECT 1 FROM c WHERE c.z = b.y AND c.x < a.x) GROUP BY b.y) GROUP BY a.y ORDER BY 1",
  };
  for (const char* sql : queries) EXPECT_TRUE(pair.same(sql)) << sql;
  ASSERT_TRUE(pair.same("CREATE INDEX b_y ON b(y)"));
  ASSERT_TRUE(pair.same("CREATE INDEX c_zy ON c(z, y)"));
  for (const char* sql : queries) EXPECT_TRUE(pair.same(sql)) << "indexed: " << sql;
  run_script(pair, {
                       "UPDATE a SET z = coalesce(z, 0) + 10 WHERE EXISTS (SELECT 1 FROM b WHERE b.y = a.z AND "
                       "EXISTS (SELECT 1 FROM c WHERE c.x = b.x))",
                       "DELETE FROM a WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.x = a.x AND NOT EXISTS "
                       "(SELECT 1 FROM c WHERE c.z > a.y AND c.x > a.x))",
                       "SELECT * FROM a ORDER BY x",
                   });
}

// An ORDER BY that fixes the order: collations, mixed classes, DESC, NULLS
// FIRST and LAST, expressions, compounds, LIMIT and OFFSET over views and
// subqueries, and orders an index gives, each broken by a last key.
TEST(ResultRegressions, AnOrderThatFixesTheRowsIsKept) {
  testing::EnginePair pair = memory_pair();
  ASSERT_TRUE(pair.same("CREATE TABLE t(id INTEGER PRIMARY KEY, c0 COLLATE NOCASE, c1 NUMERIC, c2 TEXT COLLATE RTRIM)"));
  ASSERT_TRUE(pair.same("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
                        "INSERT INTO t SELECT i, CASE i % 7 WHEN 0 THEN NULL WHEN 1 THEN 'a' WHEN 2 THEN 'A' "
                        "WHEN 3 THEN x'41' WHEN 4 THEN i % 3 WHEN 5 THEN 'b ' ELSE 1.5 END, "
                        "CASE i % 5 WHEN 0 THEN NULL WHEN 1 THEN '10' WHEN 2 THEN '9' WHEN 3 THEN -0.0 ELSE i END, "
                        "CASE i % 4 WHEN 0 THEN 'x' WHEN 1 THEN 'x  ' WHEN 2 THEN NULL ELSE 'X' END FROM n"));
  ASSERT_TRUE(pair.same("CREATE VIEW v AS SELECT id, c0, c1 AS k, c2 FROM t WHERE id % 2 = 0"));
  ASSERT_TRUE(pair.same("CREATE TABLE u(id INTEGER PRIMARY KEY, c0, c1)"));
  ASSERT_TRUE(pair.same("INSERT INTO u SELECT id + 500, c1, c0 FROM t WHERE id % 3 = 0"));
  const char* queries[] = {
      "SELECT id, c0, c1, c2 FROM t ORDER BY c0, id",
      "SELECT id, c0 FROM t ORDER BY c0 COLLATE BINARY DESC NULLS FIRST, id DESC",
      "SELECT id, c1 FROM t ORDER BY c1 NULLS LAST, id LIMIT 7 OFFSET 3",
      "SELECT id, c2 FROM t ORDER BY c2 DESC, c0 NULLS LAST, id",
      "SELECT id FROM t ORDER BY typeof(c0), length(c2) DESC, c1 + 0, id",
      "SELECT id, c0, k FROM v ORDER BY k DESC NULLS FIRST, id LIMIT -1 OFFSET 2",
      "SELECT id, c0 FROM (SELECT * FROM t ORDER BY c1, id LIMIT 30) ORDER BY c0 DESC, id",
      "SELECT id, c0, c1 FROM t WHERE id < 20 UNION ALL SELECT id, c0, c1 FROM u ORDER BY 2 DESC, 1 LIMIT 12 OFFSET 4",
      "SELECT id, c0, c1 FROM t UNION SELECT id, c0, c1 FROM u ORDER BY c1 COLLATE NOCASE, 1",
  };
  for (const char* sql : queries) EXPECT_TRUE(pair.same(sql)) << sql;
  ASSERT_TRUE(pair.same("CREATE INDEX t_c0 ON t(c0 DESC, c1)"));
  ASSERT_TRUE(pair.same("CREATE INDEX t_c2 ON t(c2, id)"));
  ASSERT_TRUE(pair.same("CREATE INDEX t_c1 ON t(c1 COLLATE NOCASE)"));
  for (const char* sql : queries) EXPECT_TRUE(pair.same(sql)) << "indexed: " << sql;
}

}  // namespace
}  // namespace qv::engine
