// The cost helpers and the per-path estimates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "sql/cost/cost.h"
#include "sql/plan/path_cost.h"
#include "sql/testing/static_catalog.h"

namespace qv::sql {
namespace {

using plan::Estimate;
using plan::index_estimate;
using plan::path_cost;

// Pins the planner's cost arithmetic to exact figures, first the width and row-count helpers on
// their own, then whole estimates for access paths. The path tests share the four-column table
// from stats_table and compare cost and rows through expect_estimate. Without an analysed count a
// table is taken as 1048576 rows, whose log2, called L in these tests, is exactly 20, so the
// expected sums can be worked out by hand. A changed constant in the cost model means redoing
// those sums.
ColumnInfo typed(std::string_view type) { return ColumnInfo::named("c", type); }

TEST(Cost, EntryShareIsClampedToAQuarterAndOne) {
  // The share is (entry width + 1) / row width before clamping: (3 + 1) / 4 is 1, (1 + 1) / 20 is
  // 0.1 and rises to 0.25, (1 + 1) / 4 stays 0.5. A row width of 0 answers 1, and UINT64_MAX must
  // not wrap to 0 when the 1 is added.
  EXPECT_EQ(cost::entry_share(3, 4), 1.0);
  EXPECT_EQ(cost::entry_share(1, 20), 0.25);
  EXPECT_EQ(cost::entry_share(1, 4), 0.5);
  EXPECT_EQ(cost::entry_share(5, 0), 1.0);
  EXPECT_EQ(cost::entry_share(UINT64_MAX, 1), 1.0);
}

TEST(Cost, ColumnWidthFromTheDeclaredType) {
  // A declared length n gives n / 4 + 1 in whole numbers, at most 255: 100 gives 26, 3 gives 1,
  // 2000 would give 501 and is cut. A length too large to read counts like a missing one, and in
  // "varchar(4) text" the length wins over the 16 of TEXT.
  const struct {
    const char* type;
    std::uint32_t width;
  } cases[] = {
      {"VARCHAR(100)", 26}, {"CHAR(3)", 1},  {"NVARCHAR(2000)", 255}, {"TEXT", 16},
      {"BLOB", 16},         {"VARCHAR", 1},  {"INT", 1},              {"", 1},
      {"character varying(40)", 11},         {"CHAR(99999999999)", 1}, {"DOUBLE", 1},
      {"clob", 16},         {"varchar(4) text", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(cost::column_width(typed(c.type)), c.width) << c.type;
}

TEST(Cost, IndexIsNarrowerCountsTheRowLocator) {
  // The id column is the rowid itself, so it is not counted a second time: the row is 2 wide, as
  // is an entry of a plus its row locator. The comparison is strict, so a tie is not narrower.
  TableInfo aliased = testing::with_rowid_alias(testing::table("t", {testing::column("id", "INTEGER"),
                                                                     testing::column("a", "INT")}),
                                                0);
  aliased = testing::with_index(std::move(aliased), "t_a", {1});
  EXPECT_FALSE(cost::index_is_narrower(aliased, aliased.indexes[0]));  // 2 is not below 2

  TableInfo plain = testing::with_index(
      testing::table("t", {testing::column("a", "INT"), testing::column("b", "INT")}), "t_a", {0});
  EXPECT_TRUE(cost::index_is_narrower(plain, plain.indexes[0]));  // 2 is below 3

  // Row 1 + 101 + 1; an entry of (a, b) is 1 + 101 + 1 as well.
  TableInfo wide = testing::with_index(
      testing::table("t", {testing::column("a", "INT"), testing::column("b", "VARCHAR(400)")}), "t_ab", {0, 1});
  EXPECT_FALSE(cost::index_is_narrower(wide, wide.indexes[0]));
  // The new index is appended to a copy of the table, hence indexes[1]. Its entry is 101 + 1 =
  // 102, just below the row's 103.
  EXPECT_TRUE(cost::index_is_narrower(wide, testing::with_index(wide, "t_b", {1}).indexes[1]));

  TableInfo keyed = plain;
  // If the flag took the locator's 1 off the row alone, this would compare 2 with 2 and turn
  // false.
  keyed.without_rowid = true;
  EXPECT_TRUE(cost::index_is_narrower(keyed, keyed.indexes[0]));

  IndexInfo empty;
  EXPECT_TRUE(cost::index_is_narrower(plain, empty));  // width 1 against 3
}

TEST(Cost, DefaultEqualityRows) {
  // The guess is limited by the table's rows, here 5, and never falls below one row, even for an
  // empty table.
  EXPECT_EQ(cost::default_equality_rows(3, 5.0), 5.0);
  EXPECT_EQ(cost::default_equality_rows(3, 0.0), 1.0);
  // On a large table the figures fit 20 rows less 2 for each equality after the first, with a
  // floor of 10: two equalities give 18, six give 10, and nine stay at 10.
  EXPECT_EQ(cost::default_equality_rows(9, 1e6), 10.0);
  EXPECT_EQ(cost::default_equality_rows(0, 1e6), 20.0);
  EXPECT_EQ(cost::default_equality_rows(1, 1e6), 20.0);
  EXPECT_EQ(cost::default_equality_rows(2, 1e6), 18.0);
  EXPECT_EQ(cost::default_equality_rows(6, 1e6), 10.0);
}

// Passing nullopt means never analysed, which differs from an analysed count of 0. The final true
// makes t_ab unique, while t_a is not; the index estimates depend on that difference.
TableInfo stats_table(std::optional<std::uint64_t> rows) {
  TableInfo table = testing::table("t", {testing::column("a", "INT"), testing::column("b", "INT"),
                                         testing::column("c", "INT"), testing::column("d", "INT")});
  table.root = 2;
  table.analysed_rows = rows;
  table = testing::with_index(std::move(table), "t_a", {0});
  table = testing::with_index(std::move(table), "t_ab", {0, 1}, true);
  return table;
}

void expect_estimate(Estimate got, double cost, double rows) {
  EXPECT_DOUBLE_EQ(got.cost, cost);
  EXPECT_DOUBLE_EQ(got.rows, rows);
}

TEST(PathCost, FullScanAndRowidPaths) {
  const TableInfo unanalysed = stats_table(std::nullopt);
  // A full scan costs one unit per row. A rowid lookup costs L to descend plus 1 for the row, so
  // 20 + 1.
  expect_estimate(path_cost(unanalysed, AccessPath::FullScan{2}), 1048576, 1048576);
  expect_estimate(path_cost(unanalysed, AccessPath::RowidEq{BoundExpr::Integer{1}, 2}), 21, 1);
  expect_estimate(path_cost(stats_table(0), AccessPath::RowidEq{BoundExpr::Integer{1}, 2}), 2, 1);  // L = 1

  AccessPath::RowidRange one;
  one.lower = SeekBound{BoundExpr::Integer{1}, false, SeekBound::Kind::Above};
  // One bound keeps a quarter of the rows and two keep a sixteenth, and the cost is L plus the
  // rows kept.
  expect_estimate(path_cost(unanalysed, one), 20 + 262144, 262144);
  AccessPath::RowidRange both = one;
  both.upper = SeekBound{BoundExpr::Integer{9}, false, SeekBound::Kind::Below};
  expect_estimate(path_cost(unanalysed, both), 20 + 65536, 65536);
  // 3 / 16 of a row is raised to 1, while the descent still uses the real log2 of 3.
  expect_estimate(path_cost(stats_table(3), both), std::log2(3.0) + 1, 1);

  AccessPath::RowidIn in;
  in.values = {BoundExpr::Integer{1}, BoundExpr::Integer{2}, BoundExpr::Integer{3}};
  // Each listed value pays for its own lookup, 20 + 1. An empty list is charged as one value
  // rather than nothing.
  expect_estimate(path_cost(unanalysed, in), 3 * 21, 3);
  expect_estimate(path_cost(unanalysed, AccessPath::RowidIn{}), 21, 1);
  expect_estimate(path_cost(unanalysed, AccessPath::RecursiveSelf{1}), 1, 1);
}

TEST(PathCost, LogOfTheRowsIsExactlyStdLog2) {
  // Powers of two are read from their exponent; every count answers what std::log2 does, to the bit.
  const std::uint64_t counts[] = {1,    2,       3,       4,       5,         1000,      1023,         1024,
                                  1025, 1 << 20, 999999, 1 << 30, 1ull << 53, 1ull << 62, (1ull << 62) + 4096};
  for (const std::uint64_t rows : counts) {
    // Counts below 2 are raised to 2 first, so one row costs 1 + 1. The neighbours 1023 and 1025
    // would show a power-of-two shortcut taken too widely. EXPECT_EQ is used because the tolerance
    // of expect_estimate would hide a difference in the last bit.
    const Estimate got = path_cost(stats_table(rows), AccessPath::RowidEq{BoundExpr::Integer{1}, 2});
    EXPECT_EQ(got.cost, std::log2(std::max(static_cast<double>(rows), 2.0)) + 1) << rows;
  }
}

TEST(PathCost, IndexEstimates) {
  const TableInfo table = stats_table(std::nullopt);
  const double n = 1048576;
  // Non-unique, one equality, no statistics: 20 rows, 4 x 20 + 20.
  expect_estimate(index_estimate(table, "t_a", 1, 0, false, n), 100, 20);
  // Unique over all its columns: one row; a bound more floors at one too.
  expect_estimate(index_estimate(table, "t_ab", 2, 0, false, n), 24, 1);
  // The extra bound would make a quarter of a row, which is raised back to 1, so the cost stays 4
  // x 1 + 20.
  expect_estimate(index_estimate(table, "t_ab", 2, 1, false, n), 24, 1);
  // Unique with a prefix only: 20 rows.
  expect_estimate(index_estimate(table, "t_ab", 1, 0, false, n), 100, 20);
  // A missing index divides by ten per equality.
  expect_estimate(index_estimate(table, "nope", 2, 0, false, n), 4 * 10485.76 + 20, 10485.76);
  // Covering walk without terms: rows N, cost L + share x N with share (1 + 1) / 4.
  expect_estimate(index_estimate(table, "t_a", 0, 0, true, n), 20 + 0.5 * n, n);
  // Bounds: a quarter, a sixteenth.
  expect_estimate(index_estimate(table, "t_a", 0, 1, false, n), 4 * n / 4 + 20, n / 4);
  expect_estimate(index_estimate(table, "t_a", 0, 2, false, n), 4 * n / 16 + 20, n / 16);

  TableInfo analysed = table;
  // Analysed prefix counts replace the default guess: the first entry is the rows per value of the
  // first key column, so 7 instead of 20.
  analysed.indexes[0].prefix_rows = {7};
  expect_estimate(index_estimate(analysed, "t_a", 1, 0, false, n), 4 * 7 + 20, 7);
  expect_estimate(index_estimate(analysed, "t_a", 2, 0, false, n), 4 * n + 20, n);  // past the list: N
  analysed.indexes[0].partial_sql = "a > 0";
  // A partial index is sized by its own analysed count, not the table's. Its 0 entries are raised
  // to 1 row, but the descent still costs the 20 that comes from n.
  analysed.indexes[0].analysed_rows = 0;
  expect_estimate(index_estimate(analysed, "t_a", 0, 0, false, n), 4 + 20, 1);
}

TEST(PathCost, UnionsAndOtherPaths) {
  const TableInfo table = stats_table(std::nullopt);
  AccessPath::SeekUnion seeks;
  seeks.index = "t_a";
  seeks.seeks.resize(2);
  for (IndexSeek& seek : seeks.seeks) seek.equal = {BoundExpr::Integer{1}};
  // Costs and rows of the seeks are added up: two seeks on t_a at 100 and 20 each.
  expect_estimate(path_cost(table, seeks), 200, 40);
  expect_estimate(path_cost(table, AccessPath::SeekUnion{}), 0, 1);

  AccessPath::MultiIndexOr either;
  either.arms.push_back(AccessPath::RowidEq{BoundExpr::Integer{1}, 2});
  either.arms.push_back(AccessPath::RowidEq{BoundExpr::Integer{2}, 2});
  // The arms cost 21 each; on top come 20 once, not per arm, and 1 for each resulting row.
  expect_estimate(path_cost(table, either), 42 + 20 + 2, 2);
  expect_estimate(path_cost(table, AccessPath::MultiIndexOr{}), 0 + 20 + 1, 1);

  AccessPath::VectorIndex nearest;
  nearest.k = 10;
  // A nearest-neighbour search costs L plus k and returns k rows; a k of 0 is priced as 1.
  expect_estimate(path_cost(table, nearest), 30, 10);
  nearest.k = 0;
  expect_estimate(path_cost(stats_table(5), nearest), std::log2(5.0) + 1, 1);

  AccessPath::VirtualScan scan;
  expect_estimate(path_cost(table, scan), 1048576, 1048576);
  scan.constraints.resize(3);
  // Two of the three constraints are usable, and each of those quarters the rows: 1048576 / 16 =
  // 65536. Counting the unusable one as well would give 16384.
  scan.constraints[0].usable = scan.constraints[2].usable = true;
  expect_estimate(path_cost(table, scan), 65536, 65536);
}

}  // namespace
}  // namespace qv::sql
