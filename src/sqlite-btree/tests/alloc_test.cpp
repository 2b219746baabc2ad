// Page allocation, the free list, the pointer map and overflow chains.

#include "sqlite-btree/alloc.h"

#include <gtest/gtest.h>

#include "sqlite-btree/overflow.h"
#include "sqlite-btree/ptrmap.h"
#include "sqlite-btree/testing/test_support.h"

namespace qv::sqlite {
namespace {

using test::error_text;
using test::new_pager;

// Each test gets its own in-memory database with a write transaction already open, so its body can
// change pages at once. Nothing here commits, so the tests look at the pager's own state. vfs must
// stay declared before pager: members are initialised in declaration order, and the pager is built
// from vfs.
struct Db {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  std::unique_ptr<Pager> pager;
  explicit Db(std::uint32_t page_size = 1024, VacuumMode vacuum = VacuumMode::None)
      : pager(new_pager(vfs, "a.db", page_size, vacuum)) {
    EXPECT_TRUE(pager->begin_write());
  }
  // On failure this records the error text and returns 0. Pages are numbered from 1, so 0 can't be
  // mistaken for an allocated page in the caller's comparison.
  std::uint32_t allocate() {
    auto p = alloc::allocate_page(*pager);
    EXPECT_TRUE(p) << error_text(p);
    return p.value_or(0);
  }
};

// The lock byte sits at offset 2^30. With 65536-byte pages that is 16384 whole pages in, so page
// 16385 holds it. The database is set to 16384 pages, the next page in line is the reserved one,
// and the allocator has to hand out 16386 while the page count still covers the page it passed
// over.
TEST(Alloc, GrowsSkippingTheLockBytePage) {
  Db db(65536);
  const std::uint32_t lock = alloc::lock_byte_page(65536);
  EXPECT_EQ(lock, 16385u);
  ASSERT_TRUE(db.pager->set_page_count(lock - 1));
  EXPECT_EQ(db.allocate(), lock + 1);
  EXPECT_EQ(db.pager->page_count(), lock + 1);
  EXPECT_EQ(error_text(alloc::free_page(*db.pager, lock)),
            "page " + std::to_string(lock) + " is reserved by the file format and cannot be freed");
}

TEST(Alloc, PointerMapPagesAreSkippedAndKept) {
  Db db(1024, VacuumMode::Full);
  // Usable 1024: 204 entries per map page, runs of 205 pages from page 2.
  EXPECT_EQ(db.allocate(), 3u);  // page 2 is the first map page
  // The leading star unwraps the Result, so the expectation tests the bool inside and not merely
  // that the call succeeded.
  EXPECT_TRUE(*ptrmap::is_map_page(*db.pager, 2));
  ASSERT_TRUE(db.pager->set_page_count(206));
  EXPECT_EQ(db.allocate(), 208u);  // 207 is a map page
  // put takes the parent before the kind, while the entry read back lists the kind first: page 208
  // is a tree page whose parent is page 5.
  ASSERT_TRUE(ptrmap::put(*db.pager, 208, 5, ptrmap::kTreePage));
  EXPECT_EQ(*ptrmap::get(*db.pager, 208), (ptrmap::PtrmapEntry{ptrmap::kTreePage, 5}));
  // Page 3 is the first page that map page 2 describes, so its entry is at 0. Page 207 is a map
  // page and has no entry of its own, which comes back as an empty optional inside a successful
  // result.
  EXPECT_EQ(*ptrmap::entry_location(*db.pager, 3), (ptrmap::EntryLocation{2, 0}));
  EXPECT_FALSE(*ptrmap::entry_location(*db.pager, 207));
  // Freeing a page also rewrites its map entry, so the map and the free list agree. A second free
  // is refused, because a page listed twice could be handed out to two owners.
  ASSERT_TRUE(alloc::free_page(*db.pager, 208));
  EXPECT_EQ(ptrmap::get(*db.pager, 208)->value().kind, ptrmap::kFreePage);
  EXPECT_EQ(error_text(alloc::free_page(*db.pager, 208)), "page 208 is already on the freelist");
  // A map page past the end: get reports nothing, put refuses.
  EXPECT_FALSE(*ptrmap::get(*db.pager, 420));
  // Map pages fall at 2, 207 and 412 (2 + 2 * 205), and page 420 lies in the run that begins at
  // 412. The database ends at page 208, so there is no map page to write to.
  EXPECT_EQ(error_text(ptrmap::put(*db.pager, 420, 1, 5)), "page 420 needs map page 412, which is outside the database");
}

TEST(Alloc, FreeListTrunksAndLeaves) {
  Db db(1024);
  ASSERT_TRUE(db.pager->set_page_count(400));
  // usable/4 - 8 = 248 leaves fit a trunk.
  ASSERT_TRUE(alloc::free_page(*db.pager, 2));  // the first trunk
  // Pages 3 to 250 become leaves of trunk 2 and fill it exactly.
  for (std::uint32_t p = 3; p < 3 + 248; ++p) ASSERT_TRUE(alloc::free_page(*db.pager, p));
  EXPECT_EQ(db.pager->header().freelist_head, 2u);
  ASSERT_TRUE(alloc::free_page(*db.pager, 300));  // the trunk is full: a new head
  EXPECT_EQ(db.pager->header().freelist_head, 300u);
  // The count includes trunks: trunk 2, its 248 leaves and the new trunk 300 make 250.
  EXPECT_EQ(db.pager->header().freelist_count, 250u);
  auto list = alloc::freelist_pages(*db.pager);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 250u);
  EXPECT_EQ(list->front(), 300u);
  // The head trunk has no leaves: it is handed out itself.
  EXPECT_EQ(db.allocate(), 300u);
  EXPECT_EQ(db.pager->header().freelist_head, 2u);
  // With leaves, the last-listed leaf goes first and the trunk stays.
  EXPECT_EQ(db.allocate(), 250u);
  EXPECT_EQ(db.pager->header().freelist_head, 2u);
  // By number: a middle leaf, whose slot takes the last entry.
  ASSERT_TRUE(alloc::allocate_exact(*db.pager, 10));
  list = alloc::freelist_pages(*db.pager);
  // The list now reads 2, 3 to 9, 249, 11 to 248. Page 10 was leaf number 7 counting from 0, one
  // further along because the trunk comes first.
  EXPECT_EQ((*list)[8], 249u);  // slot of page 10 (trunk first, leaves from 3)
  EXPECT_EQ(error_text(alloc::allocate_exact(*db.pager, 10)), "page 10 was asked for by number but is not on the freelist");
  // The trunk itself while it lists leaves: its last leaf takes over.
  ASSERT_TRUE(alloc::allocate_exact(*db.pager, 2));
  // Pages 250, 10 and 249 have left the tail or moved, so 248 is the last leaf. It becomes the
  // trunk and must stop being a leaf, which is why it has to appear exactly once below.
  EXPECT_EQ(db.pager->header().freelist_head, 248u);
  list = alloc::freelist_pages(*db.pager);
  EXPECT_EQ(list->size(), db.pager->header().freelist_count);
  EXPECT_EQ(std::count(list->begin(), list->end(), 2u), 0);
  EXPECT_EQ(std::count(list->begin(), list->end(), 248u), 1);
  // Pages handed out are zero.
  EXPECT_EQ(db.pager->get_page(2)->bytes()[4], 0);
}

// Checks that bad requests and a damaged free list give an error that names the fault. The damage
// is repaired one step at a time, so each call gets past the check before it and reaches the next.
TEST(Alloc, Refusals) {
  Db db(1024);
  EXPECT_EQ(error_text(alloc::free_page(*db.pager, 1)), "page 1 cannot be freed");
  EXPECT_EQ(error_text(alloc::free_page(*db.pager, 5)), "page 5 is outside a 1-page database and cannot be freed");
  EXPECT_EQ(error_text(alloc::allocate_exact(*db.pager, 1)), "page 1 is reserved by the file format and cannot be allocated");
  ASSERT_TRUE(db.pager->set_page_count(3));
  DatabaseHeader h = db.pager->header();
  h.freelist_head = 9;
  h.freelist_count = 1;
  ASSERT_TRUE(db.pager->set_header(h));
  EXPECT_EQ(error_text(alloc::allocate_page(*db.pager)), "the freelist head is page 9 outside a 3-page database");
  h.freelist_head = 2;
  ASSERT_TRUE(db.pager->set_header(h));
  // In a trunk page bytes 0 to 3 hold the next trunk, bytes 4 to 7 the number of leaves, and the
  // leaf numbers follow from byte 8. A 1024-byte page has no room for 5000 leaves.
  ASSERT_TRUE(db.pager->edit_page(2, [](MutByteSpan b) { return bytes::write_u32(b, 4, 5000); }));
  EXPECT_EQ(error_text(alloc::allocate_page(*db.pager)), "freelist trunk page 2 claims 5000 leaves");
  ASSERT_TRUE(db.pager->edit_page(2, [](MutByteSpan b) -> Result<void> {
    QV_TRY_VOID(bytes::write_u32(b, 4, 1));
    return bytes::write_u32(b, 8, 0);
  }));
  EXPECT_EQ(error_text(alloc::allocate_page(*db.pager)), "a freelist leaf of page zero");
  ASSERT_TRUE(db.pager->edit_page(2, [](MutByteSpan b) { return bytes::write_u32(b, 8, 77); }));
  EXPECT_EQ(error_text(alloc::allocate_page(*db.pager)), "freelist trunk page 2 lists page 77 outside the database");
  // Trunk 2 still lists page 77, yet the injected failure is what comes back, so the failpoint
  // acts before the free list is examined.
  db.pager->arm_failpoint(FailPoint::Allocate, 1);
  EXPECT_EQ(error_text(alloc::allocate_page(*db.pager)), "an injected storage failure at Allocate");
}

TEST(Overflow, ChainsAreWrittenReadAndFreed) {
  Db db(1024, VacuumMode::Full);
  // Each overflow page starts with a 4-byte link to the next, leaving 1020 bytes for payload. The
  // payload of 2 * 1020 + 1 = 2041 bytes therefore needs a third page for a single byte.
  const std::uint64_t c = overflow::payload_per_page(1024);
  ByteVec payload(2 * c + 1);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  auto first = overflow::write_chain(*db.pager, payload);
  ASSERT_TRUE(first) << error_text(first);
  auto pages = overflow::chain_pages(*db.pager, payload.size(), 0, *first);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 3u);
  // Kind 3 marks the first page of a chain and kind 4 the later ones. A later page names the page
  // before it as parent; the first has parent 0, as write_chain is not told which tree page will
  // own it.
  EXPECT_EQ(*ptrmap::get(*db.pager, (*pages)[0]), (ptrmap::PtrmapEntry{3, 0}));
  EXPECT_EQ(*ptrmap::get(*db.pager, (*pages)[1]), (ptrmap::PtrmapEntry{4, (*pages)[0]}));
  EXPECT_EQ(*ptrmap::get(*db.pager, (*pages)[2]), (ptrmap::PtrmapEntry{4, (*pages)[1]}));
  EXPECT_EQ(*overflow::write_chain(*db.pager, {}), 0u);
  // The whole payload: 10 local bytes, the rest from the chain.
  ByteVec local(payload.begin(), payload.begin() + 10);
  ByteVec rest(payload.begin() + 10, payload.end());
  auto chain = overflow::write_chain(*db.pager, rest);
  auto read = overflow::read_payload(*db.pager, local, payload.size(), *chain, Limits::defaults());
  ASSERT_TRUE(read) << error_text(read);
  EXPECT_EQ(*read, payload);
  // Byte ranges map onto the pages.
  overflow::PayloadLocation at{200, 10, payload.size(), *chain, 5};
  auto pieces = overflow::locate(*db.pager, at, 5, 10);
  ASSERT_TRUE(pieces);
  ASSERT_EQ(pieces->size(), 2u);
  EXPECT_EQ((*pieces)[0], (overflow::PayloadPiece{205, 5, 5}));
  EXPECT_EQ((*pieces)[1], (overflow::PayloadPiece{4, 5, *chain}));
  EXPECT_EQ(overflow::locate(*db.pager, at, 0, 10)->size(), 1u);
  EXPECT_TRUE(overflow::locate(*db.pager, at, 0, 0)->empty());
  EXPECT_EQ(error_text(overflow::locate(*db.pager, at, 0, payload.size() + 1)),
            "bytes 0.." + std::to_string(payload.size() + 1) + " of a payload of " + std::to_string(payload.size()));
  ASSERT_TRUE(overflow::free_chain(*db.pager, payload.size(), 0, *first));
  // Only the first chain is freed. The second one, written for the read test, keeps its pages.
  EXPECT_EQ(db.pager->header().freelist_count, 3u);
}

TEST(Overflow, DamagedChains) {
  Db db(1024);
  const Limits limits = Limits::defaults();
  ASSERT_TRUE(db.pager->set_page_count(12));
  const std::uint64_t c = overflow::payload_per_page(1024);
  // Overwrites a page's link to the next overflow page, leaving its payload bytes alone.
  const auto link = [&](std::uint32_t page, std::uint32_t next) {
    ASSERT_TRUE(db.pager->edit_page(page, [&](MutByteSpan b) { return bytes::write_u32(b, 0, next); }));
  };
  link(7, 9);
  link(9, 7);
  EXPECT_EQ(error_text(overflow::read_payload(*db.pager, {}, 3 * c, 7, limits)), "an overflow chain that returns to page 7");
  // Reaching byte 25 * c means following 25 links, more than the 12 pages the database has.
  overflow::PayloadLocation at{0, 0, 30 * c, 7, 3};
  EXPECT_EQ(error_text(overflow::locate(*db.pager, at, 25 * c, 1)), "an overflow chain that loops");
  // Now 7 leads to 9 and the chain stops: 2 * c bytes of the 3 * c asked for, so c are missing.
  link(9, 0);
  EXPECT_EQ(error_text(overflow::read_payload(*db.pager, {}, 3 * c, 7, limits)),
            "an overflow chain ended " + std::to_string(c) + " bytes short");
  EXPECT_EQ(error_text(overflow::chain_pages(*db.pager, 3 * c, 0, 7)), "an overflow chain ended before its payload did");
  EXPECT_TRUE(overflow::chain_pages(*db.pager, 3 * c, 5, 0)->empty());
  const ByteVec ten(10, 1);
  EXPECT_TRUE(overflow::read_payload(*db.pager, ten, 10, 0, limits));
  EXPECT_EQ(error_text(overflow::read_payload(*db.pager, ten, 10, 7, limits)),
            "a complete payload that also has an overflow page");
  EXPECT_EQ(error_text(overflow::read_payload(*db.pager, ten, 20, 0, limits)),
            "a payload of 20 bytes with only 10 local and no overflow");
  Limits small = limits;
  // The length limit has its own error code, so the code is checked here as well as the text.
  small.set(Limit::Length, 100);
  auto too_big = overflow::read_payload(*db.pager, {}, 200, 7, small);
  EXPECT_EQ(too_big.error().code(), PrimaryCode::TooBig);
  EXPECT_EQ(error_text(too_big), "a payload of 200 bytes exceeds the length limit of 100");
  // 12 pages of 1024 bytes make 12288, so no chain in this file could hold the payload, and the
  // claimed size is refused.
  EXPECT_EQ(error_text(overflow::read_payload(*db.pager, {}, 1 << 20, 7, limits)),
            "a payload of 1048576 bytes in a database of 12288 bytes");
}

}  // namespace
}  // namespace qv::sqlite
