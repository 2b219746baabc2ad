// Small scripts, each from a class of SQL written for SQLite that the engine
// crashed on, answered with other rows or refused, run through the engine and
// through SQLite: rows and error texts must agree after every statement.

#include <gtest/gtest.h>

#include <string>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::memory_pair;
using testing::run_script;

// A subquery correlated with a table of the subquery around it, inside a
// select that has no FROM of its own.
TEST(SqliteCases, SubqueryCorrelatedWithAnEnclosingSubquery) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t2(ii, b)",
                       "CREATE TABLE t3(yy, z)",
                       "SELECT (SELECT 1 FROM t2 WHERE EXISTS (SELECT 1 FROM t3 WHERE yy = t2.ii))",
                       "SELECT EXISTS (SELECT 1 FROM t2 WHERE EXISTS (SELECT 1 FROM t3 WHERE yy = t2.ii))",
                       "INSERT INTO t2 VALUES(1, 'a'), (2, 'b')",
                       "INSERT INTO t3 VALUES(2, 'z')",
                       "SELECT (SELECT b FROM t2 WHERE EXISTS (SELECT 1 FROM t3 WHERE yy = t2.ii))",
                       "SELECT EXISTS (SELECT 1 FROM t2 WHERE NOT EXISTS (SELECT 1 FROM t3 WHERE yy = t2.ii))",
                   });
}

// A common table expression's body sees the WITH clauses around its own
// definition, not those around the place that names it.
TEST(SqliteCases, CteBodySeesTheScopeOfItsDefinition) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "WITH x1 AS (SELECT 10), x2 AS (SELECT * FROM x1), "
                       "x3 AS (WITH x1 AS (SELECT 11) SELECT * FROM x2) SELECT * FROM x3",
                       "WITH x1 AS (SELECT 10), x3 AS (WITH x1 AS (SELECT 11) SELECT * FROM x1) SELECT * FROM x3",
                       "WITH x1(a) AS (SELECT 10), x2 AS (SELECT a + 1 AS b FROM x1) "
                       "SELECT * FROM (WITH x1(a) AS (SELECT 20) SELECT b, (SELECT a FROM x1) FROM x2)",
                   });
}

// x IN cte compares under the left column's affinity when the CTE's column
// has none of its own (a VALUES list, a compound, a literal).
TEST(SqliteCases, InOverACteTakesTheLeftAffinity) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t3(a INTEGER, b TEXT)",
                       "INSERT INTO t3 VALUES(123, 123), (456, '456')",
                       "WITH s AS (VALUES(123), (456)) SELECT * FROM t3 WHERE b IN s ORDER BY a",
                       "WITH s(x) AS (SELECT 123) SELECT * FROM t3 WHERE b IN s",
                       "WITH s AS (SELECT 123 UNION ALL SELECT 456) SELECT * FROM t3 WHERE b IN (SELECT * FROM s) ORDER BY a",
                       "SELECT * FROM t3 WHERE b IN (VALUES(123), (456)) ORDER BY a",
                       "WITH s AS (VALUES('123')) SELECT * FROM t3 WHERE a IN s",
                       "WITH s AS (SELECT a FROM t3) SELECT * FROM t3 WHERE b IN s ORDER BY a",
                   });
}

// The label of ->> and a quoted name of a path may hold JSON escapes, read
// as the characters they stand for; a bare name of a path is taken as written.
TEST(SqliteCases, JsonPathLabelsDecodeEscapes) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "SELECT '{\"abc\":123}' ->> 'a\\x62c', '{\"abc\":123}' ->> 'a\\u0062c'",
                       "SELECT json_extract('{\"abc\":1,\"a\\\"b\":2}', '$.a\\u0062c', '$.\"a\\u0062c\"', '$.\"a\\\"b\"')",
                       "SELECT '{\"a\\u0062c\":5}' ->> 'abc', '{\"a\\u0062c\":5}' ->> '$.a\\x62c'",
                   });
}

// A parenthesised table, and joins nested in parentheses to any depth, keep
// the names of the tables inside them.
TEST(SqliteCases, ParenthesisedSourcesKeepTheirNames) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t1(a, b)",
                       "CREATE TABLE t2(b, c)",
                       "CREATE TABLE t3(a)",
                       "CREATE TABLE t4(a)",
                       "INSERT INTO t1 VALUES(1, 2)",
                       "INSERT INTO t2 VALUES(2, 3), (22, 23)",
                       "INSERT INTO t3 VALUES(1), (2)",
                       "INSERT INTO t4 VALUES(1), (3)",
                       "SELECT * FROM t1 JOIN (t2) AS x USING (b)",
                       "SELECT x.c FROM t1 JOIN (t2) AS x ON x.b = t1.b",
                       "SELECT * FROM (t1) JOIN t2 USING (b)",
                       "SELECT t3.a FROM t1 JOIN (t2 JOIN (t3 JOIN t4 ON t4.a = t3.a) ON t3.a = t2.b - 1) ON t2.b = t1.b",
                       "SELECT t4.a, t2.c FROM t1 JOIN (t2 JOIN (t3 JOIN t4 ON t4.a = t3.a) ON t3.a < t2.b) ON t2.b = t1.b",
                       "SELECT t1.a, t4.a FROM t1 LEFT JOIN (t2 JOIN (t3 JOIN (t4) ON t4.a = t3.a) ON 1) ON t1.a = 5",
                   });
}

// A RANGE frame's offset may be a fraction.
TEST(SqliteCases, FractionalRangeOffsets) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE w(a)",
                       "INSERT INTO w VALUES(1), (2), (2.5), (4)",
                       "SELECT a, total(a) OVER (ORDER BY a RANGE BETWEEN 0.3 FOLLOWING AND 10 FOLLOWING) FROM w",
                       "SELECT a, total(a) OVER (ORDER BY a RANGE BETWEEN 0.5 PRECEDING AND 0.5 FOLLOWING) FROM w",
                       "SELECT a, count(*) OVER (ORDER BY a DESC RANGE BETWEEN 1.5 PRECEDING AND CURRENT ROW) FROM w",
                   });
}

// json_each and json_tree declare their columns without types: they compare
// as their values do.
TEST(SqliteCases, JsonEachColumnsCarryNoAffinity) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "SELECT fullkey > 0, path > 0, type > 0, id > '0', key > '-1' FROM json_each('[1]')",
                       "SELECT fullkey > 0, path > 0 FROM json_tree('{\"a\":[1]}') ORDER BY id",
                       "SELECT count(*) FROM json_each('[1,2]') WHERE fullkey > 0",
                   });
}

// OLD, NEW and excluded compare under no affinity of their own, keeping the
// column's collation.
TEST(SqliteCases, TriggerAndUpsertRowsCompareWithoutAffinity) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t(a TEXT COLLATE NOCASE, b INTEGER)",
                       "CREATE TABLE log(x, y, z, w)",
                       "CREATE TRIGGER tu AFTER UPDATE ON t BEGIN "
                       "INSERT INTO log VALUES(OLD.a > 9, OLD.a = 10, NEW.b = '5', NEW.a = 'Y'); END",
                       "INSERT INTO t VALUES('10', 3)",
                       "UPDATE t SET a = 'y', b = '5'",
                       "SELECT * FROM log",
                       "CREATE TABLE u(a TEXT PRIMARY KEY, b)",
                       "INSERT INTO u VALUES('10', 1)",
                       "INSERT INTO u VALUES('10', 2) ON CONFLICT(a) DO UPDATE SET b = (excluded.a > 9) + 10 * (excluded.a = 10)",
                       "INSERT INTO u VALUES('10', 3) ON CONFLICT(a) DO UPDATE SET b = 99 WHERE excluded.a > 9",
                       "SELECT * FROM u",
                   });
}

// BEGIN TRANSACTION takes a name written as a string, as any name.
TEST(SqliteCases, TransactionNamedByAString) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "BEGIN TRANSACTION 'foo'",
                       "CREATE TABLE n(a)",
                       "COMMIT TRANSACTION 'foo'",
                       "BEGIN TRANSACTION \"bar\"",
                       "ROLLBACK TRANSACTION 'bar'",
                       "SELECT name FROM sqlite_master",
                   });
}

// A bare column read by a correlated subquery of a grouped select is the
// group's row, as a bare column of the select itself is.
TEST(SqliteCases, SubqueryOfAGroupedSelectReadsTheGroupsRow) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t1(a, b)",
                       "INSERT INTO t1 VALUES(1, 2), (3, 4), (3, 4)",
                       "SELECT a, (SELECT b) FROM t1 GROUP BY a ORDER BY a",
                       "SELECT a, (SELECT b + a), count(*) FROM t1 GROUP BY a ORDER BY a",
                       "SELECT (SELECT b), max(a) FROM t1",
                   });
}

// A VIRTUAL generated column keeps its NOT NULL and its STRICT type; a
// STORED one reads the rowid in its integer form.
TEST(SqliteCases, GeneratedColumnsKeepTheirDeclarations) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE g0(c0, c1 AS (NULLIF(c0, 1)) NOT NULL)",
                       "INSERT INTO g0(c0) VALUES(1)",
                       "INSERT INTO g0(c0) VALUES(2)",
                       "INSERT OR IGNORE INTO g0(c0) VALUES(1)",
                       "UPDATE g0 SET c0 = 1",
                       "SELECT * FROM g0",
                       "CREATE TABLE g1(c0 INT, c1 INT AS (CASE WHEN c0 > 5 THEN 'x' ELSE '7' END)) STRICT",
                       "INSERT INTO g1(c0) VALUES(1)",
                       "INSERT INTO g1(c0) VALUES(9)",
                       "UPDATE g1 SET c0 = 6",
                       "SELECT c0, c1, typeof(c1) FROM g1",
                       "CREATE TABLE g2(c0 INTEGER PRIMARY KEY, c1 AS (c0 || '') STORED)",
                       "INSERT INTO g2(c0) VALUES(1)",
                       "UPDATE g2 SET c0 = 5.0",
                       "SELECT c0, c1, typeof(c1) FROM g2",
                   });
}

// A row longer than the length limit is too big to store, as one value is.
TEST(SqliteCases, RowPastTheLengthLimitIsTooBig) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE z(a, b, c)",
                       "INSERT INTO z VALUES(zeroblob(500000000), zeroblob(500000000), 1)",
                       "INSERT INTO z VALUES(zeroblob(10), 1, 'x')",
                       "SELECT length(a), b, c FROM z",
                   });
}

// DROP COLUMN takes the column's own CHECK with it, and keeps one column
// that is not generated.
TEST(SqliteCases, DropColumnWithItsOwnCheck) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE d1(a, c3 CHECK(c3 > 0), c4 CHECK(c4 <> c3))",
                       "INSERT INTO d1 VALUES(1, 2, 3)",
                       "ALTER TABLE d1 DROP COLUMN c4",
                       "ALTER TABLE d1 DROP COLUMN c3",
                       "SELECT * FROM d1",
                       "CREATE TABLE d2(a, b AS (1))",
                       "ALTER TABLE d2 DROP COLUMN a",
                       "ALTER TABLE d2 DROP COLUMN b",
                       "SELECT sql FROM sqlite_master WHERE name LIKE 'd%' ORDER BY name",
                   });
}

// A table-valued function reads its arguments from the sources before it,
// whatever key of theirs an argument is.
TEST(SqliteCases, TableValuedFunctionAfterTheSourcesOfItsArguments) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE j0(c0 INTEGER PRIMARY KEY, c1)",
                       "CREATE INDEX j0c1 ON j0(c1)",
                       "INSERT INTO j0 VALUES(1, '[1,2]'), (2, '{\"a\":3}')",
                       "SELECT a0.c0, key, value FROM j0 AS a0, json_each(a0.c0) ORDER BY 1, 2",
                       "SELECT a0.c0, key, value FROM j0 AS a0, json_each(a0.c1) ORDER BY 1, 2",
                       "SELECT a0.c0, fullkey FROM j0 AS a0 JOIN json_tree(a0.c1) AS t ON t.atom IS NOT NULL ORDER BY 1, 2",
                   });
}

// A subquery reading an earlier source may be a table-valued function's
// argument, or stand in the ON of its join reading the function's row too.
TEST(SqliteCases, TableValuedFunctionBesideCorrelatedSubqueries) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t(id, p)",
                       "CREATE TABLE u(id, c)",
                       "INSERT INTO t VALUES(1, '$.a'), (2, '$.b'), (3, NULL)",
                       "INSERT INTO u VALUES(1, '{\"a\":[1,2],\"b\":[5]}'), (2, '{\"a\":[7],\"b\":[8,9]}')",
                       "SELECT t.id, value FROM t, json_each((SELECT c FROM u WHERE u.id = t.id)) ORDER BY 1, 2",
                       "SELECT t.id, key, value FROM t, json_each((SELECT c FROM u WHERE u.id = t.id), t.p) ORDER BY 1, 2",
                       "SELECT t.id, value FROM t LEFT JOIN json_each((SELECT c FROM u WHERE u.id = t.id), '$.a') ORDER BY 1, 2",
                       "SELECT t.id, fullkey FROM t JOIN json_tree((SELECT c FROM u WHERE u.id = t.id)) ON 1 ORDER BY 1, 2",
                       "SELECT t.id, count(*) FROM t, json_each(CASE WHEN t.id > 1 THEN (SELECT c FROM u WHERE u.id = t.id) END, "
                       "'$.b') GROUP BY t.id ORDER BY 1",
                       "SELECT t.id, value FROM t LEFT JOIN json_each((SELECT c FROM u WHERE u.id = t.id), '$.a') "
                       "ON value > (SELECT count(*) FROM u WHERE u.id < t.id) ORDER BY 1, 2",
                       "SELECT t.id, e.value FROM t LEFT JOIN json_each((SELECT c FROM u WHERE u.id = t.id), '$.b') AS e "
                       "ON EXISTS (SELECT 1 FROM u WHERE u.id = e.value - 7) ORDER BY 1, 2",
                       "SELECT u.id, value FROM u LEFT JOIN json_each(u.c, '$.a') ON value IN (SELECT id * 7 FROM t WHERE t.id = u.id) "
                       "ORDER BY 1, 2",
                       "SELECT u.id, value FROM u JOIN json_each(u.c, '$.a') ON value IN (SELECT id FROM t WHERE t.id <= u.id) "
                       "ORDER BY 1, 2",
                   });
}

// After a schema name and its dot comes a name: a keyword there is the
// token the syntax error names.
TEST(SqliteCases, QualifiedNameNeedsANameAfterItsDot) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE 'ON'.ON(a, b, c)",
                       "CREATE TABLE main.ON(a)",
                       "CREATE TABLE \"main\".ON(a)",
                       "SELECT * FROM main.ON",
                       "SELECT * FROM main.(",
                       "CREATE TABLE main.'t'(a)",
                       "SELECT * FROM main.'t'",
                       "DROP TABLE main.SELECT",
                   });
}

// strftime() without its format is refused when it is bound; SQLite answers
// NULL (docs/sqlite-differences.md).
TEST(SqliteCases, StrftimeNeedsItsFormat) {
  testing::EnginePair pair = memory_pair();
  Result<Outcome> mine = pair.connection.query("SELECT strftime()");
  ASSERT_FALSE(mine);
  EXPECT_EQ(std::string(mine.error().message()), "wrong number of arguments to function strftime()");
  EXPECT_TRUE(pair.same("SELECT strftime('%Y', '2024-05-06'), strftime(NULL)"));
}

// ON CONFLICT may name a UNIQUE VIRTUAL generated column by its name.
TEST(SqliteCases, UpsertNamesAUniqueVirtualColumn) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE v(a, c AS (a * 2) UNIQUE, n)",
                       "INSERT INTO v(a, n) VALUES(1, 0)",
                       "INSERT INTO v(a, n) VALUES(1, 5) ON CONFLICT(c) DO UPDATE SET n = n + excluded.n",
                       "INSERT INTO v(a, n) VALUES(2, 7) ON CONFLICT(c) DO NOTHING",
                       "SELECT a, c, n FROM v ORDER BY a",
                   });
}

// A row-valued sub-select between two rows compares column by column.
TEST(SqliteCases, RowSubqueryBetweenRows) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "SELECT 1 WHERE (SELECT 2, 2) BETWEEN (1, 1) AND (3, 3)",
                       "SELECT (SELECT 2, 5) BETWEEN (2, 1) AND (2, 4), (SELECT 2, 5) NOT BETWEEN (1, 9) AND (3, 0)",
                       "SELECT (SELECT NULL, 1) BETWEEN (0, 0) AND (3, 3)",
                   });
}

// An IN subquery of a join's ON clause that reads a column of a flattened
// subquery, which became a constant: the test is answered once per row, not
// wrapped again in itself.
TEST(SqliteCases, InSubqueryOverAFlattenedConstant) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t0(c0, c3)",
                       "CREATE TABLE t1(c0)",
                       "INSERT INTO t1 VALUES(14)",
                       "SELECT count(*) FROM (SELECT NULL AS x1 FROM t1) AS a0 LEFT JOIN t1 AS a1 "
                       "ON (a1.c0 NOT IN (SELECT s1.c3 FROM t0 AS s1 WHERE a0.x1 ORDER BY 1 LIMIT 1))",
                       "SELECT count(*) FROM (SELECT 5 AS x1 FROM t1) AS a0 JOIN t1 AS a1 "
                       "ON (a1.c0 IN (SELECT s1.c3 FROM t0 AS s1 WHERE a0.x1 LIMIT 1))",
                       "INSERT INTO t0 VALUES(1, 14), (2, 15)",
                       "SELECT a1.c0 FROM (SELECT 5 AS x1 FROM t1) AS a0 LEFT JOIN t1 AS a1 "
                       "ON (a1.c0 NOT IN (SELECT s1.c3 FROM t0 AS s1 WHERE a0.x1 ORDER BY 1 LIMIT 1))",
                       "SELECT a1.c0 FROM (SELECT 5 AS x1 FROM t1) AS a0 LEFT JOIN t1 AS a1 "
                       "ON (a1.c0 IN (SELECT s1.c3 FROM t0 AS s1 WHERE a0.x1 ORDER BY 1 DESC LIMIT 1))",
                   });
}

// What a statement would expand past a limit is refused when the expansion
// reaches it, before any of it is made: a row of values past the length
// limit, references to one view, the terms of a FROM clause and the columns
// a star gives.
TEST(SqliteCases, ExpansionsPastALimitAreRefusedAtOnce) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t10(a, b, c)",
                       "INSERT INTO t10 VALUES(zeroblob(1e9), zeroblob(1e9), zeroblob(1e9))",
                       "INSERT INTO t10 VALUES(1, 2, 3), (zeroblob(6e8), 'x', zeroblob(6e8))",
                       "SELECT count(*) FROM t10",
                       "CREATE TABLE t1(x)",
                       "INSERT INTO t1 VALUES(1)",
                       "CREATE VIEW v1 AS SELECT * FROM t1",
                   });
  int views = 1;
  for (int i = 0; i < 15; ++i, views *= 2) {
    const std::string from = "v" + std::to_string(views);
    EXPECT_TRUE(pair.same("CREATE VIEW v" + std::to_string(views * 2) + " AS SELECT * FROM " + from +
                          " UNION SELECT * FROM " + from));
  }
  EXPECT_TRUE(pair.same("SELECT * FROM v4 UNION SELECT * FROM v8"));
  EXPECT_TRUE(pair.same("SELECT * FROM v32768 UNION SELECT * FROM v32768"));

  std::string from;
  for (int i = 0; i < 201; ++i) from += (i ? ", t1 AS a" : "t1 AS a") + std::to_string(i);
  EXPECT_TRUE(pair.same("SELECT count(*) FROM " + from));

  std::string columns;
  for (int i = 0; i < 400; ++i) columns += (i ? ", c" : "c") + std::to_string(i);
  EXPECT_TRUE(pair.same("CREATE TABLE w(" + columns + ")"));
  EXPECT_TRUE(pair.same("SELECT count(*) FROM (SELECT * FROM w, w AS b, w AS c, w AS d, w AS e)"));
  EXPECT_TRUE(pair.same("SELECT * FROM w, w AS b, w AS c, w AS d, w AS e, w AS f"));
  EXPECT_TRUE(pair.same("SELECT count(*) FROM (SELECT b.*, a.* FROM w AS a, w AS b, w AS c, w AS d, w AS e, w AS f)"));
}

// A correlated subquery in an aggregate's argument or FILTER is answered for
// every row the aggregate reads.
TEST(SqliteCases, CorrelatedSubqueryInAnAggregatesArgument) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t0(c0 INTEGER, c1 TEXT COLLATE NOCASE)",
                       "CREATE TABLE t1(c0, c2 TEXT)",
                       "INSERT INTO t0 VALUES(1, 'a'), (2, 'B'), (3, 'b'), (NULL, 'a')",
                       "INSERT INTO t1 VALUES(1, 'x'), (2, 'y'), (2, 'z')",
                       "SELECT total((SELECT count(*) FROM t1 AS o WHERE o.c0 >= t0.c0)) FROM t0",
                       "SELECT c1, count(*) FILTER (WHERE EXISTS (SELECT 1 FROM t1 WHERE t1.c0 = t0.c0)), "
                       "sum((SELECT max(c2) = 'z' FROM t1 WHERE t1.c0 = t0.c0)) FROM t0 GROUP BY c1 ORDER BY 1",
                       "SELECT count(*), sum((SELECT count(*) FROM t1 AS o WHERE o.c0 = a.c0)) FROM t0 AS a, t1 AS b",
                   });
}

// RENAME and DROP COLUMN first find every trigger sound as the schema is,
// and a view's missing names are reported from its result columns first.
TEST(SqliteCases, AlterFindsTheSchemaSoundFirst) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t(a, b, c, d)",
                       "CREATE TABLE log(x, y)",
                       "CREATE TRIGGER r AFTER UPDATE ON t BEGIN INSERT INTO log VALUES(OLD.c, NEW.b); END",
                       "ALTER TABLE t RENAME COLUMN c TO e",
                       "ALTER TABLE t DROP COLUMN e",
                       "ALTER TABLE t DROP COLUMN d",
                       "CREATE TRIGGER s AFTER INSERT ON t BEGIN INSERT INTO log VALUES(NEW.z, 1); END",
                       "ALTER TABLE t DROP COLUMN d",
                       "ALTER TABLE t RENAME COLUMN d TO f",
                       "DROP TRIGGER s",
                       "ALTER TABLE t DROP COLUMN d",
                       "CREATE VIEW v AS SELECT a, p AS y FROM t WHERE q IS NOT NULL",
                       "SELECT * FROM v",
                       "ALTER TABLE t RENAME COLUMN a TO g",
                       "SELECT name, sql FROM sqlite_master ORDER BY name",
                   });
}

// A subquery reading an aggregate of the select around it, or a FROM
// subquery that reads the outer row, is answered for each row (or group)
// of the outer select.
TEST(SqliteCases, CorrelatedSubqueriesOverAggregatesAndOuterRows) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t1(a, b)",
                       "CREATE TABLE t2(c)",
                       "INSERT INTO t1 VALUES(1, 'x'), (2, 'y'), (2, 'z')",
                       "INSERT INTO t2 VALUES(5), (6)",
                       "SELECT (SELECT sum(a)) FROM t1",
                       "SELECT (SELECT 1 FROM (SELECT sum(a))) FROM t1",
                       "SELECT (SELECT y FROM (SELECT max(a) AS y)), count(*) FROM t1",
                       "SELECT a, (SELECT sum(a) + max(c) FROM t2) FROM t1 GROUP BY a ORDER BY a",
                       "SELECT (SELECT c0 + 1) FROM (SELECT sum(a) AS c0 FROM t1) AS g",
                       "SELECT * FROM (SELECT (SELECT group_concat(t1.b) FROM t2) FROM t1 GROUP BY a) ORDER BY 1",
                       "SELECT a, (SELECT count(*) FROM (SELECT a)) FROM t1 ORDER BY a",
                       "SELECT a, (SELECT count(*) FROM (SELECT a) AS s, t2 WHERE c > s.a + 3) FROM t1 ORDER BY a",
                       "SELECT (SELECT x FROM (SELECT a + 1 AS x) WHERE x > 2) FROM t1 ORDER BY 1",
                       "SELECT a FROM t1 WHERE EXISTS (SELECT 1 FROM (SELECT a, b) WHERE b > 'x') ORDER BY a",
                       "SELECT a FROM t1 WHERE a IN (SELECT * FROM (SELECT a UNION SELECT 5)) ORDER BY a",
                   });
}

// Subqueries, views and common tables written NOT MATERIALIZED are merged
// into the select that reads them, and so count toward its FROM terms.
TEST(SqliteCases, MergedSourcesCountTowardTheFromTermLimit) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t(a)",
                       "INSERT INTO t VALUES(1)",
                       "WITH RECURSIVE c(x) AS NOT MATERIALIZED (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2), "
                       "d(x) AS NOT MATERIALIZED (SELECT a.x FROM c a, c b, c e, c f, c g, c h, c i, c j, c k), "
                       "e2(x) AS NOT MATERIALIZED (SELECT a.x FROM d a, d b, d e, d f, d g, d h, d i, d j, d k), "
                       "f2(x) AS NOT MATERIALIZED (SELECT a.x FROM e2 a, e2 b, e2 e, e2 f, e2 g, e2 h, e2 i, e2 j, e2 k) "
                       "SELECT count(*) FROM f2 a, f2 b, f2 c, f2 d, f2 e, f2 f, f2 g, f2 h, f2 i",
                       "CREATE VIEW v10 AS SELECT t.a FROM t, t AS b, t AS c, t AS d, t AS e, t AS f, t AS g, t AS h, "
                       "t AS i, t AS j",
                       "SELECT count(*) FROM v10, (SELECT * FROM v10) AS c",
                       "CREATE VIEW v100 AS SELECT a.a FROM v10 a, v10 b, v10 c, v10 d, v10 e, v10 f, v10 g, v10 h, "
                       "v10 i, v10 j",
                       "SELECT count(*) FROM v100 AS x, v100 AS y, t",
                   });
}

// A compound's ORDER BY may name a column by its table, and rows compare
// row values nested in them element by element.
TEST(SqliteCases, CompoundOrderByAndNestedRowValues) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE t1(a, b, c)",
                       "INSERT INTO t1 VALUES(1, 2, 3), (4, 0, 1)",
                       "SELECT b FROM t1 UNION SELECT c FROM t1 ORDER BY t1.b",
                       "SELECT b FROM t1 AS x UNION ALL SELECT c FROM t1 ORDER BY x.b DESC",
                       "SELECT a, b FROM t1 UNION SELECT c, a FROM t1 ORDER BY t1.c, t1.a",
                       "SELECT b FROM t1 UNION SELECT c FROM t1 ORDER BY t1.a",
                       "SELECT 1 WHERE (2, (2, 0)) IS (2, (2, 0))",
                       "SELECT count(*) FROM t1 WHERE (a, (b, c)) = (1, (2, 3))",
                       "SELECT count(*) FROM t1 JOIN t1 AS u ON (t1.a, (t1.b, t1.c)) IS (u.a, (u.b, u.c))",
                       "SELECT 1 WHERE (1, (2, 3)) = ((1, 2), 3)",
                       "SELECT 1 WHERE (1, (2, 3)) < (1, (2, 4))",
                       "SELECT 1 WHERE (1, (2, NULL)) IS NOT (1, (2, 3))",
                   });
  // As a value too (SQLite refuses it there, docs/sqlite-differences.md).
  Result<Outcome> value = pair.connection.query("SELECT (1, (2, 3)) = (1, (2, 3)), (1, (2, 3)) IS (1, (2, 4))");
  ASSERT_TRUE(value) << value.error().to_string();
  ASSERT_EQ(value->rows.size(), 1u);
  EXPECT_EQ(testing::cells_of(value->rows)[0], (oracle::Row{oracle::Cell::of_integer(1), oracle::Cell::of_integer(0)}));
}

// json_each's key compares under the collation of the column it meets and a
// subquery reading an earlier row is answered by the engine, not the module;
// a table-valued function keeps its arguments when a subquery or a view
// follows it in the FROM clause.
TEST(SqliteCases, JsonEachKeysAndArgumentsBesideOtherSources) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE e(x)",
                       "CREATE TABLE f(y)",
                       "INSERT INTO f VALUES(0), (5)",
                       "CREATE VIEW ve AS SELECT * FROM e",
                       "SELECT key, x FROM json_each('[1,2]') LEFT JOIN ve ON 1 ORDER BY key",
                       "SELECT key, y FROM json_each('[1,2]') LEFT JOIN (SELECT * FROM f) ON y = key ORDER BY key",
                       "SELECT key, y FROM json_each('[1,2]') JOIN (SELECT DISTINCT y FROM f) ORDER BY key, y",
                       "SELECT key, y FROM json_tree('[7]') LEFT JOIN (SELECT y FROM f WHERE y > 1) ON 1 ORDER BY 1",
                       "SELECT key FROM json_each('[1,2]') WHERE key IN (SELECT y FROM f) ORDER BY key",
                       "CREATE TABLE j(id, doc)",
                       "INSERT INTO j VALUES(1, '[1,2]'), (2, '[3]'), (3, '[]')",
                       "SELECT j.id, value FROM j JOIN json_each(j.doc) ON value > (SELECT count(*) FROM f WHERE y < j.id) "
                       "ORDER BY 1, 2",
                       "SELECT j.id, value FROM j, json_each(j.doc) WHERE value = (SELECT max(value) FROM json_each(j.doc)) "
                       "ORDER BY 1",
                       "CREATE TABLE t(c COLLATE NOCASE, r COLLATE RTRIM)",
                       "INSERT INTO t VALUES('A', 'a  ')",
                       "SELECT c, key FROM t, json_each('{\"a\":1,\"b\":2}') WHERE c = key",
                       "SELECT c, key FROM json_each('{\"a\":1,\"b\":2}'), t WHERE key = c",
                       "SELECT count(*) FROM t JOIN json_each('{\"a\":1}') ON key = r",
                       "SELECT c, fullkey FROM t, json_tree('{\"a\":[1]}') WHERE c = key",
                   });
}

// Under PRAGMA defer_foreign_keys every key waits for COMMIT, the immediate
// ones too, and a violation left standing fails it.
TEST(SqliteCases, DeferredImmediateKeysAreCheckedAtCommit) {
  testing::EnginePair pair = memory_pair();
  run_script(pair, {
                       "PRAGMA foreign_keys = ON",
                       "CREATE TABLE p(id INTEGER PRIMARY KEY)",
                       "CREATE TABLE c(x REFERENCES p(id))",
                       "INSERT INTO p VALUES(1), (2)",
                       "INSERT INTO c VALUES(1)",
                       "PRAGMA defer_foreign_keys = ON",
                       "BEGIN",
                       "INSERT INTO c VALUES(99)",
                       "DELETE FROM p WHERE id = 1",
                       "COMMIT",
                       "INSERT INTO p VALUES(1), (99)",
                       "COMMIT",
                       "SELECT * FROM c ORDER BY x",
                       "BEGIN",
                       "PRAGMA defer_foreign_keys = ON",
                       "DELETE FROM p WHERE id = 2",
                       "INSERT INTO c VALUES(7)",
                       "DELETE FROM c WHERE x = 7",
                       "COMMIT",
                       "PRAGMA defer_foreign_keys",
                       "SELECT * FROM p ORDER BY id",
                   });
}

}  // namespace
}  // namespace qv::engine
