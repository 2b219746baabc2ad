// EXPLAIN QUERY PLAN of single-table shapes (and a few joins) where the
// planner's cost model and SQLite's agree, against SQLite 3.53.2 on the same
// schema without statistics: the same lines at the same depths.
//
// Deliberate differences, each with an example that stays out of the cases:
// - A column-level PRIMARY KEY DESC of a rowid table and a WITHOUT ROWID key
//   are stored ascending here, so walks over them run the other way.
// - A WITHOUT ROWID table read through its own key is shown as its automatic
//   index ("SEARCH w USING INDEX sqlite_autoindex_w_1 (k=?)"), where SQLite
//   says "USING PRIMARY KEY".
// - MULTI-INDEX OR is one line; SQLite lists the arms below it.
// - Costs: a range on the first key column of a non-covering index costs more
//   than the full scan here (WHERE a > 5, a view's c > 0); SELECT * ORDER BY a
//   sorts rather than walk a non-covering index; two equally cheap indexes go
//   to the later one (x = 1 AND y = 'a' takes u_y); an equality prefix beats
//   an IN-list union behind it (a = 1 AND b IN (...)).
// - Not planned here: IN (SELECT ...) as index seeks ("USING INDEX ... FOR
//   IN-OPERATOR"), x IS NULL as an index equality of a source after the
//   first, EXISTS as a join ("SEARCH u EXISTS"), and IN-list seeks from the
//   highest key down behind an equality prefix (ORDER BY y DESC after
//   x = 1 AND y IN (...) sorts).
// - An IN subquery of the WHERE clause adds "CREATE BLOOM FILTER" under it.
// - A partial index serves a query whose comparison implies its WHERE (a = 5
//   or a > 3 for WHERE a > 0: "SEARCH p USING INDEX p_a (a=?)"); SQLite takes
//   only a WHERE that is one of the query's terms or an IS NOT NULL of a
//   column the query compares, and scans.
// - Row-value comparisons are rewritten by the binder before planning, and
//   vector indexes are this system's own ("USING VECTOR INDEX").
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "sql/testing/plan_corpus.h"
#include "sql/tests/plan_support.h"

namespace qv::sql::testing {
namespace {

const std::vector<std::string>& schema() {
  static const std::vector<std::string> creates = {
      "CREATE TABLE t(a INTEGER, b TEXT, c REAL, d)",
      "CREATE INDEX t_ab ON t(a, b)",
      "CREATE INDEX t_c ON t(c)",
      "CREATE TABLE u(id INTEGER PRIMARY KEY, x INT, y TEXT COLLATE NOCASE, z)",
      "CREATE INDEX u_x ON u(x)",
      "CREATE INDEX u_y ON u(y)",
      "CREATE TABLE w(k TEXT PRIMARY KEY, v INT, q) WITHOUT ROWID",
      "CREATE INDEX w_v ON w(v)",
      "CREATE TABLE n(e, f, g)",
      "CREATE TABLE p(a INT, b)",
      "CREATE INDEX p_a ON p(a) WHERE a > 0",
      "CREATE VIEW vt AS SELECT a, b FROM t WHERE c > 0",
  };
  return creates;
}

// SQLite's EXPLAIN QUERY PLAN as indented lines, depth from the parent ids.
std::string sqlite_plan(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  const std::string text = "EXPLAIN QUERY PLAN " + sql;
  if (sqlite3_prepare_v2(db, text.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::string("error: ") + sqlite3_errmsg(db);
  }
  std::vector<std::pair<int, int>> depths;  // (id, depth)
  std::string out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const int id = sqlite3_column_int(stmt, 0);
    const int parent = sqlite3_column_int(stmt, 1);
    int depth = 0;
    for (const auto& [seen, d] : depths) {
      if (seen == parent) depth = d + 1;
    }
    depths.emplace_back(id, depth);
    if (!out.empty()) out += "\n";
    out += std::string(2 * depth, ' ') + reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
  }
  sqlite3_finalize(stmt);
  return out;
}

class ExplainDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    for (const std::string& create : schema()) ASSERT_EQ(sqlite3_exec(db_, create.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void TearDown() override { sqlite3_close(db_); }

  sqlite3* db_ = nullptr;
  const StaticCatalog catalog_ = plan_catalog(schema());
};

TEST_F(ExplainDifferential, SameLinesAsSqlite) {
  // QV_EXPLAIN_CASE runs one statement of your own instead.
  const char* env = std::getenv("QV_EXPLAIN_CASE");
  std::vector<std::string> cases = {
      "SELECT * FROM t",
      "SELECT * FROM t WHERE a = 1",
      "SELECT * FROM t WHERE a = 1 AND b > 'x'",
      "SELECT * FROM t WHERE a = 1 AND b > 'x' AND b < 'z'",
      "SELECT * FROM t WHERE a = 1 AND c > 2",
      "SELECT * FROM t WHERE c > 2 AND c < 4",
      "SELECT a FROM t WHERE a > 5",
      "SELECT a, b FROM t WHERE a = 1",
      "SELECT a FROM t ORDER BY a",
      "SELECT a FROM t ORDER BY a DESC",
      "SELECT * FROM t ORDER BY d",
      "SELECT * FROM t WHERE a = 1 ORDER BY b",
      "SELECT * FROM t WHERE a = 1 ORDER BY b DESC",
      "SELECT * FROM t WHERE c BETWEEN 1 AND 2",
      "SELECT * FROM t WHERE a IN (1, 2, 3)",
      "SELECT * FROM t WHERE b LIKE 'x%'",
      "SELECT * FROM t WHERE rowid = 3",
      "SELECT * FROM t ORDER BY rowid DESC",
      "SELECT * FROM u WHERE id = 5",
      "SELECT * FROM u WHERE id > 5",
      "SELECT * FROM u WHERE id < 5",
      "SELECT * FROM u WHERE id > 5 AND id < 10",
      "SELECT * FROM u WHERE id IN (1, 2)",
      "SELECT * FROM u WHERE y = 'abc'",
      "SELECT * FROM u WHERE y LIKE 'ab%'",
      "SELECT * FROM u WHERE y GLOB 'x*'",
      "SELECT id FROM u WHERE x = 3",
      "SELECT x FROM u ORDER BY x",
      "SELECT * FROM u ORDER BY id DESC",
      "SELECT count(*) FROM u WHERE x > 3",
      "SELECT * FROM w WHERE v = 3",
      "SELECT 1",
      "VALUES (1), (2), (3)",
      "SELECT max(a) FROM t",
      "SELECT min(x) FROM u",
      "SELECT max(d) FROM t",
      "SELECT count(*) FROM t",
      "SELECT d, count(*) FROM t GROUP BY d",
      "SELECT a, count(*) FROM t GROUP BY a",
      "SELECT x, count(*) FROM u GROUP BY x",
      "SELECT a, b FROM t WHERE a = 1 GROUP BY b",
      "SELECT DISTINCT d FROM t",
      "SELECT DISTINCT a FROM t",
      "SELECT * FROM t UNION ALL SELECT * FROM t",
      "SELECT a FROM t UNION SELECT x FROM u",
      "SELECT a FROM t UNION ALL SELECT x FROM u ORDER BY 1",
      "SELECT a FROM t EXCEPT SELECT x FROM u",
      "SELECT e FROM n UNION SELECT f FROM n UNION SELECT g FROM n",
      "SELECT a FROM t INTERSECT SELECT x FROM u ORDER BY 1 DESC",
      "SELECT * FROM (SELECT a, count(*) FROM t GROUP BY a)",
      "SELECT * FROM (SELECT a FROM t LIMIT 5)",
      "SELECT * FROM t WHERE a = (SELECT max(x) FROM u)",
      "SELECT (SELECT count(*) FROM u WHERE u.x = n.e) FROM n",
      "SELECT sum(a) OVER (ORDER BY b) FROM t",
      "WITH c AS MATERIALIZED (SELECT a FROM t) SELECT * FROM c",
      "WITH c AS (SELECT a FROM t) SELECT * FROM c, c AS c2",
      "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 5) SELECT i FROM r",
      "SELECT * FROM t, u WHERE t.a = u.id",
      "SELECT * FROM t, n WHERE n.e = t.a",
      "SELECT * FROM n, t WHERE n.e = t.a AND n.f = 2",
      "SELECT * FROM t LEFT JOIN u ON u.id = t.a",
      "SELECT * FROM n LEFT JOIN t ON t.a = n.e WHERE t.b = 'x'",
      "SELECT e FROM n WHERE e = 1",
      "SELECT * FROM n, t WHERE t.c = n.e",
      "SELECT * FROM n, u WHERE u.z = n.e",
      "SELECT * FROM n LEFT JOIN u ON u.z = n.e",
      "SELECT * FROM n WHERE e IN (SELECT f FROM n) AND (SELECT count(*) FROM t WHERE t.a = n.f)",
      "WITH c AS MATERIALIZED (SELECT e FROM n) SELECT * FROM c, c AS d",
      "SELECT row_number() OVER (ORDER BY e) FROM n ORDER BY e",
      "SELECT row_number() OVER (ORDER BY e) FROM n ORDER BY f",
      "SELECT max(a), d FROM t",
      "SELECT e FROM n UNION ALL SELECT f FROM n UNION ALL SELECT g FROM n ORDER BY 1",
      "SELECT * FROM n, (SELECT a, count(*) FROM t GROUP BY a) s WHERE s.a = n.e",
      "SELECT * FROM (SELECT * FROM t UNION ALL SELECT * FROM t)",
      "SELECT * FROM u WHERE x = 1 OR x = 2",
      "SELECT * FROM u WHERE x = 1 OR 2 = x OR x = 1",
      "SELECT * FROM u WHERE y = 'a' OR y = 'b'",
      "SELECT a FROM p WHERE a > -1",
      "SELECT id, count(*) FROM u GROUP BY id",
      "SELECT x, count(*) FROM u WHERE y = 'a' GROUP BY x",
      "SELECT k, count(*) FROM w GROUP BY k",
      "SELECT k FROM w GROUP BY k ORDER BY k DESC",
      "SELECT * FROM w ORDER BY k",
      "SELECT * FROM w ORDER BY k DESC",
      "SELECT * FROM t WHERE a IS NULL",
      "SELECT * FROM t WHERE a = 1 AND b IS NULL",
      "SELECT a, b FROM t WHERE a IS NULL AND b > 'x'",
      "SELECT * FROM w WHERE v IS NULL",
      "SELECT * FROM p WHERE a IS NULL",
      "SELECT * FROM t WHERE a IN (1, 2, 3) ORDER BY a DESC",
      "SELECT x FROM u WHERE x IN (3, 1, 2) ORDER BY x DESC",
      "SELECT DISTINCT id, z FROM u",
      "SELECT DISTINCT k, q FROM w",
  };
  if (env != nullptr) cases = {env};
  for (const std::string& sql : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(explain(catalog_, sql), sqlite_plan(db_, sql));
  }
}

// The corpus the executor's result differential runs: each statement plans
// here and compiles in SQLite over the same schema.
TEST(PlanCorpus, EveryStatementPlansAndCompilesInSqlite) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  for (const std::string& create : plan_corpus_schema()) {
    ASSERT_EQ(sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << create;
  }
  const StaticCatalog catalog = plan_catalog(plan_corpus_schema());
  for (const std::string& sql : plan_corpus()) {
    const Planned planned = plan_text(catalog, sql);
    EXPECT_TRUE(planned.ok()) << sql << ": " << planned.error;
    EXPECT_EQ(PhysicalPlan(planned.plan), planned.plan) << sql;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

}  // namespace
}  // namespace qv::sql::testing
