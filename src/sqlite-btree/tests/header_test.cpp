/*
 * Checks how the 100-byte header at the start of a database file is read, written and judged.
 * Several tests encode a small valid header, patch bytes in it and decode the result, to see which
 * values are refused and which are accepted in a normalised form. The others set fields directly
 * and ask what page count follows, whether the header fits a file of a given size, and where
 * pointer map pages lie.
 */
#include "sqlite-btree/header.h"

#include <gtest/gtest.h>

#include "sqlite-btree/testing/test_support.h"

namespace qv::sqlite {
namespace {

using test::text_of;

ByteVec encoded(const DatabaseHeader& h) {
  ByteVec out(100, 0);
  EXPECT_TRUE(DatabaseHeader::encode(h, out));
  return out;
}

// version_valid_for equals change_counter here, which is the condition for page_count to be
// believed; the page count test breaks that equality on purpose.
DatabaseHeader fresh(std::uint32_t page_size = 4096) {
  DatabaseHeader h;
  h.page_size = page_size;
  h.change_counter = 1;
  h.page_count = 1;
  h.version_valid_for = 1;
  return h;
}

TEST(DatabaseHeader, RoundTripsEveryField) {
  DatabaseHeader h = fresh(65536);
  h.freelist_head = 3;
  h.freelist_count = 4;
  h.schema_cookie = 5;
  h.default_cache_size = 6;
  // Must not be zero, because the incremental mode set below is refused on decoding when no
  // largest root is recorded.
  h.largest_root = 7;
  h.user_version = 8;
  h.application_id = 9;
  h.write_version = 2;
  h.read_version = 2;
  h.reserved_bytes = 12;
  h.text_encoding = TextEncoding::Utf16Be;
  h.vacuum_mode = VacuumMode::Incremental;
  const ByteVec bytes = encoded(h);
  EXPECT_EQ(bytes[16], 0);
  EXPECT_EQ(bytes[17], 1);  // 65536 is written as 1
  EXPECT_EQ(bytes[56 + 3], 3);
  EXPECT_EQ(bytes[64 + 3], 1);
  auto back = DatabaseHeader::decode(bytes);
  ASSERT_TRUE(back) << text_of(back.error());
  EXPECT_EQ(*back, h);
}

TEST(DatabaseHeader, RefusalsNameTheFirstFault) {
  struct Case {
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  // Each case overwrites bytes from its offset on. Two-byte numbers are big-endian, so 1, 255 is
  // 511 and 3, 232 is 1000. The case with five bytes sets a page size of 512, both versions to 1
  // and 33 reserved bytes, which leaves 479 usable.
  const std::vector<Case> cases = {
      {0, {'X'}, "the file does not start with the SQLite magic"},
      {16, {0, 0}, "page size is outside the 512..65536 range"},
      {16, {1, 0}, "page size is outside the 512..65536 range"},
      {16, {1, 255}, "page size is outside the 512..65536 range"},
      {16, {3, 232}, "page size is not a power of two"},
      {18, {0}, "unrecognised format versions: read 1, write 0"},
      {19, {3}, "unrecognised format versions: read 3, write 1"},
      {16, {2, 0, 1, 1, 33}, "usable page size is below the 480-byte minimum"},
      {21, {65}, "payload fractions 65/32/32 are not the fixed 64/32/32"},
      {44, {0, 0, 0, 5}, "schema format 5 is not one of 1 through 4"},
      {64, {0, 0, 0, 1}, "incremental vacuum is set but no pointer map root is recorded"},
  };
  for (const Case& c : cases) {
    ByteVec bytes = encoded(fresh());
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + c.offset);
    const auto r = DatabaseHeader::decode(bytes);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code(), PrimaryCode::Corrupt);
    EXPECT_EQ(text_of(r.error()), c.message);
  }
  EXPECT_EQ(test::error_text(DatabaseHeader::decode(ByteVec(99, 0))), "byte window reaches past the end of the buffer");
}

TEST(DatabaseHeader, LenientFields) {
  ByteVec bytes = encoded(fresh());
  bytes[18] = 2;  // write version 2, read version 1
  bytes[44 + 3] = 0;
  // An encoding of 6 is read as 2 and, further down, 7 as 3, while 0 counts as UTF-8.
  bytes[56 + 3] = 6;
  bytes[80] = 1;
  // A largest root with the incremental flag left at zero means full auto-vacuum.
  bytes[52 + 3] = 5;
  auto h = DatabaseHeader::decode(bytes);
  ASSERT_TRUE(h) << text_of(h.error());
  EXPECT_EQ(h->schema_format, 0u);
  EXPECT_EQ(h->text_encoding, TextEncoding::Utf16Le);
  EXPECT_FALSE(h->reserved_area_zero);
  EXPECT_EQ(h->vacuum_mode, VacuumMode::Full);
  bytes[56 + 3] = 7;
  EXPECT_EQ(DatabaseHeader::decode(bytes)->text_encoding, TextEncoding::Utf16Be);
  bytes[56 + 3] = 0;
  EXPECT_EQ(DatabaseHeader::decode(bytes)->text_encoding, TextEncoding::Utf8);
  // h still holds the first decode, so the encoding read as 6 is written back as 2, and the byte
  // set at offset 80 becomes zero again.
  const ByteVec again = encoded(*h);
  EXPECT_TRUE(std::all_of(again.begin() + 72, again.begin() + 92, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(again[56 + 3], 2);
}

TEST(DatabaseHeader, PageCountAndValidation) {
  DatabaseHeader h = fresh();
  h.page_count = 0;
  EXPECT_EQ(h.effective_page_count(12288), 3u);
  EXPECT_EQ(h.effective_page_count(4095), 0u);
  EXPECT_EQ(test::error_text(h.validate_against_file(4095)), "a database with a header must have at least one page");
  h.page_count = 10;
  h.version_valid_for = 7;
  // The counters are 7 and 1, so the stored count of 10 is ignored and the file size decides: 8192
  // / 4096 = 2.
  EXPECT_EQ(h.effective_page_count(8192), 2u);
  h.version_valid_for = h.change_counter;
  EXPECT_EQ(h.effective_page_count(8192), 10u);
  h.freelist_count = 3;
  EXPECT_EQ(test::error_text(h.validate_against_file(0)), "the freelist has no head but claims a non-zero length");
  // The head is still zero, yet the excessive count is what gets reported; once the head is 12,
  // the head is reported ahead of the count. The expected messages thus fix the order of the
  // checks.
  h.freelist_count = 11;
  EXPECT_EQ(test::error_text(h.validate_against_file(0)), "the freelist claims 11 pages in a 10-page database");
  h.freelist_head = 12;
  EXPECT_EQ(test::error_text(h.validate_against_file(0)), "the freelist head is page 12 in a 10-page database");
  h.freelist_head = 0;
  h.freelist_count = 0;
  h.largest_root = 11;
  EXPECT_EQ(test::error_text(h.validate_against_file(0)), "the largest root is page 11 in a 10-page database");
  h.largest_root = 0;
  EXPECT_TRUE(h.validate_against_file(0));
}

TEST(DatabaseHeader, PointerMapPlacement) {
  DatabaseHeader h = fresh();
  for (std::uint32_t p : {1u, 2u, 3u, 822u}) EXPECT_FALSE(*h.pointer_map_page(p));
  h.vacuum_mode = VacuumMode::Full;
  h.largest_root = 1;
  EXPECT_FALSE(*h.pointer_map_page(1));
  EXPECT_FALSE(*h.pointer_map_page(2));
  EXPECT_FALSE(*h.pointer_map_page(822));
  // A map page of 4096 bytes has room for 819 entries of five bytes. Page 2 therefore describes
  // pages 3 to 821, page 822 takes over from 823, and the map page after it is 822 + 820 = 1642.
  EXPECT_EQ(*h.pointer_map_page(3), 2u);
  EXPECT_EQ(*h.pointer_map_page(821), 2u);
  EXPECT_EQ(*h.pointer_map_page(823), 822u);
  for (std::uint32_t p : {2u, 822u, 1642u}) EXPECT_TRUE(*h.is_pointer_map_page(p)) << p;
  for (std::uint32_t p : {1u, 3u, 821u, 823u}) EXPECT_FALSE(*h.is_pointer_map_page(p)) << p;
}

}  // namespace
}  // namespace qv::sqlite
