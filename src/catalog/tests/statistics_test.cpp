// Statistics texts read back and applied to the table descriptions.

#include <gtest/gtest.h>

#include "catalog/analyze.h"
#include "catalog/load.h"

namespace qv {
namespace {

// The first word is the row count and falls back to 0; later words are rows per key prefix and
// fall back to 1, also their minimum. So "-3 0" gives 0 and {1}. A word counts only as a whole:
// "12x" is not 12, and a number too large to hold becomes 0.
TEST(Statistics, ParsesTexts) {
  const struct {
    const char* text;
    analyze::ParsedStat parsed;
  } cases[] = {
      {"10 5 word", {10, {5, 1}}},
      {"-3 0", {0, {1}}},
      {"", {0, {}}},
      {"  7  ", {7, {}}},
      {"+4 2 3 -", {4, {2, 3, 1}}},
      {"99999999999999999999 2", {0, {2}}},
      {"12x 1", {0, {1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(analyze::parse_stat(c.text), c.parsed) << '"' << c.text << '"';
}

TEST(Statistics, AppliesRowsToTablesAndIndexes) {
  auto plain = load::table_from_create_sql("CREATE TABLE t(a, b UNIQUE)", 0, 2);
  auto keyed = load::table_from_create_sql("CREATE TABLE w(k PRIMARY KEY, v) WITHOUT ROWID", 0, 4);
  ASSERT_TRUE(plain && keyed);
  std::vector<sql::TableInfo> tables{*plain, *keyed};
  // The UNIQUE constraint already made index 0 of t, so this one lands at position 1.
  auto partial = load::index_from_create_sql("CREATE INDEX p ON t(a) WHERE a > 0", tables[0], 5);
  ASSERT_TRUE(partial);
  tables[0].indexes.push_back(*partial);

  load::apply_statistic(tables, "T", std::nullopt, "40");
  EXPECT_EQ(tables[0].analysed_rows, 40u);
  // A full index has one entry per row, so its count also replaces the table's earlier 40.
  load::apply_statistic(tables, "t", "SQLITE_AUTOINDEX_T_1", "50 2");
  EXPECT_EQ(tables[0].indexes[0].analysed_rows, 50u);
  EXPECT_EQ(tables[0].indexes[0].prefix_rows, (std::vector<std::int64_t>{2}));
  EXPECT_EQ(tables[0].analysed_rows, 50u);
  // A partial index's figures are its own.
  load::apply_statistic(tables, "t", "p", "7 7");
  EXPECT_EQ(tables[0].indexes[1].analysed_rows, 7u);
  EXPECT_EQ(tables[0].analysed_rows, 50u);
  // A WITHOUT ROWID table's primary key answers to the table's name.
  load::apply_statistic(tables, "w", "W", "9 1");
  EXPECT_EQ(tables[1].indexes.at(0).analysed_rows, 9u);
  // Rows naming nothing change nothing.
  load::apply_statistic(tables, "nowhere", std::nullopt, "1");
  load::apply_statistic(tables, "t", "nothing", "1 1");
  EXPECT_EQ(tables[0].analysed_rows, 50u);
}

}  // namespace
}  // namespace qv
