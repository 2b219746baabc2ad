// Delta rows in both formats, the live order, in-place layout details and the
// faults the integrity check names.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"
#include "tree/mutate.h"
#include "tree/tests/leaf_fixture.h"

namespace qv::tree {
namespace {

using namespace testing;
using PT = PhysicalType;

ByteVec keyed(std::initializer_list<std::int64_t> keys, std::uint32_t page_size = 8192) {
  const LeafBuilder b = builder(specs({PT::Int64, PT::Text}), 1, page_size);
  Table t;
  for (std::int64_t k : keys) t.rows.push_back({OwnedDatum::integer(k), OwnedDatum::text("s")});
  return build(b, t);
}

Row key_row(std::int64_t k, const char* v = "d") { return {Datum::integer(k), Datum::text(v)}; }

TEST(LeafDelta, LiveOrderMergesDeltaRows) {
  // Keys 1, 2, 3; row 1 tombstoned and replaced by a delta row with key 2.
  ByteVec page = keyed({1, 2, 3});
  auto m = LeafMut::make(page);
  ASSERT_TRUE(*m->set_tombstone(1));
  ASSERT_TRUE(*m->insert_delta(2, key_row(2)));
  LeafRef leaf = parse(page);
  EXPECT_EQ(*leaf.live_order()->order().data(), (LivePos{kSortedRow, 0}));
  EXPECT_EQ(leaf.live_order()->order(), (std::vector<LivePos>{{0, 0}, {1, 0}, {0, 2}}));
  EXPECT_EQ(*leaf.live_count(), 3u);
  EXPECT_EQ(*leaf.live_rows(), 3u);
  EXPECT_TRUE(leaf.integrity()) << detail_of(leaf.integrity());

  // The same with the delta row's key 4 instead.
  ByteVec other = keyed({1, 2, 3});
  auto m2 = LeafMut::make(other);
  ASSERT_TRUE(*m2->set_tombstone(1));
  ASSERT_TRUE(*m2->insert_delta(2, key_row(4)));
  EXPECT_EQ(parse(other).live_order()->order(), (std::vector<LivePos>{{0, 0}, {0, 2}, {1, 0}}));
  EXPECT_EQ(*parse(other).live_count(), 3u);
  EXPECT_EQ(*parse(other).largest_live_int_key(), std::optional<std::int64_t>(4));
  EXPECT_EQ(detail_of(parse(other).live_order()->value(3, 0)), "live row 3 does not exist");

  // A delta row with the key of a live sorted row is reported by the check.
  auto m3 = LeafMut::make(other);
  ASSERT_TRUE(*m3->insert_delta_encoded([] {
    ByteVec p;
    for (const Datum& d : key_row(3)) d.encode_tagged(p);
    return p;
  }(), 0));
  EXPECT_EQ(detail_of(parse(other).integrity()), "delta row 0 duplicates a live sorted-region key");
}

TEST(LeafDelta, DeltaRowValuesReadBackAsTheirTaggedBytes) {
  // Each kind of value in a delta row reads back as Datum::decode_tagged
  // reads its bytes: the kind, a real's very bits, a string's bytes.
  const std::uint8_t blob[] = {0, 1, 0xFF};
  const std::vector<Datum> values = {Datum::null(),        Datum::integer(-7),   Datum::integer(INT64_MIN),
                                     Datum::real(2.5),     Datum::real(-0.0),    Datum::real(1e308),
                                     Datum::text(""),      Datum::text("text"), Datum::blob(ByteSpan(blob))};
  for (const Datum& value : values) {
    const LeafBuilder b = builder(specs({PT::Int64, PT::Tagged, PT::Tagged}), 1);
    Table t;
    t.rows.push_back({OwnedDatum::integer(1), OwnedDatum::null(), OwnedDatum::null()});
    ByteVec page = build(b, t);
    auto m = LeafMut::make(page);
    ASSERT_TRUE(m);
    ASSERT_TRUE(*m->insert_delta(3, Row{Datum::integer(2), value, Datum::integer(9)}));
    ByteVec tagged;
    value.encode_tagged(tagged);
    const Datum expected = Datum::decode_tagged(tagged)->datum;
    Result<Row> row = parse(page).delta_values(0);
    ASSERT_TRUE(row) << detail_of(row);
    ASSERT_EQ(row->size(), 3u);
    const Datum& got = (*row)[1];
    ASSERT_EQ(got.kind(), expected.kind());
    if (got.is_integer()) {
      EXPECT_EQ(got.as_integer(), expected.as_integer());
    }
    if (got.is_real()) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got.as_real()), std::bit_cast<std::uint64_t>(expected.as_real()));
    }
    if (got.has_bytes()) {
      EXPECT_TRUE(std::ranges::equal(got.bytes(), expected.bytes()));
    }
    EXPECT_EQ((*row)[2].as_integer(), 9);  // the value after it is found where it starts
  }
}

TEST(LeafDelta, Format2DirectoryLayout) {
  // D = 2, S = 1000, H = 4096, a payload of 10 bytes.
  ByteVec page = keyed({});
  auto m = LeafMut::make(page);
  ASSERT_TRUE(m->rewrite_deltas({ByteVec(20, 0), ByteVec(20, 0)}));  // two rows against the heap
  // Move the delta area so that S = 1000 and H = 4096 as in the worked example.
  LeafRef before = parse(page);
  const std::uint32_t H = before.heap_start();
  std::memmove(page.data() + 1000, page.data() + before.delta_start(), H - before.delta_start());
  std::memset(page.data() + 1000 + (H - before.delta_start()), 0, 8192 - (1000 + (H - before.delta_start())));
  bytes::store_le(page.data() + 44, 4, 1000);
  bytes::store_le(page.data() + 40, 4, 4096);
  bytes::store_le(page.data() + 1000, 2, 4096 - 1004);
  bytes::store_le(page.data() + 1002, 2, 4096 - 1026);
  auto m2 = LeafMut::make(page);
  ASSERT_TRUE(m2);
  auto plan = m2->plan_encoded(ByteVec(10, 7), 5);
  ASSERT_TRUE(plan && plan->has_value());
  EXPECT_EQ((*plan)->new_start, 986u);
  EXPECT_EQ((*plan)->position, 2u);  // a position above D is taken as D
  ASSERT_TRUE(m2->apply_delta(**plan));
  EXPECT_EQ(bytes::load_le(page.data() + 992, 2), 10u);
  EXPECT_EQ(bytes::load_le(page.data() + 986 + 4, 2), 4096u - 992);
  EXPECT_EQ(page[994], 7);
  EXPECT_EQ(page[1003], 7);
  EXPECT_EQ(*parse(page).delta_offset(2), 992u);
  EXPECT_EQ(*parse(page).delta_offset(0), 1004u);
}

TEST(LeafDelta, OffsetsAndRowsOutsideTheirArea) {
  ByteVec page = keyed({});
  bytes::store_le(page.data() + 40, 4, 1000);  // heap_start
  bytes::store_le(page.data() + 44, 4, 900);   // delta_start
  bytes::store_le(page.data() + 34, 2, 2);
  page[13] |= leaf_flag::kDeltas;
  struct Case {
    std::uint16_t entry;
    const char* detail;
  } cases[] = {
      {10, nullptr},
      {1, "delta row 0 lies outside the delta area"},
      {1001, "delta row 0 is 1001 bytes from a heap that starts at 1000"},
      {97, "delta row 0 lies outside the delta area"},  // below the directory's end at 904
  };
  for (const Case& c : cases) {
    bytes::store_le(page.data() + 900, 2, c.entry);
    auto at = parse(page).delta_offset(0);
    if (!c.detail) {
      EXPECT_EQ(*at, 990u);
    } else {
      EXPECT_EQ(detail_of(at), c.detail);
    }
  }
  bytes::store_le(page.data() + 902, 2, 30);
  EXPECT_EQ(*parse(page).delta_offset(1), 970u);
  auto missing = parse(page).delta_offset(2);
  EXPECT_EQ(detail_of(missing), "delta row 2 does not exist");
  EXPECT_EQ(missing.error().code(), PrimaryCode::Misuse);

  // Format 1: row 0 ends at heap_start, so row 1 runs into the heap.
  ByteVec f1 = keyed({});
  f1[13] = static_cast<std::uint8_t>((f1[13] & ~leaf_flag::kDeltaDirectory) | leaf_flag::kDeltas);
  bytes::store_le(f1.data() + 40, 4, 1000);
  bytes::store_le(f1.data() + 44, 4, 990);
  bytes::store_le(f1.data() + 34, 2, 2);
  bytes::store_le(f1.data() + 990, 2, 8);
  EXPECT_EQ(detail_of(parse(f1).delta_offset(1)), "delta row 1 runs into the heap");
}

TEST(LeafDelta, RowsReadInPlaceOnlyWhereTheirEntryAndLengthLieInTheirArea) {
  // Two delta rows, keys 5 and 7; row 0's entry, then its length, is made
  // to name bytes outside the delta area. Every reader of the row reports
  // the fault; row 1 reads as before.
  ByteVec page = keyed({1, 2, 3});
  auto m = LeafMut::make(page);
  ASSERT_TRUE(*m->insert_delta(2, key_row(5)));
  ASSERT_TRUE(*m->insert_delta(2, key_row(7)));
  const LeafRef clean = parse(page);
  ASSERT_TRUE(clean.format2());
  ASSERT_EQ(clean.delta_count(), 2u);
  const std::uint32_t heap = clean.heap_start();
  const std::uint32_t entry = clean.delta_start();
  const std::uint32_t directory_end = entry + 4;
  const auto good = static_cast<std::uint16_t>(bytes::load_le(page.data() + entry, 2));
  const std::uint32_t row_at = heap - good;
  const auto length = static_cast<std::uint16_t>(bytes::load_le(page.data() + row_at, 2));
  const std::string outside = "delta row 0 lies outside the delta area";
  struct Case {
    std::uint32_t entry;
    std::uint32_t length;
    std::string detail;
  } cases[] = {
      {good, length, "ok"},
      {0, length, outside},
      {1, length, outside},
      {heap - directory_end + 1, length, outside},  // its length would lie in the directory
      {heap - directory_end + 2, length, outside},  // its length would be row 1's entry
      {heap + 1, length, "delta row 0 is " + std::to_string(heap + 1) + " bytes from a heap that starts at " +
                             std::to_string(heap)},
      {good, static_cast<std::uint32_t>(good - 1), "a delta row runs into the heap"},  // one byte into the heap
      {good, 0xFFFF, "a delta row runs into the heap"},
      {good, static_cast<std::uint32_t>(good - 2), "ok"},  // the row ends where the heap starts
  };
  const Datum five = Datum::integer(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.entry) + " " + std::to_string(c.length));
    ByteVec bad = page;
    bytes::store_le(bad.data() + entry, 2, c.entry);
    bytes::store_le(bad.data() + row_at, 2, c.length);
    const LeafRef leaf = parse(bad);
    EXPECT_EQ(detail_of(leaf.delta_row(0)), c.detail);
    EXPECT_EQ(detail_of(leaf.delta_values(0)), c.detail);
    const Result<std::weak_ordering> o = leaf.compare_delta_key(0, std::span<const Datum>(&five, 1), 1);
    EXPECT_EQ(detail_of(o), c.detail);
    if (c.detail == "ok") {
      EXPECT_TRUE(*o == 0);
    }
    EXPECT_EQ(detail_of(leaf.delta_search(std::span<const Datum>(&five, 1), 1)), c.detail);
    const Result<Row> other = leaf.delta_values(1);
    ASSERT_TRUE(other) << detail_of(other);
    EXPECT_EQ((*other)[0].as_integer(), 7);
  }
}

TEST(LeafDelta, Format1RowsNewestFirstAndAtMostThirtyTwo) {
  ByteVec page = keyed({10, 20});
  page[13] &= static_cast<std::uint8_t>(~leaf_flag::kDeltaDirectory);
  auto m = LeafMut::make(page);
  for (int i = 0; i < 32; ++i) {
    const std::int64_t key = i < 2 ? 15 : 100 + i;  // two rows with key 15: the newer counts
    ASSERT_TRUE(*m->insert_delta(2, key_row(key, i == 0 ? "old" : "new"))) << i;
  }
  EXPECT_FALSE(*m->room_for(4));
  EXPECT_FALSE(*m->insert_delta(2, key_row(500)));
  const LeafRef leaf = parse(page);
  EXPECT_EQ(leaf.delta_count(), 32);
  EXPECT_EQ(*leaf.live_count(), 2u + 31u);
  const Datum probe[] = {Datum::integer(15)};
  auto rows = leaf.live_matching(probe, 1, 8);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][1], Datum::text("new"));
  const Datum lo[] = {Datum::integer(12)};
  const Datum hi[] = {Datum::integer(20)};
  auto between = leaf.live_between(std::span<const Datum>(lo), true, std::span<const Datum>(hi), true);
  ASSERT_EQ(between->size(), 2u);
  EXPECT_EQ((*between)[1][0], Datum::integer(20));
  // Removing every delta row packs the area back against the heap.
  std::vector<std::uint32_t> all(32);
  for (std::uint32_t i = 0; i < 32; ++i) all[i] = i;
  ASSERT_TRUE(m->remove_deltas(all));
  EXPECT_EQ(parse(page).delta_start(), parse(page).heap_start());
  EXPECT_FALSE(parse(page).has_flag(leaf_flag::kDeltas));
}

// The room a put asks for ends at the largest delta row after which a
// tombstone still fits: a row of that length and a tombstone go in, a byte
// more and they do not both, in either format, with or without a bitmap.
TEST(LeafMutate, RoomForARowAndATombstoneEndsWhereTheyNoLongerBothFit) {
  for (const bool format2 : {true, false}) {
    for (const bool bitmap : {false, true}) {
      SCOPED_TRACE(std::string(format2 ? "format 2" : "format 1") + (bitmap ? ", bitmap" : ", no bitmap"));
      ByteVec page = keyed({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
      if (!format2) page[13] &= static_cast<std::uint8_t>(~leaf_flag::kDeltaDirectory);
      if (bitmap) {
        ASSERT_TRUE(*LeafMut::make(page)->set_tombstone(3));
      }
      std::optional<std::size_t> largest;
      for (std::size_t n = 0; n <= page.size(); ++n) {
        auto room = mutate::room_for_row_and_tombstone_in(parse(page), n);
        ASSERT_TRUE(room) << detail_of(room);
        if (!*room) break;
        auto plan = LeafMut::make(page)->plan_place(n, 0);
        ASSERT_TRUE(plan && *plan);
        EXPECT_EQ((*room)->new_start, (*plan)->new_start) << n;
        largest = n;
      }
      ASSERT_TRUE(largest);
      ASSERT_GT(*largest, 1000u);
      ByteVec fits = page;
      auto in = LeafMut::make(fits)->insert_delta_encoded(ByteVec(*largest, 0), 0);
      ASSERT_TRUE(in && *in);
      auto marked = LeafMut::make(fits)->set_tombstone(0);
      EXPECT_TRUE(marked && *marked);
      ByteVec over = page;
      auto more = LeafMut::make(over)->insert_delta_encoded(ByteVec(*largest + 1, 0), 0);
      ASSERT_TRUE(more);
      if (*more) {
        auto refused = LeafMut::make(over)->set_tombstone(0);
        EXPECT_TRUE(refused && !*refused);
      }
    }
  }
}

// Rows marked together leave the bytes marking them one by one leaves, a
// row past the sorted region stops both at the same row.
TEST(LeafMutate, TombstonesOfSeveralRowsMatchOneByOne) {
  std::vector<std::int64_t> keys(40);
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::int64_t>(i) * 3;
  const LeafBuilder b = builder(specs({PT::Int64, PT::Text}), 1, 8192);
  Table t;
  for (std::int64_t k : keys) t.rows.push_back({OwnedDatum::integer(k), OwnedDatum::text("s")});
  const ByteVec fresh = build(b, t);
  struct Case {
    std::vector<std::uint32_t> first;  // marked alone beforehand, bitmap made
    std::vector<std::uint32_t> rows;
    bool past_end;
  };
  const std::vector<Case> cases = {
      {{}, {0}, false},
      {{}, {3, 9, 17, 39}, false},
      {{}, {39, 0, 8, 8}, false},
      {{5}, {6, 7, 31}, false},
      {{}, {2, 40, 11}, true},
  };
  for (const Case& c : cases) {
    ByteVec together = fresh;
    ByteVec alone = fresh;
    for (std::uint32_t r : c.first) {
      ASSERT_TRUE(*LeafMut::make(together)->set_tombstone(r));
      ASSERT_TRUE(*LeafMut::make(alone)->set_tombstone(r));
    }
    auto marked = LeafMut::make(together)->set_tombstones(c.rows);
    std::optional<std::string> alone_error;
    for (std::uint32_t r : c.rows) {
      auto one = LeafMut::make(alone)->set_tombstone(r);
      if (!one) {
        alone_error = detail_of(one);
        break;
      }
      ASSERT_TRUE(*one);
    }
    if (c.past_end) {
      ASSERT_FALSE(marked);
      ASSERT_TRUE(alone_error);
      EXPECT_EQ(detail_of(marked), *alone_error);
    } else {
      ASSERT_TRUE(marked) << detail_of(marked);
      EXPECT_TRUE(*marked);
      EXPECT_FALSE(alone_error);
      EXPECT_TRUE(parse(together).integrity()) << detail_of(parse(together).integrity());
      for (std::uint32_t r : c.rows) EXPECT_TRUE(*parse(together).is_tombstoned(r));
    }
    EXPECT_EQ(together, alone);
  }
  // No rows: nothing changes, not even the flag.
  ByteVec untouched = fresh;
  EXPECT_TRUE(*LeafMut::make(untouched)->set_tombstones({}));
  EXPECT_EQ(untouched, fresh);
}

TEST(LeafMutate, TombstonesSlotsAndExtentFlag) {
  ByteVec page = keyed({1, 2, 3, 4});
  auto m = LeafMut::make(page);
  ASSERT_TRUE(m->clear_tombstone(999));  // no bitmap: nothing happens
  ASSERT_TRUE(*m->set_tombstone(0));
  const LeafRef leaf = parse(page);
  EXPECT_TRUE(leaf.has_flag(leaf_flag::kTombstones));
  EXPECT_EQ(leaf.tombstones()->size(), 8u);
  EXPECT_EQ(detail_of(m->set_tombstone(4)), "row 4 is not in the sorted region");
  ASSERT_TRUE(m->clear_tombstone(0));
  EXPECT_FALSE(*parse(page).is_tombstoned(0));
  EXPECT_TRUE(parse(page).has_flag(leaf_flag::kTombstones));

  // Int64 slots: width 1, base 0 takes 127, not 128.
  const LeafBuilder ib = builder(specs({PT::Int64, PT::Int64, PT::Text, PT::Tagged}));
  Table t;
  t.rows.push_back({OwnedDatum::integer(0), OwnedDatum::integer(1000), OwnedDatum::text("abc"), OwnedDatum::integer(1)});
  t.rows.push_back({OwnedDatum::integer(5), OwnedDatum::integer(1255), OwnedDatum::null(), OwnedDatum::integer(2)});
  ByteVec ipage = build(ib, t);
  auto im = LeafMut::make(ipage);
  const std::string q1025(1025, 'q');
  const std::string q1024(1024, 'q');
  struct Case {
    std::size_t column;
    std::uint32_t row;
    Datum value;
    bool written;
  } cases[] = {
      {0, 1, Datum::integer(127), true},   {0, 1, Datum::integer(128), false},
      {1, 0, Datum::integer(1255), true},  {1, 0, Datum::integer(999), false},
      {1, 0, Datum::integer(1256), false}, {0, 0, Datum::real(1.0), false},
      {3, 0, Datum::integer(3), false},    {2, 1, Datum::text("x"), false},
      {2, 0, Datum::text("xy"), true},     {2, 0, Datum::text(q1025), false},
      {2, 0, Datum::text(q1024), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*im->would_update_slot(c.column, c.row, c.value), c.written) << c.column << "/" << c.row;
    EXPECT_EQ(*im->update_slot(c.column, c.row, c.value), c.written) << c.column << "/" << c.row;
    if (c.written) {
      EXPECT_EQ(*parse(ipage).value(c.row, c.column), c.value);
    }
    ASSERT_TRUE(parse(ipage).integrity()) << detail_of(parse(ipage).integrity());
  }

  // A slice pointing below the heap (into the header) is refused, not written through.
  ByteVec bad = build(ib, t);
  const std::uint32_t text_slots = *parse(bad).column_offset(2) + 8;
  bytes::store_le(bad.data() + text_slots, 2, 38);  // offset 38: the key_columns field
  const ByteVec before = bad;
  EXPECT_EQ(detail_of(LeafMut::make(bad)->update_slot(2, 0, Datum::text("x"))), "a heap slice lies outside the heap");
  EXPECT_EQ(bad, before);
  // So is a mini-column moved over the leaf header.
  bytes::store_le(bad.data() + 64 + 16 + 4, 4, 32);
  EXPECT_EQ(detail_of(LeafMut::make(bad)->update_slot(1, 0, Datum::integer(1001))), "mini-column 1 lies outside [128, 8171)");

  // Removing the only delta row with an out-of-line value clears the extent flag.
  ByteVec epage = keyed({1});
  auto em = LeafMut::make(epage);
  ByteVec payload;
  Datum::integer(9).encode_tagged(payload);
  encode_extent_tagged(payload, pool::ExtentRef{77, 3000, std::nullopt, 0});
  ASSERT_TRUE(*em->insert_delta_encoded(payload, 1));
  ASSERT_TRUE(em->mark_extents());
  EXPECT_TRUE(parse(epage).integrity()) << detail_of(parse(epage).integrity());
  EXPECT_EQ(parse(epage).delta_extent_at(0, 1)->value().page, 77u);
  EXPECT_EQ(detail_of(parse(epage).delta_value(0, 1)),
            "this value is stored out of line; read the leaf's extents through the tree first");
  ASSERT_TRUE(em->remove_delta(0));
  EXPECT_FALSE(parse(epage).has_flag(leaf_flag::kExtents));
}

// A slot writer reads the page once and keeps its view while values go into
// fixed-width slots; a text that outgrows its slice carves the heap (moving
// the tombstone bitmap and the header's bounds), after which the page is read
// again. Every step leaves the page byte for byte as LeafMut leaves it.
TEST(LeafMutate, SlotWriterWritesAsLeafMutDoesAcrossHeapCarves) {
  const LeafBuilder b = builder(specs({PT::Int64, PT::Int64, PT::Text, PT::Float64}));
  Table t;
  for (std::int64_t k = 0; k < 6; ++k)
    t.rows.push_back({OwnedDatum::integer(k), OwnedDatum::integer(100 + k), OwnedDatum::text("ab"),
                      OwnedDatum::real(0.5)});
  ByteVec expected = build(b, t);
  ASSERT_TRUE(*LeafMut::make(expected)->set_tombstone(4));
  ByteVec page = expected;
  auto reference = LeafMut::make(expected);
  auto writer = SlotWriter::over(page);
  ASSERT_TRUE(reference && writer);
  const std::string longer(40, 'z');
  struct Step {
    std::size_t column;
    std::uint32_t row;
    Datum value;
  } steps[] = {
      {1, 0, Datum::integer(101)},   {1, 1, Datum::integer(1 << 20)},  // the second outgrows the frame
      {2, 1, Datum::text(longer)},   {1, 2, Datum::integer(103)},      // a carve, then a slot past it
      {3, 2, Datum::real(-2.25)},    {2, 3, Datum::text("c")},         // a shorter text keeps its slice
      {2, 5, Datum::text(longer)},   {3, 5, Datum::integer(7)},        // a second carve; an integer into a real
      {2, 0, Datum::integer(1)},     {1, 5, Datum::text("no")},        // refused by the column's type
      {1, 3, Datum::integer(102)},
  };
  for (const Step& s : steps) {
    const Result<bool> want = reference->update_slot(s.column, s.row, s.value);
    const Result<bool> got = writer->update_slot(s.column, s.row, s.value);
    ASSERT_TRUE(want && got) << s.column << "/" << s.row;
    EXPECT_EQ(*got, *want) << s.column << "/" << s.row;
    ASSERT_EQ(page, expected) << s.column << "/" << s.row;
    ASSERT_TRUE(parse(page).integrity()) << detail_of(parse(page).integrity());
  }
  EXPECT_EQ(*parse(page).value(2, 1), Datum::integer(103));
  EXPECT_EQ(*parse(page).value(5, 2), Datum::text(longer));
  EXPECT_TRUE(*parse(page).is_tombstoned(4));
  EXPECT_EQ(detail_of(writer->update_slot(4, 0, Datum::integer(1))), "column 4 does not exist");
  EXPECT_EQ(detail_of(writer->update_slot(1, 6, Datum::integer(1))), "row 6 is not in the sorted region");
}

TEST(LeafIntegrity, NamesTheFault) {
  const ByteVec good = keyed({0, 1, 2});  // base 0: a narrow directory
  struct Case {
    const char* name;
    void (*damage)(ByteVec&);
    const char* detail;
  } cases[] = {
      {"gap below the heap", [](ByteVec& p) { bytes::store_le(p.data() + 44, 4, bytes::load_le(p.data() + 40, 4) - 8); },
       "the delta rows cover 0 bytes of a 8-byte area"},
      {"unaligned column", [](ByteVec& p) { bytes::store_le(p.data() + 64 + 8 + 4, 4, 100); },
       "mini-column 1 is not 8-byte aligned"},
      {"column over the directory", [](ByteVec& p) { bytes::store_le(p.data() + 64 + 4, 4, 72); },
       "mini-column 0 lies outside [80, 8189)"},
      {"exception flag", [](ByteVec& p) { p[13] |= leaf_flag::kExceptions; },
       "the exception flag disagrees with the class arrays"},
      {"extent flag", [](ByteVec& p) { p[13] |= leaf_flag::kExtents; },
       "the extent flag disagrees with what the leaf holds"},
      {"equal keys", [](ByteVec& p) { p[bytes::load_le(p.data() + 64 + 4, 4) + 8 + 1] = 0; },
       "row 1 does not sort after the row before it"},
  };
  for (const Case& c : cases) {
    ByteVec page = good;
    c.damage(page);
    auto leaf = LeafRef::parse(page);
    ASSERT_TRUE(leaf) << c.name;
    EXPECT_EQ(detail_of(leaf->integrity()), c.detail) << c.name;
    EXPECT_EQ(leaf->integrity().error().code(), PrimaryCode::Corrupt);
  }
  // A delta payload declaring one byte more than its values hold.
  ByteVec page = good;
  auto m = LeafMut::make(page);
  ByteVec payload;
  for (const Datum& d : key_row(9)) d.encode_tagged(payload);
  payload.push_back(0);
  ASSERT_TRUE(*m->insert_delta_encoded(payload, 0));
  EXPECT_EQ(detail_of(parse(page).integrity()), "delta row 0 declares 16 bytes and decodes 15");
}

}  // namespace
}  // namespace qv::tree
