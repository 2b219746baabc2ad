// Rows packed into one byte string and read back: every kind of value, rows
// narrow and wide, rows appended from a batch's logical rows under a
// selection, a store cleared and filled again, and a row that cannot be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "exec/packed_rows.h"
#include "tree/datum.h"
#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"
#include "tree/types.h"

namespace qv::exec {
namespace {

// A row of `width` values cycling through the kinds, the texts and blobs
// naming their row and column.
std::vector<OwnedDatum> made_row(std::size_t width, std::int64_t row) {
  std::vector<OwnedDatum> out;
  for (std::size_t c = 0; c < width; ++c) {
    const std::string name = std::to_string(row) + ":" + std::to_string(c);
    switch (c % 5) {
      case 0: out.push_back(OwnedDatum::integer(row * 1000 + static_cast<std::int64_t>(c))); break;
      case 1: out.push_back(OwnedDatum::real(static_cast<double>(row) / 4)); break;
      case 2: out.push_back(OwnedDatum::text(name)); break;
      case 3: out.push_back(OwnedDatum::null()); break;
      default: out.push_back(OwnedDatum::blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())));
    }
  }
  return out;
}

std::vector<OwnedRow> read_all(const PackedRows& packed) {
  std::vector<OwnedRow> out;
  std::vector<Datum> row;
  std::size_t at = 0;
  while (true) {
    auto more = packed.read(at, row);
    EXPECT_TRUE(more);
    if (!more || !*more) break;
    OwnedRow owned;
    for (const Datum& d : row) owned.push_back(OwnedDatum::from_datum(d));
    out.push_back(std::move(owned));
  }
  return out;
}

TEST(PackedRows, BatchRowsOfEveryWidthReadBackWhole) {
  // 127 and 128 values: the last count held in one byte and the first in two.
  for (const std::size_t width : {0u, 1u, 5u, 16u, 17u, 40u, 127u, 128u, 200u}) {
    SCOPED_TRACE(width);
    constexpr std::int64_t kRows = 300;
    std::vector<std::vector<Datum>> columns(width);
    std::vector<OwnedRow> rows;
    for (std::int64_t r = 0; r < kRows; ++r) rows.push_back(made_row(width, r));
    for (std::size_t c = 0; c < width; ++c)
      for (const OwnedRow& row : rows) columns[c].push_back(row[c].view());
    Batch batch;
    batch.rows = kRows;
    for (const std::vector<Datum>& column : columns) batch.columns.push_back(Vector::values(column));
    // Every third row, from the last down.
    std::vector<std::uint32_t> selection;
    for (std::int64_t r = kRows - 1; r >= 0; r -= 3) selection.push_back(static_cast<std::uint32_t>(r));
    batch.selection = std::span<const std::uint32_t>(selection);

    PackedRows packed;
    for (int round = 0; round < 2; ++round) {
      // The second round fills the store its first round cleared.
      for (std::uint64_t i = 0; i < batch.logical_rows(); ++i) ASSERT_TRUE(packed.append_row(batch, i));
      std::vector<OwnedRow> want;
      for (const std::uint32_t r : selection) want.push_back(rows[r]);
      EXPECT_EQ(packed.size(), want.size());
      EXPECT_EQ(read_all(packed), want);
      auto unpacked = packed.unpacked();
      ASSERT_TRUE(unpacked);
      EXPECT_EQ(*unpacked, want);
      packed.clear();
      EXPECT_TRUE(packed.empty());
      EXPECT_EQ(packed.byte_size(), 0u);
      EXPECT_TRUE(read_all(packed).empty());
    }
  }
}

// A leaf of one row (1, 'text') whose text slot names bytes past the page:
// its text column reads nothing but the fault.
struct UnreadableText {
  ByteVec page;
  tree::MiniColumn column;
};
UnreadableText unreadable_text() {
  std::vector<tree::ColumnSpec> specs(2);
  specs[0].type = tree::PhysicalType::Int64;
  specs[1].type = tree::PhysicalType::Text;
  auto builder = tree::LeafBuilder::make(4096, 7, specs, 1);
  EXPECT_TRUE(builder);
  const std::vector<OwnedRow> rows = {{OwnedDatum::integer(1), OwnedDatum::text("text")}};
  auto image = builder->encode_rows(tree::OwnedRowList(rows), 0, rows.size(), nullptr);
  EXPECT_TRUE(image);
  UnreadableText out{*image, {}};
  auto leaf = tree::LeafRef::parse(out.page);
  EXPECT_TRUE(leaf);
  auto column = leaf->column(1);
  EXPECT_TRUE(column);
  out.column = *column;
  const ByteSpan slots = out.column.slot_bytes();
  std::fill_n(out.page.data() + (slots.data() - out.page.data()), slots.size(), std::uint8_t{0xFF});
  EXPECT_FALSE(out.column.value(0));
  return out;
}

TEST(PackedRows, RowWithAValueThatCannotBeReadLeavesNothingBehind) {
  // At the front, between and after readable values of narrow and wide
  // rows, the store keeps only the rows appended whole.
  const UnreadableText bad = unreadable_text();
  const OwnedRow first = made_row(3, 1);
  for (const std::size_t width : {1u, 3u, 17u, 130u}) {
    for (const std::size_t failing : {std::size_t{0}, width / 2, width - 1}) {
      SCOPED_TRACE(std::to_string(width) + " " + std::to_string(failing));
      const OwnedRow good = made_row(width, 2);
      const std::vector<Datum> good_values = tree::datum::borrow_row(good);
      Batch batch;
      batch.rows = 1;
      for (std::size_t c = 0; c < width; ++c)
        batch.columns.push_back(c == failing ? Vector(Vector::Column{bad.column})
                                             : Vector::values(std::span<const Datum>(&good_values[c], 1)));
      PackedRows packed;
      packed.append(first);
      const std::size_t bytes = packed.byte_size();
      EXPECT_FALSE(packed.append_row(batch, 0));
      EXPECT_EQ(packed.size(), 1u);
      EXPECT_EQ(packed.byte_size(), bytes);
      batch.columns[failing] = Vector::values(std::span<const Datum>(&good_values[failing], 1));
      ASSERT_TRUE(packed.append_row(batch, 0));
      EXPECT_EQ(read_all(packed), (std::vector<OwnedRow>{first, good}));
    }
  }
}

}  // namespace
}  // namespace qv::exec
