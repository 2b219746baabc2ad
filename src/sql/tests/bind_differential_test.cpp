// SELECT binding against SQLite on the same schema: the error texts of name
// resolution and misuse, and the result column names (sqlite3_column_name).
//
// Deliberate differences (not compared):
// - A double-quoted name that matches no column is an error here; SQLite by
//   default reads it as a string literal.
// - The column-count check of a view's declared column list runs when the
//   view is used here; SQLite refuses such a CREATE VIEW at once.
// - Aggregates, windows and IN with row values are compared by their own
//   tests once their binding is in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/tests/bind_query_support.h"
#include "sql/tests/sqlite_oracle.h"

namespace qv::sql {
namespace {

constexpr const char* kSchema = R"(
  CREATE TABLE t1(a INTEGER PRIMARY KEY, b TEXT, c REAL);
  CREATE INDEX t1_b ON t1(b);
  CREATE TABLE t2(x INT, y TEXT COLLATE NOCASE, z);
  CREATE TABLE wr(k TEXT, v, PRIMARY KEY(k)) WITHOUT ROWID;
  CREATE TABLE rc(rowid TEXT, d);
  CREATE VIEW v1 AS SELECT a, b FROM t1 WHERE a > 0;
  CREATE VIEW vcols(p, q) AS SELECT a, b FROM t1;
  ATTACH ':memory:' AS aux;
  CREATE TABLE aux.ta(a, w);
  CREATE VIEW aux.va AS SELECT * FROM missing;
)";

// Result column names joined by ",", or the error message.
TEST(BindDifferential, NamesAndErrorsMatchSqlite) {
  testing::SqliteOracle oracle;
  ASSERT_EQ(oracle.exec(kSchema), "");
  const StaticCatalog catalog = testing::query_catalog();

  const std::vector<std::string> statements = {
      // Result column names.
      "SELECT a, b FROM t1", "SELECT A, B AS bee FROM t1", "SELECT a+1 , b || 'x'  FROM t1",
      "SELECT rowid, oid, _rowid_ FROM t1", "SELECT rowid FROM t2", "SELECT rowid FROM rc", "SELECT * FROM t1, t2",
      "SELECT t2.*, t1.a FROM t1, t2", "VALUES (1, 'a'), (2, 'b')", "SELECT * FROM (SELECT a, a, A FROM t1)",
      "SELECT * FROM (SELECT a AS k FROM t1) AS s WHERE s.k > 1", "SELECT * FROM v1", "SELECT * FROM vcols",
      "SELECT * FROM t2 AS p JOIN t2 AS q USING (x)", "SELECT * FROM t2 AS p NATURAL JOIN t2 AS q",
      "SELECT * FROM t2 AS p FULL JOIN t2 AS q USING (x)", "SELECT x, p.x FROM t2 AS p RIGHT JOIN t2 AS q USING (x)",
      "SELECT * FROM (t1 AS p JOIN t2 AS q ON p.a = q.x)", "SELECT a, b FROM t1 UNION SELECT x, y FROM t2 ORDER BY y",
      "WITH c(x, y) AS (SELECT a, b FROM t1) SELECT * FROM c",
      "WITH c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5) SELECT x FROM c",
      "SELECT a+1 AS k FROM t1 GROUP BY k", "SELECT a AS x FROM t1 WHERE x > 5 ORDER BY x", "SELECT w FROM ta",
      "SELECT main.t1.a FROM t1",
      // Name resolution and clause errors.
      "SELECT x FROM t1", "SELECT t9.a FROM t1", "SELECT aux.t1.a FROM t1", "SELECT *", "SELECT t1.*",
      "SELECT t2.* FROM t1", "SELECT a FROM t1, t1", "SELECT * FROM t1, t1", "SELECT rowid FROM wr",
      "SELECT rowid FROM (SELECT a FROM t1)", "SELECT * FROM nope", "SELECT * FROM aux.t1", "SELECT * FROM aux.va",
      "SELECT a FROM t1 WHERE x > 5", "SELECT a, b FROM t1 GROUP BY 3", "SELECT a, b FROM t1 GROUP BY a, b, 0",
      "SELECT a FROM t1 GROUP BY 1 COLLATE nosuch", "SELECT a FROM t1 HAVING a > 1", "SELECT a FROM t1 ORDER BY 2",
      "SELECT a FROM t1 ORDER BY a, 0", "VALUES (1, 2), (3)",
      "SELECT a, b FROM t1 UNION SELECT a FROM t1", "SELECT a, b FROM t1 EXCEPT SELECT a FROM t1",
      "SELECT a FROM t1 UNION SELECT b FROM t2", "SELECT a, b FROM t1 UNION SELECT x, y FROM t2 ORDER BY 3",
      "SELECT a FROM t1 UNION SELECT x FROM t2 ORDER BY a+1", "SELECT 1 FROM t1 INDEXED BY nope",
      "SELECT * FROM t1 JOIN t2 USING (b)", "SELECT 1 FROM t1 LEFT JOIN t2 ON t3.a = t2.x, t1 AS t3",
      "SELECT 1 FROM t1 AS p FULL JOIN t1 AS q ON 1 FULL JOIN t1 AS r USING (a)",
      "WITH a AS (SELECT 1), A AS (SELECT 2) SELECT * FROM a", "WITH t(a, b) AS (SELECT 1) SELECT * FROM t",
      "WITH nope AS (SELECT 1) SELECT * FROM main.nope",
      "WITH a AS (SELECT * FROM b), b AS (SELECT * FROM a) SELECT * FROM a",
      "WITH c(x) AS (SELECT 1 UNION ALL SELECT y FROM c) SELECT x FROM c",
  };
  for (const std::string& sql : statements) {
    EXPECT_EQ(testing::names_or_error(catalog, sql), oracle.column_names(sql)) << sql;
  }
}

}  // namespace
}  // namespace qv::sql
