// The full-text index's byte forms: doclists, docsize counts and the totals
// record, their worked examples, damaged input and round trips.

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "base/varint.h"
#include "ext/fts5/doclist.h"
#include "ext/fts5/doclist_reader.h"

namespace qv::vtab::fts5::index {
namespace {

const std::vector<DoclistEntry> kTwoRows{{5, {{0, {1, 4}}}}, {9, {{2, {0}}}}};
const ByteVec kTwoRowsBytes{0x05, 0x01, 0x00, 0x02, 0x01, 0x03, 0x04, 0x01, 0x02, 0x01, 0x00};

TEST(Fts5Doclist, WorkedExample) {
  EXPECT_EQ(encode_doclist(kTwoRows), kTwoRowsBytes);
  EXPECT_EQ(decode_doclist(kTwoRowsBytes), kTwoRows);
  EXPECT_EQ(last_rowid(kTwoRowsBytes), 9);
}

TEST(Fts5Doclist, NegativeRowidTakesNineBytes) {
  const std::vector<DoclistEntry> entries{{-1, {{0, {0}}}}, {7, {{1, {3}}}}};
  const ByteVec bytes = encode_doclist(entries);
  ASSERT_GE(bytes.size(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(bytes[i], 0xFF) << i;
  EXPECT_EQ(decode_doclist(bytes), entries);
  const std::vector<DoclistEntry> extremes{{std::numeric_limits<std::int64_t>::min(), {{0, {0}}}},
                                           {std::numeric_limits<std::int64_t>::max(), {{0, {0xFFFFFFFFu}}}}};
  EXPECT_EQ(decode_doclist(encode_doclist(extremes)), extremes);
}

TEST(Fts5Doclist, DamagedBytes) {
  EXPECT_TRUE(decode_doclist({}).empty());
  EXPECT_EQ(last_rowid({}), std::nullopt);
  // Missing fields read as zero: one block, column 0, no positions.
  EXPECT_EQ(decode_doclist(ByteVec{0x05, 0x01}), (std::vector<DoclistEntry>{{5, {{0, {}}}}}));
  // A truncated nine-byte varint reads as 0 and ends the bytes.
  EXPECT_EQ(decode_doclist(ByteVec{0x05, 0x01, 0x00, 0x01, 0xFF, 0xFF}),
            (std::vector<DoclistEntry>{{5, {{0, {0}}}}}));
  // Over 4096 column blocks, or over 16,777,216 positions, end the decoding
  // with the entries completed before.
  ByteVec many_columns = kTwoRowsBytes;
  varint::append(many_columns, 1);
  varint::append(many_columns, 4097);
  EXPECT_EQ(decode_doclist(many_columns), kTwoRows);
  EXPECT_EQ(last_rowid(many_columns), std::nullopt);
  ByteVec many_positions = kTwoRowsBytes;
  for (std::uint64_t v : {1u, 1u, 0u, 16'777'217u}) varint::append(many_positions, v);
  EXPECT_EQ(decode_doclist(many_positions), kTwoRows);
  ByteVec at_bounds;
  for (std::uint64_t v : {3u, 4096u}) varint::append(at_bounds, v);
  EXPECT_EQ(decode_doclist(at_bounds).size(), 1u);  // 4096 blocks of zeros still decode
  // Positions declared past the end of the bytes are not produced: eight
  // bytes claiming 4096 blocks of 16,777,216 positions decode at once.
  const ByteVec claims{0x05, 0xA0, 0x00, 0x00, 0x88, 0x80, 0x80, 0x00};
  const auto claimed = decode_doclist(claims);
  ASSERT_EQ(claimed.size(), 1u);
  ASSERT_EQ(claimed[0].hits.size(), 4096u);
  EXPECT_EQ(claimed[0].hits[0].positions, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(last_rowid(claims), 5);
}

TEST(Fts5Doclist, AppendEqualsReencoding) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<DoclistEntry> entries;
    ByteVec appended;
    std::int64_t rowid = static_cast<std::int64_t>(rng()) >> (rng() % 64);
    const int n = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      DoclistEntry e{rowid, {}};
      std::uint64_t column = rng() % 3;
      for (int b = 1 + static_cast<int>(rng() % 3); b > 0; --b, column += 1 + rng() % 4) {
        ColumnHits h{column, {}};
        std::uint32_t pos = static_cast<std::uint32_t>(rng() % 5);
        for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k, pos += 1 + static_cast<std::uint32_t>(rng() % 300))
          h.positions.push_back(pos);
        e.hits.push_back(std::move(h));
      }
      append_entry(appended, entries.empty() ? 0 : entries.back().rowid, e.rowid, e.hits);
      entries.push_back(std::move(e));
      const std::int64_t step = 1 + static_cast<std::int64_t>(rng() % 1000);
      if (rowid > std::numeric_limits<std::int64_t>::max() - step) break;
      rowid += step;
    }
    EXPECT_EQ(appended, encode_doclist(entries));
    EXPECT_EQ(decode_doclist(appended), entries);
    EXPECT_EQ(last_rowid(appended), entries.back().rowid);
  }
}

// Runs of varints stepped over eight bytes at a time end where reading them
// one by one through varint::decode ends, and fail where it runs off the
// end: over bytes whose high bits are mostly set (long and nine-byte
// varints) or mostly clear, at every start and count.
TEST(Fts5Doclist, SkippingVarintsEqualsDecodingThem) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 400; ++round) {
    ByteVec bytes(1 + rng() % 40);
    const std::uint64_t high = rng() % 4;  // in 4: how often a byte has its high bit
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>((rng() % 4 < high ? 0x80 : 0) | (rng() % 0x80));
    for (std::size_t start = 0; start <= bytes.size(); ++start) {
      for (std::uint64_t count = 0; count <= 24; ++count) {
        std::size_t expected = start;
        bool fits = true;
        for (std::uint64_t k = 0; k < count && fits; ++k) {
          auto decoded = varint::decode(ByteSpan(bytes).subspan(expected));
          fits = decoded.has_value();
          if (fits) expected += decoded->length;
        }
        const std::uint8_t* p = bytes.data() + start;
        const bool skipped = skip_varints(p, bytes.data() + bytes.size(), count);
        ASSERT_EQ(skipped, fits) << round << " " << start << " " << count;
        if (fits) {
          EXPECT_EQ(static_cast<std::size_t>(p - bytes.data()), expected) << round << " " << start << " " << count;
        }
        std::uint64_t value = 0;
        p = bytes.data() + start;
        auto decoded = varint::decode(ByteSpan(bytes).subspan(start));
        ASSERT_EQ(read_varint(p, bytes.data() + bytes.size(), value), decoded.has_value());
        if (decoded) {
          EXPECT_EQ(value, decoded->value);
        }
      }
    }
  }
}

TEST(Fts5Doclist, Sizes) {
  EXPECT_EQ(decode_sizes({}, 3), (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_EQ(decode_sizes(ByteVec{0x02, 0x07, 0x09}, 2), (std::vector<std::uint64_t>{2, 7}));
  EXPECT_EQ(decode_sizes(ByteVec{0x02, 0x81}, 2), (std::vector<std::uint64_t>{2, 0}));
  const std::vector<std::uint64_t> counts{0, 300, 1u << 30};
  EXPECT_EQ(decode_sizes(encode_sizes(counts), 3), counts);
}

TEST(Fts5Doclist, Totals) {
  EXPECT_EQ(encode_totals(empty_totals(2)), (ByteVec{0x00, 0x02, 0x00, 0x00}));
  const Totals t{{12, 0, 400}, 3};
  EXPECT_EQ(decode_totals(encode_totals(t)), t);
  // A record declaring 2000 columns keeps 1024; missing ones read as 0.
  ByteVec wide;
  for (std::uint64_t v : {1u, 2000u, 5u}) varint::append(wide, v);
  const Totals w = decode_totals(wide);
  ASSERT_EQ(w.column_tokens.size(), 1024u);
  EXPECT_EQ(w.column_tokens[0], 5);
  EXPECT_EQ(w.column_tokens[1], 0);
  EXPECT_EQ(w.rows, 1);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(add_count(kMax - 1, 5), kMax);
  EXPECT_EQ(add_count(3, -5), 0);
  EXPECT_EQ(add_count(3, -2), 1);
}

}  // namespace
}  // namespace qv::vtab::fts5::index
