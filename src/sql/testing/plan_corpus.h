/*
 * Hands out two fixed lists of SQL text, the CREATE statements and the SELECTs that read the
 * tables they make. Each list is a function-local static returned by const reference, so it is
 * built on the first call and shared by later callers. A caller that plans or runs the SELECTs has
 * to apply the schema first, because they name its tables.
 */
#pragma once
// Statements whose plans rewrite the select: flattening, pushdown, outer
// joins turned inner, compounds and pruned subquery columns, over one schema.
// The planner's tests plan them; the executor's result differential runs
// them against SQLite, which must give the same rows.

#include <string>
#include <vector>

namespace qv::sql::testing {

// The order matters: t_ab can be created only once t exists. Columns without a declared type, such
// as t.d and those of n and m, sit beside typed ones so that a UNION of t.a with n.e mixes
// affinities.
inline const std::vector<std::string>& plan_corpus_schema() {
  static const std::vector<std::string> creates = {
      "CREATE TABLE t(a INTEGER, b TEXT, c REAL, d)",
      "CREATE INDEX t_ab ON t(a, b)",
      "CREATE TABLE u(k INTEGER, x INT, y TEXT, z)",
      "CREATE TABLE n(e, f, g)",
      "CREATE TABLE m(e, f, g)",
      "CREATE TABLE nc(v TEXT COLLATE NOCASE)",
  };
  return creates;
}

// Several entries are near pairs in which a small change decides whether a rewrite keeps the rows.
// WHERE m.f = 1 drops the null-extended rows of a LEFT JOIN, so an inner join gives the same
// result, while m.f IS NULL keeps them. (a > 1) OR (a = 1 AND b > 'x') means (a, b) > (1, 'x');
// with a = 5 in the second arm it is just a > 1, since 5 already passes.
inline const std::vector<std::string>& plan_corpus() {
  static const std::vector<std::string> statements = {
      // Flattening.
      "SELECT * FROM (SELECT a, b FROM t WHERE b > 'x') AS s WHERE s.a = 1",
      "SELECT * FROM (SELECT * FROM t LIMIT 5) AS s",
      "SELECT * FROM (SELECT a FROM t LIMIT 5) s WHERE s.a > 0",
      "SELECT * FROM (SELECT a FROM t ORDER BY a) AS s",
      "SELECT * FROM (SELECT a, b FROM t ORDER BY a) AS s ORDER BY s.b",
      "SELECT * FROM (SELECT a, b FROM t ORDER BY 2) AS s",
      "SELECT * FROM (SELECT a FROM t ORDER BY a) UNION ALL SELECT e FROM n",
      "SELECT * FROM n LEFT JOIN (SELECT x FROM u WHERE u.z = 1) s ON s.x = n.e",
      "SELECT * FROM n LEFT JOIN (SELECT x + 1 AS y FROM u) s ON s.y = n.e",
      "SELECT * FROM n, (SELECT u.k FROM u RIGHT JOIN m ON u.k = m.e) s",
      "SELECT * FROM (SELECT u.k FROM u RIGHT JOIN m ON u.k = m.e) s, n",
      "WITH c AS (SELECT e FROM n) SELECT * FROM c AS c1, c AS c2",
      "SELECT s.a FROM (SELECT a, b, c FROM t LIMIT 10) AS s WHERE s.a > 0",
      "SELECT x FROM (SELECT a x, b FROM t UNION ALL SELECT e, f FROM n ORDER BY 2 LIMIT 3)",
      "SELECT s.a FROM (SELECT a, b FROM t UNION SELECT e, f FROM n) AS s",
      // Pushdown.
      "SELECT s.x, row_number() OVER () FROM (SELECT a + 1 AS x FROM t) AS s, u WHERE s.x > 5 AND u.k = s.x",
      "SELECT x, row_number() OVER () FROM (SELECT a x FROM t UNION ALL SELECT e FROM n ORDER BY 1) WHERE x = 3",
      "SELECT x, row_number() OVER () FROM (SELECT a x FROM t UNION SELECT e FROM n ORDER BY 1) WHERE x = 3",
      "SELECT x, row_number() OVER () FROM (SELECT v x FROM nc UNION SELECT v FROM nc) WHERE x = 'a'",
      "SELECT * FROM (SELECT a AS x FROM t UNION ALL SELECT b FROM t) WHERE x = 5",
      // Outer joins.
      "SELECT * FROM n LEFT JOIN m ON n.e = m.e WHERE m.f = 1",
      "SELECT * FROM n LEFT JOIN m ON n.e = m.e WHERE m.f IS NULL",
      "SELECT * FROM n LEFT JOIN m ON 1 WHERE m.f = 1 OR n.f = 2",
      "SELECT * FROM n RIGHT JOIN m ON n.e = m.e WHERE n.f > 0",
      "SELECT * FROM n FULL JOIN m ON n.e = m.e WHERE n.f > 0",
      "SELECT * FROM n JOIN m ON n.f = 1 RIGHT JOIN u ON u.x = m.e",
      // Order and keyset seeks.
      "SELECT a, b FROM t WHERE (a > 1) OR (a = 1 AND b > 'x') ORDER BY a, b",
      "SELECT a, b FROM t WHERE (a > 1) OR (a = 5 AND b > 'x') ORDER BY a, b",
      "SELECT DISTINCT a, a FROM t",
      "SELECT a FROM t GROUP BY a",
  };
  return statements;
}

}  // namespace qv::sql::testing
