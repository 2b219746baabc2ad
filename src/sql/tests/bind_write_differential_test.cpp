// UPDATE, DELETE and trigger binding checked against SQLite: the same schema
// is created in both, and every statement below must be refused with the
// same text at prepare time, or accepted by both.
//
// Deliberate differences (`kDifferences`, ours on the right):
// - DELETE from the child of a foreign key whose parent key is not unique:
//   SQLite reports the mismatch; we report it only for statements that add
//   or change references (a DELETE of the child removes references only).
// - The oracle is built without ORDER BY / LIMIT on UPDATE and DELETE and
//   reports a syntax error; we bind the clauses and refuse ORDER BY without
//   LIMIT with the text SQLite uses when it has them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sql/tests/bind_write_support.h"
#include "sql/tests/sqlite_oracle.h"

namespace qv::sql {
namespace {

const std::vector<std::string>& creates() {
  static const std::vector<std::string> texts = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b)",
      "CREATE INDEX t_a ON t(a)",
      "CREATE TABLE s(id, v)",
      "CREATE TABLE log(x, y)",
      "CREATE TABLE g(a, b AS (a * 2), c AS (a + 1) STORED)",
      "CREATE TABLE w(a PRIMARY KEY, b) WITHOUT ROWID",
      "CREATE TABLE r(rowid, x)",
      "CREATE VIEW v AS SELECT id, a FROM t",
      "CREATE VIEW vu AS SELECT id, a FROM t",
      "CREATE TRIGGER vu_upd INSTEAD OF UPDATE ON vu BEGIN UPDATE t SET a = new.a WHERE id = old.id; END",
      "CREATE TRIGGER vu_del INSTEAD OF DELETE ON vu BEGIN DELETE FROM t WHERE id = old.id; END",
      "CREATE TRIGGER t_upd AFTER UPDATE OF b ON t WHEN new.b > old.b BEGIN INSERT INTO log VALUES (old.b, new.b); END",
      "CREATE TRIGGER t_del BEFORE DELETE ON t BEGIN DELETE FROM log WHERE x = old.a; END",
      "CREATE TABLE self(a)",
      "CREATE TRIGGER self_upd AFTER UPDATE ON self BEGIN UPDATE self SET a = a + 1; END",
      "CREATE TABLE p1(a)",
      "CREATE TABLE p2(a)",
      "CREATE TRIGGER p1_upd AFTER UPDATE ON p1 BEGIN UPDATE p2 SET a = 1; END",
      "CREATE TRIGGER p2_upd AFTER UPDATE ON p2 BEGIN UPDATE p1 SET a = 1; END",
      "CREATE TABLE m(a)",
      "CREATE TRIGGER m_del AFTER DELETE ON m BEGIN INSERT INTO gone VALUES (1); END",
      "CREATE TRIGGER m_upd AFTER UPDATE ON m BEGIN SELECT new.nope; END",
      "CREATE TRIGGER m_ins AFTER INSERT ON m BEGIN SELECT old.a; END",
      "CREATE TABLE m2(a)",
      "CREATE TRIGGER m2_del AFTER DELETE ON m2 BEGIN UPDATE log SET nope = 1; END",
      "CREATE TRIGGER m2_upd AFTER UPDATE ON m2 BEGIN DELETE FROM log WHERE x = old.nope; END",
      "CREATE TRIGGER m2_ins AFTER INSERT ON m2 BEGIN SELECT RAISE(ABORT, 'no') WHERE new.a IS NULL; END",
      "CREATE TEMP TABLE tt(a)",
      "CREATE TEMP TRIGGER tt_del AFTER DELETE ON tt BEGIN DELETE FROM gone2; END",
      "CREATE TABLE parent(id INTEGER PRIMARY KEY, code UNIQUE, loose)",
      "CREATE TABLE child(pid REFERENCES parent(id) ON DELETE CASCADE, x)",
      "CREATE TABLE badchild(p REFERENCES parent(loose))",
      "CREATE TABLE gen(x, gx AS (x + 1), gy AS (gx * 2))",
  };
  return texts;
}

const std::vector<std::string>& statements() {
  static const std::vector<std::string> texts = {
      // UPDATE
      "UPDATE t SET a = 1",
      "UPDATE t SET nope = 1",
      "UPDATE t SET a = nope",
      "UPDATE t SET a = 1 WHERE nope",
      "UPDATE nosuch SET a = 1",
      "UPDATE main.nosuch SET a = 1",
      "UPDATE g SET b = 1",
      "UPDATE g SET c = 1",
      "UPDATE gen SET gx = 1",
      "UPDATE w SET rowid = 1",
      "UPDATE t SET rowid = 5, a = 1",
      "UPDATE r SET rowid = 1",
      "UPDATE t SET (a, b) = (1, 2, 3)",
      "UPDATE t SET (a, b) = (SELECT 1, 2, 3)",
      "UPDATE t SET (a, b) = (SELECT 1, 2)",
      "UPDATE v SET a = 1",
      "UPDATE vu SET a = 1 WHERE id = 2",
      "UPDATE vu SET nope = 1",
      "UPDATE t SET a = s.v FROM s WHERE t.id = s.id",
      "UPDATE t SET a = s.v FROM s WHERE t.id = s.id RETURNING s.v",
      "UPDATE t SET a = s.v FROM s WHERE t.id = s.id RETURNING t.a",
      "UPDATE t SET a = 1 FROM nosuch",
      "UPDATE t SET a = 1 FROM s JOIN log ON s.nope = log.x",
      "UPDATE t SET a = 1 RETURNING t.*",
      "UPDATE t SET a = 1 RETURNING main.t.a",
      "UPDATE t SET a = 1 RETURNING *",
      "UPDATE t INDEXED BY nope SET a = 1",
      "UPDATE t INDEXED BY t_a SET b = 1 WHERE a = 2",
      "UPDATE t SET a = max(b)",
      "UPDATE t SET a = 1 WHERE a IN (SELECT nope FROM s)",
      "UPDATE OR REPLACE t SET a = 1",
      "WITH c AS (SELECT 1 AS k) UPDATE t SET a = (SELECT k FROM c)",
      "WITH c AS (SELECT 1 AS k) UPDATE t SET a = (SELECT nope FROM c)",
      "UPDATE t AS x SET a = x.b",
      "UPDATE t AS x SET a = t.b",
      "UPDATE t SET a = excluded.a",
      "UPDATE t SET a = new.a",
      "UPDATE t SET a = RAISE(IGNORE)",
      "UPDATE g SET a = b + c",
      // DELETE
      "DELETE FROM t",
      "DELETE FROM nosuch",
      "DELETE FROM main.nosuch",
      "DELETE FROM t WHERE nope = 1",
      "DELETE FROM t WHERE s.id = 1",
      "DELETE FROM v",
      "DELETE FROM vu WHERE id = 1",
      "DELETE FROM t RETURNING *",
      "DELETE FROM t RETURNING nope",
      "DELETE FROM t RETURNING t.*",
      "DELETE FROM t INDEXED BY nope",
      "DELETE FROM t INDEXED BY t_a WHERE a = 1",
      "DELETE FROM t AS x WHERE x.a = 1",
      "DELETE FROM t AS x WHERE t.a = 1",
      "DELETE FROM t WHERE a = count(*)",
      // trigger bodies, bound with the statements that fire them
      "DELETE FROM m",
      "UPDATE m SET a = 1",
      "INSERT INTO m VALUES (1)",
      "DELETE FROM m2",
      "UPDATE m2 SET a = 1",
      "INSERT INTO m2 VALUES (1)",
      "DELETE FROM tt",
      "UPDATE self SET a = 0",
      "UPDATE p1 SET a = 0",
      "UPDATE t SET b = 1",
      "UPDATE t SET a = 1 WHERE id = 1",
      "SELECT gy FROM gen",
      "UPDATE t SET a = 1 ORDER BY a",
      "DELETE FROM t ORDER BY a LIMIT 1",
  };
  return texts;
}

// Statement: our text, where it differs on purpose (see the list above).
const std::map<std::string, std::string>& kDifferences() {
  static const std::map<std::string, std::string> differences = {
      {"UPDATE t SET a = 1 ORDER BY a", "ORDER BY without LIMIT on UPDATE"},
      {"DELETE FROM t ORDER BY a LIMIT 1", ""},
  };
  return differences;
}

TEST(BindWriteDifferential, SameMessagesAsSqlite) {
  testing::SqliteOracle oracle;
  for (const std::string& create : creates()) ASSERT_EQ(oracle.exec(create), "") << create;
  const CatalogSnapshot catalog = qv::testing::catalog_from_sql(creates());
  for (const std::string& sql : statements()) {
    SCOPED_TRACE(sql);
    const std::string ours = testing::error_of(catalog, sql);
    const auto difference = kDifferences().find(sql);
    if (difference != kDifferences().end()) {
      EXPECT_EQ(ours, difference->second);
      continue;
    }
    EXPECT_EQ(ours, oracle.prepare_error(sql));
  }
}

TEST(BindWriteDifferential, ForeignKeysAsSqlite) {
  testing::SqliteOracle oracle;
  ASSERT_EQ(oracle.exec("PRAGMA foreign_keys = ON"), "");
  for (const std::string& create : creates()) ASSERT_EQ(oracle.exec(create), "") << create;
  const StaticCatalog catalog = testing::with_planned_foreign_keys(qv::testing::catalog_from_sql(creates()));
  for (const std::string sql : {"DELETE FROM parent", "UPDATE parent SET id = 2", "INSERT INTO child VALUES (1, 2)",
                                "UPDATE child SET pid = 3", "DELETE FROM child", "INSERT INTO badchild VALUES (1)",
                                "DELETE FROM badchild", "UPDATE parent SET loose = 1"}) {
    SCOPED_TRACE(sql);
    const std::string ours = testing::error_of(catalog, sql, testing::with_foreign_keys);
    if (std::string_view(sql) == "DELETE FROM badchild") {
      EXPECT_EQ(ours, "");
      continue;
    }
    EXPECT_EQ(ours, oracle.prepare_error(sql));
  }
}

}  // namespace
}  // namespace qv::sql
