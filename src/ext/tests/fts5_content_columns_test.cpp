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

TEST(Fts5ContentColumns, OwnAndExternalContent) {
  const std::vector<std::string> names{"Title", "body", "missing"};
  const sql::StaticCatalog catalog = sql::StaticCatalog::empty().with_table(
      sql::TableInfo::subquery("docs", 0, {column("id"), column("BODY"), column("title"), column("Title")}));
  EXPECT_EQ(content_column_map(std::nullopt, names, &catalog), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(content_column_map(std::nullopt, names, nullptr), (std::vector<std::int32_t>{1, 2, 3}));
  // The first column of the same name ignoring case; -1 where none.
  EXPECT_EQ(content_column_map("docs", names, &catalog), (std::vector<std::int32_t>{2, 1, -1}));
  EXPECT_EQ(content_column_map("DOCS", names, &catalog), (std::vector<std::int32_t>{2, 1, -1}));
  EXPECT_EQ(content_column_map("docs", names, nullptr), (std::vector<std::int32_t>{-1, -1, -1}));
  EXPECT_EQ(content_column_map("other", names, &catalog), (std::vector<std::int32_t>{-1, -1, -1}));
}

}  // namespace
}  // namespace qv::vtab::fts5
