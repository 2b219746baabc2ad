// The floor of a leaf's repacked size read off its live rows in place, held
// against the size the builder measures over the same rows copied out: equal
// for leaves of every column type with dead rows, replaced rows, delta rows
// of other types and integers that move the base or widen the slots, and
// never above it where the packing widens a text column's slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"
#include "tree/leaf/repack_floor.h"
#include "tree/mutate.h"
#include "tree/tests/leaf_fixture.h"

namespace qv::tree {
namespace {

using namespace testing;
using PT = PhysicalType;

// A leaf to set up and what its floor must satisfy. The test builds a page from sorted, tombstones
// the dead rows by index, then puts the deltas one at a time, so a delta may reuse the key of a
// row already dead. Keys must be unique within sorted and within deltas, as the test's count of
// live rows relies on it.
struct FloorCase {
  const char* name;
  std::vector<ColumnSpec> columns;
  std::uint32_t page_size;
  std::vector<OwnedRow> sorted;         // in key order
  std::vector<std::uint32_t> dead;      // sorted rows tombstoned
  std::vector<OwnedRow> deltas;         // put after: a key held by a sorted row replaces it
  bool exact;                           // the floor is the measured size itself
};

OwnedRow ints(std::initializer_list<std::int64_t> values) {
  OwnedRow row;
  for (std::int64_t v : values) row.push_back(OwnedDatum::integer(v));
  return row;
}

OwnedRow int_text(std::int64_t k, const std::string& s) { return {OwnedDatum::integer(k), OwnedDatum::text(s)}; }

// Row i gets key from + i * step and value value_base + i: int_rows(1000, 60, 3, 5000) runs from
// (1000, 5000) to (1177, 5059).
std::vector<OwnedRow> int_rows(std::int64_t from, std::int64_t count, std::int64_t step, std::int64_t value_base) {
  std::vector<OwnedRow> rows;
  for (std::int64_t i = 0; i < count; ++i) rows.push_back(ints({from + i * step, value_base + i}));
  return rows;
}

// Keys are the even numbers from 0, so an odd delta key is a new row. The texts cycle through
// lengths of 6 to 12 bytes.
std::vector<OwnedRow> text_rows(std::int64_t count) {
  std::vector<OwnedRow> rows;
  for (std::int64_t i = 0; i < count; ++i) rows.push_back(int_text(i * 2, "value " + std::string(i % 7, 'x')));
  return rows;
}

std::vector<FloorCase> cases() {
  std::vector<FloorCase> out;
  // Dead rows 0, 1, 2 and 7 leave 5003 as the lowest sorted value. The delta rows then stretch the
  // live values to 4..70000, a spread of 69996 that 16 bits cannot hold. Key 1003 belongs to dead
  // row 1, so its delta replaces nothing live and 60 - 4 + 3 = 59 rows remain.
  out.push_back({"integers above a base, the lowest rows dead, a delta row widening the spread",
                 specs({PT::Int64, PT::Int64}), 8192, int_rows(1000, 60, 3, 5000), {0, 1, 2, 7},
                 {ints({1001, 70000}), ints({1500, 5001}), ints({1003, 4})}, true});
  // Key 4 is held by live sorted row 2, so its delta replaces the value 2 with -3. Keys 1 and 200
  // are new, and the live values span -3..128.
  out.push_back({"integers from zero and below it, replaced rows", specs({PT::Int64, PT::Int64}), 8192,
                 int_rows(0, 40, 2, 0), {5}, {ints({4, -3}), ints({1, 127}), ints({200, 128})}, true});
  // The size has to come from two delta rows alone. A base taken from the dead keys 10 to 17 would
  // be wrong for key 3.
  out.push_back({"only delta rows and dead sorted rows", specs({PT::Int64, PT::Int64}), 8192, int_rows(10, 8, 1, 0),
                 {0, 1, 2, 3, 4, 5, 6, 7}, {ints({3, 1}), ints({40, 1 << 20})}, true});
  // No delta here meets a live sorted key: 7 and 9 are odd, and 8 belongs to dead row 4. So 50 - 5
  // + 3 = 48 rows are live.
  out.push_back({"texts, dead rows leaving heap behind", specs({PT::Int64, PT::Text}), 8192, text_rows(50),
                 {3, 4, 10, 11, 12}, {int_text(7, "a new text"), int_text(8, ""), int_text(9, "replaces row 9")},
                 true});
  // Sorted keys 1, 3, 5 and delta keys 2, 4 interleave, so the live order switches between the two
  // kinds at each row. The values of foreign types come in the delta rows only.
  out.push_back({"values of other types: a text and a real among integers, an integer among texts",
                 specs({PT::Int64, PT::Int64, PT::Text}), 8192,
                 {{OwnedDatum::integer(1), OwnedDatum::integer(2), OwnedDatum::text("t")},
                  {OwnedDatum::integer(3), OwnedDatum::integer(4), OwnedDatum::text("u")},
                  {OwnedDatum::integer(5), OwnedDatum::null(), OwnedDatum::null()}},
                 {},
                 {{OwnedDatum::integer(2), OwnedDatum::text("not an integer"), OwnedDatum::integer(9)},
                  {OwnedDatum::integer(4), OwnedDatum::real(2.5), OwnedDatum::blob(ByteSpan())}},
                 true});
  // Dead row 1 takes the integer in the Float64 column with it, so among the live rows that column
  // holds a real, a text and a NULL.
  out.push_back({"reals and tagged values", specs({PT::Int64, PT::Float64, PT::Tagged}), 8192,
                 {{OwnedDatum::integer(1), OwnedDatum::real(0.5), OwnedDatum::text("tagged")},
                  {OwnedDatum::integer(2), OwnedDatum::integer(3), OwnedDatum::integer(1)}},
                 {1},
                 {{OwnedDatum::integer(3), OwnedDatum::text("x"), OwnedDatum::real(1.5)},
                  {OwnedDatum::integer(4), OwnedDatum::null(), OwnedDatum::blob(ByteSpan())}},
                 true});
  // The value column's largest and smallest in the middle of many rows.
  std::vector<OwnedRow> many = int_rows(5, 300, 1, 1000);
  // A floor that looked only at the first and last sorted values, 1000 and 1299, would miss the
  // true range of -5..1048576.
  many[150][1] = OwnedDatum::integer(1 << 20);
  many[151][1] = OwnedDatum::integer(-5);
  out.push_back({"many integers, the extremes among them", specs({PT::Int64, PT::Int64}), 8192, many, {3},
                 {ints({400, 1001})}, true});
  // A page of 131072 bytes is larger than the 65536 that 16-bit offsets can address. This is the
  // one case that asks for a bound and not for equality.
  out.push_back({"texts on a page past 16-bit offsets, where the packing widens the slots",
                 specs({PT::Int64, PT::Text}), 131072, text_rows(20), {2}, {int_text(5, "five")}, false});
  return out;
}

// The key is encoded along with the other values, in column order, because the test hands
// insert_delta_encoded the whole row.
ByteVec payload_of(const OwnedRow& row) {
  ByteVec p;
  for (const OwnedDatum& d : row) d.view().encode_tagged(p);
  return p;
}

TEST(RepackFloor, IsTheMeasuredSizeOfTheLiveRowsAndNeverAboveIt) {
  for (const FloorCase& c : cases()) {
    SCOPED_TRACE(c.name);
    const LeafBuilder b = builder(c.columns, 1, c.page_size);
    Table table{c.sorted};
    ByteVec page = build(b, table);
    // Tombstones mark rows without moving them, so the indices in dead stay right from one pass to
    // the next.
    for (std::uint32_t r : c.dead) {
      auto m = LeafMut::make(page);
      ASSERT_TRUE(m);
      auto marked = m->set_tombstone(r);
      ASSERT_TRUE(marked && *marked) << detail_of(marked);
    }
    for (const OwnedRow& row : c.deltas) {
      const std::vector<Datum> key = {row[0].view()};
      auto at = parse(page).locate_slot(key, 1, 1);
      ASSERT_TRUE(at) << detail_of(at);
      auto m = LeafMut::make(page);
      ASSERT_TRUE(m);
      // The older sorted row has to die before its replacement goes in. Otherwise the key would be
      // live twice and both rows would count towards the size.
      if (at->kind == Location::Kind::Sorted) {
        auto marked = m->set_tombstone(at->index);
        ASSERT_TRUE(marked && *marked);
      }
      // The page is parsed again so that the slot is found with the tombstone in place. It is
      // looked up for each delta, as an earlier insertion can shift where the next one belongs.
      auto slot = parse(page).locate_new_key_slot(key, 1, 1);
      ASSERT_TRUE(slot) << detail_of(slot);
      auto added = m->insert_delta_encoded(payload_of(row), slot->index);
      ASSERT_TRUE(added && *added) << detail_of(added);
    }
    const LeafRef leaf = parse(page);
    auto order = leaf.live_order_decoding(leaf.columns());
    ASSERT_TRUE(order) << detail_of(order);
    // Checks the setup before any size is compared: the second case, for one, must leave 40 - 1 +
    // 3 - 1 = 41 live rows.
    ASSERT_EQ(order->size(), c.sorted.size() - c.dead.size() + c.deltas.size() -
                                 [&] {
                                   // A delta row whose key a live sorted row held replaced it.
                                   std::size_t replaced = 0;
                                   // A match on a dead sorted row is not counted, since
                                   // c.dead.size() has already taken that row off. Key 1003 of the
                                   // first case would otherwise be subtracted twice.
                                   for (const OwnedRow& d : c.deltas)
                                     for (std::size_t r = 0; r < c.sorted.size(); ++r)
                                       if (c.sorted[r][0].view().as_integer() == d[0].view().as_integer() &&
                                           std::find(c.dead.begin(), c.dead.end(), r) == c.dead.end())
                                         ++replaced;
                                   return replaced;
                                 }());
    auto rows = order->materialise();
    ASSERT_TRUE(rows) << detail_of(rows);
    // Both sizes come from the same live order: this one from the rows copied out of it, the floor
    // below from the order itself.
    const std::uint64_t measured = b.measure_all_rows(FlatRows(rows->datums, rows->columns)).bytes();
    const std::uint64_t floor = leaf::repack_size_floor(b, *order);
    if (c.exact) {
      EXPECT_EQ(floor, measured);
    } else {
      EXPECT_LE(floor, measured);
      // Zero would pass the upper bound while saying nothing about the size, so it is ruled out
      // here.
      EXPECT_GT(floor, 0u);
    }
  }
}

// A floor of 0 excludes no size, which is the answer expected when the leaf has two columns and
// the builder three. The matching builder is tried first to show that the same order does yield a
// floor above 0.
TEST(RepackFloor, ColumnsThatAreNotTheBuildersRuleNothingOut) {
  const LeafBuilder two = builder(specs({PT::Int64, PT::Int64}));
  const LeafBuilder three = builder(specs({PT::Int64, PT::Int64, PT::Int64}));
  Table table{int_rows(1, 30, 1, 100)};
  const ByteVec page = build(two, table);
  const LeafRef leaf = parse(page);
  auto order = leaf.live_order_decoding(leaf.columns());
  ASSERT_TRUE(order) << detail_of(order);
  EXPECT_GT(leaf::repack_size_floor(two, *order), 0u);
  EXPECT_EQ(leaf::repack_size_floor(three, *order), 0u);
}

}  // namespace
}  // namespace qv::tree
