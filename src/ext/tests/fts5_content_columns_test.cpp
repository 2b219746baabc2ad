// Where a full-text column's value is read from: the own content table or a
// same-named column of an external one.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ext/fts5/content_columns.h"

namespace qv::vtab::fts5 {
namespace {

sql::ColumnInfo column(std::string name) {
  sql::ColumnInfo c;
  c.name = std::move(name);
  return c;
}

// An ordinary rowid table of those columns.
sql::TableInfo rowid_table(std::string name, std::vector<sql::ColumnInfo> columns) {
  sql::TableInfo table = sql::TableInfo::subquery(name, 0, std::move(columns));
  table.kind = sql::TableKind::Table;
  table.without_rowid = false;
  return table;
}

TEST(Fts5ContentColumns, OwnAndExternalContent) {
  const std::vector<std::string> names{"Title", "body", "missing"};
  const sql::StaticCatalog catalog = sql::StaticCatalog::empty().with_table(
      rowid_table("docs", {column("id"), column("BODY"), column("title"), column("Title")}));
  EXPECT_EQ(content_column_map(std::nullopt, names, &catalog, "main"), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(content_column_map(std::nullopt, names, nullptr, "main"), (std::vector<std::int32_t>{1, 2, 3}));
  // The first column of the same name ignoring case, after the rowid; -1 where none.
  EXPECT_EQ(content_column_map("docs", names, &catalog, "main"), (std::vector<std::int32_t>{3, 2, -1}));
  EXPECT_EQ(content_column_map("DOCS", names, &catalog, "main"), (std::vector<std::int32_t>{3, 2, -1}));
  EXPECT_EQ(content_column_map("docs", names, nullptr, "main"), (std::vector<std::int32_t>{-1, -1, -1}));
  EXPECT_EQ(content_column_map("other", names, &catalog, "main"), (std::vector<std::int32_t>{-1, -1, -1}));
}

// An INTEGER PRIMARY KEY reads as the rowid and is not stored again; a
// virtual generated column is not stored at all.
TEST(Fts5ContentColumns, RowidAliasAndGeneratedColumns) {
  sql::TableInfo table = rowid_table("src", {column("a"), column("id"), column("g"), column("b")});
  table.rowid_alias = 1;
  table.columns[2].generated = true;
  const sql::StaticCatalog catalog = sql::StaticCatalog::empty().with_table(std::move(table));
  const std::vector<std::string> names{"b", "id", "a", "g"};
  EXPECT_EQ(content_column_map("src", names, &catalog, "main"), (std::vector<std::int32_t>{2, 0, 1, -1}));
  // A WITHOUT ROWID table has no rowid to read its rows by.
  sql::TableInfo keyed = rowid_table("keyed", {column("b")});
  keyed.without_rowid = true;
  const sql::StaticCatalog with_keyed = sql::StaticCatalog::empty().with_table(std::move(keyed));
  EXPECT_EQ(content_column_map("keyed", names, &with_keyed, "main"), (std::vector<std::int32_t>{-1, -1, -1, -1}));
}

}  // namespace
}  // namespace qv::vtab::fts5
