// The "-wal" file's headers and frames, and the shared-memory index.

#include "sqlite-journal/wal_format.h"

#include <gtest/gtest.h>

#include "sqlite-btree/testing/test_support.h"
#include "sqlite-journal/wal_index.h"
#include "vfs/memory.h"

namespace qv::sqlite {
namespace {

using test::error_text;

// Checks the log's byte format by round trips and by damaging one field at a time, then exercises
// the shared-memory index that maps pages to frames. A frame's checksum continues from the one
// before it, beginning with the log header's, and its salt must match the header's. The index
// tests change one index step by step, so later expectations rest on entries made earlier. The
// salt bytes all differ, so a swapped order would show.
const Salt kSalt = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(WalFormat, HeadersRoundTripAndRefuse) {
  for (const ChecksumOrder order : {ChecksumOrder::Big, ChecksumOrder::Little}) {
    // 65536 does not fit in 16 bits; the log header stores the page size in four bytes, so it
    // appears there unencoded.
    const WalHeader h = WalHeader::make(65536, 9, kSalt, order);
    const auto bytes = h.encode();
    // The lowest bit of the magic gives the byte order used for checksums: 0x82 at the end for
    // little, 0x83 for big. The header's own fields are big-endian in both cases.
    EXPECT_EQ(bytes::load_be(&bytes[0], 4), order == ChecksumOrder::Little ? 0x377F0682u : 0x377F0683u);
    EXPECT_EQ(bytes::load_be(&bytes[8], 4), 65536u);
    EXPECT_EQ(*WalHeader::decode(bytes), h);
  }
  auto bytes = WalHeader::make(4096, 0, kSalt, ChecksumOrder::Little).encode();
  auto changed = bytes;
  // This and the next two changes also break the checksum, yet each gets its own message, so
  // magic, version and page size must be tested before the checksum.
  bytes::store_be(&changed[0], 4, 0x377F0684u);
  EXPECT_EQ(error_text(WalHeader::decode(changed)), "a write-ahead log with an unrecognised magic");
  changed = bytes;
  bytes::store_be(&changed[4], 4, 3007001);
  EXPECT_EQ(error_text(WalHeader::decode(changed)), "a write-ahead log of format version 3007001");
  changed = bytes;
  bytes::store_be(&changed[8], 4, 1000);
  EXPECT_EQ(error_text(WalHeader::decode(changed)), "page size is not a power of two");
  changed = bytes;
  // Byte 27 lies in the stored checksum, which starts at byte 24. The other fields stay valid,
  // leaving the checksum as the sole complaint.
  changed[27] ^= 1;
  EXPECT_EQ(error_text(WalHeader::decode(changed)), "a write-ahead log header whose checksum is wrong");
  EXPECT_EQ(error_text(WalHeader::decode(ByteSpan(bytes).first(31))), "a write-ahead log shorter than its header");

  // Restarting adds one to the sequence and to the first half of the salt, and both wrap from
  // 0xFFFFFFFF to 0. The second half of the salt is replaced by the bytes passed in.
  WalHeader wrapped = WalHeader::make(4096, 0xFFFFFFFF, {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}, ChecksumOrder::Big);
  const WalHeader next = wrapped.restarted({9, 9, 9, 9});
  EXPECT_EQ(next.checkpoint_sequence, 0u);
  EXPECT_EQ(next.salt, (Salt{0, 0, 0, 0, 9, 9, 9, 9}));
  // The restarted header decodes only if its checksum was computed again over the new sequence and
  // salt.
  EXPECT_EQ(*WalHeader::decode(next.encode()), next);
}

TEST(WalFormat, FramesChainTheirChecksums) {
  const WalHeader h = WalHeader::make(1024, 0, kSalt, ChecksumOrder::Little);
  const ByteVec image(1024, 0x42);
  const auto head = *FrameHeader::encode(3, 0, kSalt, image, h.checksum, h.order);
  const FrameHeader f = *FrameHeader::decode(head);
  EXPECT_TRUE(FrameHeader::continues(f, head, image, h.checksum, kSalt, h.order));
  // Same frame, wrong predecessor: the checksum no longer follows on, so the frame is not part of
  // this chain.
  EXPECT_FALSE(FrameHeader::continues(f, head, image, WalChecksum{1, 1}, kSalt, h.order));
  // A salt that differs from the header's marks a frame left over from an earlier use of the log
  // file.
  EXPECT_FALSE(FrameHeader::continues(f, head, image, h.checksum, Salt{}, h.order));
  // The checksum here is right, but pages count from one, so a frame for page 0 is still rejected.
  const auto zero_page = *FrameHeader::encode(0, 0, kSalt, image, h.checksum, h.order);
  EXPECT_FALSE(FrameHeader::continues(*FrameHeader::decode(zero_page), zero_page, image, h.checksum, kSalt, h.order));
  EXPECT_EQ(error_text(FrameHeader::decode(ByteSpan(head).first(23))), "a write-ahead log frame shorter than its header");
  EXPECT_EQ(*frame_offset(1, 4096), 32u);
  // A frame is a 24-byte header plus the page, so frame 2 starts at 32 + 24 + 4096 = 4152.
  EXPECT_EQ(*frame_offset(2, 4096), 4152u);
  EXPECT_EQ(error_text(frame_offset(0, 4096)), "frame numbers in a write-ahead log start at one");
  EXPECT_EQ(error_text(FrameHeader::encode(1, 0, kSalt, ByteVec(20, 0), h.checksum, h.order)),
            "WAL checksum input is not a whole number of 8-byte blocks");
}

// Members are built in this order, each from the one before, and destroyed in reverse, so the
// index goes before the file whose shared memory it uses.
struct Index {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  std::unique_ptr<VfsFile> file = std::move(*vfs->open(DbPath::from("i.db"), OpenOptions{FileKind::MainDb, true}));
  WalIndex index{*file->shared_memory()};
};

TEST(WalIndex, TablesAndEntries) {
  // The first table holds 4062 frames because it shares its region with the index header; the next
  // holds 4096, ending at 4062 + 4096 = 8158. Entries count from one within their table.
  EXPECT_EQ(WalIndex::table_of(4062), 0u);
  EXPECT_EQ(WalIndex::entry_of(4062, 0), 4062u);
  EXPECT_EQ(WalIndex::table_of(4063), 1u);
  EXPECT_EQ(WalIndex::entry_of(4063, 1), 1u);
  EXPECT_EQ(WalIndex::entry_of(8158, 1), 4096u);
  EXPECT_EQ(WalIndex::table_of(8159), 2u);
  EXPECT_EQ(WalIndex::entry_of(8159, 2), 1u);
  EXPECT_EQ(WalIndex::table_of(0xFFFFFFFF), 0xFFFFFu);

  Index x;
  EXPECT_EQ(*x.index.backfill(), 0u);
  EXPECT_EQ(*x.index.read_mark(3), kMarkFree);
  EXPECT_EQ(error_text(x.index.read_mark(5)), "reader mark 5 does not exist");
  EXPECT_EQ(error_text(x.index.set_read_mark(5, 1)), "reader mark 5 does not exist");
  ASSERT_TRUE(x.index.reset_checkpoint_block());
  ASSERT_TRUE(x.index.append(5, 7));
  ASSERT_TRUE(x.index.append(9, 7));
  // The arguments are page, lowest frame and highest frame, and the newest match wins. Up to 8
  // that is frame 5, up to 9 it is frame 9, and between 6 and 8 there is none.
  EXPECT_EQ(**x.index.find_frame(7, 1, 8), 5u);
  EXPECT_EQ(**x.index.find_frame(7, 1, 9), 9u);
  EXPECT_FALSE(*x.index.find_frame(7, 6, 8));
  EXPECT_FALSE(*x.index.find_frame(0, 1, 9));
  // Colliding home slots take the next ones; slot 8191 wraps to 0.
  const std::uint32_t a = 1, b = 1 + 8192;
  ASSERT_TRUE(x.index.append(10, a));
  ASSERT_TRUE(x.index.append(11, b));
  EXPECT_EQ(**x.index.find_frame(a, 1, 20), 10u);
  EXPECT_EQ(**x.index.find_frame(b, 1, 20), 11u);
  // 383 is odd, so its multiples reach each remainder modulo 8192 and the search is sure to end.
  std::uint32_t wrap = 0;
  while ((std::uint64_t{wrap} * 383) % 8192 != 8191) ++wrap;
  ASSERT_TRUE(x.index.append(12, wrap));
  ASSERT_TRUE(x.index.append(13, wrap + 8192));
  EXPECT_EQ(**x.index.find_frame(wrap + 8192, 1, 20), 13u);
  // Truncating forgets what lies after the frame.
  ASSERT_TRUE(x.index.truncate_to(10));
  // Frame 11 is gone while frame 10, the limit itself, survives.
  EXPECT_FALSE(*x.index.find_frame(b, 1, 20));
  EXPECT_FALSE(*x.index.page_of(11));
  EXPECT_EQ(**x.index.page_of(10), a);
  // Neither limit removes anything here: zero leaves the entries as they were, and 4062 is the
  // last frame of the first table.
  ASSERT_TRUE(x.index.truncate_to(0));
  EXPECT_EQ(**x.index.page_of(10), a);
  ASSERT_TRUE(x.index.truncate_to(4062));
  EXPECT_EQ(**x.index.page_of(10), a);
  // Frame 1 clears its whole table and nothing before it.
  IndexHeader h;
  h.max_frame = 3;
  // The index header's page size field is 16 bits wide, so 1 stands for 65536.
  h.page_size_encoded = 1;
  ASSERT_TRUE(x.index.write_header(h));
  ASSERT_TRUE(x.index.set_backfill(2));
  // Appending frame 1 means that the log has started over, so the old entries go. The header and
  // the backfill count share that region and must survive.
  ASSERT_TRUE(x.index.append(1, 99));
  EXPECT_FALSE(*x.index.page_of(5));
  EXPECT_EQ(*x.index.backfill(), 2u);
  auto read = *x.index.header();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->max_frame, 3u);
  EXPECT_EQ(*read->page_size(), 65536u);
}

TEST(WalIndex, HeaderCopiesMustAgree) {
  Index x;
  // An index not yet written gives an empty value, not an error, which tells the caller to rebuild
  // it.
  EXPECT_FALSE(*x.index.header());
  IndexHeader h;
  h.max_frame = 4;
  ASSERT_TRUE(x.index.write_header(h));
  EXPECT_TRUE(*x.index.header());
  auto region = *x.index.region(0, false);
  std::uint8_t byte = 1;
  // The header is kept twice, 48 bytes each. Changing one byte in the second copy is what a reader
  // would see in the middle of an update, so neither copy is believed.
  ASSERT_TRUE(region->write(48 + 20, ByteSpan(&byte, 1)));
  EXPECT_FALSE(*x.index.header());
  ASSERT_TRUE(x.index.write_header(h));
  ByteVec copy(48);
  ASSERT_TRUE(region->read(0, copy));
  // Both copies are now changed alike, so agreement between them is not enough to be accepted.
  copy[12] = 0;
  ASSERT_TRUE(region->write(0, copy));
  ASSERT_TRUE(region->write(48, copy));
  EXPECT_FALSE(*x.index.header());
  ASSERT_TRUE(x.index.write_header(h));
  ASSERT_TRUE(region->read(0, copy));
  // Byte 44 belongs to the checksum at the header's end. The copies match and the other fields are
  // good, but the checksum fails.
  copy[44] ^= 1;
  ASSERT_TRUE(region->write(0, copy));
  ASSERT_TRUE(region->write(48, copy));
  EXPECT_FALSE(*x.index.header());
  ASSERT_TRUE(x.index.invalidate_header());
  EXPECT_FALSE(*x.index.header());
}

}  // namespace
}  // namespace qv::sqlite
