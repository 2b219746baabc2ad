// A splice copies the class codes of its surviving sorted rows, four at a
// time where a run keeps their places within a class byte: over leaves with
// nulls and values of other types among the sorted rows, tombstones that
// shift the runs by every amount and delta rows between them, every live
// row keeps its class, the flags follow the classes, and the images keep
// the bytes they have always had.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"
#include "tree/leaf/splice.h"
#include "tree/mutate.h"
#include "tree/tests/leaf_fixture.h"

namespace qv::tree {
namespace {

using namespace testing;
using PT = PhysicalType;

// A value of the column's own type, now and then a null or one of another
// type (an exception); `plain` keeps to the column's own type throughout.
OwnedDatum value_for(std::mt19937_64& rng, PT type, std::int64_t i, bool plain) {
  const std::uint64_t pick = plain ? 9 : rng() % 10;
  if (pick == 0) return OwnedDatum::null();
  if (pick == 1) return type == PT::Text ? OwnedDatum::integer(i) : OwnedDatum::text("other");
  switch (type) {
    case PT::Int64: return OwnedDatum::integer(1000 + static_cast<std::int64_t>(rng() % 200));
    case PT::Float64: return OwnedDatum::real(static_cast<double>(i) / 4);
    case PT::Text: return OwnedDatum::text(std::string(rng() % 9, 'a' + static_cast<char>(i % 26)));
    default: return OwnedDatum::integer(i);
  }
}

ByteVec payload_of(const OwnedRow& row) {
  ByteVec p;
  for (const OwnedDatum& d : row) d.view().encode_tagged(p);
  return p;
}

struct Spliced {
  ByteVec before;
  ByteVec after;
};

// A leaf of `rows` sorted rows (keys 0, 2, 4, ...), the first `dead` and then
// every `gap`-th one tombstoned, a delta row put between sorted rows every
// `every` keys, spliced.
std::optional<Spliced> splice_one(std::mt19937_64& rng, const LeafBuilder& b, std::size_t rows, std::size_t dead,
                                  std::size_t gap, std::size_t every, bool plain) {
  Table table;
  for (std::size_t r = 0; r < rows; ++r) {
    const auto key = static_cast<std::int64_t>(2 * r);
    table.rows.push_back({OwnedDatum::integer(key), value_for(rng, PT::Int64, key, plain),
                          value_for(rng, PT::Text, key, plain), value_for(rng, PT::Float64, key, plain)});
  }
  // Four-byte integer slots, which hold any delta row's value or its exception.
  table.rows[0][1] = OwnedDatum::integer(0);
  table.rows[1][1] = OwnedDatum::integer(1 << 20);
  ByteVec page = build(b, table);
  auto mut = LeafMut::make(page);
  EXPECT_TRUE(mut);
  for (std::size_t r = 0; r < rows; ++r) {
    if (r < dead || (gap != 0 && r % gap == gap - 1)) {
      EXPECT_TRUE(*mut->set_tombstone(static_cast<std::uint32_t>(r)));
    }
  }
  for (std::size_t r = 0; every != 0 && r < rows; r += every) {
    const auto key = static_cast<std::int64_t>(2 * r + 1);
    const OwnedRow row = {OwnedDatum::integer(key), value_for(rng, PT::Int64, key, plain),
                          value_for(rng, PT::Text, key, plain), value_for(rng, PT::Float64, key, plain)};
    const std::vector<Datum> k = {row[0].view()};
    auto slot = parse(page).locate_new_key_slot(k, 1, 1);
    EXPECT_TRUE(slot) << detail_of(slot);
    auto m = LeafMut::make(page);
    auto added = m->insert_delta_encoded(payload_of(row), slot->index);
    EXPECT_TRUE(added && *added) << detail_of(added);
  }
  const LeafRef leaf = parse(page);
  auto order = leaf.live_order_decoding(leaf.columns());
  EXPECT_TRUE(order) << detail_of(order);
  auto image = leaf::splice::splice_image(leaf, *order, b.page_size(), 1.0);
  EXPECT_TRUE(image) << detail_of(image);
  if (!image || !image->has_value()) return std::nullopt;
  return Spliced{page, **image};
}

// The class a delta row's value takes in a column of the type.
ValueClass class_in(PT type, const Datum& d) {
  if (d.is_null()) return ValueClass::Null;
  switch (type) {
    case PT::Int64: return d.is_integer() ? ValueClass::Typed : ValueClass::Exception;
    case PT::Float64: return d.is_integer() || d.is_real() ? ValueClass::Typed : ValueClass::Exception;
    case PT::Text: return d.is_text() ? ValueClass::Typed : ValueClass::Exception;
    default: return ValueClass::Typed;
  }
}

// Each live row's class code in each column, in key order.
std::vector<std::vector<ValueClass>> live_classes(const LeafRef& leaf) {
  auto order = leaf.live_order_decoding(leaf.columns());
  EXPECT_TRUE(order) << detail_of(order);
  std::vector<std::vector<ValueClass>> out(leaf.columns());
  for (std::size_t c = 0; c < leaf.columns(); ++c) {
    for (std::size_t i = 0; i < order->size(); ++i) {
      const LivePos pos = order->order()[i];
      if (pos.kind == kSortedRow) {
        out[c].push_back(order->readers()[c].class_unchecked(pos.index));
        continue;
      }
      auto d = order->value(i, c);
      EXPECT_TRUE(d) << detail_of(d);
      out[c].push_back(class_in(order->readers()[c].type(), *d));
    }
  }
  return out;
}

TEST(LeafSpliceClasses, EveryLiveRowKeepsItsClassAndTheImagesTheirBytes) {
  const LeafBuilder b = builder(specs({PT::Int64, PT::Int64, PT::Text, PT::Float64}), 1, 32768);
  std::mt19937_64 rng(9001);
  std::uint32_t sum = 0;
  std::size_t spliced = 0;
  for (const bool plain : {true, false}) {
    for (std::size_t dead = 0; dead < 5; ++dead) {
      for (const std::size_t gap : {std::size_t{0}, std::size_t{5}, std::size_t{7}}) {
        for (const std::size_t every : {std::size_t{0}, std::size_t{3}, std::size_t{13}}) {
          SCOPED_TRACE(::testing::Message() << "plain " << plain << " dead " << dead << " gap " << gap << " every "
                                            << every);
          const std::optional<Spliced> s = splice_one(rng, b, 97, dead, gap, every, plain);
          ASSERT_TRUE(s.has_value());
          const LeafRef before = parse(s->before);
          const LeafRef after = parse(s->after);
          ASSERT_TRUE(after.integrity()) << detail_of(after.integrity());
          const std::vector<std::vector<ValueClass>> was = live_classes(before);
          const std::vector<std::vector<ValueClass>> now = live_classes(after);
          ASSERT_EQ(now, was);
          auto readers = after.live_order_decoding(after.columns());
          ASSERT_TRUE(readers) << detail_of(readers);
          bool exceptions = false;
          for (std::size_t c = 0; c < now.size(); ++c) {
            bool all_typed = true;
            for (const ValueClass cls : now[c]) {
              all_typed = all_typed && cls == ValueClass::Typed;
              exceptions = exceptions || cls == ValueClass::Exception;
            }
            EXPECT_EQ(readers->readers()[c].all_typed(), all_typed) << "column " << c;
          }
          EXPECT_EQ(after.has_flag(leaf_flag::kExceptions), exceptions);
          sum = checksum::crc32_continue(sum, s->after);
          ++spliced;
        }
      }
    }
  }
  EXPECT_EQ(spliced, 90u);
  EXPECT_EQ(sum, 4150989120u);
}

}  // namespace
}  // namespace qv::tree
