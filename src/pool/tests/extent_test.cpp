/*
 * Checks the byte layout and the refusals of blob extents: the sixteen-byte reference, the run of
 * pages that holds one large value, and the shared page that holds several small ones. Both page
 * forms have a 48-byte header. A run page keeps its payload length at offset 40, while a shared
 * page keeps its slot count at 32, its live count at 36 and the start of its payload at 40. The
 * tests overwrite those fields by hand to build damaged pages, and compare the whole error text,
 * so rewording a message breaks them.
 */
#include "pool/extent.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "pool/page.h"

namespace qv::pool {
namespace {

void expect_detail(const DbError& e, std::int32_t code, const std::string& detail) {
  EXPECT_EQ(e.extended_code, code);
  EXPECT_EQ(e.detail(), detail);
}

// The pattern repeats every 256 bytes, and 8144 is not a multiple of 256, so the full pages of a
// run start at different points in it and a swapped or shifted piece shows up in a comparison.
ByteVec value_of(std::size_t n, std::uint8_t seed = 1) {
  ByteVec v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13);
  return v;
}

// The page number is little-endian in the low 62 bits of the first eight bytes, with the kind in
// the top two: kind 1 sets 0xC0 in byte 7 and kind 2 sets 0x80. The second number takes six bytes
// (100000 is A0 86 01). The last two hold the slot, with the top bit saying there is one, so slot
// 3 becomes 0x8003. The last case fills every field and so every bit.
TEST(ExtentRef, EncodingOfEachKindAndSlot) {
  struct Case {
    ExtentRef ref;
    std::array<std::uint8_t, 16> bytes;
  } cases[] = {
      {{5, 100000, std::nullopt, 0}, {5, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0x86, 0x01, 0, 0, 0, 0, 0}},
      {{5, 100000, std::nullopt, 1}, {5, 0, 0, 0, 0, 0, 0, 0xC0, 0xA0, 0x86, 0x01, 0, 0, 0, 0, 0}},
      {{5, 100000, std::nullopt, 2}, {5, 0, 0, 0, 0, 0, 0, 0x80, 0xA0, 0x86, 0x01, 0, 0, 0, 0, 0}},
      {{5, 100000, std::uint16_t{3}, 0}, {5, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0x86, 0x01, 0, 0, 0, 0x03, 0x80}},
      {{(1ull << 62) - 1, (1ull << 48) - 1, std::uint16_t{0x7FFF}, 1},
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ref.encode(), c.bytes);
    EXPECT_EQ(ExtentRef::decode(c.bytes).value(), c.ref);
  }
  // Bit 62 alone, with bit 63 clear, still reads as kind 0.
  std::array<std::uint8_t, 16> odd{5, 0, 0, 0, 0, 0, 0, 0x40};
  auto r = ExtentRef::decode(odd).value();
  EXPECT_EQ(r.page, 5u);
  EXPECT_EQ(r.kind, 0);
  EXPECT_FALSE(r.slot);

  std::array<std::uint8_t, 16> zero{0, 0, 0, 0, 0, 0, 0, 0xC0, 9};
  // Byte 7 is 0xC0, so the first eight bytes are not all zero; the page number must be tested
  // after the kind bits are masked off.
  expect_detail(ExtentRef::decode(zero).error(), code::kCorrupt, "an extent reference names page zero");
  expect_detail(ExtentRef::decode(ByteSpan(odd).first(15)).error(), code::kCorrupt,
                "an extent reference is shorter than sixteen bytes");
}

// A page of 8192 bytes holds 8192 - 48 = 8144 of payload, so one byte more takes a second page. A
// page size of 48 or less leaves no payload, and the count then treats each page as holding one
// byte. The last case would wrap if the division were rounded up by adding 8143 to the length
// first.
TEST(Extent, PagesNeeded) {
  const std::uint64_t cases[][3] = {
      {8144, 8192, 1}, {8145, 8192, 2}, {0, 8192, 0}, {1, 8192, 1}, {16288, 8192, 2}, {5, 48, 5}, {5, 10, 5},
      {UINT64_MAX, 8192, UINT64_MAX / 8144 + 1}};
  for (const auto& c : cases) EXPECT_EQ(extent::pages_needed(c[0], c[1]), c[2]) << c[0] << " " << c[1];
}

TEST(Extent, RunEncodesAndReadsBack) {
  const ByteVec value = value_of(20000);
  auto run = extent::encode_run(value, 10, 8192, 77).value();
  ASSERT_EQ(run.size(), 3u);
  // 20000 = 8144 + 8144 + 3712. A next page of 0 ends the run.
  const std::uint64_t lengths[] = {8144, 8144, 3712};
  const std::uint64_t nexts[] = {11, 12, 0};
  ByteVec gathered;
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(run[k].page, 10 + k);
    ASSERT_EQ(run[k].image.size(), 8192u);
    EXPECT_EQ(page::kind_of(run[k].image).value(), PageKind::BlobExtent);
    EXPECT_EQ(page::tree_of(run[k].image).value(), 77u);
    auto p = extent::read_page(run[k].image).value();
    EXPECT_EQ(p.payload.size(), lengths[k]);
    EXPECT_EQ(p.next, nexts[k]);
    gathered.insert(gathered.end(), p.payload.begin(), p.payload.end());
  }
  EXPECT_EQ(gathered, value);
  EXPECT_TRUE(std::all_of(run[2].image.begin() + 48 + 3712, run[2].image.end(), [](auto b) { return b == 0; }));

  // An empty value still gets one page here, although pages_needed answers 0 for a length of zero.
  auto empty = extent::encode_run({}, 4, 8192, 1).value();
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(extent::read_page(empty[0].image)->payload.size(), 0u);
  EXPECT_EQ(extent::read_page(empty[0].image)->next, 0u);

  expect_detail(extent::encode_run(value, 0, 8192, 1).error(), code::kMisuse, "an extent cannot start at page zero");
  expect_detail(extent::encode_run(value, 3, 48, 1).error(), code::kMisuse,
                "the page size leaves no room for an extent payload");
  // Three pages from UINT64_MAX - 1 would wrap past the largest page number, so the run is
  // refused.
  EXPECT_EQ(extent::encode_run(value, UINT64_MAX - 1, 8192, 1).error().extended_code, code::kMisuse);
}

TEST(Extent, ReadPageRefusals) {
  ByteVec leaf(8192);
  ASSERT_TRUE(page::write_common(leaf, PageKind::Leaf, 0, 1));
  ByteVec claims = extent::encode_run(value_of(10), 3, 8192, 1).value()[0].image;
  ASSERT_TRUE(page::write_u32(claims, 40, 9000));
  // The length field takes bytes 40 to 43, so 43 bytes cut it short.
  ByteVec tiny = ByteVec(claims.begin(), claims.begin() + 43);
  // Here the length field is whole and is set to 0, but the page ends before the payload would
  // start at 48, and even an empty payload is refused.
  ByteVec stub = ByteVec(claims.begin(), claims.begin() + 46);
  ASSERT_TRUE(page::write_u32(stub, 40, 0));
  struct Case {
    ByteVec page;
    std::string detail;
  } cases[] = {
      {leaf, "page is not a blob extent"},
      {claims, "an extent page claims 9000 payload bytes, more than it holds"},
      {tiny, "page ends before offset 40"},
      {stub, "an extent payload runs past its page"},
      {ByteVec(12), "page is too short to have a kind"},
  };
  for (const auto& c : cases) expect_detail(extent::read_page(c.page).error(), code::kCorrupt, c.detail);
  ByteVec full = claims;
  // 8144 is the largest length the page can hold, so the bound is inclusive.
  ASSERT_TRUE(page::write_u32(full, 40, 8144));
  EXPECT_EQ(extent::read_page(full)->payload.size(), 8144u);
}

// Values are stored from the end of the page downwards while the directory grows up from 48, by 8
// bytes a slot. On a fresh page the room is 8192 - 48 - 8 = 8136, since the new value's own entry
// must fit too. Placing that many bytes moves the payload start to 56, exactly where the directory
// now ends.
TEST(SharedExtent, RoomIsTheHeapLessTheGrownDirectory) {
  // Filled with 0xAA so that the zero counts checked below must have been written by initialise.
  ByteVec page(8192, 0xAA);
  ASSERT_TRUE(extent::shared::initialise(page, 9));
  EXPECT_TRUE(extent::shared::is_shared(page));
  EXPECT_EQ(page::tree_of(page).value(), 9u);
  EXPECT_EQ(extent::shared::slots(page).value(), 0u);
  EXPECT_EQ(extent::shared::live(page).value(), 0u);
  EXPECT_EQ(page::read_u32(page, 40).value(), 8192u);
  EXPECT_TRUE(extent::shared::has_room(page, 8136).value());
  EXPECT_FALSE(extent::shared::has_room(page, 8137).value());
  const ByteVec big = value_of(8136);
  EXPECT_EQ(extent::shared::place(page, big).value(), 0);
  EXPECT_EQ(page::read_u32(page, 40).value(), 56u);
  EXPECT_EQ(extent::shared::slots(page).value(), 1u);
  // Not even an empty value: its slot entry would land on the stored bytes at 56.
  EXPECT_FALSE(extent::shared::has_room(page, 0).value());
  expect_detail(extent::shared::place(page, ByteVec(1)).error(), code::kMisuse,
                "a shared extent page has no room for this value");
  auto read = extent::shared::read(page, 0).value();
  EXPECT_TRUE(std::equal(read.begin(), read.end(), big.begin(), big.end()));

  ByteVec many(8192);
  ASSERT_TRUE(extent::shared::initialise(many, 1));
  // One more entry would end the directory at 48 + 8 * 32768 = 262192, far past the page, and the
  // answer must be a plain false.
  ASSERT_TRUE(page::write_u32(many, 32, 32767));
  EXPECT_FALSE(extent::shared::has_room(many, 0).value());
  ASSERT_TRUE(page::write_u32(many, 40, 8193));
  // The count goes back to 0 so that the payload start, one past the page's end, is the only
  // damage left.
  ASSERT_TRUE(page::write_u32(many, 32, 0));
  expect_detail(extent::shared::has_room(many, 0).error(), code::kCorrupt,
                "a shared extent page's payload starts past its end");
  expect_detail(extent::shared::initialise(MutByteSpan(many).first(48), 1).error(), code::kMisuse,
                "the page size leaves no room for a shared extent");
}

TEST(SharedExtent, PlaceReadClear) {
  ByteVec page(8192);
  ASSERT_TRUE(extent::shared::initialise(page, 1));
  const ByteVec ten = value_of(10, 1), twenty = value_of(20, 2);
  EXPECT_EQ(extent::shared::place(page, ten).value(), 0);
  EXPECT_EQ(extent::shared::place(page, twenty).value(), 1);
  // Slot 0's entry is at 48 and slot 1's at 56; each begins with the value's offset: 8192 - 10 =
  // 8182, then 8182 - 20 = 8162.
  EXPECT_EQ(page::read_u32(page, 48).value(), 8182u);
  EXPECT_EQ(page::read_u32(page, 56).value(), 8162u);
  EXPECT_EQ(extent::shared::live(page).value(), 2u);
  auto got = extent::shared::read(page, 1).value();
  EXPECT_EQ(ByteVec(got.begin(), got.end()), twenty);

  EXPECT_EQ(extent::shared::clear(page, 0).value(), 1u);
  // Clear answers how many values are still live. Clearing a freed slot again leaves that count
  // alone, so a repeated free cannot make the page look empty while slot 1 is in use.
  EXPECT_EQ(extent::shared::clear(page, 0).value(), 1u);
  expect_detail(extent::shared::read(page, 0).error(), code::kCorrupt,
                "a reference names slot 0 of a shared page, which has been freed");
  expect_detail(extent::shared::read(page, 2).error(), code::kCorrupt,
                "a reference names slot 2 of a shared page that holds 2");
  expect_detail(extent::shared::clear(page, 5).error(), code::kCorrupt,
                "a free names slot 5 of a shared page that holds 2");
  // Slots are not reused: the next value takes slot 2 below the others.
  EXPECT_EQ(extent::shared::place(page, ten).value(), 2);
  // 8162 - 10 = 8152: the bytes freed with slot 0 are not taken again either.
  EXPECT_EQ(page::read_u32(page, 64).value(), 8152u);
  EXPECT_EQ(extent::shared::clear(page, 1).value(), 1u);
  EXPECT_EQ(extent::shared::clear(page, 2).value(), 0u);

  ByteVec leaf(8192);
  ASSERT_TRUE(page::write_common(leaf, PageKind::Leaf, 0, 1));
  EXPECT_FALSE(extent::shared::is_shared(leaf));
  EXPECT_FALSE(extent::shared::is_shared(ByteVec(5)));
  expect_detail(extent::shared::read(leaf, 0).error(), code::kCorrupt, "page is not a shared blob extent");
  expect_detail(extent::shared::clear(leaf, 0).error(), code::kCorrupt, "page is not a shared blob extent");

  // Damaged directories: an entry past the page and a value past the page.
  ByteVec damaged = page;
  // Raising the count lets slot 1999 pass the count check, so the read is stopped by the entry's
  // own offset, 16040, lying past the page.
  ASSERT_TRUE(page::write_u32(damaged, 32, 2000));
  expect_detail(extent::shared::read(damaged, 1999).error(), code::kCorrupt,
                "page ends before offset " + std::to_string(48 + 8 * 1999));
  // Slot 1 now claims 5 bytes from 8190, which would end at 8195 on a page of 8192.
  ASSERT_TRUE(page::write_u32(damaged, 56, 8190));
  ASSERT_TRUE(page::write_u32(damaged, 60, 5));
  expect_detail(extent::shared::read(damaged, 1).error(), code::kCorrupt, "a shared extent slot runs past its page");
  // This stub and the two after it each end one byte short of a four-byte field: the slot count at
  // 32, the live count at 36 and the payload start at 40.
  ByteVec stub(35);
  expect_detail(extent::shared::slots(stub).error(), code::kCorrupt, "page ends before offset 32");
  expect_detail(extent::shared::live(ByteVec(39)).error(), code::kCorrupt, "page ends before offset 36");
  expect_detail(extent::shared::has_room(ByteVec(43), 1).error(), code::kCorrupt, "page ends before offset 40");
}

}  // namespace
}  // namespace qv::pool
