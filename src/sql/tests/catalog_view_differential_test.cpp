// Name lookups of the catalog view against SQLite's own choices on the same
// schema: which database an unqualified name lands in, and what an unknown
// database name finds. Deliberate differences: none.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>

#include "sql/catalog_view.h"
#include "sql/testing/static_catalog.h"

namespace qv::sql {
namespace {

class Oracle {
 public:
  Oracle() { sqlite3_open(":memory:", &db_); }
  ~Oracle() { sqlite3_close(db_); }
  // The error text, or "" on success.
  std::string exec(const std::string& sql) {
    char* error = nullptr;
    sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    std::string text = error ? error : "";
    sqlite3_free(error);
    return text;
  }
  int count(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    int n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
};

// main.t(a) and temp.u(a), each with an index named i and a trigger named g.
StaticCatalog same_names_catalog() {
  auto with_trigger = [](TableInfo info) {
    TriggerInfo trigger;
    trigger.name = "g";
    trigger.folded = "g";
    info.triggers.push_back(std::move(trigger));
    return info;
  };
  return StaticCatalog::empty()
      .with_database("temp")
      .with_table(with_trigger(testing::with_index(testing::table("t", {testing::column("a")}), "i", {0})))
      .with_table(with_trigger(testing::with_index(testing::table("u", {testing::column("a")}, 1), "i", {0})));
}

void create_same_names(Oracle& oracle) {
  ASSERT_EQ(oracle.exec("CREATE TABLE t(a); CREATE INDEX i ON t(a);"
                        "CREATE TEMP TABLE u(a); CREATE INDEX temp.i ON u(a);"),
            "");
}

TEST(CatalogViewDifferential, UnqualifiedIndexPrefersTemp) {
  Oracle oracle;
  create_same_names(oracle);
  ASSERT_EQ(oracle.exec("DROP INDEX i"), "");
  const bool sqlite_dropped_temp = oracle.count("SELECT count(*) FROM sqlite_temp_master WHERE name='i'") == 0;
  const auto catalog = same_names_catalog();
  const auto found = catalog.find_index(std::nullopt, "i");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->table->database == 1, sqlite_dropped_temp);
}

TEST(CatalogViewDifferential, UnknownDatabaseFindsNoIndex) {
  Oracle oracle;
  create_same_names(oracle);
  EXPECT_EQ(oracle.exec("DROP INDEX nosuch.i"), "no such index: nosuch.i");
  EXPECT_EQ(same_names_catalog().find_index("nosuch", "i"), std::nullopt);
}

TEST(CatalogViewDifferential, UnqualifiedTablePrefersTemp) {
  Oracle oracle;
  ASSERT_EQ(oracle.exec("CREATE TABLE t(in_main); CREATE TEMP TABLE t(in_temp);"), "");
  EXPECT_EQ(oracle.exec("SELECT in_temp FROM t"), "");
  const auto catalog = StaticCatalog::empty()
                           .with_database("temp")
                           .with_table(testing::table("t", {testing::column("in_main")}))
                           .with_table(testing::table("t", {testing::column("in_temp")}, 1));
  EXPECT_EQ(catalog.find_table(std::nullopt, "t")->columns[0].name, "in_temp");
}

}  // namespace
}  // namespace qv::sql
