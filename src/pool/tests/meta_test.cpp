/*
 * Checks the meta record that is stored in two slots: its byte layout, its checksum, the reasons
 * decode refuses a slot, and how choose picks between the two. Tests encode a sample record,
 * damage or patch the bytes, and decode them again. A plain byte change leaves the checksum stale,
 * while patch_u32 refreshes it, and that difference decides which refusal a test reaches.
 */
#include "pool/meta.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/checksum.h"
#include "pool/page.h"

namespace qv::pool {
namespace {

// Apart from redo_offset, the fields set here are nonzero, so a field that was dropped and read
// back as zero shows up in a comparison.
Meta sample(std::uint64_t sequence = 1) {
  Meta m;
  for (std::size_t i = 0; i < 16; ++i) m.identity[i] = static_cast<std::uint8_t>(0xA0 + i);
  m.page_count = 77;
  m.catalog_root = 3;
  m.free_map_head = 2;
  m.redo_lsn = 4096;
  m.redo_offset = 0;
  m.redo_segment = 5;
  m.sequence = sequence;
  m.high_water_lsn = 4000;
  m.page_size = 8192;
  m.user_version = 11;
  m.application_id = 0x51455256;
  m.schema_version = 9;
  m.auto_vacuum = 2;
  m.wal = true;
  return m;
}

ByteVec slot_of(const Meta& m, std::size_t size = 8192) {
  // The 0xEE fill makes sure that zeros found later were written by encode and were not there
  // already.
  ByteVec slot(size, 0xEE);
  EXPECT_TRUE(m.encode(slot));
  return slot;
}

// Rewrites a field and refreshes the checksum, as a writer of that value would have.
void patch_u32(ByteVec& slot, std::size_t offset, std::uint32_t value) {
  // The value must be stored before the checksum is computed; in the other order decode would stop
  // at a checksum mismatch and never judge the value.
  bytes::store_le(slot.data() + offset, 4, value);
  bytes::store_le(slot.data() + meta::kChecksumOffset, 4, meta::slot_checksum(slot));
}

TEST(Meta, EncodeDecodeRoundTripsAtEveryPageSize) {
  for (std::uint32_t size : {8192u, 65536u}) {
    Meta m = sample();
    m.page_size = size;
    ByteVec slot = slot_of(m, size);
    EXPECT_EQ(0, std::memcmp(slot.data(), "TVB2\0\0\0\0", 8));
    EXPECT_EQ(bytes::load_le(slot.data() + 8, 4), 2u);
    EXPECT_EQ(bytes::load_le(slot.data() + 104, 4), 1u);
    // The fields end by byte 120, and encode must clear the rest of the page whatever its size.
    EXPECT_TRUE(std::all_of(slot.begin() + 120, slot.end(), [](auto b) { return b == 0; }));
    EXPECT_EQ(Meta::decode(slot).value(), m);
  }
}

TEST(Meta, ShortSlotsEncodeAndDecodeWhatFits) {
  // The checksum field occupies bytes 88 to 91, so 92 bytes is the least a slot can have and 91 is
  // one short.
  ByteVec b91(91);
  auto r = sample().encode(b91);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().extended_code, code::kMisuse);
  EXPECT_EQ(r.error().detail(), "a meta page needs at least 92 bytes, not 91");

  // 100 bytes passes the minimum but cannot hold the field at offset 100. The error must leave the
  // buffer as it was, with no half-written record.
  ByteVec b100(100, 0x55);
  r = sample().encode(b100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().extended_code, code::kMisuse);
  EXPECT_EQ(r.error().detail(), "the meta page ends before offset 100");
  EXPECT_EQ(b100, ByteVec(100, 0x55));

  // A 108-byte slot holds everything but high_water_lsn and auto_vacuum.
  ByteVec b108(108);
  ASSERT_TRUE(sample().encode(b108));
  Meta expect = sample();
  expect.high_water_lsn = 0;
  expect.auto_vacuum = 0;
  EXPECT_EQ(Meta::decode(b108).value(), expect);

  // A 92-byte slot written by hand decodes with the later fields as zero.
  ByteVec b92(b108.begin(), b108.begin() + 92);
  // The checksum has to be renewed because it was computed over 108 bytes and the slot now has 92.
  bytes::store_le(b92.data() + 88, 4, meta::slot_checksum(b92));
  auto d = Meta::decode(b92).value();
  // The sample had user_version 11 and wal set, but both lie past the cut, while page_count lies
  // before it and survives.
  EXPECT_EQ(d.user_version, 0u);
  EXPECT_FALSE(d.wal);
  EXPECT_EQ(d.page_count, 77u);
}

TEST(Meta, DecodeRefusals) {
  const ByteVec good = slot_of(sample());
  struct Case {
    const char* name;
    ByteVec slot;
    std::int32_t code;
    std::string detail;
  };
  ByteVec sqlite(8192);
  // The 16 bytes are the 15 characters and the terminating zero.
  std::memcpy(sqlite.data(), "SQLite format 3", 16);
  ByteVec v0 = good, v3 = good, v1 = good, bad_sum = good, damaged_v3 = good;
  patch_u32(v0, 8, 0);
  patch_u32(v3, 8, 3);
  patch_u32(v1, 8, 1);
  bad_sum[4000] = 1;
  damaged_v3[8] ^= 0x01;  // version 2 damaged into 3: no newer format without a checksum that holds
  // Only byte 4000 or byte 8 is changed in the damaged copies, so the checksum they store is still
  // the one in good.
  const std::string stored = page::hex32(static_cast<std::uint32_t>(bytes::load_le(good.data() + 88, 4)));
  const std::string computed = page::hex32(meta::slot_checksum(bad_sum));
  Case cases[] = {
      {"short", ByteVec(91), code::kCorrupt, "the meta page is shorter than its own fields"},
      {"sqlite", sqlite, code::kCorrupt, "the file does not begin with the quorvandel magic"},
      {"v0", v0, code::kCorrupt,
       "format version 0 is not one of 1 to 2, and there is no earlier format: the header has been overwritten"},
      {"v3", v3, code::kMisuse,
       "this database is format version 3 and this build reads version 2; upgrade quorvandel to open it"},
      {"checksum", bad_sum, code::kCorrupt, "meta checksum " + stored + " is not the computed " + computed},
      {"damaged version", damaged_v3, code::kCorrupt,
       "meta checksum " + stored + " is not the computed " + page::hex32(meta::slot_checksum(damaged_v3))},
  };
  for (const auto& c : cases) {
    auto r = Meta::decode(c.slot);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().extended_code, c.code) << c.name;
    EXPECT_EQ(r.error().detail(), c.detail) << c.name;
  }
  auto upgrade = Meta::decode(v3).error();
  // The newer-format refusal carries its full detail as the message and names the format as the
  // feature.
  EXPECT_EQ(upgrade.message(), upgrade.detail());
  EXPECT_EQ(upgrade.context_ptr()->feature, "a database of format version 3");
  EXPECT_TRUE(Meta::decode(v1));
}

TEST(Meta, EveryByteAfterTheMagicIsCovered) {
  const ByteVec good = slot_of(sample());
  // Bytes 8 to 127 are tried one by one, then every 509th. The magic is left out because damage
  // there gives a different error.
  for (std::size_t at = 8; at < good.size(); at += (at < 128 ? 1 : 509)) {
    // These four bytes are the stored checksum, which cannot cover itself.
    if (at >= 88 && at < 92) continue;
    ByteVec damaged = good;
    damaged[at] ^= 0x01;
    auto r = Meta::decode(damaged);
    ASSERT_FALSE(r) << at;
    EXPECT_TRUE(r.error().detail().starts_with("meta checksum ")) << at;
  }
}

TEST(Meta, OddStoredValuesReadBackNormalised) {
  ByteVec slot = slot_of(sample());
  // 300 cut to its low byte would be 44, so reading 0 shows that an out-of-range value is replaced
  // and not truncated.
  patch_u32(slot, meta::kAutoVacuumOffset, 300);
  patch_u32(slot, meta::kWalOffset, 5);
  Meta m = Meta::decode(slot).value();
  EXPECT_EQ(m.auto_vacuum, 0);
  EXPECT_TRUE(m.wal);
  ByteVec again = slot_of(m);
  // The stored 5 is not carried along: encoding the decoded record writes a plain 1.
  EXPECT_EQ(bytes::load_le(again.data() + meta::kWalOffset, 4), 1u);
  EXPECT_TRUE(meta::reads_format(1) && meta::reads_format(2));
  EXPECT_FALSE(meta::reads_format(0) || meta::reads_format(3));
}

TEST(Meta, ChooseTakesTheNewestSlotThatDecodes) {
  // The flipped byte leaves the sequence readable but breaks the checksum, so a slot can look
  // newest and still be unusable.
  auto damaged = [](std::uint64_t sequence) {
    ByteVec s = slot_of(sample(sequence));
    s[500] ^= 0xFF;
    return s;
  };
  struct Case {
    const char* name;
    ByteVec slot0, slot1;
    std::uint64_t want;  // the sequence of the returned record
  } cases[] = {
      {"slot 1 newer", slot_of(sample(7)), slot_of(sample(8)), 8},
      {"slot 0 newer", slot_of(sample(8)), slot_of(sample(7)), 8},
      {"newer slot torn", slot_of(sample(5)), damaged(9), 5},
      {"older slot torn", damaged(5), slot_of(sample(4)), 4},
      {"slot 1 too short for a sequence", slot_of(sample(2)), ByteVec(70, 0xFF), 2},
  };
  for (const auto& c : cases) {
    auto r = Meta::choose(c.slot0, c.slot1);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->sequence, c.want) << c.name;
  }
  // Equal sequences: slot 0 wins.
  Meta a = sample(3), b = sample(3);
  b.user_version = 99;
  EXPECT_EQ(Meta::choose(slot_of(a), slot_of(b))->user_version, a.user_version);

  // Both damaged: slot 0's error, although slot 1 was tried first.
  ByteVec bad0(8192);
  auto r = Meta::choose(bad0, damaged(9));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "the file does not begin with the quorvandel magic");

  // Slot 0 damaged, slot 1 whole but of a newer format: the upgrade refusal.
  ByteVec newer = slot_of(sample(9));
  patch_u32(newer, meta::kVersionOffset, 3);
  // This is the exception to reporting slot 0's error: the checksum failure in slot 0 gives way to
  // the refusal that tells the user to upgrade.
  r = Meta::choose(damaged(5), newer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().extended_code, code::kMisuse) << r.error().detail();
}

}  // namespace
}  // namespace qv::pool
