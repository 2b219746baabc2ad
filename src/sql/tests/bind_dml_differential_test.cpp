// INSERT, upsert and RETURNING binding against SQLite on the same schema:
// each statement either compiles in both or fails in both with the same text.
//
// Deliberate differences (not compared):
// - RETURNING after INSERT INTO t AS x names the target x (x.a binds);
//   SQLite's RETURNING does not see the alias ("no such column: x.a").
// - A bare conflict-target name that is no column is reported folded to lower
//   case ("no such column: foo" for Foo); SQLite quotes it as written.
// - ON CONFLICT DO NOTHING followed by another ON CONFLICT clause parses here
//   and fails in binding with "ON CONFLICT clause with no conflict target must
//   be last"; SQLite's parser reports a syntax error near ON.
// - ON CONFLICT DO UPDATE SET of a generated column fails in binding with
//   "cannot UPDATE generated column "b"" (the write would store a value its
//   expression does not give); SQLite compiles it and reports that text only
//   when the statement runs.
// - A view whose column list is shorter than its select keeps the select's
//   names for the extra columns; SQLite counts only the listed columns.
// - A double-quoted name that matches no column is an error here; SQLite by
//   default reads it as a string literal (INSERT ... VALUES ("x")).
// - Writing a table named sqlite_*: SQLite reports "table sqlite_x may not be
//   modified"; here the refusal is the unsupported construct, and such tables
//   cannot be created in either.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/limits.h"
#include "catalog/testing/schema_fixture.h"
#include "sql/binder.h"
#include "sql/parser.h"
#include "sql/tests/sqlite_oracle.h"

namespace qv::sql {
namespace {

const std::vector<std::string>& creates() {
  static const std::vector<std::string> texts = {
      "CREATE TABLE t(a, b, c)",
      "CREATE TABLE log(x)",
      "CREATE TRIGGER t_ins AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.a); END",
      "CREATE TABLE ai(id INTEGER PRIMARY KEY AUTOINCREMENT, x)",
      "CREATE TABLE g(a, b AS (a * 2), c AS (a + 1) STORED)",
      "CREATE TABLE gk(id INTEGER PRIMARY KEY, a, b AS (a * 2), c AS (a + 1) STORED)",
      "CREATE TABLE d(a DEFAULT 7, b DEFAULT 'abc', c NOT NULL DEFAULT 'z', e)",
      "CREATE TABLE k(id INTEGER PRIMARY KEY, a, b CHECK (b > 0), c TEXT COLLATE NOCASE, x)",
      "CREATE UNIQUE INDEX k_ab ON k(a, b)",
      "CREATE UNIQUE INDEX k_c ON k(c)",
      "CREATE UNIQUE INDEX k_lower ON k(lower(x))",
      "CREATE UNIQUE INDEX k_part ON k(b) WHERE a > 0",
      "CREATE TABLE w(a, b, PRIMARY KEY(a, b)) WITHOUT ROWID",
      "CREATE TABLE r(rowid, x)",
      "CREATE VIEW v AS SELECT a, b FROM t",
      "CREATE VIEW vi(p, q) AS SELECT a, b FROM t",
      "CREATE TRIGGER vi_ins INSTEAD OF INSERT ON vi BEGIN INSERT INTO t(a, b) VALUES (new.p, new.q); END",
      "CREATE VIEW vd AS SELECT a FROM t",
      "CREATE TRIGGER vd_del INSTEAD OF DELETE ON vd BEGIN DELETE FROM t WHERE a = old.a; END",
      "CREATE TABLE parent(id INTEGER PRIMARY KEY)",
      "CREATE TABLE child(p REFERENCES parent(id), z)",
  };
  return texts;
}

std::string our_error(const CatalogView& catalog, const std::string& text) {
  auto parsed = parser::parse_next_statement(text, 0, Limits());
  if (!parsed) return "parse error: " + parsed.error().message();
  Binder binder(catalog, parsed->ast, default_authorizer());
  binder.sql = text;
  auto bound = binder.bind_statement(parsed->statement);
  return bound ? std::string() : bound.error().message();
}

TEST(BindDmlDifferential, ErrorTextsMatchSqlite) {
  const CatalogSnapshot catalog = qv::testing::catalog_from_sql(creates());
  testing::SqliteOracle oracle;
  for (const std::string& create : creates()) ASSERT_EQ(oracle.exec(create), "") << create;

  const char* statements[] = {
      // targets
      "INSERT INTO nosuch VALUES (1)",
      "INSERT INTO main.nosuch VALUES (1)",
      "INSERT INTO temp.t VALUES (1, 2, 3)",
      "INSERT INTO main.t VALUES (1, 2, 3)",
      "INSERT INTO v VALUES (1, 2)",
      "INSERT INTO vd VALUES (1)",
      "INSERT INTO vi VALUES (1, 2)",
      "INSERT INTO vi(p, q) VALUES (1, 2)",
      "INSERT INTO vi(q) VALUES (1)",
      "INSERT INTO vi(zz) VALUES (1)",
      "REPLACE INTO v VALUES (1, 2)",
      // column lists and widths
      "INSERT INTO t VALUES (1, 2)",
      "INSERT INTO t VALUES (1, 2, 3, 4)",
      "INSERT INTO main.t VALUES (1)",
      "INSERT INTO t AS x VALUES (1)",
      "INSERT INTO t(a, b) VALUES (1, 2, 3)",
      "INSERT INTO t(a, b, c) VALUES (1, 2)",
      "INSERT INTO t(a, b) SELECT 1",
      "INSERT INTO t(a, b) SELECT 1, 2",
      "INSERT INTO t SELECT a, b FROM t",
      "INSERT INTO t SELECT * FROM t",
      "INSERT INTO t(a, zz) VALUES (1, 2)",
      "INSERT INTO t(A, B, C) VALUES (1, 2, 3)",
      "INSERT INTO t(a, a) VALUES (1, 2)",
      "INSERT INTO t VALUES (1, 2, 3), (4)",
      "INSERT INTO t VALUES (1, 2, 3), (4, 5, 6)",
      "INSERT INTO t VALUES (1, 2, 3) UNION ALL SELECT 4, 5, 6",
      "INSERT INTO t VALUES (1, 2, 3) UNION ALL SELECT 4, 5",
      "INSERT INTO t DEFAULT VALUES",
      "INSERT INTO t(rowid, a) VALUES (5, 1)",
      "INSERT INTO t(oid, _rowid_, a) VALUES (5, 6, 1)",
      "INSERT INTO w(rowid, a, b) VALUES (1, 2, 3)",
      "INSERT INTO r(rowid, x) VALUES (1, 2)",
      "INSERT INTO g VALUES (1, 2)",
      "INSERT INTO g VALUES (1)",
      "INSERT INTO g(b) VALUES (1)",
      "INSERT INTO g(a, c) VALUES (1, 2)",
      "INSERT INTO d DEFAULT VALUES",
      "INSERT INTO ai(x) VALUES (1)",
      "INSERT INTO t VALUES (a, 2, 3)",
      "INSERT INTO t VALUES ((SELECT x FROM log), 2, 3)",
      "INSERT INTO t SELECT 1, 2, 3 FROM nosuch",
      "WITH q(x) AS (SELECT 1) INSERT INTO t SELECT x, x, x FROM q",
      "WITH q(x) AS (SELECT 1) INSERT INTO t SELECT x, x FROM q",
      "INSERT INTO child VALUES (1, 2)",
      // RETURNING
      "INSERT INTO t VALUES (1, 2, 3) RETURNING *",
      "INSERT INTO t VALUES (1, 2, 3) RETURNING a, b + c AS s",
      "INSERT INTO t VALUES (1, 2, 3) RETURNING t.a",
      "INSERT INTO t VALUES (1, 2, 3) RETURNING t.*",
      "INSERT INTO t VALUES (1, 2, 3) RETURNING main.t.a",
      "INSERT INTO t VALUES (1, 2, 3) RETURNING abs(main.t.a) + 1",
      "INSERT INTO t VALUES (1, 2, 3) RETURNING zz",
      "INSERT INTO t VALUES (1, 2, 3) RETURNING log.x",
      // upserts
      "INSERT INTO k(id) VALUES (1) ON CONFLICT(id) DO NOTHING",
      "INSERT INTO k(id) VALUES (1) ON CONFLICT(rowid) DO NOTHING",
      "INSERT INTO k(id) VALUES (1) ON CONFLICT(id COLLATE nocase) DO NOTHING",
      "INSERT INTO k(id) VALUES (1) ON CONFLICT(a, b) DO NOTHING",
      "INSERT INTO k(id) VALUES (1) ON CONFLICT(b, a) DO NOTHING",
      "INSERT INTO k(id) VALUES (1) ON CONFLICT(a) DO NOTHING",
      "INSERT INTO k(id) VALUES (1) ON CONFLICT(c) DO NOTHING",
      "INSERT INTO k(id) VALUES (1) ON CONFLICT(c COLLATE nocase) DO NOTHING",
      "INSERT INTO k(id) VALUES (1) ON CONFLICT(c COLLATE binary) DO NOTHING",
      "INSERT INTO k(id) VALUES (1) ON CONFLICT(lower(x)) DO NOTHING",
      "INSERT INTO k(id) VALUES (1) ON CONFLICT(upper(x)) DO NOTHING",
      "INSERT INTO k(id) VALUES (1) ON CONFLICT(b) WHERE a > 0 DO NOTHING",
      "INSERT INTO k(id) VALUES (1) ON CONFLICT(b) DO NOTHING",
      "INSERT INTO k(id) VALUES (1) ON CONFLICT(id) DO NOTHING ON CONFLICT DO NOTHING",
      "INSERT INTO k(id) VALUES (1) ON CONFLICT(id) DO UPDATE SET a = excluded.a, b = b + 1 WHERE excluded.x > 0",
      "INSERT INTO k(id) VALUES (1) ON CONFLICT(id) DO UPDATE SET Nope = 1",
      "INSERT INTO k(id) VALUES (1) ON CONFLICT(id) DO UPDATE SET a = excluded.nope",
      "INSERT INTO k(id) VALUES (1) ON CONFLICT(id) DO UPDATE SET (a, b) = (1, 2, 3)",
      "INSERT INTO k(id) VALUES (1) ON CONFLICT(id) DO UPDATE SET (a, b) = (SELECT 1, 2)",
      "INSERT INTO k(id) VALUES (1) ON CONFLICT(id) DO UPDATE SET a = 1 RETURNING *",
      "INSERT INTO w VALUES (1, 2) ON CONFLICT(a, b) DO NOTHING",
      "INSERT INTO w VALUES (1, 2) ON CONFLICT(a) DO NOTHING",
      "INSERT INTO w VALUES (1, 2) ON CONFLICT(rowid) DO NOTHING",
      "INSERT INTO t VALUES (1, 2, 3) ON CONFLICT(a) DO NOTHING",
      "INSERT INTO t VALUES (1, 2, 3) ON CONFLICT DO NOTHING",
      "INSERT INTO vi VALUES (1, 2) ON CONFLICT DO NOTHING",
      "INSERT INTO vi VALUES (1, 2) RETURNING *",
      "INSERT INTO vi VALUES (1, 2) RETURNING q",
      "INSERT INTO gk(a) VALUES (1) ON CONFLICT DO UPDATE SET a = 2",
  };
  for (const char* sql : statements) {
    EXPECT_EQ(our_error(catalog, sql), oracle.prepare_error(sql)) << sql;
  }
}

}  // namespace
}  // namespace qv::sql
