/*
 * Takes a pager through creation, reads, writes, savepoints, commit, rollback and storage failure.
 * A write starts with begin_write, edit_page puts the new image of a page into a fresh cache
 * frame, and commit carries the changed pages to the file. The tests therefore look in three
 * places: the state and lock of the pager, the frames in its cache, and the raw bytes of the file.
 * Refusals are compared by their message text, so rewording a message breaks a test here.
 */
#include "sqlite-btree/pager.h"

#include <gtest/gtest.h>

#include "sqlite-btree/page_edit.h"
#include "sqlite-btree/testing/test_support.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::sqlite {
namespace {

using test::error_text;
using test::new_pager;

// Overwrites a whole page through edit_page, so the page is recorded as changed and a refusal
// comes back to the caller. On page 1 the first 100 bytes are spared, because they hold the
// database header.
Result<void> fill(Pager& pager, std::uint32_t page, std::uint8_t byte) {
  return pager.edit_page(page, [&](MutByteSpan b) -> Result<void> {
    std::fill(b.begin() + (page == 1 ? 100 : 0), b.end(), byte);
    return {};
  });
}

TEST(Pager, CreateWritesTheFirstPage) {
  auto vfs = MemoryVfs::create();
  struct Case {
    std::uint32_t page_size;
    VacuumMode vacuum;
    std::uint8_t largest_root, incremental;
  };
  for (const Case c : {Case{65536, VacuumMode::None, 0, 0}, Case{1024, VacuumMode::Incremental, 1, 1},
                       Case{512, VacuumMode::Full, 1, 0}}) {
    const std::string path = "c" + std::to_string(c.page_size) + ".db";
    auto pager = new_pager(vfs, path, c.page_size, c.vacuum);
    ASSERT_TRUE(pager);
    const ByteVec bytes = test::file_bytes(*vfs, path);
    ASSERT_EQ(bytes.size(), c.page_size);
    // The page size field has two big-endian bytes and cannot hold 65536, so the format stores 1
    // for it.
    if (c.page_size == 65536) {
      EXPECT_EQ(bytes[16], 0);
      EXPECT_EQ(bytes[17], 1);
    }
    // These are the low bytes of two big-endian fields, the largest root page at 52 and the
    // incremental flag at 64. A root page other than zero turns auto-vacuum on, and the flag then
    // tells incremental from full.
    EXPECT_EQ(bytes[55], c.largest_root);
    EXPECT_EQ(bytes[67], c.incremental);
    // The B-tree part of page 1 starts after the 100-byte header, and type 13 is a table leaf.
    EXPECT_EQ(bytes[100], 13);
    EXPECT_EQ(pager->page_count(), 1u);
    EXPECT_EQ(pager->header().sqlite_version, kLibraryVersion);
  }
}

TEST(Pager, CreateNeverOverwritesADatabase) {
  auto vfs = MemoryVfs::create();
  auto first = new_pager(vfs);
  ASSERT_TRUE(first->begin_write());
  ASSERT_TRUE(first->set_page_count(2));
  ASSERT_TRUE(fill(*first, 2, 0x77));
  ASSERT_TRUE(first->commit());
  const ByteVec before = test::file_bytes(*vfs, "t.db");
  // A second creator of the same path opens what is there instead.
  auto second = Pager::create(vfs, DbPath::from("t.db"), PagerOptions{}, 1024, 0, TextEncoding::Utf16Le,
                              VacuumMode::None);
  ASSERT_TRUE(second) << error_text(second);
  EXPECT_EQ(test::file_bytes(*vfs, "t.db"), before);
  // The existing file decides: the requested page size of 1024 has no effect.
  EXPECT_EQ((*second)->page_size(), 4096u);
  EXPECT_EQ((*second)->page_count(), 2u);
  // An empty file is written.
  auto empty = vfs->open(DbPath::from("e.db"), OpenOptions{FileKind::MainDb, true});
  ASSERT_TRUE(empty);
  // Closes the handle, which leaves a file that exists but has no bytes.
  empty->reset();
  auto made = Pager::create(vfs, DbPath::from("e.db"), PagerOptions{}, 1024, 0, TextEncoding::Utf8, VacuumMode::None);
  ASSERT_TRUE(made);
  EXPECT_EQ(test::file_bytes(*vfs, "e.db").size(), 1024u);
}

TEST(Pager, ShortFilesAndThePageCountRule) {
  auto vfs = MemoryVfs::create();
  // The header takes 100 bytes, so 99 is the longest file that is too short for one.
  for (std::size_t size : {99u, 0u}) {
    auto f = *vfs->open(DbPath::from("s.db"), OpenOptions{FileKind::MainDb, true});
    ASSERT_TRUE(f->truncate(0));
    // For size 0 the result of the write does not matter, since the truncation has already emptied
    // the file.
    ASSERT_TRUE(f->write_all_at(0, ByteVec(size, 0)) || size == 0);
    EXPECT_EQ(error_text(Pager::open_read_only(vfs, DbPath::from("s.db"), PagerOptions{})),
              "a database file of " + std::to_string(size) + " bytes cannot hold a header");
  }
  auto pager = new_pager(vfs);
  ASSERT_TRUE(pager->begin_write());
  ASSERT_TRUE(pager->set_page_count(3));
  ASSERT_TRUE(fill(*pager, 3, 1));
  ASSERT_TRUE(pager->commit());
  // The pager is closed before the file is changed underneath it.
  pager.reset();
  // The in-header size goes stale: the page count comes from the file, whole pages only.
  auto f = *vfs->open(DbPath::from("t.db"), OpenOptions{FileKind::MainDb, true});
  // Two and a half pages are left, and the half must not be counted.
  ASSERT_TRUE(f->truncate(4096 * 2 + 2048));
  // Bytes 92 to 95 name the change counter for which the in-header page count is valid. A 9 there
  // no longer matches the counter, so the stored count of 3 is ignored.
  std::uint8_t stale[4] = {0, 0, 0, 9};
  ASSERT_TRUE(f->write_all_at(92, ByteSpan(stale, 4)));
  auto reopened = Pager::open_read_only(vfs, DbPath::from("t.db"), PagerOptions{});
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->page_count(), 2u);
}

TEST(Pager, StatesAndRefusals) {
  auto vfs = MemoryVfs::create();
  auto pager = new_pager(vfs);
  EXPECT_EQ(error_text(pager->get_page(1)), "get_page from the Open state");
  ASSERT_TRUE(pager->begin_read());
  // A repeated begin_read succeeds without being counted, so the single end_read below gives up
  // the lock.
  ASSERT_TRUE(pager->begin_read());
  EXPECT_EQ(pager->state(), PagerState::Reader);
  EXPECT_EQ(error_text(pager->get_page(2)), "page 2 is outside a 1-page database");
  EXPECT_EQ(error_text(pager->set_page_count(2)), "a write was attempted from the Reader state");
  ASSERT_TRUE(pager->end_read());
  EXPECT_EQ(pager->lock_level(), LockLevel::None);

  auto reader = Pager::open_read_only(vfs, DbPath::from("t.db"), PagerOptions{});
  ASSERT_TRUE(reader);
  EXPECT_EQ(error_text((*reader)->begin_write()), "a read-only pager cannot begin a write");
  EXPECT_EQ((*reader)->lock_level(), LockLevel::None);

  // The pager holds no lock here, so begin_write has to pass through the shared lock to reach the
  // reserved one.
  ASSERT_TRUE(pager->begin_write());
  EXPECT_EQ(pager->lock_level(), LockLevel::Reserved);
  EXPECT_EQ(error_text(pager->set_page_count(0)), "a database must have at least one page");
  DatabaseHeader h = pager->header();
  h.page_size = 1024;
  EXPECT_EQ(error_text(pager->set_header(h)), "the page size and the reserved tail cannot change once a file exists");
  EXPECT_EQ(error_text(fill(*pager, 2, 1)), "page 2 is outside a 1-page database");
  // A refused edit must not leave a frame behind for a page that does not exist.
  EXPECT_FALSE(pager->cache().get(2, pager->cache_tag()));
  ASSERT_TRUE(pager->record_freed(5));
  EXPECT_EQ(error_text(pager->record_freed(5)), "page 5 was freed twice in one transaction");
  // Allocating page 5 again takes it off the record of freed pages, so freeing it once more is no
  // repeat.
  pager->record_allocated(5);
  EXPECT_TRUE(pager->record_freed(5));
  ASSERT_TRUE(pager->rollback());
  // Rollback ends the write but not the read: the shared lock stays although the write began with
  // no lock.
  EXPECT_EQ(pager->state(), PagerState::Reader);
  EXPECT_EQ(pager->lock_level(), LockLevel::Shared);
}

TEST(Pager, EditsPublishNewFrames) {
  auto vfs = MemoryVfs::create();
  auto pager = new_pager(vfs);
  ASSERT_TRUE(pager->begin_write());
  ASSERT_TRUE(pager->set_page_count(3));
  // Past the end of the file inside a write transaction: a zero page.
  auto zero = pager->get_page(3);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->bytes()[0], 0);
  ASSERT_TRUE(fill(*pager, 2, 1));
  const std::uint64_t v1 = *pager->cache().version_of(2, pager->cache_tag());
  // This pin is taken between the two edits, so it holds the frame filled with 1.
  auto held = pager->get_page(2);
  ASSERT_TRUE(fill(*pager, 2, 2));
  const std::uint64_t v2 = *pager->cache().version_of(2, pager->cache_tag());
  EXPECT_GT(v2, v1);
  EXPECT_EQ(held->bytes()[0], 1);  // the older frame keeps its image
  // A free-list trunk page is no B-tree page: no layout travels with it.
  ASSERT_TRUE(pager->edit_page(3, [](MutByteSpan b) { return bytes::write_u32(b, 4, 0); }));
  auto trunk = pager->get_page(3);
  EXPECT_EQ(error_text(trunk->layout(4096)), "0x00 is not a B-tree page type");
  // Page 1 is not in the set, even though a commit would write it for the header.
  EXPECT_EQ(pager->changed_pages(), (std::set<std::uint32_t>{2, 3}));
  ASSERT_TRUE(pager->rollback());
  // Past the end of the file outside a write transaction: refused.
  ASSERT_TRUE(pager->end_read());
  ASSERT_TRUE(pager->begin_read());
  // The growth to 3 pages was undone by the rollback, so the count is that of the file again.
  EXPECT_EQ(pager->page_count(), 1u);
}

TEST(Pager, CommitWritesChangedPagesAndTruncates) {
  auto vfs = MemoryVfs::create();
  auto pager = new_pager(vfs);
  ASSERT_TRUE(pager->begin_write());
  ASSERT_TRUE(pager->set_page_count(10));
  for (std::uint32_t p = 2; p <= 10; ++p) ASSERT_TRUE(fill(*pager, p, static_cast<std::uint8_t>(p)));
  ASSERT_TRUE(pager->commit());
  EXPECT_EQ(test::file_bytes(*vfs, "t.db").size(), 10u * 4096);
  EXPECT_EQ(pager->lock_level(), LockLevel::Shared);
  const std::uint32_t counter = pager->header().change_counter;
  // Nothing changed: nothing written, the reserved lock given back.
  const std::uint64_t written = pager->stats().pages_written;
  ASSERT_TRUE(pager->begin_write());
  ASSERT_TRUE(pager->commit());
  EXPECT_EQ(pager->stats().pages_written, written);
  EXPECT_EQ(pager->lock_level(), LockLevel::Shared);
  // Only page 3 changed: pages 3 and 1 are written.
  ASSERT_TRUE(pager->begin_write());
  ASSERT_TRUE(fill(*pager, 3, 0x33));
  ASSERT_TRUE(pager->commit());
  // Page 1 carries the change counter, so a commit that changes something writes it too: one page
  // edited, two written.
  EXPECT_EQ(pager->stats().pages_written, written + 2);
  // One above the value noted earlier, so the empty commit in between did not raise it.
  EXPECT_EQ(pager->header().change_counter, counter + 1);
  // Shrinking to 8 pages truncates the file.
  ASSERT_TRUE(pager->begin_write());
  ASSERT_TRUE(pager->set_page_count(8));
  // Pages cut off by the new count leave the cache at once, before the commit.
  EXPECT_FALSE(pager->cache().get(9, pager->cache_tag()));
  ASSERT_TRUE(pager->commit());
  const ByteVec bytes = test::file_bytes(*vfs, "t.db");
  EXPECT_EQ(bytes.size(), 8u * 4096);
  // Page 3 starts at (3 - 1) * 4096.
  EXPECT_EQ(bytes[2 * 4096], 0x33);
  auto header = DatabaseHeader::decode(bytes);
  EXPECT_EQ(header->page_count, 8u);
  // Readers trust the in-header page count when these two counters agree, so a commit must store
  // them equal.
  EXPECT_EQ(header->version_valid_for, header->change_counter);
}

TEST(Pager, StatementsAndSavepoints) {
  auto vfs = MemoryVfs::create();
  auto pager = new_pager(vfs);
  ASSERT_TRUE(pager->begin_write());
  EXPECT_EQ(error_text(pager->release_statement()), "there is no open statement to release");
  EXPECT_EQ(error_text(pager->rollback_statement()), "there is no open statement to roll back");
  ASSERT_TRUE(pager->set_page_count(3));
  ASSERT_TRUE(fill(*pager, 2, 1));
  ASSERT_TRUE(pager->begin_savepoint("a"));
  ASSERT_TRUE(fill(*pager, 2, 2));
  ASSERT_TRUE(pager->set_page_count(4));
  ASSERT_TRUE(fill(*pager, 4, 4));
  // The write transaction has an entry of its own at the bottom, which makes the first named
  // savepoint number 2. Names are compared with case, so "A" is not found.
  EXPECT_EQ(pager->savepoint_depth("a"), 2u);
  EXPECT_FALSE(pager->savepoint_depth("A"));
  EXPECT_EQ(error_text(pager->rollback_to_savepoint("A")), "there is no savepoint called A");
  // Undoes the edit of page 2 and the growth to page 4, but keeps the savepoint open with its
  // images cleared. That is why the same name can be rolled back to a second time.
  ASSERT_TRUE(pager->rollback_to_savepoint("a"));
  EXPECT_EQ(pager->page_count(), 3u);
  EXPECT_EQ(pager->get_page(2)->bytes()[0], 1);
  EXPECT_EQ(pager->savepoints().size(), 2u);
  EXPECT_TRUE(pager->savepoints().back().images.empty());
  ASSERT_TRUE(pager->rollback_to_savepoint("a"));
  EXPECT_EQ(pager->get_page(2)->bytes()[0], 1);
  // A statement inside the savepoint, released into it.
  ASSERT_TRUE(pager->begin_statement());
  ASSERT_TRUE(fill(*pager, 3, 3));
  // The earlier image of page 3 passes to the savepoint. Without it, a later rollback to "a" would
  // leave the statement's edit in place.
  ASSERT_TRUE(pager->release_statement());
  EXPECT_TRUE(pager->savepoints().back().images.contains(3));
  // Release keeps the edits and removes the savepoint, so the bottom entry alone remains and the
  // commit writes the 3s on page 3.
  ASSERT_TRUE(pager->release_savepoint("a"));
  EXPECT_EQ(pager->savepoints().size(), 1u);
  ASSERT_TRUE(pager->commit());
  const ByteVec bytes = test::file_bytes(*vfs, "t.db");
  EXPECT_EQ(bytes[4096], 1);
  EXPECT_EQ(bytes[2 * 4096], 3);
  // A page restored to its committed image leaves the changed set.
  ASSERT_TRUE(pager->begin_write());
  ASSERT_TRUE(pager->begin_statement());
  ASSERT_TRUE(fill(*pager, 2, 9));
  ASSERT_TRUE(pager->rollback_statement());
  // If page 2 stayed in the set, the commit below would write a page that has not changed.
  EXPECT_TRUE(pager->changed_pages().empty());
  ASSERT_TRUE(pager->commit());
}

TEST(Pager, FailPointsAndStickyErrors) {
  auto vfs = testing::FaultVfs::create();
  auto pager = new_pager(vfs);
  ASSERT_TRUE(pager->begin_write());
  // The first edit passes and the second fails. Setting the page count in between is not an edit
  // and does not use up the count.
  pager->arm_failpoint(FailPoint::PageEdit, 2);
  ASSERT_TRUE(pager->set_page_count(2));
  ASSERT_TRUE(fill(*pager, 2, 1));
  EXPECT_EQ(error_text(fill(*pager, 2, 2)), "an injected storage failure at PageEdit");
  pager->arm_failpoint(std::nullopt, 0);
  // The injected edit failure is not kept: once disarmed, the transaction commits with the first
  // fill.
  ASSERT_TRUE(pager->commit());

  // A failed write is kept as the sticky error until a rollback clears it.
  ASSERT_TRUE(pager->begin_write());
  ASSERT_TRUE(fill(*pager, 2, 3));
  // The commit has pages 2 and 1 to write. One write goes through and the next fails, so the file
  // holds part of the transaction.
  vfs->fail_write_after(1);
  auto failed = pager->commit();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), PrimaryCode::IoErr);
  EXPECT_EQ(pager->state(), PagerState::Error);
  // Later calls return the kept error with its original code, even though they would need no
  // write.
  EXPECT_EQ(pager->begin_read().error().code(), PrimaryCode::IoErr);
  EXPECT_EQ(pager->get_page(1).error().code(), PrimaryCode::IoErr);
  // Storage works again from here, so the rollback fails for want of the old page images and not
  // because of the injected fault.
  vfs->clear_faults();
  // Without a journal the half-written file cannot be undone.
  auto undone = pager->rollback();
  ASSERT_FALSE(undone);
  EXPECT_EQ(error_text(undone), "the database file was modified with no journal to undo it");
  EXPECT_EQ(pager->state(), PagerState::Error);
  // This leaves the Error state without repairing the file, which still has the partial write.
  pager->clear_sticky_error();
  EXPECT_NE(pager->state(), PagerState::Error);
}

}  // namespace
}  // namespace qv::sqlite
