/*
 * Checks how catalog tables and index keys become stored column layouts, for rowid tables, WITHOUT
 * ROWID tables and index entries. Each test builds a catalog snapshot from SQL text, takes its
 * first table and compares the built columns and layout with exact values. In column_map the
 * position is the table's column number and the value is that column's place in the stored row.
 */
#include <gtest/gtest.h>

#include "catalog/testing/schema_fixture.h"
#include "exec/catalog.h"

namespace qv::exec {
namespace {

// Needs a snapshot with at least one table; the tests keep the snapshot in a named local for as
// long as they use the result.
const sql::TableInfo& table_of(const CatalogSnapshot& snapshot) { return *snapshot.every_table().front(); }

using Map = std::vector<std::optional<std::uint64_t>>;

TEST(Layout, RowidTables) {
  const CatalogSnapshot s = qv::testing::catalog_from_sql({"CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL)"});
  const BuiltLayout built = layout::rowid_table(table_of(s));
  ASSERT_EQ(built.columns.size(), 3u);
  EXPECT_EQ(built.columns[1].type, tree::PhysicalType::Text);
  EXPECT_EQ(built.columns[2].type, tree::PhysicalType::Float64);
  EXPECT_EQ(built.layout.column_map, (Map{0, 1, 2}));
  EXPECT_EQ(built.layout.width, 3u);
  EXPECT_EQ(built.layout.plain_order, (std::vector<std::uint64_t>{0}));

  const CatalogSnapshot g = qv::testing::catalog_from_sql({"CREATE TABLE t(a, b INT, c AS (b + 1))"});
  const BuiltLayout generated = layout::rowid_table(table_of(g));
  // With no INTEGER PRIMARY KEY the rowid takes place 0, so a moves to 1 and b to 2; the generated
  // c is computed, not stored, and has no place.
  EXPECT_EQ(generated.layout.column_map, (Map{1, 2, std::nullopt}));
  EXPECT_EQ(generated.layout.classes, (std::vector<std::uint8_t>{0, 3, 0}));
  EXPECT_EQ(generated.layout.width, 3u);
}

TEST(Layout, WithoutRowidTablesKeepKeysAscendingUnderTheKeyCollations) {
  const CatalogSnapshot s = qv::testing::catalog_from_sql(
      {"CREATE TABLE t(a TEXT COLLATE NOCASE, b, c INT, PRIMARY KEY(b DESC, a)) WITHOUT ROWID"});
  auto built = layout::without_rowid(table_of(s));
  ASSERT_TRUE(built);
  // Key columns lead in key order: b is stored at 0, a at 1, then c at 2.
  EXPECT_EQ(built->layout.column_map, (Map{1, 0, 2}));
  EXPECT_EQ(built->layout.key_columns, 2u);
  EXPECT_EQ(built->layout.identity, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(built->columns[0].descending, 0);  // a PRIMARY KEY DESC is stored ascending
  EXPECT_EQ(built->columns[1].collation, Collation(Collation::NoCase));
  EXPECT_TRUE(built->layout.plain_order.empty());  // a NOCASE key column
}

TEST(Layout, IndexesEndWithTheRowIdOrThePrimaryKey) {
  const CatalogSnapshot s = qv::testing::catalog_from_sql({"CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b REAL)"});
  const sql::TableInfo& t = table_of(s);
  std::vector<sql::IndexColumnInfo> key(2);
  key[0].column = 2;
  key[0].descending = true;
  key[1].column = 1;
  key[1].collation = "nocase";
  const BuiltLayout built = layout::index_layout(t, key, 77);
  // The entry holds b, a and then the rowid; id is an alias of the rowid, so it reads from place
  // 2.
  EXPECT_EQ(built.layout.column_map, (Map{2, 1, 0}));
  EXPECT_TRUE(built.layout.ends_with_rowid);
  EXPECT_EQ(built.layout.identity, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(built.columns[0].descending, 1);
  EXPECT_EQ(built.columns[1].collation, Collation(Collation::NoCase));
  EXPECT_TRUE(built.layout.plain_order.empty());
  std::vector<sql::IndexColumnInfo> plain(1);
  plain[0].column = 1;
  EXPECT_EQ(layout::index_layout(t, plain, 78).layout.plain_order, (std::vector<std::uint64_t>{0, 1}));

  const CatalogSnapshot w =
      qv::testing::catalog_from_sql({"CREATE TABLE w(k TEXT, v INT, PRIMARY KEY(k)) WITHOUT ROWID"});
  std::vector<sql::IndexColumnInfo> on_v(1);
  on_v[0].column = 1;
  const BuiltLayout entry = layout::index_layout(table_of(w), on_v, 79);
  EXPECT_FALSE(entry.layout.ends_with_rowid);
  // The entry is v followed by the primary key k, which takes the rowid's part in naming the row.
  EXPECT_EQ(entry.layout.column_map, (Map{1, 0}));
  EXPECT_EQ(entry.layout.width, 2u);
}

}  // namespace
}  // namespace qv::exec
