// The generated foreign-key triggers enforce what SQLite's own foreign keys
// enforce: the same statements run on one SQLite database with foreign_keys
// on and on another with the generated triggers installed instead, and the
// errors and resulting rows agree.
//
// The violation query lists the rows PRAGMA foreign_key_check lists, with the
// same rowids, also when columns take the rowid's names.
//
// Deliberate differences, kept out of the scenarios:
// - The triggers check row by row, SQLite at the end of the statement, so a
//   single statement that breaks a key and repairs it again is refused here.
// - SQLite names beginning with "sqlite_" are reserved, and SQLite refuses
//   database-qualified targets inside trigger bodies; the trigger texts are
//   installed in the oracle under "gen_fk_..." names and without "main".
// - A child whose columns take all of rowid, _rowid_ and oid and that has no
//   INTEGER PRIMARY KEY leaves its rowid without a name: the violation query
//   gives NULL for such a row, SQLite's foreign_key_check the rowid it reads
//   from the row's cursor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/testing/schema_fixture.h"
#include "sql/plan/foreign_key_plan.h"
#include "sql/tests/sqlite_oracle.h"

namespace qv::sql {
namespace {

struct Scenario {
  std::vector<std::string> schema;
  std::vector<std::string> statements;
  std::vector<std::string> dumps;  // queries whose first value is compared at the end
};

void install_generated_triggers(testing::SqliteOracle& oracle, const std::vector<std::string>& schema) {
  const CatalogSnapshot snapshot = qv::testing::catalog_from_sql(schema);
  const std::vector<const TableInfo*> tables = snapshot.tables_of(0);
  for (const TableInfo* child : tables) {
    for (const ForeignKeyInfo& key : child->foreign_keys) {
      const TableInfo* parent = snapshot.find_table("main", key.parent_folded);
      ASSERT_NE(parent, nullptr);
      for (auto kind : {ForeignKeyTriggerKind::ChildInsert, ForeignKeyTriggerKind::ChildUpdate,
                        ForeignKeyTriggerKind::ParentDelete, ForeignKeyTriggerKind::ParentUpdate}) {
        auto text = foreign_key::trigger_text(*child, *parent, key, kind, "main");
        ASSERT_TRUE(text);
        text->replace(text->find("\"sqlite_fk_"), 11, "\"gen_fk_");
        for (auto at = text->find("\"main\"."); at != std::string::npos; at = text->find("\"main\"."))
          text->erase(at, 7);
        EXPECT_EQ(oracle.exec(*text), "") << *text;
      }
    }
  }
}

void run(const Scenario& scenario) {
  testing::SqliteOracle native;
  testing::SqliteOracle generated;
  EXPECT_EQ(native.exec("PRAGMA foreign_keys = ON"), "");
  EXPECT_EQ(generated.exec("PRAGMA recursive_triggers = ON"), "");
  for (const std::string& create : scenario.schema) {
    ASSERT_EQ(native.exec(create), "") << create;
    ASSERT_EQ(generated.exec(create), "") << create;
  }
  install_generated_triggers(generated, scenario.schema);
  for (const std::string& statement : scenario.statements) {
    EXPECT_EQ(generated.exec(statement), native.exec(statement)) << statement;
  }
  for (const std::string& dump : scenario.dumps) EXPECT_EQ(generated.value(dump), native.value(dump)) << dump;
}

TEST(ForeignKeyPlanDifferential, CascadeAndSetNull) {
  run({{"CREATE TABLE customers(id INTEGER PRIMARY KEY, name)",
        "CREATE TABLE orders(id INTEGER PRIMARY KEY, cust REFERENCES customers(id) ON DELETE CASCADE "
        "ON UPDATE SET NULL)"},
       {"INSERT INTO customers VALUES (1, 'a'), (2, 'b')", "INSERT INTO orders VALUES (10, 1)",
        "INSERT INTO orders VALUES (11, 3)", "INSERT INTO orders VALUES (12, NULL)",
        "UPDATE orders SET cust = 5 WHERE id = 10", "UPDATE orders SET cust = 2 WHERE id = 12",
        "UPDATE customers SET id = 7 WHERE id = 2", "DELETE FROM customers WHERE id = 1"},
       {"SELECT group_concat(id || ':' || quote(cust), ' ') FROM (SELECT * FROM orders ORDER BY id)"}});
}

TEST(ForeignKeyPlanDifferential, RestrictAndNoActionOnACompositeNocaseKey) {
  run({{"CREATE TABLE p(a TEXT COLLATE NOCASE, b, PRIMARY KEY(a, b))",
        "CREATE TABLE c(x, y, FOREIGN KEY(x, y) REFERENCES p ON DELETE RESTRICT)"},
       {"INSERT INTO p VALUES ('A', 1), ('B', 2)", "INSERT INTO c VALUES ('a', 1)", "INSERT INTO c VALUES ('b', 1)",
        "INSERT INTO c VALUES (NULL, 5)", "DELETE FROM p WHERE a = 'A'", "DELETE FROM p WHERE a = 'B'",
        "UPDATE p SET b = 3 WHERE a = 'A'", "UPDATE c SET y = 2 WHERE x = 'a'"},
       {"SELECT group_concat(a || b, ' ') FROM (SELECT * FROM p ORDER BY a)",
        "SELECT group_concat(quote(x) || quote(y), ' ') FROM (SELECT * FROM c ORDER BY rowid)"}});
}

TEST(ForeignKeyPlanDifferential, SelfReferenceAndSetDefault) {
  run({{"CREATE TABLE node(id INTEGER PRIMARY KEY, up REFERENCES node ON DELETE CASCADE)",
        "CREATE TABLE tag(id INTEGER PRIMARY KEY)",
        "CREATE TABLE item(t DEFAULT 0 REFERENCES tag ON DELETE SET DEFAULT ON UPDATE CASCADE)"},
       {"INSERT INTO node VALUES (1, NULL)", "INSERT INTO node VALUES (2, 1)", "INSERT INTO node VALUES (5, 2)",
        "INSERT INTO node VALUES (3, 3)", "INSERT INTO node VALUES (4, 9)", "DELETE FROM node WHERE id = 1",
        "INSERT INTO tag VALUES (0), (1)", "INSERT INTO item VALUES (1)", "UPDATE tag SET id = 6 WHERE id = 1",
        "DELETE FROM tag WHERE id = 6", "DELETE FROM tag WHERE id = 0"},
       {"SELECT group_concat(id, ' ') FROM (SELECT * FROM node ORDER BY id)",
        "SELECT group_concat(t, ' ') FROM item"}});
}

TEST(ForeignKeyPlanDifferential, ViolationQueryReadsTheRowidUnderAnUnshadowedName) {
  const std::vector<std::string> schema = {
      "CREATE TABLE p(id INTEGER PRIMARY KEY)",
      "CREATE TABLE c1(rowid TEXT, ref REFERENCES p)",
      "CREATE TABLE c2(rowid, _rowid_, ref REFERENCES p)",
      "CREATE TABLE c3(ROWID, _Rowid_, Oid, id INTEGER PRIMARY KEY, ref REFERENCES p)",
      "CREATE TABLE c4(a, ref REFERENCES p)",
  };
  testing::SqliteOracle oracle;
  for (const std::string& create : schema) ASSERT_EQ(oracle.exec(create), "") << create;
  ASSERT_EQ(oracle.exec("INSERT INTO p VALUES (1);"
                        "INSERT INTO c1 VALUES ('not-a-rowid', 9), ('x', 1), ('y', NULL), ('z', 8);"
                        "INSERT INTO c2 VALUES ('r', 'u', 9), ('s', 't', 1), ('q', 'w', 7);"
                        "INSERT INTO c3 VALUES ('r', 'u', 'o', 40, 9), ('s', 't', 'v', 41, 1);"
                        "INSERT INTO c4 VALUES ('a', 9);"),
            "");
  const CatalogSnapshot snapshot = qv::testing::catalog_from_sql(schema);
  const TableInfo* parent = snapshot.find_table("main", "p");
  ASSERT_NE(parent, nullptr);
  for (const char* name : {"c1", "c2", "c3", "c4"}) {
    SCOPED_TRACE(name);
    const TableInfo* child = snapshot.find_table("main", name);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(child->foreign_keys.size(), 1U);
    const auto query = foreign_key::violation_query(*child, *parent, child->foreign_keys[0], "main");
    ASSERT_TRUE(query);
    const auto ours = oracle.query(*query + " ORDER BY 1");
    ASSERT_TRUE(ours.status.ok()) << *query << ": " << ours.status.message;
    const auto native = oracle.query(std::string("SELECT rowid FROM pragma_foreign_key_check('") + name +
                                     "') ORDER BY 1");
    ASSERT_TRUE(native.status.ok()) << native.status.message;
    EXPECT_EQ(ours.rows, native.rows) << *query;
    EXPECT_FALSE(ours.rows.empty());
  }
}

}  // namespace
}  // namespace qv::sql
