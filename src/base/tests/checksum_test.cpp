/*
 * Checks the CRC-32 routines and WalChecksum against independent answers: fixed values, slow loops
 * written straight from the definitions, and zlib. Inputs come from seeded generators, so a
 * failing length, offset or split can be repeated. The CRC tests first establish one-shot results,
 * then require that continuing from an earlier result gives the same number. The WAL tests do the
 * same for the running pair s0, s1 in both byte orders, and end with the error for input that is
 * not whole 8-byte blocks.
 */
#include "base/checksum.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace qv {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Takes the low byte of each generator output. The standard fixes the mt19937 sequence, so a given
// seed yields the same bytes on each platform.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// The CRC-32 by its bit-at-a-time definition.
std::uint32_t crc32_by_definition(std::span<const std::uint8_t> bytes) {
  // The register starts as ones and is inverted at the end, so empty input gives ~0xFFFFFFFF = 0,
  // the value a fresh continuation starts from.
  std::uint32_t reg = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    reg ^= b;
    // Bits leave at the low end, so the polynomial is used in its bit-reversed form, 0xEDB88320.
    for (int k = 0; k < 8; ++k) reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
  }
  return ~reg;
}

std::uint32_t zlib_crc32(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(::crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

TEST(Crc32, KnownValues) {
  struct Case {
    std::string_view input;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"", 0},
      {"123456789", 0xCBF43926u},
      {"a", 0xE8B7BE43u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const Case& c : cases) EXPECT_EQ(checksum::crc32(as_bytes(c.input)), c.crc) << "input \"" << c.input << "\"";
}

// Lengths on both sides of the four-lane threshold, lengths that leave every
// remainder modulo 32 in the last lane, and unaligned starts.
TEST(Crc32, MatchesDefinitionAndZlibAtEveryLengthClass) {
  // The largest slice ends at 7 + 65567 = 65574, inside the 70000 bytes; longer lengths or offsets
  // need a larger buffer.
  const std::vector<std::uint8_t> data = random_bytes(70000, 7);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 80; ++n) lengths.push_back(n);
  for (std::size_t n = 4064; n <= 4130; ++n) lengths.push_back(n);
  for (std::size_t n : {5000, 8191, 8192, 10000, 32768 + 13, 65536 + 31}) lengths.push_back(n);
  for (std::size_t offset : {0, 1, 3, 7}) {
    for (std::size_t n : lengths) {
      const std::span<const std::uint8_t> s(data.data() + offset, n);
      const std::uint32_t ours = checksum::crc32(s);
      ASSERT_EQ(ours, crc32_by_definition(s)) << "length " << n << " offset " << offset;
      ASSERT_EQ(ours, zlib_crc32(s)) << "length " << n << " offset " << offset;
      // The table-only path the engine takes on processors without carry-less multiplication.
      ASSERT_EQ(checksum::crc32_continue_portable(0, s), ours) << "length " << n << " offset " << offset;
    }
  }
}

TEST(Crc32, ContinuationEqualsOneShotAtEverySplit) {
  // Heads and tails of every length from 0 to 10000 pass the four-lane threshold on both sides.
  const std::vector<std::uint8_t> data = random_bytes(10000, 10000);
  const std::span<const std::uint8_t> all(data);
  const std::uint32_t whole = checksum::crc32(all);
  // At the top of each pass head is the CRC of the first split bytes; 0 is right for split 0
  // because the CRC of no bytes is 0.
  std::uint32_t head = 0;  // grown one byte at a time, itself a continuation
  for (std::size_t split = 0; split <= all.size(); ++split) {
    ASSERT_EQ(checksum::crc32_continue(head, all.subspan(split)), whole) << "split " << split;
    ASSERT_EQ(checksum::crc32_continue_portable(head, all.subspan(split)), whole) << "split " << split;
    // The last pass has an empty tail and no byte left to add, so the guard keeps subspan within
    // the data.
    if (split < all.size()) head = checksum::crc32_continue(head, all.subspan(split, 1));
  }
  EXPECT_EQ(head, whole);
}

TEST(Crc32, ContinuationAroundAField) {
  // A structure checksummed in two pieces around the four bytes of its own checksum.
  std::vector<std::uint8_t> page = random_bytes(8192, 3);
  const std::span<const std::uint8_t> all(page);
  const std::uint32_t before = checksum::crc32(all.first(100));
  // Bytes 100 to 103 are skipped, so the result must equal the CRC of the 8188 remaining bytes
  // joined together.
  const std::uint32_t around = checksum::crc32_continue(before, all.subspan(104));
  std::vector<std::uint8_t> without_field(page.begin(), page.begin() + 100);
  without_field.insert(without_field.end(), page.begin() + 104, page.end());
  EXPECT_EQ(around, checksum::crc32(without_field));
}

// SQLite's WAL checksum by its documented definition, as an independent check.
std::pair<std::uint32_t, std::uint32_t> wal_by_definition(std::uint32_t s0, std::uint32_t s1,
                                                          std::span<const std::uint8_t> b, bool little_endian) {
  auto word = [&](std::size_t i) {
    return little_endian ? std::uint32_t(b[i]) | std::uint32_t(b[i + 1]) << 8 | std::uint32_t(b[i + 2]) << 16 |
                               std::uint32_t(b[i + 3]) << 24
                         : std::uint32_t(b[i]) << 24 | std::uint32_t(b[i + 1]) << 16 | std::uint32_t(b[i + 2]) << 8 |
                               std::uint32_t(b[i + 3]);
  };
  // Each pass reads eight bytes, so the size must be a multiple of 8. The order of the two sums
  // matters: s1 adds the s0 just computed, not the old one.
  for (std::size_t i = 0; i < b.size(); i += 8) {
    s0 = s0 + word(i) + s1;
    s1 = s1 + word(i + 4) + s0;
  }
  return {s0, s1};
}

TEST(WalChecksum, MatchesDefinitionInBothByteOrders) {
  const std::vector<std::uint8_t> data = random_bytes(4096 + 24, 11);
  for (bool le : {true, false}) {
    // Length 0 must hand back the starting pair unchanged; the nonzero start shows that it is
    // really carried into the sums.
    for (std::size_t n : {0u, 8u, 24u, 4096u + 24u}) {
      const std::span<const std::uint8_t> s(data.data(), n);
      auto r = WalChecksum::extended(0x12345678u, 0x9ABCDEF0u, s, le);
      ASSERT_TRUE(r.has_value());
      const auto [e0, e1] = wal_by_definition(0x12345678u, 0x9ABCDEF0u, s, le);
      EXPECT_EQ(r->s0, e0) << "le " << le << " n " << n;
      EXPECT_EQ(r->s1, e1) << "le " << le << " n " << n;
    }
  }
  // One block by hand: s0 = 0 + 1 + 0 = 1, s1 = 0 + 2 + 1 = 3.
  const std::uint8_t block_le[] = {1, 0, 0, 0, 2, 0, 0, 0};
  const std::uint8_t block_be[] = {0, 0, 0, 1, 0, 0, 0, 2};
  EXPECT_EQ(*WalChecksum::extended(0, 0, block_le, true), (WalChecksum{1, 3}));
  EXPECT_EQ(*WalChecksum::extended(0, 0, block_be, false), (WalChecksum{1, 3}));
}

TEST(WalChecksum, UpdateInPiecesEqualsExtended) {
  const std::vector<std::uint8_t> data = random_bytes(64, 5);
  const std::span<const std::uint8_t> all(data);
  WalChecksum sum;
  ASSERT_TRUE(sum.update(all.first(24), false).has_value());
  ASSERT_TRUE(sum.update(all.subspan(24), false).has_value());
  EXPECT_EQ(sum, *WalChecksum::extended(0, 0, all, false));
}

TEST(WalChecksum, PartialBlockFailsAndLeavesPairUnchanged) {
  // Twelve bytes are one whole block and half of another, so a routine that summed blocks before
  // checking the length would have changed the pair by the time it failed.
  const std::vector<std::uint8_t> data = random_bytes(12, 1);
  auto r = WalChecksum::extended(1, 2, data, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().extended_code, 11);
  EXPECT_EQ(r.error().detail(), "WAL checksum input is not a whole number of 8-byte blocks");

  WalChecksum sum{5, 6};
  auto u = sum.update(data, false);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().detail(), "WAL checksum input is not a whole number of 8-byte blocks");
  EXPECT_EQ(sum, (WalChecksum{5, 6}));
}

}  // namespace
}  // namespace qv
