/*
 * Tests the byte-level layer: varints, fixed-width fields, a reader with a position, counted
 * buffer allocation, and page sizes and offsets. Most tests pair a value at the edge of its range
 * with the one just past it, and compare the error's detail text to see which check refused. The
 * allocation tests share process-wide counts with whatever ran earlier, so they compare
 * differences between two snapshots instead of absolute numbers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <semaphore>
#include <thread>

#include "base/buffer.h"
#include "base/bytes.h"
#include "base/ids.h"
#include "base/page.h"
#include "base/varint.h"

namespace qv {
namespace {

// A call that wrongly succeeds yields "(success)", so the comparison fails with a readable text
// instead of reading an error that is not there.
template <class T>
std::string detail_of(const Result<T>& r) {
  return r ? std::string("(success)") : std::string(r.error().detail());
}

TEST(Varint, LengthsAndRoundTrip) {
  struct Case {
    std::uint64_t value;
    std::size_t length;
  };
  // Each of the first eight bytes carries 7 bits, so lengths change at powers of 128; eight bytes
  // hold 56 bits, and a ninth carries a full 8 for 64 in all.
  const Case cases[] = {{0, 1},
                        {127, 1},
                        {128, 2},
                        {16383, 2},
                        {16384, 3},
                        {(std::uint64_t{1} << 56) - 1, 8},
                        {std::uint64_t{1} << 56, 9},
                        {std::numeric_limits<std::uint64_t>::max(), 9}};
  for (const Case& c : cases) {
    std::uint8_t buf[9] = {};
    auto n = varint::encode(c.value, buf);
    ASSERT_TRUE(n) << c.value;
    EXPECT_EQ(*n, c.length) << c.value;
    EXPECT_EQ(varint::encoded_length(c.value), c.length);
    auto d = varint::decode(ByteSpan(buf, *n));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value, c.value);
    EXPECT_EQ(d->length, c.length);
  }
  std::uint8_t two[2];
  ASSERT_TRUE(varint::encode(128, two));
  // 128 is 1 * 128 + 0: the high group comes first, with its top bit set to say that another byte
  // follows.
  EXPECT_EQ(two[0], 0x81);
  EXPECT_EQ(two[1], 0x00);

  std::uint8_t nine[9];
  // As an unsigned pattern -1 is 64 one bits, so it takes the full nine bytes.
  ASSERT_TRUE(varint::encode_i64(-1, nine));
  for (std::uint8_t b : nine) EXPECT_EQ(b, 0xFF);
  EXPECT_EQ(varint::decode_i64(nine)->value, -1);

  std::mt19937_64 rng(20261219);
  for (int i = 0; i < 10000; ++i) {
    // The random shift spreads the values over the encoded lengths; unshifted draws would nearly
    // all take nine bytes.
    std::uint64_t v = rng() >> (rng() % 64);
    ByteVec out;
    varint::append(out, v);
    auto d = varint::decode(out);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value, v);
    EXPECT_EQ(d->length, out.size());
  }
}

TEST(Varint, TruncatedInputAndSmallOutput) {
  // Eight continuation bytes promise a ninth, a case with its own message.
  const std::uint8_t eight_ff[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(detail_of(varint::decode(eight_ff)), "nine-byte varint ran off the end of the buffer");
  const std::uint8_t cont[1] = {0x80};
  EXPECT_EQ(detail_of(varint::decode(cont)), "varint ran off the end of the buffer");
  EXPECT_EQ(detail_of(varint::decode(ByteSpan())), "varint ran off the end of the buffer");
  const std::uint8_t five[1] = {0x05};
  EXPECT_EQ(varint::decode(five)->value, 5u);
  std::uint8_t small[1];
  auto r = varint::encode(300, small);
  EXPECT_EQ(detail_of(r), "varint does not fit in the destination buffer");
  EXPECT_EQ(r.error().extended_code, code::kCorrupt);
}

TEST(Bytes, FieldsAndBounds) {
  // 3 + 6 + 8 = 17 bytes, so the three fields fill the buffer with no gap.
  std::uint8_t buf[17] = {};
  MutByteSpan m(buf);
  ASSERT_TRUE(bytes::write_u24(m, 0, 0xABCDEF));  // bytes 0..2
  ASSERT_TRUE(bytes::write_u48(m, 3, 0x123456789ABC));
  ASSERT_TRUE(bytes::write_f64(m, 9, -2.5));
  EXPECT_EQ(buf[0], 0xAB);
  EXPECT_EQ(*bytes::read_u24(buf, 0), 0xABCDEFu);
  EXPECT_EQ(*bytes::read_u48(buf, 3), 0x123456789ABCu);
  EXPECT_EQ(*bytes::read_f64(buf, 9), -2.5);
  // Little-endian puts the lowest byte first. This overwrites bytes 0 to 3, so it has to follow
  // the reads above.
  ASSERT_TRUE(bytes::write_le_u32(m, 0, 0x01020304));
  EXPECT_EQ(buf[0], 0x04);
  EXPECT_EQ(*bytes::read_le_u32(buf, 0), 0x01020304u);

  // 13 + 4 ends exactly at 17, the buffer's size; starting at 14 is one byte too far.
  EXPECT_TRUE(bytes::read_u32(buf, 13));
  EXPECT_EQ(detail_of(bytes::read_u32(buf, 14)), "byte window reaches past the end of the buffer");
  // SIZE_MAX - 1 + 4 would wrap to 2 and look in bounds, so the overflow must be caught before the
  // end is compared.
  EXPECT_EQ(detail_of(bytes::read_u32(buf, SIZE_MAX - 1)), "byte window offset overflowed");
  // The width check comes before the bounds checks.
  EXPECT_EQ(detail_of(bytes::write_u24(m, 100, 0x1000000)), "value does not fit in a 24-bit field");
  EXPECT_EQ(detail_of(bytes::write_u48(m, 0, std::uint64_t{1} << 48)), "value does not fit in a 48-bit field");
  EXPECT_EQ(detail_of(bytes::window(buf, 10, 8)), "byte window reaches past the end of the buffer");
  // An empty window may start at the very end.
  EXPECT_EQ(bytes::window(buf, 17, 0)->size(), 0u);
}

TEST(ByteReader, AdvancesAndKeepsPositionOnFailure) {
  const std::uint8_t buf[7] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  ByteReader r(buf);
  EXPECT_EQ(*r.u16(), 0x0102);
  EXPECT_EQ(*r.u32(), 0x03040506u);
  // One byte is left and two are asked for; the position must stay at 6 for the u8 below to read
  // 0x07.
  EXPECT_FALSE(r.u16());
  EXPECT_EQ(r.position(), 6u);
  EXPECT_EQ(*r.u8(), 0x07);
  auto empty = r.take(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(r.take(1));
  EXPECT_EQ(r.position(), 7u);
}

TEST(Buffer, FailpointFailsExactlyTheNthCall) {
  const auto before = buffer::allocation_stats();
  // Counts calls, not bytes: the zero-length request is the second, the next one fails, and the
  // fourth succeeds again without disarming.
  buffer::fail_allocation_after(3);
  EXPECT_TRUE(buffer::try_zeroed(10));
  EXPECT_TRUE(buffer::try_zeroed(0));
  auto third = buffer::try_zeroed(10);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().extended_code, code::kNoMem);
  EXPECT_EQ(third.error().detail(), "an injected allocation failure");
  EXPECT_TRUE(buffer::try_zeroed(10));
  EXPECT_EQ(buffer::allocations_since_armed(), 4u);
  buffer::clear_allocation_failpoint();
  const auto after = buffer::allocation_stats();
  EXPECT_GE(after.buffers - before.buffers, 3u);
  // The successful calls asked for 10 + 0 + 10 bytes.
  EXPECT_GE(after.bytes - before.bytes, 20u);

  const std::uint8_t src[3] = {1, 2, 3};
  EXPECT_EQ(*buffer::try_copy_of(src), (ByteVec{1, 2, 3}));
}

// Each thread counts its own allocations; a reader on another thread sees a
// live thread's counts and, once the thread has ended, what it left behind,
// exactly.
TEST(Buffer, CountsOfOtherThreadsAreExactWhileLiveAndAfterTheyEnd) {
  const auto before = buffer::allocation_stats();
  // The first semaphore tells the reader that 100 allocations are done; the second holds the
  // worker there, alive and idle, so the live counts can be compared exactly.
  std::binary_semaphore counted{0}, may_end{0};
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(buffer::try_zeroed(7));
    counted.release();
    may_end.acquire();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(buffer::try_zeroed(3));
  });
  counted.acquire();
  const auto live = buffer::allocation_stats();
  EXPECT_EQ(live.buffers - before.buffers, 100u);
  EXPECT_EQ(live.bytes - before.bytes, 700u);
  may_end.release();
  worker.join();
  const auto ended = buffer::allocation_stats();
  EXPECT_EQ(ended.buffers - before.buffers, 150u);
  // 100 * 7 + 50 * 3 = 850, with the worker's share kept after it ended.
  EXPECT_EQ(ended.bytes - before.bytes, 850u);
}

TEST(PageBuffer, ExactlyOnePage) {
  EXPECT_EQ(detail_of(PageBuffer::from_bytes(512, ByteVec(511))), "page buffer is not exactly one page long");
  auto page = PageBuffer::zeroed(512);
  ASSERT_TRUE(page);
  // 508 is the last offset where four bytes fit in 512.
  ASSERT_TRUE(page->write_u32(508, 0xDEADBEEF));
  EXPECT_EQ(*page->read_u32(508), 0xDEADBEEFu);
  EXPECT_FALSE(page->read_u32(509));
}

TEST(PageGeometry, SizesIdsAndOffsets) {
  // The encoded 1 means 65536, which a 16-bit field cannot hold.
  EXPECT_EQ(base::PageSize::from_encoded(1)->get(), 65536u);
  EXPECT_EQ(detail_of(base::PageSize::from_encoded(0)), "page size is outside the 512..65536 range");
  EXPECT_EQ(detail_of(base::PageSize::from_encoded(256)), "page size is outside the 512..65536 range");
  EXPECT_EQ(detail_of(base::PageSize::from_encoded(1000)), "page size is not a power of two");
  EXPECT_EQ(base::PageSize::from_encoded(32768)->get(), 32768u);
  EXPECT_EQ(detail_of(base::PageSize::make(131072)), "page size is outside the 512..65536 range");

  auto p512 = *base::PageSize::make(512);
  // 512 - 32 reserved bytes leaves 480, the least allowed; 33 would leave 479.
  EXPECT_EQ(*p512.usable(32), 480u);
  EXPECT_EQ(detail_of(p512.usable(33)), "usable page size is below the 480-byte minimum");
  EXPECT_EQ(detail_of(p512.usable(255)), "usable page size is below the 480-byte minimum");

  EXPECT_EQ(detail_of(PageId::from_persisted(0)), "page number zero where a page was required");
  PageId one = *PageId::from_persisted(1);
  EXPECT_EQ(one.to_string(), "1");
  // 10000 / 4096 is rounded down, so a partial last page is not counted. A page size of 0 gives 0
  // pages, and 2^50 / 512 = 2^41 is capped at the largest 32-bit number.
  EXPECT_EQ(page::page_count(4096, 10000), 2u);
  EXPECT_EQ(page::page_count(0, 10000), 0u);
  EXPECT_EQ(page::page_count(512, std::uint64_t{1} << 50), 4294967295u);
  // Pages count from 1, so page 3 starts at (3 - 1) * 4096 = 8192.
  EXPECT_EQ(page::page_offset(4096, *PageId::from_persisted(3)), 8192u);
  EXPECT_EQ(detail_of(page::offset_within_page(4096, one, 4096)), "offset reaches past the end of the page");
  EXPECT_EQ(*page::offset_within_page(4096, *PageId::from_persisted(2), 10), 4106u);
  // The product is close to 2^48 and must be computed in 64 bits.
  EXPECT_EQ(page::file_size(65536, 4294967295u), 65536ull * 4294967295ull);
}

}  // namespace
}  // namespace qv
