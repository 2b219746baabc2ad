/*
 * Pins down the page format shared by all kinds: the kind codes, the allowed sizes, the 32-byte
 * common header, bounds-checked field access and the checksum. Tests build a page, change it
 * through the accessors and compare raw bytes, or check the exact error text for a page that is
 * too short. The checksum sits at bytes 8 to 11 and is accepted in two forms, one covering the lsn
 * and one leaving it out.
 */
#include "pool/page.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/checksum.h"

namespace qv::pool {
namespace {

void expect_error(const DbError& error, std::int32_t code, std::string_view detail) {
  EXPECT_EQ(error.extended_code, code);
  EXPECT_EQ(error.detail(), detail);
}

ByteVec sample_page(std::size_t size = 8192) {
  ByteVec page(size);
  // The first 32 bytes run from 3 to 220 with no zero among them, so a header field that reads 0
  // later must have been written.
  for (std::size_t i = 0; i < size; ++i) page[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return page;
}

TEST(PageKind, CodesRoundTripAndUnknownCodesAreRefused) {
  const PageKind kinds[] = {PageKind::Interior, PageKind::Leaf,   PageKind::BlobExtent,
                            PageKind::BlobShared, PageKind::FreeMap, PageKind::Unused};
  // BlobShared is 6 and not 4: the codes are stored in pages, so they follow the format and not
  // the order of this list.
  const std::uint8_t codes[] = {1, 2, 3, 6, 4, 5};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(page_kind::code(kinds[i]), codes[i]);
    EXPECT_EQ(page_kind::from_code(codes[i]).value(), kinds[i]);
  }
  // The values just outside 1 to 6 and the largest byte.
  for (int code : {0, 7, 255}) {
    auto r = page_kind::from_code(static_cast<std::uint8_t>(code));
    ASSERT_FALSE(r);
    expect_error(r.error(), code::kCorrupt, "page kind " + std::to_string(code) + " is not a kind");
  }
}

TEST(PageSize, AcceptsExactlyTheFourSizes) {
  for (std::uint32_t ok : {8192u, 16384u, 32768u, 65536u}) EXPECT_EQ(PageSize::make(ok).value().get(), ok);
  // The list has a multiple of 4096 that is no power of two, powers of two on either side of the
  // range, and a size one byte too large.
  for (std::uint32_t bad : {0u, 4096u, 12288u, 131072u, 8193u}) {
    auto r = PageSize::make(bad);
    ASSERT_FALSE(r);
    expect_error(r.error(), code::kMisuse,
                 "page size " + std::to_string(bad) + " is not one of 8192, 16384, 32768, 65536");
  }
}

TEST(CommonHeader, WriteCommonSetsHeaderAndLeavesTheRest) {
  ByteVec page = sample_page();
  const ByteVec before = page;
  ASSERT_TRUE(page::write_common(page, PageKind::BlobShared, 3, 0x1122334455667788));
  EXPECT_EQ(page::lsn_of(page).value(), 0u);
  // write_common clears the checksum field without computing it; checksum_page has to run once the
  // page is complete.
  EXPECT_EQ(page::read_u32(page, 8).value(), 0u);
  EXPECT_EQ(page[12], 6);
  EXPECT_EQ(page::kind_of(page).value(), PageKind::BlobShared);
  EXPECT_EQ(page::flags_of(page).value(), 0);
  EXPECT_EQ(page::level_of(page).value(), 3);
  EXPECT_EQ(page::tree_of(page).value(), 0x1122334455667788u);
  EXPECT_EQ(page::right_of(page).value(), 0u);
  // The body starts at byte 32 and must come through untouched.
  EXPECT_TRUE(std::equal(page.begin() + 32, page.end(), before.begin() + 32));

  ASSERT_TRUE(page::set_lsn(page, 99));
  ASSERT_TRUE(page::set_right(page, 42));
  EXPECT_EQ(page::lsn_of(page).value(), 99u);
  EXPECT_EQ(page::right_of(page).value(), 42u);
  EXPECT_EQ(page[24], 42);  // little-endian

  // One byte short of the header: the call must fail before it writes anything, as the comparison
  // below shows.
  ByteVec short_page(31, 0xAB);
  auto r = page::write_common(short_page, PageKind::Leaf, 0, 1);
  ASSERT_FALSE(r);
  expect_error(r.error(), code::kCorrupt, "page is shorter than the common header");
  EXPECT_EQ(short_page, ByteVec(31, 0xAB));
}

TEST(CommonHeader, ShortPagesGiveEachAccessorsMessage) {
  // Each buffer is one byte too short for the field being read. An accessor needs room for its own
  // field, not for the whole header: the kind at byte 12 needs 13 bytes, the right link at 24
  // needs 32.
  ByteVec tiny(7);
  expect_error(page::lsn_of(tiny).error(), code::kCorrupt, "page ends before offset 0");
  expect_error(page::set_lsn(tiny, 1).error(), code::kCorrupt, "page ends before offset 0");
  ByteVec twelve(12);
  expect_error(page::kind_of(twelve).error(), code::kCorrupt, "page is too short to have a kind");
  ByteVec thirteen(13, 2);
  expect_error(page::flags_of(thirteen).error(), code::kCorrupt, "page is too short to have flags");
  ByteVec fifteen(15);
  expect_error(page::level_of(fifteen).error(), code::kCorrupt, "page ends before offset 14");
  ByteVec twentythree(23);
  expect_error(page::tree_of(twentythree).error(), code::kCorrupt, "page ends before offset 16");
  ByteVec thirtyone(31, 9);
  expect_error(page::right_of(thirtyone).error(), code::kCorrupt, "page ends before offset 24");
  expect_error(page::set_right(thirtyone, 5).error(), code::kCorrupt, "page ends before offset 24");
  EXPECT_EQ(thirtyone, ByteVec(31, 9));
  ByteVec eleven(11);
  expect_error(page::page_checksum(eleven).error(), code::kCorrupt, "page is too short to checksum");
  expect_error(page::checksum_page(eleven).error(), code::kCorrupt, "page is too short to checksum");
  // verify_checksum reads the stored field first, so it reports offset 8 and not the message of
  // page_checksum.
  expect_error(page::verify_checksum(eleven, 3).error(), code::kCorrupt, "page ends before offset 8");
}

TEST(CommonHeader, TypedAccessorsAreBoundsCheckedWithoutWrapping) {
  ByteVec page(8192);
  // The last offset where 8 bytes fit; the value's highest byte lands on the page's final byte.
  ASSERT_TRUE(page::write_u64(page, 8192 - 8, 0x0102030405060708));
  EXPECT_EQ(page::read_u64(page, 8192 - 8).value(), 0x0102030405060708u);
  EXPECT_EQ(page[8191], 0x01);
  struct Case {
    std::uint64_t offset;
    // The first three offsets run past the end by one byte. The last three would wrap if offset
    // and width were added: UINT64_MAX - 3 plus 8 gives 4, which looks as if it were inside the
    // page.
    int width;
  } cases[] = {{8192 - 7, 8}, {8192 - 3, 4}, {8192 - 1, 2}, {UINT64_MAX - 3, 8}, {UINT64_MAX, 2}, {UINT64_MAX - 1, 4}};
  for (const auto& c : cases) {
    const std::string want = "page ends before offset " + std::to_string(c.offset);
    Result<void> w;
    bool read_failed = false;
    if (c.width == 8) {
      read_failed = !page::read_u64(page, c.offset);
      w = page::write_u64(page, c.offset, 1);
      expect_error(page::read_u64(page, c.offset).error(), code::kCorrupt, want);
    } else if (c.width == 4) {
      read_failed = !page::read_u32(page, c.offset);
      w = page::write_u32(page, c.offset, 1);
      expect_error(page::read_u32(page, c.offset).error(), code::kCorrupt, want);
    } else {
      read_failed = !page::read_u16(page, c.offset);
      w = page::write_u16(page, c.offset, 1);
      expect_error(page::read_u16(page, c.offset).error(), code::kCorrupt, want);
    }
    EXPECT_TRUE(read_failed);
    ASSERT_FALSE(w);
    expect_error(w.error(), code::kCorrupt, want);
  }
  EXPECT_EQ(page[8191], 0x01);  // nothing written by the failed stores
}

TEST(PageChecksum, FullAndLsnFreeChecksumsVerify) {
  ByteVec page = sample_page();
  ASSERT_TRUE(page::checksum_page(page));
  // The checksum covers bytes 0 to 7 and 12 to the end, skipping its own field, so storing it does
  // not change what it was computed from.
  ByteVec joined(page.begin(), page.begin() + 8);
  joined.insert(joined.end(), page.begin() + 12, page.end());
  EXPECT_EQ(page::read_u32(page, 8).value(), checksum::crc32(joined));
  EXPECT_TRUE(page::verify_checksum(page, 5));

  // Changing the lsn breaks a full checksum.
  ByteVec moved = page;
  // The lsn lies in bytes 0 to 7, which the full form covers, so a page must be checksummed again
  // after its lsn is set.
  ASSERT_TRUE(page::set_lsn(moved, 12345));
  auto r = page::verify_checksum(moved, 5);
  ASSERT_FALSE(r);
  expect_error(r.error(), code::kCorrupt,
               "page 5 checksum " + page::hex32(page::read_u32(page, 8).value()) + " is not the computed " +
                   page::hex32(page::page_checksum(moved).value()));

  // A checksum over bytes 12..end alone survives a change of the lsn.
  ByteVec tail = sample_page();
  ASSERT_TRUE(page::write_u32(tail, 8, checksum::crc32(ByteSpan(tail).subspan(12))));
  EXPECT_TRUE(page::verify_checksum(tail, 5));
  ASSERT_TRUE(page::set_lsn(tail, 777));
  EXPECT_TRUE(page::verify_checksum(tail, 5));

  // Any change from byte 12 on breaks either form.
  for (ByteVec* p : {&page, &tail}) {
    // Byte 12 is the first one both forms cover and 8191 the last, so the two ends of the range
    // are tried as well as its middle.
    for (std::size_t at : {12u, 100u, 1000u, 4096u, 8191u}) {
      ByteVec damaged = *p;
      damaged[at] ^= 0x40;
      EXPECT_FALSE(page::verify_checksum(damaged, 5)) << at;
    }
  }
}

TEST(PageChecksum, MismatchPrintsEightHexDigits) {
  ByteVec page(8192);
  // 0x1a2b has four digits, so the message must pad it with zeros to eight.
  ASSERT_TRUE(page::write_u32(page, 8, 0x1a2b));
  auto r = page::verify_checksum(page, 17);
  ASSERT_FALSE(r);
  expect_error(r.error(), code::kCorrupt,
               "page 17 checksum 00001a2b is not the computed " + page::hex32(page::page_checksum(page).value()));
  EXPECT_EQ(page::hex32(0xdeadbeef), "deadbeef");
}

}  // namespace
}  // namespace qv::pool
