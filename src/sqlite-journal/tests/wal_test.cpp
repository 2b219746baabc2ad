// The write-ahead log of one connection, its checkpoint, and pagers using it.

#include "sqlite-journal/wal.h"

#include <gtest/gtest.h>

#include "sqlite-btree/testing/test_support.h"
#include "sqlite-journal/recovery.h"
#include "vfs/memory.h"
#include "vfs/os.h"

namespace qv::sqlite {
namespace {

using test::error_text;
using transaction::Wal;

// Takes write-ahead logs through commits, snapshots and checkpoints, first on Wal objects and then
// through whole pagers. A commit appends frames and publishes them; a reader pins a snapshot with
// a read mark; a checkpoint copies frames into the database as far as the readers allow. The
// commit helper shows the required order: begin_read, begin_write, append, publish_commit,
// end_write, end_read. Tests on Wal use this page size, making a frame 24 + 1024 = 1048 bytes,
// while the pager tests use the default size of a new database.
constexpr std::uint32_t kPage = 1024;

// Members are destroyed in reverse order, so the log goes before the database file it was opened
// on. Both live on the heap and keep their addresses when a Conn is moved.
struct Conn {
  std::unique_ptr<VfsFile> db;
  std::unique_ptr<Wal> wal;
};

Conn connect(const VfsRef& vfs, std::string_view path, WalOptions options = {}) {
  Conn c;
  OpenOptions open{FileKind::MainDb, true};
  c.db = std::move(*vfs->open(DbPath::from(path), open));
  // Held for as long as the connection lives. This lock tells others that the database is in use,
  // even between reads.
  EXPECT_TRUE(c.db->lock(LockLevel::Shared));
  auto wal = Wal::open(vfs, DbPath::from(path), *c.db, kPage, options);
  EXPECT_TRUE(wal) << error_text(wal);
  c.wal = std::move(*wal);
  return c;
}

ByteVec page_of(std::uint8_t fill) { return ByteVec(kPage, fill); }

// Appends one transaction of the pages, the last frame committing `size` pages.
void commit(Wal& wal, const std::vector<std::pair<std::uint32_t, std::uint8_t>>& pages, std::uint32_t size) {
  // The read comes first because a write builds on a snapshot, and begin_write checks that this
  // snapshot is still the newest.
  ASSERT_TRUE(wal.begin_read());
  auto began = wal.begin_write();
  ASSERT_TRUE(began) << error_text(began);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // Only the last frame carries a size, and that marks the commit. For two pages and size 2, the
    // frames carry 0 and then 2.
    ASSERT_TRUE(wal.append(pages[i].first, page_of(pages[i].second), i + 1 == pages.size() ? size : 0));
  }
  // Until this call, the appended frames lie beyond what other connections regard as the end of
  // the log.
  ASSERT_TRUE(wal.publish_commit(size));
  ASSERT_TRUE(wal.end_write());
  ASSERT_TRUE(wal.end_read());
}

TEST(Wal, FreshIndexIsRebuiltAndReadersUseMarkZero) {
  auto vfs = MemoryVfs::create();
  Conn c = connect(vfs, "w.db");
  // The index has no valid header yet, so starting the read rebuilds it from the log, which the
  // recovery count below confirms.
  auto snap = c.wal->begin_read();
  ASSERT_TRUE(snap) << error_text(snap);
  EXPECT_EQ(snap->max_frame, 0u);
  // Mark 0 is for reading the database file alone, which is enough while the log has no frames.
  EXPECT_EQ(c.wal->read_mark(), 0);
  // An empty value sends the caller to the database file for the page.
  EXPECT_FALSE(*c.wal->frame_for(1));
  EXPECT_EQ(c.wal->stats().recoveries, 1u);
  ASSERT_TRUE(c.wal->end_read());
  EXPECT_EQ(error_text(c.wal->append(1, page_of(1), 1)), "a frame was appended without the write lock");
  ASSERT_TRUE(c.wal->begin_read());
  ASSERT_TRUE(c.wal->begin_write());
  EXPECT_EQ(error_text(c.wal->append(1, ByteVec(kPage - 1, 0), 1)), "a frame whose image is not one page");
  ASSERT_TRUE(c.wal->end_write());
  ASSERT_TRUE(c.wal->end_read());
}

TEST(Wal, ReadersShareAndClaimMarks) {
  auto vfs = MemoryVfs::create();
  Conn w = connect(vfs, "m.db");
  commit(*w.wal, {{1, 1}, {2, 2}}, 2);
  Conn a = connect(vfs, "m.db");
  Conn b = connect(vfs, "m.db");
  // The two readers stand on the same frame and can share a mark. It is not mark 0, because their
  // snapshot needs frames from the log.
  ASSERT_TRUE(a.wal->begin_read());
  ASSERT_TRUE(b.wal->begin_read());
  EXPECT_EQ(a.wal->read_mark(), b.wal->read_mark());
  EXPECT_NE(a.wal->read_mark(), 0);
  EXPECT_EQ(**a.wal->frame_for(2), 2u);
  commit(*w.wal, {{2, 3}}, 2);
  Conn c = connect(vfs, "m.db");
  ASSERT_TRUE(c.wal->begin_read());
  // The older mark is in use and cannot be moved forward, so a newer snapshot needs another one.
  EXPECT_NE(c.wal->read_mark(), a.wal->read_mark());
  EXPECT_EQ(**c.wal->frame_for(2), 3u);
  EXPECT_EQ(**a.wal->frame_for(2), 2u);  // the older snapshot keeps its frame
  // A writer whose snapshot is stale is refused.
  auto stale = a.wal->begin_write();
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().extended_code, code::kBusySnapshot);
  EXPECT_EQ(stale.error().detail(), "another connection committed after this snapshot was taken");
  ASSERT_TRUE(c.wal->begin_write());  // the write lock was left free
  ASSERT_TRUE(c.wal->end_write());
}

TEST(Wal, UndoForgetsUnpublishedFrames) {
  auto vfs = MemoryVfs::create();
  Conn w = connect(vfs, "u.db");
  // Ten one-page commits put page i in frame i, which makes the frame numbers below easy to
  // follow.
  for (std::uint8_t i = 1; i <= 10; ++i) commit(*w.wal, {{i, i}}, 10);
  ASSERT_TRUE(w.wal->begin_read());
  ASSERT_TRUE(w.wal->begin_write());
  for (std::uint8_t i = 1; i <= 5; ++i) ASSERT_TRUE(w.wal->append(i, page_of(100 + i), 0));
  // Pages 1 to 5 went into frames 11 to 15, so page 3 is in frame 13. The index holds it although
  // it is unpublished; the published end of the log is what keeps readers away.
  EXPECT_EQ(**w.wal->index().find_frame(3, 1, 15), 13u);
  ASSERT_TRUE(w.wal->undo());
  // The earlier committed frame shows again once the entries above frame 10 are gone.
  EXPECT_EQ(**w.wal->frame_for(3), 3u);
  EXPECT_FALSE(*w.wal->index().find_frame(3, 11, 15));
  ASSERT_TRUE(w.wal->append(7, page_of(7), 10));  // the next frame overwrites frame 11
  ASSERT_TRUE(w.wal->publish_commit(10));
  EXPECT_EQ(w.wal->max_frame(), 11u);
  ASSERT_TRUE(w.wal->end_write());
}

TEST(Wal, CheckpointCopiesTheNewestImages) {
  auto vfs = MemoryVfs::create();
  Conn w = connect(vfs, "c.db");
  // The file starts with five pages of filler, so the checkpoint has both stale bytes to replace
  // and a surplus to cut off.
  ASSERT_TRUE(w.db->write_all_at(0, ByteVec(5 * kPage, 0xEE)));
  commit(*w.wal, {{3, 31}, {1, 11}, {3, 32}, {2, 21}, {3, 33}}, 3);
  auto out = w.wal->checkpoint(CheckpointMode::Passive, *w.db, std::nullopt);
  ASSERT_TRUE(out) << error_text(out);
  EXPECT_EQ(out->log_frames, 5u);
  // This is a position in the log, not a count of writes: the five frames are dealt with although
  // page 3 occurs three times.
  EXPECT_EQ(out->backfilled, 5u);
  EXPECT_FALSE(out->busy);
  const ByteVec bytes = *vfs->snapshot(DbPath::from("c.db"));
  ASSERT_EQ(bytes.size(), 3u * kPage);  // cut to the size of the last commit
  EXPECT_EQ(bytes[0], 11);
  EXPECT_EQ(bytes[kPage], 21);
  EXPECT_EQ(bytes[2 * kPage], 33);
  // Only the newest image of each page is written, so five frames cause three page writes.
  EXPECT_EQ(w.wal->stats().frames_backfilled, 3u);
  // An empty log: nothing, even in mode truncate.
  Conn e = connect(MemoryVfs::create(), "e.db");
  auto empty = e.wal->checkpoint(CheckpointMode::Truncate, *e.db, std::nullopt);
  ASSERT_TRUE(empty) << error_text(empty);
  // The outcome equals a default one, so neither a restart nor a truncation is claimed when there
  // was nothing to do.
  EXPECT_EQ(*empty, CheckpointOutcome{});
}

TEST(Wal, ReadersHoldBackTheCheckpoint) {
  auto vfs = MemoryVfs::create();
  Conn w = connect(vfs, "r.db");
  for (std::uint8_t i = 1; i <= 7; ++i) commit(*w.wal, {{1, i}}, 1);
  Conn reader = connect(vfs, "r.db");
  ASSERT_TRUE(reader.wal->begin_read());  // on frame 7
  for (std::uint8_t i = 8; i <= 10; ++i) commit(*w.wal, {{1, i}}, 1);
  auto full = w.wal->checkpoint(CheckpointMode::Full, *w.db, std::nullopt);
  // The reader takes pages it does not find in its part of the log from the database file. Copying
  // frame 8 or later there would show it data newer than its snapshot.
  EXPECT_EQ(full->backfilled, 7u);
  EXPECT_TRUE(full->busy);
  auto passive = w.wal->checkpoint(CheckpointMode::Passive, *w.db, std::nullopt);
  // Passive mode settles for what it can copy, so the same reader that makes Full report busy does
  // not count as a failure here.
  EXPECT_FALSE(passive->busy);
  auto restart = w.wal->checkpoint(CheckpointMode::Restart, *w.db, std::nullopt);
  EXPECT_TRUE(restart->busy);
  // The log cannot start over while a reader still depends on its frames.
  EXPECT_FALSE(restart->restarted);
  ASSERT_TRUE(reader.wal->end_read());
  // A frame limit copies that many beyond the backfill.
  auto limited = w.wal->checkpoint(CheckpointMode::Passive, *w.db, 2);
  // The backfill stood at 7 and the limit allows two more, so 9 of the 10 frames are done.
  EXPECT_EQ(limited->backfilled, 9u);
  EXPECT_TRUE(limited->incomplete);
  // With every frame copied and no reader, truncate empties the log.
  auto truncated = w.wal->checkpoint(CheckpointMode::Truncate, *w.db, std::nullopt);
  // This call copies the last frame first; the log may be emptied only after its contents are in
  // the database.
  ASSERT_TRUE(truncated) << error_text(truncated);
  EXPECT_TRUE(truncated->restarted);
  EXPECT_TRUE(truncated->truncated);
  EXPECT_EQ(vfs->snapshot(DbPath::from("r.db-wal"))->size(), 0u);
  EXPECT_EQ(w.wal->held_header().max_frame, 0u);
  // The next commit writes a header of the next checkpoint sequence.
  commit(*w.wal, {{1, 11}}, 1);
  // The first log had sequence 0. The increase, with the new salt, sets the new frames apart from
  // old ones.
  EXPECT_EQ(w.wal->log_header()->checkpoint_sequence, 1u);
  ASSERT_TRUE(reader.wal->begin_read());
  ByteVec image(kPage);
  // The reader saw the log before it was emptied, so its new read must pick up the changed index
  // and find page 1 in the new log.
  ASSERT_TRUE(reader.wal->read_frame(**reader.wal->frame_for(1), image));
  EXPECT_EQ(image[0], 11);
}

TEST(Wal, WritersStartTheLogOverOnceItIsCopied) {
  auto vfs = MemoryVfs::create();
  WalOptions options;
  options.synchronous = transaction::Synchronous::Normal;
  Conn w = connect(vfs, "g.db", options);
  for (int i = 0; i < 200; ++i) {
    commit(*w.wal, {{1, static_cast<std::uint8_t>(i)}}, 1);
    // No reader is active, so the passive checkpoint copies the whole log and lets the next commit
    // begin again at frame 1. With 200 one-frame commits this happens at 50, 100, 150 and 200.
    if (w.wal->max_frame() >= 50) { ASSERT_TRUE(w.wal->checkpoint(CheckpointMode::Passive, *w.db, std::nullopt)); }
  }
  EXPECT_LE(w.wal->max_frame(), 50u);
  // The first three checkpoints are each followed by a commit that restarts the log; the fourth
  // comes after the last commit.
  EXPECT_GE(w.wal->stats().restarts, 3u);
  // A restart reuses the file from its beginning and does not let it grow. The bound is the
  // 32-byte header plus 51 frames, one more than the threshold.
  EXPECT_LE(vfs->snapshot(DbPath::from("g.db-wal"))->size(), 32u + 51 * (kPage + 24));
}

TEST(Wal, CommitsArePaddedToASectorWithoutPowersafeOverwrite) {
  test::TempDir dir;
  auto vfs = OsVfs::create();
  const std::string path = dir.file("p.db");
  Conn w = connect(vfs, path);
  // Padding repeats the commit frame until the sector is filled, so a later write that tears a
  // sector cannot damage this commit. The tests on memory files see no such extra frames.
  commit(*w.wal, {{1, 1}, {2, 2}}, 2);  // the commit frame ends at 32 + 2 * 1048 = 2128
  EXPECT_EQ(w.wal->max_frame(), 4u);   // two copies reach 4224, past the 4096 boundary
  // Four frames give 32 + 4 * 1048 = 4224 bytes, which matches the frame count above.
  EXPECT_EQ(*vfs->open(DbPath::from(path + "-wal"), OpenOptions{FileKind::Wal, false, true})->get()->file_size(),
            4224u);
}

TEST(Wal, CloseDeletesTheLogOnlyForTheLastConnection) {
  test::TempDir dir;
  auto vfs = OsVfs::create();
  const std::string path = dir.file("l.db");
  recovery::OpenSettings settings;
  settings.journal_mode = transaction::JournalMode::Wal;
  auto writer = recovery::open_database(vfs, DbPath::from(path), settings);
  ASSERT_TRUE(writer) << error_text(writer);
  // An idle connection holds no read mark, only its lock on the database file.
  auto idle = recovery::open_database(vfs, DbPath::from(path), settings);
  ASSERT_TRUE(idle) << error_text(idle);
  ASSERT_TRUE((*writer)->begin_write());
  ASSERT_TRUE((*writer)->set_page_count(2));
  ASSERT_TRUE((*writer)->edit_page(2, [](MutByteSpan b) -> Result<void> {
    std::fill(b.begin(), b.end(), 0x5a);
    return {};
  }));
  ASSERT_TRUE((*writer)->commit());
  ASSERT_TRUE((*writer)->end_read());
  // The idle connection still holds its lock on the database, so this close is not the last and
  // must leave both side files for it.
  ASSERT_TRUE((*writer)->close());
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
  EXPECT_TRUE(std::filesystem::exists(path + "-shm"));
  ASSERT_TRUE((*idle)->begin_read());
  EXPECT_EQ((*idle)->page_count(), 2u);
  // The idle pager was opened before the commit, so it has to pick up the new page count and
  // contents when its read begins.
  EXPECT_EQ((*idle)->get_page(2)->bytes()[0], 0x5a);
  ASSERT_TRUE((*idle)->end_read());
  // Now the last connection closes: the log is copied into the database before it is deleted,
  // which is why the file ends up with both pages.
  ASSERT_TRUE((*idle)->close());
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path + "-shm"));
  EXPECT_EQ(std::filesystem::file_size(path), 2u * 4096);
}

}  // namespace
}  // namespace qv::sqlite

namespace qv::sqlite {
namespace {

TEST(WalPager, AutoCheckpointKeepsTheLogBounded) {
  // A threshold of 0 turns automatic checkpoints off and serves as the comparison for the bounded
  // run.
  for (const std::uint32_t threshold : {1000u, 0u}) {
    auto vfs = MemoryVfs::create();
    recovery::OpenSettings settings;
    settings.journal_mode = transaction::JournalMode::Wal;
    auto pager = recovery::open_database(vfs, DbPath::from("a.db"), settings);
    ASSERT_TRUE(pager) << error_text(pager);
    (*pager)->wal()->set_auto_checkpoint(threshold);
    std::uint32_t most = 0;
    for (int i = 0; i < 1500; ++i) {
      auto began = (*pager)->begin_write();
      ASSERT_TRUE(began) << i << ": " << began.error().to_string() << " " << began.error().extended_code;
      if ((*pager)->page_count() < 3) { ASSERT_TRUE((*pager)->set_page_count(3)); }
      // Pages 2 and 3 are edited in turn. The lambda runs before edit_page returns, so capturing i
      // by reference is enough.
      ASSERT_TRUE((*pager)->edit_page(2 + i % 2, [&](MutByteSpan b) -> Result<void> {
        b[0] = static_cast<std::uint8_t>(i);
        return {};
      }));
      auto committed = (*pager)->commit();
      ASSERT_TRUE(committed) << error_text(committed);
      // The peak is tracked because a restart brings the frame number down again, and the final
      // value alone would hide an overgrown log.
      most = std::max(most, (*pager)->wal()->max_frame());
    }
    const WalStats stats = (*pager)->wal()->stats();
    if (threshold == 0) {
      EXPECT_EQ(stats.checkpoints, 0u);
      // A commit logs the edited page and page 1, so 1500 commits give 3000 frames.
      EXPECT_EQ(most, 3000u);
    } else {
      EXPECT_GE(stats.checkpoints, 1u);
      EXPECT_GE(stats.restarts, 1u);
      // The log is copied once it reaches 1000 frames; the margin of 2 leaves room for one more
      // commit.
      EXPECT_LE(most, 1002u);
    }
    // The last round, i = 1499, is odd and so edits page 3; cast to a byte the value is 1499 - 5 *
    // 256 = 219.
    EXPECT_EQ((*pager)->get_page(3)->bytes()[0], static_cast<std::uint8_t>(1499));
  }
}

}  // namespace
}  // namespace qv::sqlite

namespace qv::sqlite {
namespace {

// A database whose pages are all in its log: the file itself holds no header.
TEST(WalPager, AFileWithoutAHeaderOpensFromItsLog) {
  auto vfs = MemoryVfs::create();
  recovery::OpenSettings settings;
  settings.journal_mode = transaction::JournalMode::Wal;
  auto writer = recovery::open_database(vfs, DbPath::from("l.db"), settings);
  ASSERT_TRUE(writer);
  (*writer)->wal()->set_auto_checkpoint(0);
  ASSERT_TRUE((*writer)->begin_write());
  ASSERT_TRUE((*writer)->set_page_count(4));
  ASSERT_TRUE((*writer)->edit_page(4, [](MutByteSpan b) -> Result<void> {
    b[9] = 0x44;
    return {};
  }));
  ASSERT_TRUE((*writer)->commit());
  // Empties the database file beneath the open writer. With automatic checkpoints off and the
  // writer not closed, the log still holds the pages, including page 1 with the header.
  ASSERT_TRUE((*vfs->open(DbPath::from("l.db"), OpenOptions{FileKind::MainDb, true}))->truncate(0));
  // A read-only open cannot create a fresh database over the empty file, so a successful open must
  // have taken the header from the log.
  settings.writable = false;
  auto reader = recovery::open_database(vfs, DbPath::from("l.db"), settings);
  ASSERT_TRUE(reader) << error_text(reader);
  ASSERT_TRUE((*reader)->begin_read());
  EXPECT_EQ((*reader)->page_count(), 4u);
  EXPECT_EQ((*reader)->header().change_counter, 2u);
  EXPECT_EQ((*reader)->get_page(4)->bytes()[9], 0x44);
  EXPECT_EQ(error_text((*reader)->begin_write()), "a read-only pager cannot begin a write");
}

TEST(Recovery, CreateDatabaseAttachesAJournal) {
  auto vfs = MemoryVfs::create();
  // Creation takes an explicit page size, here 2048 in place of the usual 4096. Default settings
  // choose a rollback journal, so there is a journal path and no log.
  auto made = recovery::create_database(vfs, DbPath::from("c.db"), recovery::OpenSettings{}, 2048);
  ASSERT_TRUE(made) << error_text(made);
  EXPECT_EQ((*made)->page_size(), 2048u);
  EXPECT_EQ((*made)->journal_path(), DbPath::from("c.db-journal"));
  EXPECT_EQ((*made)->wal(), nullptr);
}

}  // namespace
}  // namespace qv::sqlite
