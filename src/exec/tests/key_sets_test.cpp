// The keys a seek stage reads: rowid lists, index key tuples and ranges,
// evaluated from the path's expressions with the key columns' affinities.
#include "exec/scan/key_sets.h"

#include <gtest/gtest.h>

#include "tree/testing/tree_fixture.h"

namespace qv::exec::joins {
namespace {

sql::BoundExpr integer(std::int64_t v) { return sql::BoundExpr::Integer{v}; }
sql::BoundExpr real(double v) { return sql::BoundExpr::Real{v}; }
sql::BoundExpr text(std::string v) { return sql::BoundExpr::Text{std::move(v)}; }
sql::BoundExpr null() { return sql::BoundExpr::Null{}; }

sql::SeekBound bound(sql::BoundExpr value, sql::SeekBound::Kind kind) {
  sql::SeekBound b;
  b.value = std::move(value);
  b.kind = kind;
  return b;
}

OwnedRow ints(std::initializer_list<std::int64_t> values) {
  OwnedRow row;
  for (std::int64_t v : values) row.push_back(OwnedDatum::integer(v));
  return row;
}

struct Fixture {
  physical::params::Params params;
  physical::LowerContext context;
  sql::TableInfo table;
  std::vector<std::optional<sql::ColumnNumber>> key_columns{0, 1};
  std::vector<Collation> collations{Collation::Binary, Collation::Binary};
  std::vector<bool> descending{false, false};

  Fixture() {
    context.params = &params;
    for (const char* name : {"a", "b"}) {
      sql::ColumnInfo column;
      column.name = name;
      column.affinity = Affinity::Integer;
      table.columns.push_back(column);
    }
  }
  IndexKeys keys() const { return {key_columns, collations, descending, {}}; }
};

TEST(KeySets, RowidListsAreSortedAndDistinct) {
  Fixture f;
  auto keys = rowid_list({integer(3), integer(1), integer(3), integer(2), real(2.0), text("7"), text("x")}, f.context);
  ASSERT_TRUE(keys);
  const std::vector<OwnedRow> want{ints({1}), ints({2}), ints({3}), ints({7}), OwnedRow{OwnedDatum::text("x")}};
  EXPECT_EQ(*keys, want);
}

TEST(KeySets, DedupeKeysTellTypesApartButNotTheZeros) {
  const OwnedRow zero{OwnedDatum::real(0.0)}, negative{OwnedDatum::real(-0.0)};
  EXPECT_EQ(dedupe_key(zero), dedupe_key(negative));
  EXPECT_NE(dedupe_key(ints({1})), dedupe_key(OwnedRow{OwnedDatum::real(1.0)}));
  EXPECT_NE(dedupe_key(OwnedRow{OwnedDatum::text("1")}), dedupe_key(OwnedRow{OwnedDatum::blob(ByteSpan())}));
  EXPECT_EQ(dedupe_key(OwnedRow{OwnedDatum::null(), OwnedDatum::text("ab")}).size(), 1u + 1 + 8 + 2);
}

sql::IndexSeek equal(std::vector<sql::BoundExpr> values) {
  sql::IndexSeek seek;
  seek.equal = std::move(values);
  return seek;
}

TEST(KeySets, IndexKeyListsDropNullTuplesAndRepeatsAndFollowTheIndexOrder) {
  Fixture f;
  sql::AccessPath::SeekUnion seeks;
  seeks.seeks = {equal({integer(1), null()}), equal({integer(1), integer(2)}), equal({integer(1), real(2.0)})};
  auto keys = index_key_list(seeks, f.keys(), f.table, nullptr, f.context);
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, std::vector<OwnedRow>{ints({1, 2})});
  // A descending first key column: (3), (1), (2) come out (3), (2), (1).
  f.descending = {true, false};
  seeks.seeks = {equal({integer(3)}), equal({integer(1)}), equal({integer(2)})};
  keys = index_key_list(seeks, f.keys(), f.table, nullptr, f.context);
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<OwnedRow>{ints({3}), ints({2}), ints({1})}));
}

TEST(KeySets, KeysAnIndexCannotTellApartAreOneKey) {
  Fixture f;
  f.table.columns[0].affinity = Affinity::Blob;  // values taken as they come
  tree::testing::TreeFixture trees(8192, 64);
  std::vector<tree::ColumnSpec> specs(2);
  specs[0].collation = Collation::NoCase;
  specs[1].type = tree::PhysicalType::Int64;
  tree::PagedTree index = trees.empty_tree(specs, 2);
  sql::AccessPath::SeekUnion seeks;
  seeks.seeks = {equal({text("a")}), equal({text("A")}), equal({text("b")})};
  auto keys = index_key_list(seeks, f.keys(), f.table, &index, f.context);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 2u);
  std::vector<tree::ColumnSpec> numbers(2);
  numbers[1].type = tree::PhysicalType::Int64;
  tree::PagedTree numeric = trees.empty_tree(numbers, 2, 10);
  seeks.seeks = {equal({integer(1)}), equal({real(1.0)})};
  keys = index_key_list(seeks, f.keys(), f.table, &numeric, f.context);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1u);
}

TEST(KeySets, KeyRangesCloseTheEndsTheBoundsLeaveOpenAgainstNulls) {
  using K = sql::SeekBound::Kind;
  Fixture f;
  struct Case {
    std::vector<sql::BoundExpr> equal;
    std::optional<sql::SeekBound> lower, upper;
    std::vector<bool> descending;
    std::optional<OwnedRow> start, end;
    bool start_inclusive, end_inclusive, empty;
  };
  const OwnedRow none;
  const Case cases[] = {
      // a > 5 over an ascending index: from (5) exclusive to the last entry.
      {{}, bound(integer(5), K::Above), std::nullopt, {false}, ints({5}), std::nullopt, false, true, false},
      // a < 5: NULLs, first in the index, are left out.
      {{}, std::nullopt, bound(integer(5), K::Below), {false}, OwnedRow{OwnedDatum::null()}, ints({5}), false, false,
       false},
      // Over a DESC column the bounds come in the index's order; NULLs sort last.
      {{}, bound(integer(5), K::Above), std::nullopt, {true}, ints({5}), OwnedRow{OwnedDatum::null()}, false, false,
       false},
      {{}, std::nullopt, bound(integer(5), K::Below), {true}, std::nullopt, ints({5}), true, false, false},
      // (b, a DESC): b = 1 AND an upper bound 5 in the index's order.
      {{integer(1)}, std::nullopt, bound(integer(5), K::Below), {false, true}, ints({1}), ints({1, 5}), true, false,
       false},
      // Equalities alone: the prefix, inclusive at both ends; a text that converts is a number.
      {{integer(1), text("2")}, std::nullopt, std::nullopt, {false, false}, ints({1, 2}), ints({1, 2}), true, true,
       false},
      // A NULL where a value is required matches nothing.
      {{null()}, std::nullopt, std::nullopt, {false}, std::nullopt, std::nullopt, false, false, true},
      {{integer(1)}, bound(null(), K::AtLeast), std::nullopt, {false, false}, std::nullopt, std::nullopt, false, false,
       true},
  };
  // Each case built afresh, then written over one range the cases before
  // filled, forwards and back, so that every case follows every shape.
  KeyRange refilled;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < std::size(cases); ++i) order.push_back(i);
  for (std::size_t i = std::size(cases); i-- > 0;) order.push_back(i);
  for (std::size_t i = 0; i < std::size(cases); i += 2) order.push_back(i);
  for (std::size_t i = 1; i < std::size(cases); i += 2) order.push_back(i);
  for (std::size_t at = 0; at < order.size(); ++at) {
    const std::size_t i = order[at];
    const Case& c = cases[i];
    f.descending = c.descending;
    sql::IndexSeek seek;
    seek.equal = c.equal;
    seek.lower = c.lower;
    seek.upper = c.upper;
    auto fresh = key_range(seek_values(seek), f.keys(), f.table, f.context);
    ASSERT_TRUE(fresh) << i;
    ASSERT_TRUE(fill_key_range(seek_values(seek), f.keys(), f.table, f.context, refilled)) << i;
    for (const KeyRange* range : {&*fresh, &refilled}) {
      EXPECT_EQ(range->start, c.start) << i;
      EXPECT_EQ(range->end, c.end) << i;
      EXPECT_EQ(range->start_inclusive, c.start_inclusive) << i;
      EXPECT_EQ(range->end_inclusive, c.end_inclusive) << i;
      EXPECT_EQ(range->empty, c.empty) << i;
    }
  }
}

// Bounds borrowed again into the same storage name the new range's values.
TEST(KeySets, BoundsBorrowedAgainNameTheNewValues) {
  KeyRange range;
  range.start = ints({1, 2, 3});
  range.end = ints({4});
  std::vector<Datum> low, high;
  ASSERT_TRUE(range.lower(low) && range.upper(high));
  range.start = ints({7});
  range.end.reset();
  const std::optional<tree::SpanBound> lower = range.lower(low);
  ASSERT_TRUE(lower);
  ASSERT_EQ(lower->key.size(), 1u);
  EXPECT_EQ(lower->key[0].as_integer(), 7);
  EXPECT_FALSE(range.upper(high));
}

TEST(KeySets, RangeUnionsKeepTheArmOrderUnlessMarked) {
  using K = sql::SeekBound::Kind;
  Fixture f;
  sql::AccessPath::SeekUnion seeks;
  sql::IndexSeek high, empty, open;
  high.lower = bound(integer(50), K::AtLeast);
  empty.equal = {null()};
  open.upper = bound(integer(10), K::Below);
  seeks.seeks = {high, empty, open};
  auto ranges = range_union(seeks, f.keys(), f.table, f.context);
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->size(), 2u);  // the empty range is dropped
  EXPECT_EQ((*ranges)[0].start, ints({50}));
  seeks.from_in_list = true;  // ranges put in the order of their start keys
  ranges = range_union(seeks, f.keys(), f.table, f.context);
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->size(), 2u);
  EXPECT_EQ((*ranges)[0].start, OwnedRow{OwnedDatum::null()});
  EXPECT_EQ((*ranges)[1].start, ints({50}));
  // Point keys when every seek is an equality over the whole key.
  seeks.seeks = {equal({integer(2), integer(1)}), equal({integer(1), integer(9)}), equal({integer(2), integer(1)})};
  auto points = seek_union_ranges(seeks, f.keys(), f.table, nullptr, 2, f.context);
  ASSERT_TRUE(points);
  ASSERT_EQ(points->size(), 2u);
  EXPECT_EQ((*points)[0].start, ints({1, 9}));
  EXPECT_EQ((*points)[0].end, ints({1, 9}));
}

}  // namespace
}  // namespace qv::exec::joins
