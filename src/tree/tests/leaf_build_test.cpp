// Leaf pages: header checks, building (widths, bases, spilling, fitting) and
// reading single values back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pool/page.h"
#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"
#include "tree/tests/leaf_fixture.h"

namespace qv::tree {
namespace {

using namespace testing;
using PT = PhysicalType;

// A bare leaf header: one Int64 column, the rest given.
ByteVec header_page(std::size_t size, std::uint8_t flags, std::uint16_t columns, std::uint16_t key_columns,
                    std::uint32_t heap, std::uint32_t delta_start, std::uint16_t deltas = 0) {
  // Starts from zeros, so a field not set here, the directory entries from byte 64 on included,
  // reads as 0. A size below 32 gets no header at all and one below 64 no leaf fields, which is
  // how a page too short for a leaf header can be made without writing past its end.
  ByteVec p(size, 0);
  if (size >= 32) {
    EXPECT_TRUE(pool::page::write_common(p, pool::PageKind::Leaf, 0, 1));
  }
  if (size >= 64) {
    // The leaf fields are poked in as raw little-endian bytes instead of going through
    // LeafBuilder, so that combinations the builder would not produce can reach the parser.
    p[13] = flags;
    bytes::store_le(p.data() + 34, 2, deltas);
    bytes::store_le(p.data() + 36, 2, columns);
    bytes::store_le(p.data() + 38, 2, key_columns);
    bytes::store_le(p.data() + 40, 4, heap);
    bytes::store_le(p.data() + 44, 4, delta_start);
  }
  return p;
}

TEST(LeafParse, HeaderChecks) {
  // Most of these sit one step either side of a limit. Directory entries take 8 bytes, so one
  // column ends at 64 + 8 = 72 and two columns overrun a 72-byte page. With 0x10 set they take 16,
  // so three columns end at 64 + 48 = 112 and a delta_start of 111 is refused. Two delta entries
  // take 4 bytes: from 196 they end at 200, which fits a heap at 200 but not one at 199.
  struct Case {
    ByteVec page;
    const char* detail;  // nullptr: parses
  } cases[] = {
      {ByteVec(63, 0), "page is shorter than a leaf header"},
      {header_page(72, 0x20, 1, 1, 72, 72), nullptr},
      {header_page(72, 0x20, 1, 1, 73, 72), "heap_start runs past the page"},
      {header_page(72, 0x20, 0, 1, 72, 72), "a leaf with no columns cannot hold a row"},
      {header_page(72, 0x20, 1, 0, 72, 72), "key_columns 0 is not within 1..=1"},
      {header_page(80, 0x20, 2, 3, 80, 80), "key_columns 3 is not within 1..=2"},
      {header_page(72, 0x24, 1, 1, 72, 72, 0), "the delta flag disagrees with delta_count"},
      {header_page(72, 0x20, 1, 1, 72, 70, 1), "the delta flag disagrees with delta_count"},
      {header_page(72, 0x20, 2, 1, 72, 72), "the column directory runs past the page"},
      {header_page(200, 0x04, 1, 1, 200, 72, 33), "a format 1 leaf holds 33 delta rows, over the limit of 32"},
      {header_page(200, 0x04, 1, 1, 200, 72, 32), nullptr},
      {header_page(200, 0x24, 1, 1, 199, 196, 2), "a delta directory of 2 entries does not fit below the heap at 199"},
      {header_page(200, 0x24, 1, 1, 200, 196, 2), nullptr},
      {header_page(200, 0x30, 3, 1, 200, 111), "delta_start must lie between the directory and the heap"},
      {header_page(200, 0x30, 3, 1, 200, 112), nullptr},
  };
  for (const Case& c : cases) {
    auto leaf = LeafRef::parse(c.page);
    if (!c.detail) {
      EXPECT_TRUE(leaf) << detail_of(leaf);
      continue;
    }
    ASSERT_FALSE(leaf) << c.detail;
    // The exact text is compared because the cases share the code Corrupt; the detail alone shows
    // that the intended check refused the page and not an earlier one.
    EXPECT_EQ(leaf.error().detail(), c.detail);
    EXPECT_EQ(leaf.error().code(), PrimaryCode::Corrupt);
  }
  ByteVec interior = header_page(72, 0x20, 1, 1, 72, 72);
  // Byte 12 holds the page kind. Everything else in this page is valid, so the kind alone must
  // cause the refusal.
  interior[12] = 1;
  EXPECT_EQ(detail_of(LeafRef::parse(interior)), "page is not a leaf");
}

TEST(LeafBuild, EmptyLeafLayout) {
  const LeafBuilder b = builder(specs({PT::Int64, PT::Text, PT::Float64}));
  auto image = b.encode_empty();
  ASSERT_TRUE(image);
  const LeafRef leaf = parse(*image);
  EXPECT_EQ(leaf.rows(), 0);
  // The heap fills downwards from the end of the page, so with nothing stored it starts at the
  // page size, 8192.
  EXPECT_EQ(leaf.heap_start(), 8192u);
  EXPECT_EQ(leaf.delta_start(), 8192u);
  EXPECT_EQ(leaf.flags(), leaf_flag::kDeltaDirectory);
  // The smallest slots of each type: one byte for an integer, four for a text's heap offset, eight
  // for a real.
  const std::uint16_t widths[] = {1, 4, 8};
  for (std::size_t c = 0; c < 3; ++c) {
    // Three narrow entries end at 64 + 3 * 8 = 88, and a column of no rows takes no bytes, so all
    // three columns begin at the same offset.
    EXPECT_EQ(*leaf.column_offset(c), 88u);
    EXPECT_EQ(*leaf.column_width(c), widths[c]);
    EXPECT_TRUE(leaf.spec(c)->flags & column_flag::kAllTyped);
  }
  EXPECT_TRUE(leaf.integrity()) << detail_of(leaf.integrity());
}

// A nonzero smallest value becomes the base and slots hold unsigned distances from it: 1255 - 1000
// = 255 still fits one byte. With base 0 the slots are signed, so 100 fits one byte but 200 needs
// two. The full Int64 range has a distance of 2^64 - 1, which just fits eight unsigned bytes.
TEST(LeafBuild, WidthsAndBasesFollowTheValues) {
  struct Case {
    std::vector<std::int64_t> values;
    std::uint16_t width;
    std::int64_t base;
  } cases[] = {
      {{7}, 1, 7},
      {{0, 100}, 1, 0},
      {{0, 200}, 2, 0},
      {{1000, 1255}, 1, 1000},
      {{-5, 5}, 1, -5},
      {{INT64_MIN, INT64_MAX}, 8, INT64_MIN},
      {{0, INT64_MAX}, 8, 0},
  };
  const LeafBuilder b = builder(specs({PT::Int64}));
  for (const Case& c : cases) {
    Table t;
    for (std::int64_t v : c.values) t.rows.push_back({OwnedDatum::integer(v)});
    const ByteVec image = build(b, t);
    const LeafRef leaf = parse(image);
    EXPECT_EQ(*leaf.column_width(0), c.width);
    EXPECT_EQ(*leaf.column_base(0), c.base);
    // The base is kept in the directory entry, which doubles from 8 to 16 bytes to hold it; a leaf
    // whose base is 0 keeps the narrow form.
    EXPECT_EQ(leaf.has_flag(leaf_flag::kWideDirectory), c.base != 0);
    for (std::size_t r = 0; r < c.values.size(); ++r) EXPECT_EQ(leaf.value(r, 0)->as_integer(), c.values[r]);
    EXPECT_EQ(static_cast<std::int64_t>(leaf.first_key()), c.values[0]);
    EXPECT_TRUE(leaf.integrity()) << detail_of(leaf.integrity());
  }
  // A single 7 is stored as slot byte 0.
  Table seven;
  seven.rows.push_back({OwnedDatum::integer(7)});
  const ByteVec image = build(b, seven);
  EXPECT_EQ(parse(image).column(0)->slot_bytes()[0], 0);
}

// A value whose class differs from its column's type is kept as an exception and reads back with
// its own class: the 9 in the Text column stays an integer. The integer 3 in the Float64 column is
// different, as it comes back as the real 3.0.
TEST(LeafBuild, MixedClassesReadBack) {
  const LeafBuilder b = builder(specs({PT::Int64, PT::Text, PT::Float64, PT::Blob, PT::Tagged}));
  const std::uint8_t blob[] = {0, 1, 2};
  Table t;
  t.rows.push_back({OwnedDatum::integer(1), OwnedDatum::text("one"), OwnedDatum::real(1.5), OwnedDatum::blob(blob),
                    OwnedDatum::text("tagged")});
  t.rows.push_back({OwnedDatum::integer(2), OwnedDatum::integer(9), OwnedDatum::integer(3), OwnedDatum::null(),
                    OwnedDatum::real(-2)});
  t.rows.push_back({OwnedDatum::integer(3), OwnedDatum::null(), OwnedDatum::text("x"), OwnedDatum::text("t"),
                    OwnedDatum::null()});
  const ByteVec image = build(b, t);
  const LeafRef leaf = parse(image);
  EXPECT_TRUE(leaf.has_flag(leaf_flag::kExceptions));
  EXPECT_TRUE(leaf.integrity()) << detail_of(leaf.integrity());
  const Datum expected[3][5] = {
      {Datum::integer(1), Datum::text("one"), Datum::real(1.5), Datum::blob(blob), Datum::text("tagged")},
      {Datum::integer(2), Datum::integer(9), Datum::real(3.0), Datum::null(), Datum::real(-2)},
      {Datum::integer(3), Datum::null(), Datum::text("x"), Datum::text("t"), Datum::null()}};
  for (std::uint32_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 5; ++c) EXPECT_EQ(*leaf.value(r, c), expected[r][c]) << r << "," << c;
  // Column 1 holds a text, an integer and a null, so a reader may not assume that its rows are all
  // of the declared type.
  EXPECT_FALSE(leaf.spec(1)->flags & column_flag::kAllTyped);
  EXPECT_TRUE(leaf.spec(0)->flags & column_flag::kKeyColumn);
  EXPECT_FALSE(leaf.spec(1)->flags & column_flag::kKeyColumn);
  // A real in an Int64 column widens it to hold a heap offset.
  Table real_key;
  real_key.rows.push_back({OwnedDatum::real(0.5), OwnedDatum::null(), OwnedDatum::null(), OwnedDatum::null(),
                           OwnedDatum::null()});
  const ByteVec widened = build(b, real_key);
  // The real lies in the heap and the slot holds its offset, so the one-byte slot that a lone
  // small integer would get is too narrow; four bytes is the least that holds an offset.
  EXPECT_GE(*parse(widened).column_width(0), 4);
  EXPECT_TRUE(parse(widened).has_flag(leaf_flag::kExceptions));
  EXPECT_EQ(*parse(widened).value(0, 0), Datum::real(0.5));
}

// Stands in for the storage of out-of-line values: it copies the bytes it is given, in call order,
// and hands back made-up extents. The value is appended before the number is formed, so the first
// extent is 101, the next 102. A new Recorder counts from 101 again, which lets two encodings of
// the same rows agree.
struct Recorder final : Spill {
  std::vector<ByteVec> values;
  Result<pool::ExtentRef> spill(std::size_t, std::size_t, ByteSpan bytes) override {
    values.emplace_back(bytes.begin(), bytes.end());
    return pool::ExtentRef{100 + values.size(), bytes.size(), std::nullopt, 0};
  }
};

// Column 0 is the key and stays in the page even at 2000 bytes, since keys are compared without
// fetching extents. Columns 1 and 2 are spilled. Column 3 is exactly 1024 bytes long and stays, so
// the limit itself still counts as small.
TEST(LeafBuild, LargeNonKeyValuesSpillThroughTheSpiller) {
  const LeafBuilder b = builder(specs({PT::Text, PT::Text, PT::Blob, PT::Tagged}));
  const std::string big(2000, 'q');
  const std::string edge(1024, 'e');
  Table t;
  t.rows.push_back({OwnedDatum::text(big), OwnedDatum::text(big), OwnedDatum::text(big), OwnedDatum::text(edge)});
  const OwnedRowList rows = t.source();
  Recorder spiller;
  auto image = b.encode_rows(rows, 0, 1, &spiller);
  ASSERT_TRUE(image);
  const LeafRef leaf = parse(*image);
  ASSERT_EQ(spiller.values.size(), 2u);  // not the key, not the 1024-byte text
  EXPECT_TRUE(leaf.has_flag(leaf_flag::kExtents));
  EXPECT_EQ(*leaf.value(0, 0), Datum::text(big));
  EXPECT_EQ(*leaf.value(0, 3), Datum::text(edge));
  // A leaf does not fetch extents by itself: reading a spilled value is an error until
  // with_extents supplies the bytes, while values kept in the page read normally from the same
  // leaf.
  EXPECT_EQ(leaf.value(0, 1).error().detail(),
            "this value is stored out of line; read the leaf's extents through the tree first");
  EXPECT_EQ(leaf.extent_at(0, 0).error().detail(), "that value is not stored out of line");
  EXPECT_EQ(leaf.extent_at(0, 1)->kind, 0);
  EXPECT_EQ(leaf.extent_at(0, 2)->kind, 1);  // a text in a Blob column
  // Extents are keyed by row and column, so each spilled value has to be pushed under the position
  // it was spilled from.
  Extents extents;
  extents.push(0, 1, ByteVec(big.begin(), big.end()));
  extents.push(0, 2, ByteVec(big.begin(), big.end()));
  const LeafRef resolved = leaf.with_extents(&extents);
  EXPECT_EQ(*resolved.value(0, 1), Datum::text(big));
  EXPECT_EQ(*resolved.value(0, 2), Datum::text(big));
  EXPECT_TRUE(resolved.integrity()) << detail_of(resolved.integrity());
  // Without a spiller the value stays in the heap.
  auto inline_image = b.encode_rows(rows, 0, 1, nullptr);
  ASSERT_TRUE(inline_image);
  EXPECT_FALSE(parse(*inline_image).has_flag(leaf_flag::kExtents));
}

// The rows [start, start + count) of another source.
class Slice final : public Rows {
 public:
  // Keeps a reference and copies no rows, so the source must outlive the slice. Neither start nor
  // count is checked against the source's length; the caller has to keep the range inside it.
  Slice(const Rows& rows, std::size_t start, std::size_t count) : rows_(rows), start_(start), count_(count) {}
  std::size_t len() const override { return count_; }
  Datum value(std::size_t row, std::size_t column) const override { return rows_.value(start_ + row, column); }

 private:
  const Rows& rows_;
  std::size_t start_;
  std::size_t count_;
};

// Leaves packed one after another from fits are byte for byte the leaves
// encoded with widths measured over exactly the rows each took, and the
// next row would not have fitted: for integers whose range moves either way
// (a base coming and going, widths growing), exceptions, nulls, texts
// growing, reals among integers, and large values spilled.
TEST(LeafBuild, PackedLeavesAreTheLeavesOfTheirRowsMeasured) {
  std::mt19937_64 rng(2027);
  const auto any_integer = [&] {
    // The random shift spreads values over all bit lengths. Unshifted 64-bit numbers would nearly
    // all need eight bytes, whereas a shift of 56 leaves at most 255, so slot widths vary from
    // leaf to leaf.
    const int shift = static_cast<int>(rng() % 64);
    const std::int64_t v = static_cast<std::int64_t>(rng() >> shift);
    return rng() % 2 ? v : -v;
  };
  struct Case {
    const char* name;
    std::vector<ColumnSpec> columns;
    std::size_t key_columns;
    bool spill;
    std::function<OwnedRow(std::size_t)> row;
  };
  const std::string large(1500, 'L');
  const std::vector<Case> cases = {
      {"ascending key from zero, scattered ids", specs({PT::Int64, PT::Int64}), 2, false,
       [&](std::size_t i) {
         return OwnedRow{OwnedDatum::integer(static_cast<std::int64_t>(i / 3)),
                         OwnedDatum::integer(static_cast<std::int64_t>(rng() % 1000003))};
       }},
      {"integers moving both ways across zero", specs({PT::Int64, PT::Int64}), 1, false,
       [&](std::size_t i) {
         // The product is formed first and then shifted. Row 24 gives 24 << 24 = 402653184 and row
         // 30 gives -5 << 30 = -5368709120, so sign and width both change within a few dozen rows.
         const std::int64_t swing = (i % 50 < 25 ? 1 : -1) * static_cast<std::int64_t>(i % 25) << (i % 40);
         return OwnedRow{OwnedDatum::integer(static_cast<std::int64_t>(i)), OwnedDatum::integer(swing)};
       }},
      {"integers of any width, exceptions and nulls", specs({PT::Int64, PT::Int64, PT::Tagged}), 1, false,
       [&](std::size_t i) {
         OwnedDatum odd = rng() % 9 == 0 ? OwnedDatum::text("x") : rng() % 7 == 0 ? OwnedDatum::null()
                                                                                  : OwnedDatum::integer(any_integer());
         // Keys start at -400 and cross zero at row 400, so the base is negative in early leaves
         // and positive in later ones.
         return OwnedRow{OwnedDatum::integer(static_cast<std::int64_t>(i) - 400), std::move(odd),
                         rng() % 3 ? OwnedDatum::integer(any_integer()) : OwnedDatum::real(0.5)};
       }},
      {"texts growing, reals among integers", specs({PT::Text, PT::Float64, PT::Blob}), 1, false,
       [&](std::size_t i) {
         // 100000 + i keeps six digits for all 4000 rows, so the keys sort in row order whatever
         // the tail. The tail takes the length from 7 to 103 bytes and then back.
         return OwnedRow{OwnedDatum::text("k" + std::to_string(100000 + i) + std::string(i % 97, 'z')),
                         rng() % 2 ? OwnedDatum::real(static_cast<double>(rng() % 1000) / 7)
                                   : OwnedDatum::integer(any_integer()),
                         OwnedDatum::blob(ByteVec(rng() % 30, 0x5a))};
       }},
      {"large values spilled", specs({PT::Int64, PT::Text, PT::Tagged}), 1, true,
       [&](std::size_t i) {
         return OwnedRow{OwnedDatum::integer(static_cast<std::int64_t>(i)),
                         OwnedDatum::text(rng() % 4 == 0 ? large : std::string(rng() % 50, 't')),
                         rng() % 5 == 0 ? OwnedDatum::text(large) : OwnedDatum::integer(any_integer())};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LeafBuilder b = builder(c.columns, c.key_columns);
    Table t;
    // The whole table is made before any leaf is built, so both encoders read the same stored rows
    // and the generator is not advanced between them.
    for (std::size_t i = 0; i < 4000; ++i) t.rows.push_back(c.row(i));
    const OwnedRowList src = t.source();
    const double fill = c.spill ? 0.9 : 0.75;
    std::size_t leaves = 0;
    for (std::size_t start = 0; start < src.len(); ++leaves) {
      // Two fresh recorders per leaf, so that both encodings are given extents numbered from 101.
      // Sharing one would give the second encoding other numbers and the images would differ.
      Recorder packed_spill;
      Recorder measured_spill;
      auto packed = b.pack_rows(src, start, fill, c.spill ? &packed_spill : nullptr);
      ASSERT_TRUE(packed) << detail_of(packed);
      // An empty optional means that not even the row at start fits. Stopping here also keeps the
      // loop from running on without advancing.
      ASSERT_TRUE(packed->has_value());
      const std::size_t n = (*packed)->rows;
      auto measured = b.encode_rows(src, start, n, c.spill ? &measured_spill : nullptr);
      ASSERT_TRUE(measured) << detail_of(measured);
      ASSERT_EQ((*packed)->image, *measured) << "the leaf from row " << start;
      // measure_all_rows is given no spiller, so its sizes are compared with the budget just for
      // the cases that keep values in the page. The last leaf is left out because it ended for
      // want of rows, not of room. The budget here is 0.75 * 8192 = 6144 bytes.
      if (!c.spill && start + n < src.len()) {
        const std::uint64_t budget = static_cast<std::uint64_t>(fill * 8192);
        EXPECT_LE(b.measure_all_rows(Slice(src, start, n)).bytes(), budget);
        EXPECT_GT(b.measure_all_rows(Slice(src, start, n + 1)).bytes(), budget);
      }
      start += n;
    }
    EXPECT_GT(leaves, 3u);
  }
}

TEST(LeafBuild, RefusalsAndFitClamps) {
  EXPECT_EQ(detail_of(LeafBuilder::make(8192, 1, {}, 1)), "a leaf needs at least one column");
  EXPECT_EQ(detail_of(LeafBuilder::make(8192, 1, specs({PT::Int64}), 2)), "key_columns must name a prefix of the columns");
  EXPECT_EQ(detail_of(LeafBuilder::make(63, 1, specs({PT::Int64}), 1)), "page size is smaller than a leaf header");
  const LeafBuilder b = builder(specs({PT::Int64, PT::Text}));
  // Two values per row make 65536 rows, one more than a leaf's row limit. The error names the
  // count, so the limit is tested before the size of the rows.
  std::vector<Datum> many(65536 * 2, Datum::integer(1));
  const FlatRows rows(many, 2);
  EXPECT_EQ(detail_of(b.encode_rows(rows, 0, 65536, nullptr)), "a leaf cannot hold more than 65535 rows");

  Table t;
  for (int i = 0; i < 2000; ++i) t.rows.push_back({OwnedDatum::integer(i), OwnedDatum::text("some text")});
  const OwnedRowList src = t.source();
  // A fill outside 0.05 to 1.0 is clamped to the nearer end and not refused.
  EXPECT_EQ(b.fit(src, 0, false, 0.0), b.fit(src, 0, false, 0.05));
  EXPECT_EQ(b.fit(src, 0, false, 2.0), b.fit(src, 0, false, 1.0));
  Table huge;
  huge.rows.push_back({OwnedDatum::integer(1), OwnedDatum::text(std::string(9000, 'h'))});
  const OwnedRowList one = huge.source();
  // A 9000-byte text cannot fit an 8192-byte page without a spiller. That is reported as zero rows
  // by fit and as an empty optional by pack_rows, not as an error, so callers must test for it.
  EXPECT_EQ(b.fit(one, 0, false, 1.0), 0u);
  EXPECT_FALSE(b.pack_rows(one, 0, 1.0, nullptr)->has_value());
  // Packs all rows into one leaf or none. The slots alone for 2000 rows take 2000 * (2 + 4) =
  // 12000 bytes, so the answer is an empty optional.
  auto all = b.pack_all_rows(src, 0.95);
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->has_value());

  // The directory alone needs 200 * 8 = 1600 bytes, more than the 1024-byte page, so even a leaf
  // without rows is refused.
  const LeafBuilder wide = builder(std::vector<ColumnSpec>(200, spec(PT::Float64)), 1, 1024);
  auto too_wide = wide.encode_empty();
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(too_wide.error().message(),
            "a row of 200 columns does not fit one page of 1024 bytes; a larger page size holds it");
}

// Fitting predicts the bytes the encoder then uses: the fitted rows fit the
// budget, one row more does not, and the fitted widths are those encoded.
TEST(LeafBuild, FitPredictionsMatchEncodedSize) {
  const std::uint64_t seed = 77;
  std::cout << "seed " << seed << "\n";
  std::mt19937_64 rng(seed);
  const LeafBuilder b = builder(specs({PT::Int64, PT::Text, PT::Float64, PT::Tagged, PT::Blob}), 1);
  for (int round = 0; round < 40; ++round) {
    Table t;
    std::int64_t key = static_cast<std::int64_t>(rng() % 1000) - 500;
    for (int i = 0; i < 3000; ++i) {
      // Steps are at least 1, so keys strictly ascend. Every third round steps by at most 3 and
      // keeps the key range narrow; the others step by up to 100000 and force wider slots.
      key += 1 + static_cast<std::int64_t>(rng() % (round % 3 == 0 ? 3 : 100000));
      OwnedRow row = {OwnedDatum::integer(key), OwnedDatum::text(std::string(rng() % 40, 'a')),
                      rng() % 5 ? OwnedDatum::real(static_cast<double>(rng() % 100)) : OwnedDatum::text("x"),
                      rng() % 2 ? OwnedDatum::integer(static_cast<std::int64_t>(rng())) : OwnedDatum::null(),
                      rng() % 7 ? OwnedDatum::null() : OwnedDatum::integer(3)};
      t.rows.push_back(std::move(row));
    }
    const OwnedRowList src = t.source();
    // Fill runs from 0.3 to 1.0 over eight rounds, and the round number is also the first row, so
    // fitting is tried from starts other than 0.
    const double fill = 0.3 + 0.1 * (round % 8);
    const FitResult f = b.fit_widths(src, round, false, fill);
    ASSERT_GT(f.rows, 0u);
    auto image = b.encode_rows(src, round, f.rows, nullptr);
    ASSERT_TRUE(image) << detail_of(image);
    const LeafRef leaf = parse(*image);
    ASSERT_TRUE(leaf.integrity()) << detail_of(leaf.integrity());
    // Recomputes the size from the layout: header, five directory entries, then per column a class
    // array and the slots, padded to 8. For 33 rows of width 2 after a wide directory that is 144
    // + 16 + 66 = 226, padded to 232. The entry width is read from the leaf because it depends on
    // whether a base is in use.
    std::uint64_t fixed = 64 + 5 * leaf.entry_width();
    for (std::size_t c = 0; c < 5; ++c) {
      EXPECT_EQ(*leaf.column_width(c), f.widths.widths[c]);
      EXPECT_EQ(*leaf.column_base(c), f.widths.bases[c]);
      fixed = round8(fixed + class_array_bytes(f.rows) + f.rows * *leaf.column_width(c));
    }
    // The heap runs from heap_start to the end of the page, so its bytes are added to the front
    // part; the free gap between them does not count.
    const std::uint64_t used = fixed + (8192 - leaf.heap_start());
    const std::uint64_t budget = static_cast<std::uint64_t>(fill * 8192);
    EXPECT_LE(used, budget);
    if (round + f.rows < src.len()) {
      auto more = b.encode_rows(src, round, f.rows + 1, nullptr);
      // With a fill near 1.0 the extra row may not fit the page at all, and a failed encoding is
      // then proof enough. Otherwise the size is worked out afresh from the bigger leaf, since one
      // more row can widen a column or bring in a base.
      if (more) {
        const LeafRef bigger = parse(*more);
        std::uint64_t fixed2 = 64 + 5 * bigger.entry_width();
        for (std::size_t c = 0; c < 5; ++c)
          fixed2 = round8(fixed2 + class_array_bytes(f.rows + 1) + (f.rows + 1) * *bigger.column_width(c));
        EXPECT_GT(fixed2 + (8192 - bigger.heap_start()), budget);
      }
    }
  }
}

TEST(LeafRead, SlotEdgeCases) {
  // Width-2 slots read 0xFFFF as -1 without a base and as 65545 with base 10.
  const LeafBuilder b = builder(specs({PT::Int64}));
  Table t;
  t.rows.push_back({OwnedDatum::integer(10)});
  t.rows.push_back({OwnedDatum::integer(10 + 300)});
  ByteVec image = build(b, t);
  // The slots follow the class array, which takes 8 bytes for two rows. The values 10 and 310 give
  // base 10 and a distance of 300, hence two-byte slots, and row 1's slot begins at slots + 2.
  const std::uint32_t slots = *parse(image).column_offset(0) + 8;
  image[slots + 2] = 0xFF;
  image[slots + 3] = 0xFF;
  EXPECT_EQ(parse(image).value(1, 0)->as_integer(), 65545);
  // The base is the second half of the 16-byte entry. Clearing it leaves the wide directory in
  // place, so it is the base's value, not the entry's form, that switches slots from unsigned
  // distances to signed integers.
  bytes::store_le(image.data() + 64 + 8, 8, 0);  // base 0
  EXPECT_EQ(parse(image).value(1, 0)->as_integer(), -1);

  // Class arrays use two bits a row and bitmaps one, both in whole 8-byte words: 33 rows need 66
  // bits and so 16 bytes, 32 rows exactly 8, and a bitmap of 65 bits again 16.
  EXPECT_EQ(class_array_bytes(33), 16u);
  EXPECT_EQ(class_array_bytes(32), 8u);
  EXPECT_EQ(class_array_bytes(0), 0u);
  EXPECT_EQ(bitmap_bytes(65), 16u);

  // A Text column claiming width 2.
  const LeafBuilder tb = builder(specs({PT::Int64, PT::Text}));
  Table tt;
  tt.rows.push_back({OwnedDatum::integer(0), OwnedDatum::text("a")});  // base 0: a narrow directory
  ByteVec timage = build(tb, tt);
  // Column 1's narrow entry begins at 64 + 8, with the type code in its first byte and the slot
  // width two bytes in. The page still parses; the bad width is reported once the column is read.
  bytes::store_le(timage.data() + 64 + 8 + 2, 2, 2);
  EXPECT_EQ(detail_of(parse(timage).value(0, 1)), "column 1 claims a slot width of 2");
  EXPECT_EQ(detail_of(parse(timage).column(2)), "column 2 does not exist");
  // Asking for a column past the end is the caller's mistake and has its own code, apart from the
  // Corrupt given for bad pages.
  EXPECT_EQ(parse(timage).column(2).error().code(), PrimaryCode::Misuse);
  timage[64 + 8] = 9;
  EXPECT_EQ(detail_of(parse(timage).spec(1)), "physical type 9 is not a type");
}

TEST(LeafRead, EachTypeReadsOnlyItsSlotWidths) {
  // Column 1's entry given each type code and slot width in turn: the
  // column reads where the type holds slots of that width, and the entry is
  // named as wrong where it does not.
  const LeafBuilder b = builder(specs({PT::Int64, PT::Text}));
  Table t;
  t.rows.push_back({OwnedDatum::integer(0), OwnedDatum::text("a")});  // base 0: a narrow directory
  const ByteVec image = build(b, t);
  const struct {
    PT type;
    std::vector<std::uint16_t> widths;
  } types[] = {{PT::Int64, {1, 2, 4, 8}}, {PT::Float64, {8}}, {PT::Text, {4, 8}}, {PT::Blob, {4, 8}}, {PT::Tagged, {4}}};
  for (const auto& type : types) {
    // Goes from 0 to just past 16, so zero, the odd widths and the powers of two that a type does
    // not take are tried along with the valid ones.
    for (std::uint16_t w = 0; w <= 17; ++w) {
      SCOPED_TRACE(std::to_string(static_cast<int>(type.type)) + " " + std::to_string(w));
      ByteVec page = image;
      page[64 + 8] = physical_type::code(type.type);
      bytes::store_le(page.data() + 64 + 8 + 2, 2, w);
      const bool accepted = std::ranges::find(type.widths, w) != type.widths.end();
      const Result<MiniColumn> column = parse(page).column(1);
      EXPECT_EQ(detail_of(column), accepted ? "ok" : "column 1 claims a slot width of " + std::to_string(w));
      if (accepted) {
        EXPECT_EQ(column->width(), w);
      }
    }
  }
  ByteVec page = image;
  // Both bytes of the width must be read: taking the low one alone would report 255.
  bytes::store_le(page.data() + 64 + 8 + 2, 2, 0xFFFF);
  EXPECT_EQ(detail_of(parse(page).column(1)), "column 1 claims a slot width of 65535");
  page[64 + 8] = 9;
  // Width 4 suits a Text column, so the type code is now the one thing wrong with the entry.
  bytes::store_le(page.data() + 64 + 8 + 2, 2, 4);
  EXPECT_EQ(detail_of(parse(page).column(1)), "physical type 9 is not a type");
}

}  // namespace
}  // namespace qv::tree
