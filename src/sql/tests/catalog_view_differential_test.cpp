// Name lookups of the catalog view against SQLite's own choices on the same
// schema: which database an unqualified name lands in, and what an unknown
// database name finds. Deliberate differences: none.
#include <gtest/gtest.h>

#include <string>

#include "sql/bound/catalog_view.h"
#include "sql/testing/static_catalog.h"
#include "sql/tests/sqlite_oracle.h"

namespace qv::sql {
namespace {

using testing::SqliteOracle;

// The oracle answers with the value's type and text, so "integer:0" loses its first 8 characters
// and becomes 0. Other answers give -1, which keeps a failed query from passing for a count of
// zero.
int count(SqliteOracle& oracle, const std::string& sql) {
  const std::string v = oracle.value(sql);
  return v.starts_with("integer:") ? std::stoi(v.substr(8)) : -1;
}

// main.t(a) and temp.u(a), each with an index named i and a trigger named g.
StaticCatalog same_names_catalog() {
  auto with_trigger = [](TableInfo info) {
    TriggerInfo trigger;
    trigger.name = "g";
    trigger.folded = "g";
    info.triggers.push_back(std::move(trigger));
    return info;
  };
  // The empty catalog holds main as database 0, so temp becomes 1, the number handed to table u.
  // The {0} is the position of the indexed column a.
  return StaticCatalog::empty()
      .with_database("temp")
      .with_table(with_trigger(testing::with_index(testing::table("t", {testing::column("a")}), "i", {0})))
      .with_table(with_trigger(testing::with_index(testing::table("u", {testing::column("a")}, 1), "i", {0})));
}

void create_same_names(SqliteOracle& oracle) {
  // exec answers with an error text that is empty on success. A failed ASSERT leaves just this
  // helper, and the calling test goes on.
  ASSERT_EQ(oracle.exec("CREATE TABLE t(a); CREATE INDEX i ON t(a);"
                        "CREATE TEMP TABLE u(a); CREATE INDEX temp.i ON u(a);"),
            "");
}

TEST(CatalogViewDifferential, UnqualifiedIndexPrefersTemp) {
  SqliteOracle oracle;
  create_same_names(oracle);
  ASSERT_EQ(oracle.exec("DROP INDEX i"), "");
  const bool sqlite_dropped_temp = count(oracle, "SELECT count(*) FROM sqlite_temp_master WHERE name='i'") == 0;
  const auto catalog = same_names_catalog();
  const auto found = catalog.find_index(std::nullopt, "i");
  ASSERT_TRUE(found.has_value());
  // Two yes-or-no answers are compared instead of one fixed result: the view must pick temp
  // (database 1) exactly when SQLite's own DROP removed temp's i.
  EXPECT_EQ(found->table->database == 1, sqlite_dropped_temp);
}

TEST(CatalogViewDifferential, UnknownDatabaseFindsNoIndex) {
  SqliteOracle oracle;
  create_same_names(oracle);
  EXPECT_EQ(oracle.exec("DROP INDEX nosuch.i"), "no such index: nosuch.i");
  EXPECT_EQ(same_names_catalog().find_index("nosuch", "i"), std::nullopt);
}

TEST(CatalogViewDifferential, UnqualifiedTablePrefersTemp) {
  SqliteOracle oracle;
  ASSERT_EQ(oracle.exec("CREATE TABLE t(in_main); CREATE TEMP TABLE t(in_temp);"), "");
  // Column in_temp exists in the temp table alone, so the SELECT succeeds just when t lands there.
  EXPECT_EQ(oracle.exec("SELECT in_temp FROM t"), "");
  const auto catalog = StaticCatalog::empty()
                           .with_database("temp")
                           .with_table(testing::table("t", {testing::column("in_main")}))
                           .with_table(testing::table("t", {testing::column("in_temp")}, 1));
  EXPECT_EQ(catalog.find_table(std::nullopt, "t")->columns[0].name, "in_temp");
}

}  // namespace
}  // namespace qv::sql
