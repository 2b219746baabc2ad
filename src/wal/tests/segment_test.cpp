/*
 * Pins down the 64-byte header that starts a WAL segment and the rules for naming segment files.
 * The header tests encode one sample, then check its byte layout, damage single bytes of copies to
 * see which refusal decode gives, and match it against a wanted identity and sequence. The naming
 * tests go both ways, from sequence to file name and back, and then place that name beside the
 * database or in a separate directory.
 */
#include "wal/segment.h"

#include <gtest/gtest.h>

#include "base/checksum.h"

namespace qv::wal {
namespace {

SegmentHeader sample() {
  SegmentHeader h;
  for (std::size_t i = 0; i < 16; ++i) h.identity[i] = static_cast<std::uint8_t>(i + 1);
  h.sequence = 3;
  h.first_lsn = 123456;
  return h;
}

ByteVec encoded(const SegmentHeader& h) {
  // The 0xEE fill keeps a field that encode skipped from passing as a written zero.
  ByteVec out(64, 0xEE);
  EXPECT_TRUE(h.encode(out));
  return out;
}

// Call this only with bytes that decode refuses, since it takes the error unchecked. The detail is
// copied because the decode result is a temporary.
std::string detail_of(ByteSpan bytes) { return std::string(SegmentHeader::decode(bytes).error().detail()); }

TEST(SegmentHeader, RoundTripAndLayout) {
  ByteVec bytes = encoded(sample());
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "TVBWAL01");
  EXPECT_EQ(bytes::load_le(bytes.data() + 8, 4), 1u);
  // The checksum at offset 12 covers bytes 16 to 47, so the magic and version before it are
  // outside its range.
  EXPECT_EQ(bytes::load_le(bytes.data() + 12, 4), checksum::crc32(ByteSpan(bytes).subspan(16, 32)));
  EXPECT_EQ(SegmentHeader::decode(bytes).value(), sample());
  EXPECT_EQ(segment::first_lsn_of(bytes), 123456u);
  bytes[50] = 9;  // reserved, not covered
  EXPECT_TRUE(SegmentHeader::decode(bytes));

  ByteVec tiny(63);
  auto r = sample().encode(tiny);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().extended_code, code::kMisuse);
  EXPECT_EQ(r.error().detail(), "a segment header needs 64 bytes");
}

TEST(SegmentHeader, DecodeRefusals) {
  const ByteVec good = encoded(sample());
  EXPECT_EQ(detail_of(ByteSpan(good).first(63)), "a WAL segment is shorter than its own header");
  ByteVec magic = good;
  magic[7] = '2';
  EXPECT_EQ(detail_of(magic), "a WAL segment does not begin with the WAL magic");
  ByteVec version = good;
  version[8] = 2;
  EXPECT_EQ(detail_of(version), "a WAL segment is format 2 and this build reads 1");
  // Flips the top bit of each checksummed byte in turn; CRC-32 catches every single-bit change.
  for (std::size_t at = 16; at < 48; ++at) {
    ByteVec bad = good;
    bad[at] ^= 0x80;
    EXPECT_EQ(detail_of(bad), "a WAL segment header's checksum does not match its bytes") << at;
    EXPECT_FALSE(segment::first_lsn_of(bad));
  }
  EXPECT_EQ(SegmentHeader::decode(magic).error().extended_code, code::kCorrupt);
}

TEST(SegmentHeader, BelongsTo) {
  const SegmentHeader h = sample();
  auto other = h.identity;
  other[15] ^= 1;
  EXPECT_TRUE(h.belongs_to(h.identity, 3));
  // Identity and sequence are both wrong here, so the message shows that identity is checked
  // first.
  EXPECT_EQ(h.belongs_to(other, 4).error().detail(), "WAL segment 3 belongs to another database");
  EXPECT_EQ(h.belongs_to(h.identity, 4).error().detail(), "the WAL chain wants segment 4 and this file is segment 3");
  EXPECT_EQ(h.belongs_to(other, 3).error().extended_code, code::kCorrupt);
}

TEST(SegmentNames, NamesAndTheirSequences) {
  EXPECT_EQ(segment::segment_name("orders.tvb", 1), "orders.tvb-wal.0000000001");
  // Ten digits is a minimum width: an 11-digit sequence is written whole.
  EXPECT_EQ(segment::segment_name("orders.tvb", 12345678901), "orders.tvb-wal.12345678901");
  // Parsing accepts any zero padding, so 7 and 0000000012 both work, but the suffix must be all
  // digits and fit 64 bits.
  struct Case {
    const char* candidate;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"orders.tvb-wal.7", 7},
      {"orders.tvb-wal.0000000012", 12},
      {"orders.tvb-wal.18446744073709551615", UINT64_MAX},
      {"orders.tvb-wal.12a", std::nullopt},
      {"orders.tvb-wal.", std::nullopt},
      {"orders.tvb-wal.123456789012345678901", std::nullopt},
      {"orders.tvb-wal", std::nullopt},
      {"orders.tvb-journal", std::nullopt},
      {"other.tvb-wal.1", std::nullopt},
      {"orders.tvb-wal.+1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(segment::sequence_of_segment_name("orders.tvb", c.candidate), c.want) << c.candidate;
}

TEST(SegmentNames, PathsBesideTheDatabaseOrInADirectory) {
  struct Case {
    const char* database;
    std::optional<const char*> directory;
    const char* want;
  } cases[] = {
      {"/data/orders.tvb", std::nullopt, "/data/orders.tvb-wal.0000000002"},
      {"orders.tvb", std::nullopt, "orders.tvb-wal.0000000002"},
      {"/data/orders.tvb", "/logs", "/logs/orders.tvb-wal.0000000002"},
      {"rel/dir/db", std::nullopt, "rel/dir/db-wal.0000000002"},
  };
  for (const auto& c : cases) {
    std::optional<DbPath> dir;
    if (c.directory) dir = DbPath::from(*c.directory);
    EXPECT_EQ(writer::segment_path(DbPath::from(c.database), dir, 2).bytes(), c.want) << c.database;
  }
  EXPECT_EQ(segment::file_name_of(DbPath::from("/data/orders.tvb/")), "orders.tvb");
  EXPECT_EQ(segment::file_name_of(DbPath::from("/")), "/");
  EXPECT_EQ(segment::file_name_of(DbPath::from("a/..")), "a/..");
  // 0xFF is never valid UTF-8, so it becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(segment::file_name_of(DbPath::from("/d/b\xFFz")), "b\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace qv::wal
