// The encoder reads a flat array of datums (the rows a compaction decodes
// out of a leaf) through a road of its own, a column at a time: held against
// the same rows given as a list, it must measure the same sizes and widths,
// lay out byte-identical images and spill the same values, over random rows
// of every column type and many column counts; and the widths it measures
// are those a fit and an encoding without given widths arrive at row by row.
// The images of fixed rows keep the bytes they have always had.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/checksum.h"
#include "tree/leaf/encode.h"
#include "tree/tests/leaf_fixture.h"

namespace qv::tree {
namespace {

using namespace testing;
using PT = PhysicalType;

// Names every value it is given as lying out of line, and keeps the calls in order.
class RecordingSpill final : public Spill {
 public:
  Result<pool::ExtentRef> spill(std::size_t row, std::size_t column, ByteSpan bytes) override {
    calls.emplace_back(row, column);
    return pool::ExtentRef{.page = 900 + calls.size(), .length = bytes.size(), .slot = std::nullopt, .kind = 0};
  }
  std::vector<std::pair<std::size_t, std::size_t>> calls;
};

std::string random_text(std::mt19937_64& rng, std::size_t length) {
  std::string s(length, 'a');
  for (char& ch : s) ch = static_cast<char>('a' + rng() % 26);
  return s;
}

// A value mostly of the column's own type, else of any other or null; texts
// and blobs of varied length, now and then past an eighth of the page (out
// of line when spilling) or past 16-bit lengths; integers of every width,
// bunched above a base or spread across the range.
OwnedDatum random_value(std::mt19937_64& rng, PT type, std::uint32_t page_size, bool long_values) {
  int kind = static_cast<int>(rng() % 8);
  if (kind >= 5) {
    switch (type) {
      case PT::Int64: kind = 1; break;
      case PT::Float64: kind = 2; break;
      case PT::Text: kind = 3; break;
      case PT::Blob: kind = 4; break;
      case PT::Tagged: kind = static_cast<int>(1 + rng() % 4); break;
    }
  }
  auto length = [&]() -> std::size_t {
    const std::uint64_t pick = rng() % 40;
    if (long_values && pick == 0) return page_size / 8 + 1 + rng() % (page_size / 4);
    if (long_values && pick == 1 && page_size > 65536) return 65536 + rng() % 64;
    return static_cast<std::size_t>(rng() % 30);
  };
  switch (kind) {
    case 1: {
      const std::uint64_t spread = rng() % 5;
      if (spread == 0) return OwnedDatum::integer(static_cast<std::int64_t>(rng()));
      if (spread == 1) return OwnedDatum::integer(-static_cast<std::int64_t>(rng() % 300));
      if (spread == 2) return OwnedDatum::integer(std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(rng() % 3));
      return OwnedDatum::integer(1'000'000 + static_cast<std::int64_t>(rng() % (spread == 3 ? 200 : 70000)));
    }
    case 2: return OwnedDatum::real(static_cast<double>(static_cast<std::int64_t>(rng())) / 1e9);
    case 3: return OwnedDatum::text(random_text(rng, length()));
    case 4: {
      const std::string bytes = random_text(rng, length());
      return OwnedDatum::blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    default: return OwnedDatum::null();
  }
}

struct Layout {
  const char* name;
  std::vector<ColumnSpec> columns;
  std::size_t key_columns;
  std::uint32_t page_size;
};

std::vector<Layout> layouts() {
  std::vector<Layout> out;
  out.push_back({"one integer column", specs({PT::Int64}), 1, 8192});
  out.push_back({"a key and a tagged value", specs({PT::Int64, PT::Tagged}), 1, 8192});
  out.push_back({"a key, two texts and a real", specs({PT::Int64, PT::Text, PT::Text, PT::Float64}), 1, 32768});
  out.push_back({"every type once", specs({PT::Int64, PT::Float64, PT::Text, PT::Blob, PT::Tagged}), 1, 16384});
  out.push_back({"a text key of two columns", specs({PT::Text, PT::Int64, PT::Blob, PT::Tagged}), 2, 8192});
  out.push_back({"texts on a page past 16-bit offsets", specs({PT::Int64, PT::Text, PT::Blob}), 1, 131072});
  std::vector<ColumnSpec> wide;
  const PT cycle[] = {PT::Int64, PT::Float64, PT::Text, PT::Blob, PT::Tagged};
  for (std::size_t c = 0; c < 17; ++c) wide.push_back(spec(cycle[c % 5]));
  out.push_back({"seventeen columns of every type", wide, 1, 32768});
  return out;
}

std::vector<OwnedRow> random_rows(std::mt19937_64& rng, const Layout& layout, std::size_t n, bool long_values) {
  std::vector<OwnedRow> rows;
  for (std::size_t r = 0; r < n; ++r) {
    OwnedRow row;
    for (const ColumnSpec& s : layout.columns) row.push_back(random_value(rng, s.type, layout.page_size, long_values));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<Datum> flat_of(const std::vector<OwnedRow>& rows) {
  std::vector<Datum> flat;
  for (const OwnedRow& row : rows)
    for (const OwnedDatum& d : row) flat.push_back(d.view());
  return flat;
}

TEST(LeafFlatRows, MeasuresAndEncodesAsAListOfTheSameRows) {
  std::mt19937_64 rng(20270101);
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.name);
    const LeafBuilder b = builder(layout.columns, layout.key_columns, layout.page_size);
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{60},
                                std::size_t{400}}) {
      SCOPED_TRACE(n);
      const std::vector<OwnedRow> rows = random_rows(rng, layout, n, false);
      const std::vector<Datum> flat_datums = flat_of(rows);
      const FlatRows flat(flat_datums, layout.columns.size());
      const OwnedRowList list(rows);

      const PackedSize measured = b.measure_all_rows(flat);
      const PackedSize listed = b.measure_all_rows(list);
      EXPECT_EQ(measured.widths, listed.widths);
      EXPECT_EQ(measured.fixed, listed.fixed);
      EXPECT_EQ(measured.heap, listed.heap);
      // A fit over rows that all fit takes every one with the same widths.
      if (measured.bytes() <= layout.page_size) {
        const FitResult fit = b.fit_widths(list, 0, false, 1.0);
        EXPECT_EQ(fit.rows, n);
        EXPECT_EQ(fit.widths, measured.widths);
      }
      if (measured.bytes() > layout.page_size) continue;

      auto from_flat = b.encode_rows_with(flat, 0, n, nullptr, &measured.widths);
      auto from_list = b.encode_rows_with(list, 0, n, nullptr, nullptr);
      ASSERT_TRUE(from_flat) << detail_of(from_flat);
      ASSERT_TRUE(from_list) << detail_of(from_list);
      EXPECT_EQ(*from_flat, *from_list);
      auto packed = b.pack_all_rows(flat, 1.0);
      ASSERT_TRUE(packed) << detail_of(packed);
      ASSERT_TRUE(packed->has_value());
      EXPECT_EQ(**packed, *from_list);
      // A part of the rows, from a start past the first.
      if (n > 3) {
        auto part_flat = b.encode_rows_with(flat, 2, n - 3, nullptr, nullptr);
        auto part_list = b.encode_rows_with(list, 2, n - 3, nullptr, nullptr);
        ASSERT_TRUE(part_flat && part_list) << detail_of(part_flat) << detail_of(part_list);
        EXPECT_EQ(*part_flat, *part_list);
      }
    }
  }
}

TEST(LeafFlatRows, SpillsTheSameValuesAsAListOfTheSameRows) {
  std::mt19937_64 rng(77);
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.name);
    const LeafBuilder b = builder(layout.columns, layout.key_columns, layout.page_size);
    for (int round = 0; round < 6; ++round) {
      const std::vector<OwnedRow> rows = random_rows(rng, layout, 40, true);
      const std::vector<Datum> flat_datums = flat_of(rows);
      const FlatRows flat(flat_datums, layout.columns.size());
      const OwnedRowList list(rows);
      const std::size_t n = b.fit(list, 0, true, 1.0);
      ASSERT_GT(n, 0u);
      RecordingSpill flat_spill;
      RecordingSpill list_spill;
      auto from_flat = b.encode_rows_with(flat, 0, n, &flat_spill, nullptr);
      auto from_list = b.encode_rows_with(list, 0, n, &list_spill, nullptr);
      ASSERT_TRUE(from_flat) << detail_of(from_flat);
      ASSERT_TRUE(from_list) << detail_of(from_list);
      EXPECT_EQ(*from_flat, *from_list);
      EXPECT_EQ(flat_spill.calls, list_spill.calls);
    }
  }
}

// The checksum of every image the layouts' fixed rows encode to (flat, and
// spilled where they have long values), one after the other: the page bytes
// are a file format, which a faster encoder must not change.
TEST(LeafFlatRows, ImagesKeepTheirBytes) {
  std::mt19937_64 rng(4242);
  std::uint32_t sum = 0;
  std::size_t images = 0;
  for (const Layout& layout : layouts()) {
    const LeafBuilder b = builder(layout.columns, layout.key_columns, layout.page_size);
    for (const bool long_values : {false, true}) {
      const std::vector<OwnedRow> rows = random_rows(rng, layout, 50, long_values);
      const std::vector<Datum> flat_datums = flat_of(rows);
      const FlatRows flat(flat_datums, layout.columns.size());
      RecordingSpill spill;
      Spill* spiller = long_values ? &spill : nullptr;
      const std::size_t n = b.fit(flat, 0, long_values, 1.0);
      auto image = b.encode_rows_with(flat, 0, n, spiller, nullptr);
      ASSERT_TRUE(image) << detail_of(image);
      sum = checksum::crc32_continue(sum, *image);
      ++images;
    }
  }
  EXPECT_EQ(images, 14u);
  EXPECT_EQ(sum, 3188486270u);
}

}  // namespace
}  // namespace qv::tree
