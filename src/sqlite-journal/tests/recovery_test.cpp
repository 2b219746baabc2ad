// Pagers with rollback journals: commit, rollback, crashed writers and opening with recovery.

#include "sqlite-journal/recovery.h"

#include <gtest/gtest.h>

#include "sqlite-btree/testing/test_support.h"
#include "sqlite-journal/multi_commit.h"
#include "sqlite-journal/rollback_journal.h"
#include "sqlite-journal/super_journal.h"
#include "vfs/memory.h"

namespace qv::sqlite {
namespace {

using test::error_text;
using transaction::JournalMode;

// Drives pagers over in-memory files through commits, rollbacks and staged crashes, then compares
// what a pager sees with the raw bytes in the file. Tests start from write_pages, which commits a
// known byte per page, so an old value such as 10 + 2 = 12 proves a rollback. A crash is staged by
// running commit_phase_one and then dropping the pager, which leaves new pages in the file beside
// their journal. Opening a database also runs recovery, so the order in which connections are
// opened decides who finds that journal. The page size must equal that of a newly created
// database, since byte_of computes file offsets from it.
constexpr std::uint32_t kPage = 4096;

recovery::OpenSettings settings_with(JournalMode mode = JournalMode::Delete, bool writable = true) {
  recovery::OpenSettings s;
  s.journal_mode = mode;
  s.writable = writable;
  return s;
}

// A failed open is recorded with its error text and gives null. EXPECT is used because ASSERT can
// leave only a function that returns void.
std::unique_ptr<Pager> open(const VfsRef& vfs, std::string_view path, recovery::OpenSettings s = settings_with()) {
  auto p = recovery::open_database(vfs, DbPath::from(path), s);
  EXPECT_TRUE(p) << error_text(p);
  return p ? std::move(*p) : nullptr;
}

// The first 100 bytes of page 1 are the database header and are left alone, so the file stays
// readable. Elsewhere the whole page gets one value, which is why the tests can judge a page by
// its first byte.
Result<void> fill(Pager& pager, std::uint32_t page, std::uint8_t byte) {
  return pager.edit_page(page, [&](MutByteSpan b) -> Result<void> {
    std::fill(b.begin() + (page == 1 ? 100 : 0), b.end(), byte);
    return {};
  });
}

// Grows the database to `pages` pages, page p filled with `base + p`.
void write_pages(Pager& pager, std::uint32_t pages, std::uint8_t base) {
  // The write transaction comes first, then the growth, because pages past the old end must exist
  // before they are edited. The count is raised but not lowered, so a smaller `pages` leaves the
  // rest of the database alone.
  ASSERT_TRUE(pager.begin_write());
  if (pager.page_count() < pages) { ASSERT_TRUE(pager.set_page_count(pages)); }
  // Page 1 is skipped because it carries the header. With base 20, pages 2 to 4 get 22, 23 and 24.
  for (std::uint32_t p = 2; p <= pages; ++p) ASSERT_TRUE(fill(pager, p, static_cast<std::uint8_t>(base + p)));
  // The commit ends the write but leaves the pager in a read transaction, so a test that needs the
  // shared lock gone has to call end_read.
  auto c = pager.commit();
  ASSERT_TRUE(c) << error_text(c);
}

std::uint8_t byte_of(MemoryVfs& vfs, std::string_view path, std::uint32_t page) {
  // Reads the file itself, past any pager cache. Pages count from one, so page 3 starts at 2 *
  // 4096 = 8192; the 64-bit factor keeps the product from wrapping.
  return vfs.snapshot(DbPath::from(path))->at((page - 1) * std::uint64_t{kPage});
}

TEST(PagerJournal, RollbackAfterThePhaseOneWrite) {
  auto vfs = MemoryVfs::create();
  auto pager = open(vfs, "a.db");
  write_pages(*pager, 3, 10);
  EXPECT_FALSE(vfs->contains(DbPath::from("a.db-journal")));
  ASSERT_TRUE(pager->begin_write());
  ASSERT_TRUE(pager->set_page_count(6));
  for (std::uint32_t p = 2; p <= 6; ++p) ASSERT_TRUE(fill(*pager, p, 0x77));
  // Stops halfway through a commit: the new pages are in the database file, but the journal that
  // can undo them is still there.
  ASSERT_TRUE(*pager->commit_phase_one());
  EXPECT_EQ(byte_of(*vfs, "a.db", 2), 0x77);
  // This holds while the writing pager is still open, so a true answer alone does not mean that
  // the writer has died.
  EXPECT_TRUE(*journal_is_hot(*vfs, DbPath::from("a.db")));
  ASSERT_TRUE(pager->rollback());
  EXPECT_EQ(byte_of(*vfs, "a.db", 2), 12);
  // Pages 4 to 6 had no earlier image to restore; cutting the file back to three pages is what
  // removes them.
  EXPECT_EQ(vfs->snapshot(DbPath::from("a.db"))->size(), 3u * kPage);
  EXPECT_EQ(pager->page_count(), 3u);
  EXPECT_FALSE(vfs->contains(DbPath::from("a.db-journal")));
  // Before phase one nothing reaches the file.
  ASSERT_TRUE(pager->begin_write());
  ASSERT_TRUE(fill(*pager, 2, 0x66));
  // The counter is read before the rollback, so an equal value afterwards shows that undoing an
  // unwritten edit costs no page write. The next get_page must then give 12 and not the edited
  // 0x66.
  const std::uint64_t written = pager->stats().pages_written;
  ASSERT_TRUE(pager->rollback());
  EXPECT_EQ(pager->stats().pages_written, written);
  EXPECT_EQ(pager->get_page(2)->bytes()[0], 12);
}

TEST(PagerJournal, MemoryJournalRollsBack) {
  auto vfs = MemoryVfs::create();
  auto pager = open(vfs, "m.db", settings_with(JournalMode::Memory));
  write_pages(*pager, 2, 1);
  ASSERT_TRUE(pager->begin_write());
  ASSERT_TRUE(fill(*pager, 2, 0x55));
  // The database file is already changed here, yet no journal file exists. The old image is held
  // in memory, so rollback can restore 1 + 2 = 3 just as long as this pager lives.
  ASSERT_TRUE(*pager->commit_phase_one());
  EXPECT_FALSE(vfs->contains(DbPath::from("m.db-journal")));
  ASSERT_TRUE(pager->rollback());
  EXPECT_EQ(byte_of(*vfs, "m.db", 2), 3);
}

TEST(PagerJournal, CommitIsBusyWhileAnotherReads) {
  auto vfs = MemoryVfs::create();
  auto writer = open(vfs, "b.db");
  write_pages(*writer, 2, 1);
  auto reader = open(vfs, "b.db");
  ASSERT_TRUE(reader->begin_read());
  ASSERT_TRUE(writer->begin_write());
  // A reader's shared lock does not stop a writer from starting or editing. The conflict shows at
  // commit, when the database file has to be written.
  ASSERT_TRUE(fill(*writer, 2, 9));
  auto busy = writer->commit();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), PrimaryCode::Busy);
  // Busy must leave the transaction usable: once the reader ends, the second commit succeeds
  // without the edit being made again.
  EXPECT_NE(writer->state(), PagerState::Error);
  ASSERT_TRUE(reader->end_read());
  ASSERT_TRUE(writer->commit());
  EXPECT_EQ(byte_of(*vfs, "b.db", 2), 9);
}

// A writer dies between writing the database file and finishing its journal;
// a pager that was already open finds the journal at its next read.
TEST(PagerJournal, ReadsRecoverAJournalLeftByACrashedWriter) {
  auto vfs = MemoryVfs::create();
  // Both pagers are opened before the crash, because opening afterwards would meet the journal at
  // once and not at begin_read. The writable one goes first and creates the file that the
  // read-only one then opens.
  auto survivor = open(vfs, "h.db");
  auto reader = open(vfs, "h.db", settings_with(JournalMode::Delete, false));
  {
    auto writer = open(vfs, "h.db");
    write_pages(*writer, 4, 20);
    ASSERT_TRUE(writer->begin_write());
    for (std::uint32_t p = 2; p <= 4; ++p) ASSERT_TRUE(fill(*writer, p, 0x99));
    ASSERT_TRUE(*writer->commit_phase_one());
    // Dropped here: its locks go, its journal stays.
  }
  EXPECT_TRUE(*journal_is_hot(*vfs, DbPath::from("h.db")));
  EXPECT_EQ(byte_of(*vfs, "h.db", 3), 0x99);
  // Replaying a journal writes to the database, which a read-only pager cannot do, so it reports
  // the journal instead of showing half-committed pages.
  EXPECT_EQ(error_text(reader->begin_read()),
            "the database has a hot journal and cannot be opened read-only until it is recovered");
  // The refused read must give its lock back; a shared lock left behind would block the survivor's
  // recovery just below.
  EXPECT_EQ(reader->lock_level(), LockLevel::None);
  // Starting the read replays the journal before any page is served. Page 3 returns to 20 + 3 = 23
  // in the pager and in the file, and the journal is removed.
  ASSERT_TRUE(survivor->begin_read());
  EXPECT_EQ(survivor->get_page(3)->bytes()[0], 23);
  EXPECT_FALSE(vfs->contains(DbPath::from("h.db-journal")));
  EXPECT_EQ(byte_of(*vfs, "h.db", 3), 23);
  ASSERT_TRUE(survivor->end_read());
  // The same pager that was refused works again without being reopened, and sees the four pages
  // that were added after it was opened.
  ASSERT_TRUE(reader->begin_read());
  EXPECT_EQ(reader->get_page(4)->bytes()[0], 24);
}

TEST(Recovery, OpeningDecidesOnJournalsAndLogs) {
  auto vfs = MemoryVfs::create();
  // A missing file is created with 4096-byte pages and a rollback journal.
  auto made = open(vfs, "new.db");
  EXPECT_EQ(made->page_size(), 4096u);
  EXPECT_EQ(made->journal_path(), DbPath::from("new.db-journal"));
  // An empty file is created afresh.
  ASSERT_TRUE((*vfs->open(DbPath::from("empty.db"), OpenOptions{FileKind::MainDb, true}))->truncate(0));
  EXPECT_EQ(open(vfs, "empty.db")->page_count(), 1u);
  // A journal without its database goes.
  ASSERT_TRUE((*vfs->open(DbPath::from("none.db-journal"), OpenOptions{FileKind::MainJournal, true}))->truncate(9));
  // False means that nothing was rolled back; the stray journal is deleted all the same.
  EXPECT_FALSE(*recovery::recover_if_hot(vfs, DbPath::from("none.db"), transaction::Synchronous::Full));
  EXPECT_FALSE(vfs->contains(DbPath::from("none.db-journal")));
  // A zeroed journal: a read-only open leaves it, a writable one deletes it.
  write_pages(*made, 2, 1);
  // 512 zero bytes make a journal with no valid header, so there is nothing to replay and the
  // read-only open is not refused.
  auto zeroed = *vfs->open(DbPath::from("new.db-journal"), OpenOptions{FileKind::MainJournal, true});
  ASSERT_TRUE(zeroed->write_all_at(0, ByteVec(512, 0)));
  EXPECT_TRUE(recovery::open_database(vfs, DbPath::from("new.db"), settings_with(JournalMode::Delete, false)));
  EXPECT_TRUE(vfs->contains(DbPath::from("new.db-journal")));
  // The commit inside write_pages left this pager reading. Ending the read drops its shared lock
  // before recovery works on the same file.
  ASSERT_TRUE(made->end_read());
  EXPECT_TRUE(recovery::recover_if_hot(vfs, DbPath::from("new.db"), transaction::Synchronous::Full));
  EXPECT_FALSE(vfs->contains(DbPath::from("new.db-journal")));
  // A journal whose database another connection holds a reserved lock on belongs to a live writer.
  ASSERT_TRUE(made->begin_write());
  ASSERT_TRUE(fill(*made, 2, 5));
  EXPECT_TRUE(vfs->contains(DbPath::from("new.db-journal")));
  // The call succeeds with false and leaves the journal in place. Deleting it would take away the
  // live writer's means to roll back, which the next step uses.
  EXPECT_FALSE(*recovery::recover_if_hot(vfs, DbPath::from("new.db"), transaction::Synchronous::Full));
  EXPECT_TRUE(vfs->contains(DbPath::from("new.db-journal")));
  ASSERT_TRUE(made->rollback());
  // A header that marks WAL mode gets a log whatever the settings.
  ASSERT_TRUE(made->begin_write());
  DatabaseHeader h = made->header();
  // Version 2 in both fields marks a write-ahead log database. The change goes through a normal
  // commit, so the next open reads it from page 1 and overrides the requested Delete mode.
  h.write_version = 2;
  h.read_version = 2;
  ASSERT_TRUE(made->set_header(h));
  ASSERT_TRUE(made->commit());
  auto wal_mode = open(vfs, "new.db");
  EXPECT_NE(wal_mode->wal(), nullptr);
  EXPECT_FALSE(wal_mode->journal_path());
}

TEST(Recovery, AReadOnlyOpenRefusesAHotJournalEvenWhenItsSuperJournalIsGone) {
  auto vfs = MemoryVfs::create();
  auto pager = open(vfs, "s.db");
  write_pages(*pager, 2, 1);
  // The name is set before phase one so that the journal carries it. No file of that name is ever
  // created here, which is the state left once a shared commit has passed its deciding step.
  pager->set_super_journal("s.db-mj00000000");
  ASSERT_TRUE(pager->begin_write());
  ASSERT_TRUE(fill(*pager, 2, 8));
  ASSERT_TRUE(*pager->commit_phase_one());
  pager.reset();
  EXPECT_EQ(error_text(recovery::open_database(vfs, DbPath::from("s.db"), settings_with(JournalMode::Delete, false))),
            "the database has a hot journal and cannot be opened read-only until it is recovered");
  // Writable: the super journal is gone, so the commit completed and stays.
  auto writable = open(vfs, "s.db");
  EXPECT_FALSE(vfs->contains(DbPath::from("s.db-journal")));
  // The journal was dropped without being replayed: a replay would have brought back 1 + 2 = 3.
  EXPECT_EQ(byte_of(*vfs, "s.db", 2), 8);
}

TEST(MultiCommit, CommitsTogetherAndRecoversTogether) {
  auto vfs = MemoryVfs::create();
  auto a = open(vfs, "a.db");
  auto b = open(vfs, "b.db");
  write_pages(*a, 2, 1);
  write_pages(*b, 2, 1);
  ASSERT_TRUE(a->begin_write());
  ASSERT_TRUE(b->begin_write());
  ASSERT_TRUE(fill(*a, 2, 0xA2));
  ASSERT_TRUE(fill(*b, 2, 0xB2));
  // The array borrows the pagers; a and b keep ownership and must outlive the call.
  Pager* both[] = {a.get(), b.get()};
  ASSERT_TRUE(transaction::commit_together(vfs, both));
  EXPECT_EQ(byte_of(*vfs, "a.db", 2), 0xA2);
  EXPECT_EQ(byte_of(*vfs, "b.db", 2), 0xB2);
  EXPECT_FALSE(vfs->contains(DbPath::from("a.db-journal")));
  // Both pagers are closed so that their locks cannot disturb the fresh connections in the loop.
  a.reset();
  b.reset();

  // A crash after both databases were written and before the commit point rolls both back.
  for (const bool committed : {false, true}) {
    {
      // The uncommitted round must run first. It ends with 0xA2 and 0xB2 restored, whereas the
      // committed round leaves 0x11 and 0x22 behind.
      auto x = open(vfs, "a.db");
      auto y = open(vfs, "b.db");
      ASSERT_TRUE(x->begin_write());
      ASSERT_TRUE(y->begin_write());
      ASSERT_TRUE(fill(*x, 2, 0x11));
      ASSERT_TRUE(fill(*y, 2, 0x22));
      auto super = transaction::SuperJournal::create(vfs, DbPath::from("a.db"));
      ASSERT_TRUE(super);
      ASSERT_TRUE(super->add(*x->journal_path()));
      ASSERT_TRUE(super->add(*y->journal_path()));
      // The list of both journals is complete and synced before either journal names it, so a
      // crash cannot leave a journal pointing at an unfinished list.
      ASSERT_TRUE(super->sync());
      x->set_super_journal(super->path().bytes());
      y->set_super_journal(super->path().bytes());
      ASSERT_TRUE(*x->commit_phase_one());
      ASSERT_TRUE(*y->commit_phase_one());
      // This single step decides for both databases. Before it, the journals are replayed; after
      // it, they are stale and the new pages stay.
      if (committed) { ASSERT_TRUE(super->commit()); }
    }
    // Recovering a.db must not remove the super journal while b.db's journal still names it.
    // Otherwise b.db would count as committed and keep 0x22 while a.db went back.
    auto x = open(vfs, "a.db");
    auto y = open(vfs, "b.db");
    EXPECT_EQ(byte_of(*vfs, "a.db", 2), committed ? 0x11 : 0xA2);
    EXPECT_EQ(byte_of(*vfs, "b.db", 2), committed ? 0x22 : 0xB2);
    EXPECT_FALSE(vfs->contains(DbPath::from("a.db-journal")));
    EXPECT_FALSE(vfs->contains(DbPath::from("b.db-journal")));
  }
}

}  // namespace
}  // namespace qv::sqlite

#include "vfs/testing/fault_vfs.h"

namespace qv::sqlite {
namespace {

// An I/O error in mid-commit leaves the file half written, so the pager enters a lasting error
// state, unlike the Busy case, and rollback is the way out.
TEST(PagerJournal, RollbackClearsAStickyIoError) {
  auto vfs = testing::FaultVfs::create();
  auto pager = open(vfs, "/io.db");
  write_pages(*pager, 3, 1);
  // Refused because this pager has a rollback journal; the refusal does not spoil the write that
  // follows.
  EXPECT_EQ(error_text(pager->checkpoint(CheckpointMode::Passive)),
            "a checkpoint was asked for on a database with no write-ahead log");
  ASSERT_TRUE(pager->begin_write());
  ASSERT_TRUE(fill(*pager, 2, 0x42));
  vfs->fail_write_after(2, DbPath::from("/io.db"));  // page 1, after page 2 was written
  auto failed = pager->commit();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), PrimaryCode::IoErr);
  EXPECT_EQ(pager->state(), PagerState::Error);
  // The fault is lifted first because the rollback itself has to write page 2 back to the same
  // file.
  vfs->clear_faults();
  ASSERT_TRUE(pager->rollback()) << error_text(pager->rollback());
  // Rollback ends the write but keeps the read transaction, hence the end_read at the close of the
  // test.
  EXPECT_EQ(pager->state(), PagerState::Reader);
  EXPECT_FALSE(pager->sticky_error());
  EXPECT_EQ(pager->get_page(2)->bytes()[0], 3);
  // Offset 4096 is the first byte of page 2, read from the store beneath the fault layer. The
  // value 1 + 2 = 3 shows that the file was repaired and not just the cache.
  EXPECT_EQ(vfs->inner()->snapshot(DbPath::from("/io.db"))->at(4096), 3);
  ASSERT_TRUE(pager->end_read());
}

TEST(PagerJournal, DroppingAPagerReleasesItsLock) {
  auto vfs = MemoryVfs::create();
  auto writer = open(vfs, "d.db");
  write_pages(*writer, 2, 1);
  {
    auto reader = open(vfs, "d.db");
    // The read is deliberately left open. Destroying the pager must drop the shared lock, or the
    // writer's commit below would come back busy.
    ASSERT_TRUE(reader->begin_read());
    ASSERT_EQ(reader->lock_level(), LockLevel::Shared);
  }
  ASSERT_TRUE(writer->begin_write());
  ASSERT_TRUE(fill(*writer, 2, 7));
  EXPECT_TRUE(writer->commit());
}

}  // namespace
}  // namespace qv::sqlite
