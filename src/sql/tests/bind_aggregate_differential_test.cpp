// Function calls and aggregates against SQLite on the same schema: the error
// texts of misuse, argument counts, FILTER and unknown functions, and the
// result column names of the statements that bind.
//
// Deliberate differences (not compared):
// - date('now') FILTER (WHERE 1): a FILTER on a date and time, math or JSON
//   function is ignored here; SQLite refuses it as on any non-aggregate.
// - strftime() with no argument is refused here with the wrong-number
//   message; SQLite accepts it and returns NULL.
// - An aggregate of an enclosing query in a query that also calls a window
//   function is refused as unsupported; SQLite reports a misuse.
// - string_agg takes one or two arguments here, like group_concat; SQLite
//   requires the separator.
// - In the ORDER BY of a select without GROUP BY, HAVING or aggregate, an
//   aggregate call is refused before its arguments are bound, so
//   ORDER BY sum(sum(a)) reports "misuse of aggregate: sum()"; SQLite reports
//   the nested call first ("misuse of aggregate function sum()").
// - likely() and unlikely() with a wrong argument count name the function
//   folded to lower case; SQLite keeps the case as written.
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
  CREATE VIEW v1 AS SELECT a, b FROM t1 WHERE a > 0;
)";

// Result column names joined by ",", or "error: " and the message.
TEST(BindAggregateDifferential, CallsAndAggregatesMatchSqlite) {
  testing::SqliteOracle oracle;
  ASSERT_EQ(oracle.exec(kSchema), "");
  const StaticCatalog catalog = testing::query_catalog();

  const std::vector<std::string> statements = {
      // Families and argument counts.
      "SELECT max(a, b), min(a, c) FROM t1", "SELECT max(a), MIN(b) FROM t1", "SELECT max(*) FROM t1",
      "SELECT min(*) FROM t1", "SELECT count(), count(*), count(a) FROM t1", "SELECT count(a, b) FROM t1",
      "SELECT sum(*) FROM t1", "SELECT avg(a, b) FROM t1", "SELECT total(a), avg(c) FROM t1",
      "SELECT group_concat(b), group_concat(b, ';'), string_agg(b, ',') FROM t1",
      "SELECT group_concat(b, ',', 'x') FROM t1", "SELECT json_group_array(a), json_group_object(b, a) FROM t1",
      "SELECT json_group_object(a) FROM t1", "SELECT jsonb_group_array(a) FROM t1", "SELECT timediff(a) FROM t1",
      "SELECT median(a), percentile(a, 50), percentile_cont(c, 0.5), percentile_disc(c, 0.5) FROM t1",
      "SELECT median(a, b) FROM t1", "SELECT percentile(a) FROM t1", "SELECT percentile_cont(*) FROM t1",
      "SELECT median(DISTINCT a) FILTER (WHERE a > 0) FROM t1",
      "SELECT date(), time(), datetime(), julianday('now'), unixepoch() FROM t1", "SELECT nosuch(a) FROM t1",
      "SELECT NoSuch(*) FROM t1", "SELECT upper(*) FROM t1", "SELECT abs(a, b) FROM t1", "SELECT round(c, 1) FROM t1",
      "SELECT likelihood(a, 2) FROM t1", "SELECT likelihood(a, 0.5) FROM t1", "SELECT json_array(1, a) FROM t1",
      // DISTINCT, FILTER and ORDER BY inside calls.
      "SELECT count(DISTINCT a) FROM t1", "SELECT count(DISTINCT a, b) FROM t1",
      "SELECT group_concat(DISTINCT b, ',') FROM t1", "SELECT total(DISTINCT a) FROM t1",
      "SELECT min(DISTINCT a, b) FROM t1", "SELECT max(a) FILTER (WHERE a > 0) FROM t1",
      "SELECT abs(a) FILTER (WHERE a > 0) FROM t1", "SELECT ABS(a) FILTER (WHERE a > 0) FROM t1",
      "SELECT max(a, b) FILTER (WHERE a > 0) FROM t1", "SELECT group_concat(y, ',' ORDER BY x DESC) FROM t2",
      "SELECT sum(x) FILTER (WHERE max(x) > 1) FROM t2", "SELECT group_concat(y ORDER BY count(*)) FROM t2",
      // Placement.
      "SELECT count(*) FROM t1 GROUP BY count(*)", "SELECT a FROM t1 GROUP BY sum(a)",
      "SELECT a FROM t1 WHERE MAX(a) > 1", "SELECT MAX(a) FROM t1 WHERE MAX(a) > 1",
      "SELECT a FROM t1 WHERE max(a) > 1 GROUP BY a", "SELECT a FROM t1 ORDER BY max(a)",
      "SELECT a FROM t1 GROUP BY a ORDER BY sum(sum(a))",
      "SELECT a FROM t1 GROUP BY a HAVING count(*) > 1 ORDER BY max(a)", "SELECT sum(sum(a)) FROM t1",
      "SELECT 1 FROM t1 JOIN t2 ON max(a) > 1", "SELECT 1 FROM t1 LIMIT max(1)", "SELECT 1 FROM t1 LIMIT 1 OFFSET count(*)",
      "SELECT count(*) FROM t1 HAVING count(*) > 1", "SELECT a FROM t1 HAVING count(*) > 1",
      "SELECT a FROM t1 HAVING a > 1", "SELECT max(a, b) FROM t1 WHERE max(a, b) > 0",
      "SELECT a, count(*) FROM t1 GROUP BY a HAVING sum(c) > 0", "SELECT sum(a) AS s FROM t1 ORDER BY s",
      "SELECT count(*) FROM t1 WHERE (SELECT count(*) FROM t2 WHERE count(*) > 1)",
      "SELECT * FROM (SELECT count(*) AS n FROM t1) WHERE n > 0", "SELECT count(*) FROM v1",
      "SELECT max(a) FROM t1 UNION SELECT min(x) FROM t2", "SELECT a FROM t1 UNION SELECT max(x) FROM t2 ORDER BY 1",
      "SELECT count(k) FROM wr GROUP BY v",
      // Aggregates of enclosing queries.
      "SELECT (SELECT max(t1.a) FROM t2) FROM t1", "SELECT (SELECT count(*) FROM t2) FROM t1",
      "SELECT (SELECT 1 FROM t2 WHERE max(t1.a) > 0) FROM t1",
      "SELECT (SELECT count(*) FROM t2 WHERE max(t1.a) > 0) FROM t1",
      "SELECT 1 FROM t1 WHERE (SELECT max(t1.a) FROM t2)", "SELECT a FROM t1 WHERE a IN (SELECT max(t1.a) FROM t2)",
      "SELECT 1 FROM t1 GROUP BY (SELECT max(t1.a) FROM t2)", "SELECT 1 FROM t1 ORDER BY (SELECT max(t1.a) FROM t2)",
      "SELECT count(*) FROM t1 ORDER BY (SELECT max(t1.a) FROM t2)", "SELECT sum((SELECT max(t1.a) FROM t2)) FROM t1",
      "SELECT 1 FROM t1 JOIN t2 ON (SELECT max(t1.a) FROM t2 AS u)", "SELECT (SELECT sum(max(t1.a)) FROM t2) FROM t1",
      "SELECT (SELECT 1 FROM t2 HAVING max(t1.a) > 0) FROM t1",
      "SELECT (SELECT count(*) FROM t2 HAVING max(t1.a) > 0) FROM t1",
      "SELECT (SELECT (SELECT max(t1.a) FROM t2 AS u) FROM t2) FROM t1", "SELECT (SELECT max(t1.a + x) FROM t2) FROM t1",
      "SELECT (SELECT max(t1.a) FROM t2) FROM t1 WHERE max(a) > 0",
      "SELECT b FROM t1 WHERE b IN (SELECT count(t1.a) FROM t2) GROUP BY b",
      "SELECT t1.b, (SELECT count(t1.a) FROM t2) FROM t1 GROUP BY t1.b",
      "SELECT (SELECT max(t1.b COLLATE NOCASE) FROM t2) AS m FROM t1",
  };
  for (const std::string& sql : statements) {
    EXPECT_EQ(testing::names_or_error(catalog, sql), oracle.column_names(sql)) << sql;
  }
}

}  // namespace
}  // namespace qv::sql
