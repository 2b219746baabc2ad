#include "pool/file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <utility>

#include "pool/busy.h"
#include "pool/journal.h"
#include "pool/tests/pool_support.h"
#include "vfs/memory.h"
#include "vfs/os.h"
#include "vfs/testing/fault_vfs.h"
#include "vfs/testing/test_support.h"

namespace qv::pool {
namespace {

using test::kPage;

std::unique_ptr<Database> created(const VfsRef& vfs, const DbPath& path) {
  auto db = Database::create(vfs, path, kPage, 16);
  EXPECT_TRUE(db) << db.error().detail();
  EXPECT_TRUE((*db)->finish_new_file());
  return std::move(*db);
}

TEST(FreeMap, AllocationHintAndBounds) {
  FreeMap map = FreeMap::empty(kPage, {});
  std::uint64_t end = 2;
  EXPECT_EQ(map.ensure(2, end).value(), std::vector<std::uint64_t>{2});
  EXPECT_EQ(end, 3u);
  for (std::uint64_t p : {0, 1, 2}) EXPECT_TRUE(map.is_allocated(p));
  EXPECT_EQ(map.allocate_run(1).value(), 3u);
  EXPECT_EQ(map.hint(), 4u);
  EXPECT_EQ(map.allocate_run(2).value(), 4u);
  EXPECT_EQ(map.allocate_run(1).value(), 6u);
  ASSERT_TRUE(map.free(3));
  EXPECT_EQ(map.allocate_run(1).value(), 3u);
  for (std::uint64_t p : {0, 1}) EXPECT_EQ(map.free(p).error().detail(), "page " + std::to_string(p) + " is a meta page");
  EXPECT_FALSE(map.is_allocated(65279));
  EXPECT_TRUE(map.is_allocated(65280));
  EXPECT_EQ(map.allocate_at(65280).error().detail(), "page 65280 is outside the free map");
  EXPECT_EQ(map.allocate_run(0).value(), std::nullopt);

  FreeMap reserved = FreeMap::empty(kPage, {5});
  end = 2;
  ASSERT_TRUE(reserved.ensure(2, end));
  EXPECT_TRUE(reserved.is_allocated(5));
  EXPECT_EQ(reserved.allocate_run(3).value(), 6u) << "the run skips the reserved page";
}

TEST(FreeMap, GrowingKeepsFreePagesBelowTheOldEndFree) {
  FreeMap map = FreeMap::empty(kPage, {});
  std::uint64_t end = 2;
  ASSERT_TRUE(map.ensure(2, end));
  for (std::uint64_t p = 3; p < 65280; ++p) ASSERT_TRUE(map.allocate_at(p));
  ASSERT_TRUE(map.free(100));
  end = 65280;
  EXPECT_EQ(map.ensure(70000, end).value(), std::vector<std::uint64_t>{65280});
  EXPECT_EQ(end, 65281u);
  EXPECT_EQ(page::right_of(map.pages()[0].second).value(), 65280u);
  EXPECT_TRUE(map.is_allocated(65280));
  EXPECT_FALSE(map.is_allocated(100)) << "a page free before the map grew stays free";
  EXPECT_FALSE(map.is_allocated(65281));
}

TEST(FreeMap, ChainLoadRefusesLoopsAndStrangers) {
  test::PoolFixture fx(4, 6);
  auto chain_page = [](std::uint64_t right, PageKind kind = PageKind::FreeMap) {
    ByteVec image(kPage, 0);
    EXPECT_TRUE(page::write_common(image, kind, 0, 0));
    EXPECT_TRUE(page::set_right(image, right));
    EXPECT_TRUE(page::checksum_page(image));
    return image;
  };
  ASSERT_TRUE(fx.pool->file().write_all_at(2 * kPage, chain_page(3)));
  ASSERT_TRUE(fx.pool->file().write_all_at(3 * kPage, chain_page(2)));
  EXPECT_EQ(free_map::load(*fx.pool, 2).error().detail(),
            "a free map chain that does not terminate: it returns to a page it has already                  read");
  ASSERT_TRUE(fx.pool->discard_all());
  ASSERT_TRUE(fx.pool->file().write_all_at(3 * kPage, chain_page(0, PageKind::Leaf)));
  EXPECT_EQ(free_map::load(*fx.pool, 2).error().detail(), "page 3 is not a free-map page");
  ASSERT_TRUE(fx.pool->discard_all());
  fx.pool->set_page_count(1);
  EXPECT_EQ(free_map::load(*fx.pool, 2).error().detail(),
            "a free map chain that does not terminate: it is longer than the file has pages");
  EXPECT_TRUE(free_map::load(*fx.pool, 0).value().pages().empty());
}

TEST(Database, CreateFinishOpenAndAllocate) {
  auto vfs = MemoryVfs::create();
  DbPath path = DbPath::from("a.tvb");
  auto db = created(vfs, path);
  EXPECT_EQ(db->lock_level(), LockLevel::None) << "finish_new_file lets the creation lock go";
  auto reopened = Database::open(vfs, path, 8);
  ASSERT_TRUE(reopened) << reopened.error().detail();
  const Meta& m = (*reopened)->committed();
  EXPECT_EQ(m.page_count, 3u);
  EXPECT_EQ(m.sequence, 2u);
  EXPECT_EQ(m.free_map_head, 2u);
  for (std::uint64_t p : {0, 1, 2}) EXPECT_TRUE((*reopened)->page_is_allocated(p));
  EXPECT_EQ(db->allocate(1).value(), 3u);
  EXPECT_EQ(db->page_count(), 4u);
  EXPECT_EQ(db->allocate(0).error().detail(), "an allocation of no pages");

  auto again = Database::create(vfs, path, kPage, 8);
  ASSERT_FALSE(again) << "an existing database is never made anew";
  EXPECT_EQ(Database::open(vfs, path, 8).value()->committed().sequence, 2u);
  EXPECT_EQ(Database::create(vfs, DbPath::from("b"), 4096, 8).error().code(), PrimaryCode::Misuse);
}

// A staged file is nowhere at the path until it is finished; a creator that
// finds the path made meanwhile gives way and leaves no staging file.
TEST(Database, AStagedFileAppearsOnlyWhenFinished) {
  auto vfs = MemoryVfs::create();
  const DbPath path = DbPath::from("s.tvb");
  const DbPath staging = Database::staging_path(path);
  auto db = Database::create_staged(vfs, path, kPage, 16);
  ASSERT_TRUE(db) << db.error().detail();
  EXPECT_FALSE(*vfs->access(path, AccessKind::Exists));
  EXPECT_TRUE(*vfs->access(staging, AccessKind::Exists));
  ASSERT_TRUE((*db)->finish_new_file());
  EXPECT_EQ((*db)->lock_level(), LockLevel::None);
  EXPECT_EQ((*db)->path(), path);
  EXPECT_FALSE(*vfs->access(staging, AccessKind::Exists));
  auto opened = Database::open(vfs, path, 8);
  ASSERT_TRUE(opened) << opened.error().detail();
  EXPECT_EQ((*opened)->committed().sequence, 2u);

  auto late = Database::create_staged(vfs, path, kPage, 16);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), PrimaryCode::CantOpen);
  EXPECT_FALSE(*vfs->access(staging, AccessKind::Exists));
  EXPECT_EQ(Database::open(vfs, path, 8).value()->committed().sequence, 2u);
}

TEST(Database, OpenRefusesForeignAndUnreadableFiles) {
  auto vfs = MemoryVfs::create();
  file::Restore restore;
  file::set_open_busy_millis(20);
  auto sqlite = test::open_file(*vfs, DbPath::from("s.db"));
  std::string header = "SQLite format 3";
  ByteVec bytes(header.begin(), header.end());
  bytes.resize(4096, 0);
  ASSERT_TRUE(sqlite->write_all_at(0, bytes));
  auto r = Database::open(vfs, DbPath::from("s.db"), 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), PrimaryCode::Misuse);
  EXPECT_EQ(r.error().context_ptr()->feature, "opening a SQLite database in place");
  EXPECT_EQ(sqlite->check_reserved_lock().value(), false);

  test::open_file(*vfs, DbPath::from("empty"));
  r = Database::open(vfs, DbPath::from("empty"), 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "neither meta page is readable");

  // Page 0 zeroed, slot 1 intact: found by the slot-1 scan.
  DbPath path = DbPath::from("z.tvb");
  created(vfs, path);
  auto f = test::open_file(*vfs, path);
  ASSERT_TRUE(f->write_all_at(0, ByteVec(kPage, 0)));
  auto opened = Database::open(vfs, path, 8);
  ASSERT_TRUE(opened) << opened.error().detail();
  EXPECT_EQ((*opened)->page_size(), kPage);
}

// The connect probe's check answers as an open that peeks, and holds
// neither the file nor a lock on it once it answers.
TEST(Database, CheckReadableAnswersAsAPeekingOpenAndLetsTheFileGo) {
  auto vfs = MemoryVfs::create();
  file::Restore restore;
  file::set_open_busy_millis(20);
  created(vfs, DbPath::from("a.tvb"));
  DbPath zeroed = DbPath::from("z.tvb");
  created(vfs, zeroed);
  ASSERT_TRUE(test::open_file(*vfs, zeroed)->write_all_at(0, ByteVec(kPage, 0)));
  std::string header = "SQLite format 3";
  ByteVec sqlite(header.begin(), header.end());
  sqlite.resize(4096, 0);
  ASSERT_TRUE(test::open_file(*vfs, DbPath::from("s.db"))->write_all_at(0, sqlite));
  test::open_file(*vfs, DbPath::from("empty"));
  struct Case {
    const char* path;
    bool readable;
  };
  for (const Case c : {Case{"a.tvb", true}, Case{"z.tvb", true}, Case{"s.db", false}, Case{"empty", false},
                       Case{"absent", false}}) {
    SCOPED_TRACE(c.path);
    const DbPath path = DbPath::from(c.path);
    const Result<void> checked = Database::check_readable(vfs, path);
    EXPECT_EQ(checked.has_value(), c.readable);
    const auto opened = Database::open_read_only(vfs, path, 8, true);
    EXPECT_EQ(opened.has_value(), c.readable);
    if (!checked && !opened) {
      EXPECT_EQ(checked.error().detail(), opened.error().detail());
    }
  }
  ASSERT_TRUE(Database::check_readable(vfs, DbPath::from("a.tvb")));
  auto other = test::open_file(*vfs, DbPath::from("a.tvb"));
  ASSERT_TRUE(other->lock(LockLevel::Shared));
  EXPECT_TRUE(other->lock(LockLevel::Exclusive)) << "the check holds no lock";
  EXPECT_TRUE(other->unlock(LockLevel::None));
}

// One flipped bit anywhere in slot 0 (magic, version, page size, checksum or
// zero tail: the checksum covers every byte but its own) leaves slot 1 to
// open the file, by the locked road and by the peek.
TEST(Database, EveryBitFlipOfSlotZeroOpensFromSlotOne) {
  auto vfs = MemoryVfs::create();
  file::Restore restore;
  file::set_open_busy_millis(0);
  DbPath path = DbPath::from("flip.tvb");
  const Meta want = created(vfs, path)->committed();
  auto f = test::open_file(*vfs, path);
  ByteVec slot0(kPage, 0);
  ASSERT_TRUE(f->read_exact_at(0, slot0));
  for (std::size_t bit = 0; bit < kPage * 8; ++bit) {
    const std::size_t at = bit / 8;
    const std::uint8_t flipped[1] = {static_cast<std::uint8_t>(slot0[at] ^ (1u << (bit % 8)))};
    ASSERT_TRUE(f->write_all_at(at, flipped));
    auto db = Database::open(vfs, path, 2);
    ASSERT_TRUE(db) << "bit " << bit << ": " << db.error().to_string();
    EXPECT_EQ((*db)->committed(), want) << "bit " << bit;
    if (at < kShadowRecordBytes) {
      auto peeked = Database::open_before_recovery(vfs, path, 2, true);
      ASSERT_TRUE(peeked) << "bit " << bit << ": " << peeked.error().to_string();
      EXPECT_EQ((*peeked)->committed(), want) << "bit " << bit;
    }
    ASSERT_TRUE(f->write_all_at(at, ByteSpan(slot0.data() + at, 1)));
  }
}

// The upgrade message needs a slot whose checksum holds and that names a
// newer version; damage that only looks like one reads as damage.
TEST(Database, OnlyAWholeSlotNamesANewerFormat) {
  auto vfs = MemoryVfs::create();
  file::Restore restore;
  file::set_open_busy_millis(0);
  DbPath path = DbPath::from("v.tvb");
  created(vfs, path);
  auto f = test::open_file(*vfs, path);
  ByteVec good(kPage, 0);
  ASSERT_TRUE(f->read_exact_at(0, good));
  ByteVec newer = good;
  bytes::store_le(newer.data() + meta::kVersionOffset, 4, 3);
  bytes::store_le(newer.data() + meta::kChecksumOffset, 4, meta::slot_checksum(newer));
  ByteVec damaged = good;
  damaged[meta::kVersionOffset] ^= 0x01;  // 2 becomes 3, the checksum no longer holds
  const ByteVec zero(kPage, 0);
  struct Case {
    const char* name;
    const ByteVec& slot0;
    const ByteVec& slot1;
    PrimaryCode code;
  } cases[] = {
      {"both slots newer", newer, newer, PrimaryCode::Misuse},
      {"slot 0 zeroed, slot 1 newer", zero, newer, PrimaryCode::Misuse},
      {"slot 0 damaged into a newer version, slot 1 zeroed", damaged, zero, PrimaryCode::Corrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(f->write_all_at(0, c.slot0));
    ASSERT_TRUE(f->write_all_at(kPage, c.slot1));
    for (bool peek : {false, true}) {
      auto r = Database::open_before_recovery(vfs, path, 2, peek);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.code) << r.error().to_string();
      const bool upgrade = r.error().detail().find("upgrade quorvandel") != std::string::npos;
      EXPECT_EQ(upgrade, c.code == PrimaryCode::Misuse) << r.error().detail();
    }
  }
  ASSERT_TRUE(f->write_all_at(0, damaged));
  ASSERT_TRUE(f->write_all_at(kPage, good));
  EXPECT_TRUE(Database::open(vfs, path, 2)) << "slot 1 is whole";
}

// A run longer than one free-map page covers, or one that would take a new
// chain page or the lock-byte page (131072 at 8 KiB), lies past them:
// allocation never gives up while the file can grow.
TEST(Database, LongRunsLiePastChainPagesAndTheLockPage) {
  for (std::uint64_t n : {65000u, 65277u, 65278u, 65280u, 70000u, 130557u, 130560u, 200000u}) {
    SCOPED_TRACE(n);
    auto vfs = MemoryVfs::create();
    auto db = created(vfs, DbPath::from("runs.tvb"));
    auto first = db->allocate(n);
    ASSERT_TRUE(first) << first.error().detail();
    const std::uint64_t end = *first + n;
    EXPECT_GE(db->page_count(), end);
    for (std::uint64_t p = *first; p < end; ++p) ASSERT_TRUE(db->page_is_allocated(p)) << p;
    for (const auto& [chain, image] : db->free_map_pages()) EXPECT_TRUE(chain < *first || chain >= end) << chain;
    for (std::uint64_t r : db->free_map().reserved()) EXPECT_TRUE(r < *first || r >= end) << r;
    EXPECT_GE(db->free_map().capacity(), end);
    const std::uint64_t next = db->allocate(1).value();
    EXPECT_TRUE(next < *first || next >= end) << next;
  }
}

// After recovery the map is made to agree with the pages in use: a page in
// use past the map's end is claimed (the map grows past it), an allocated
// page nothing uses is freed, and a page past the file and the replayed pages
// is a damaged reference.
TEST(Database, SettlingTheFreeMapAfterRecovery) {
  auto vfs = MemoryVfs::create();
  auto db = created(vfs, DbPath::from("settle.tvb"));
  ASSERT_EQ(db->allocate(10).value(), 3u);  // pages 3 to 12
  const std::uint64_t covered = db->free_map().capacity();
  db->pool().set_page_count(covered + 10);  // as a replay installing a page there leaves it
  const std::vector<std::uint64_t> in_use{3, 5, covered + 5};
  auto settled = db->settle_free_map(in_use);
  ASSERT_TRUE(settled) << settled.error().detail();
  EXPECT_EQ(settled->claimed, 1u);
  // 4 and 6 to 12, and the pages the grown map took up to its new chain page
  // (covered + 10) but the one in use.
  EXPECT_EQ(settled->freed, 8u + 9u);
  for (std::uint64_t p : in_use) EXPECT_TRUE(db->free_map().covers(p) && db->page_is_allocated(p)) << p;
  for (std::uint64_t p : {4u, 6u, 12u}) EXPECT_FALSE(db->page_is_allocated(p)) << p;
  ASSERT_EQ(db->free_map_pages().size(), 2u);
  EXPECT_GT(db->free_map_pages()[1].first, covered + 5) << "the new chain page lies past every page in use";
  EXPECT_EQ(db->allocate(1).value(), 4u);

  auto damaged = db->settle_free_map(std::vector<std::uint64_t>{std::uint64_t{1} << 40});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code(), PrimaryCode::Corrupt);
}

// Runs taken as they come: a short tail of the map is used before the map
// grows, and a run never takes a chain page.
TEST(Database, RunsUpToAMostAndAtLeastALeast) {
  auto vfs = MemoryVfs::create();
  auto db = created(vfs, DbPath::from("some.tvb"));
  ASSERT_EQ(db->allocate(65200).value(), 3u);  // pages 3 .. 65202; 77 free pages remain before 65280
  auto tail = db->allocate_up_to(64, 1000).value();
  EXPECT_EQ(tail.first, 65203u);
  EXPECT_EQ(tail.count, 77u);
  auto grown = db->allocate_up_to(64, 1000).value();
  EXPECT_EQ(grown.first, 65281u) << "past the new chain page at 65280";
  EXPECT_EQ(grown.count, 64u);
  auto rest = db->allocate_up_to(64, 1000 - 77 - 64).value();
  EXPECT_EQ(rest.first, 65345u);
  EXPECT_EQ(rest.count, 1000u - 77 - 64);
  EXPECT_EQ(db->allocate_up_to(0, 5).error().detail(), "an allocation of no pages");
  EXPECT_EQ(db->allocate_up_to(6, 5).error().detail(), "an allocation of no pages");
}

TEST(Database, TwoHandlesTakeTurnsAndCatchUp) {
  auto vfs = MemoryVfs::create();
  DbPath path = DbPath::from("t.tvb");
  created(vfs, path);
  auto a = Database::open(vfs, path, 8).value();
  auto b = Database::open(vfs, path, 8).value();
  ASSERT_TRUE(a->end_access());
  ASSERT_TRUE(b->end_access());
  a->set_busy_millis(0);
  b->set_busy_millis(0);
  EXPECT_FALSE(a->begin_read().value());
  EXPECT_FALSE(b->begin_read().value());
  auto busy = a->begin_write();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), PrimaryCode::Busy);
  EXPECT_EQ(std::string(busy.error().message()),
            "another process holds the file for reading; this connection wanted it for writing, and waited 0 ms of "
            "the 0 ms PRAGMA busy_timeout");
  ASSERT_TRUE(b->end_access());
  ASSERT_TRUE(a->begin_write());
  std::uint64_t page = a->allocate(1).value();
  ASSERT_TRUE(a->install(page, test::page_image(0, 0x42)));
  ASSERT_TRUE(a->checkpoint());
  ASSERT_TRUE(a->end_access());

  EXPECT_TRUE(b->begin_read().value());
  EXPECT_EQ(b->meta(), a->committed());
  EXPECT_TRUE(b->page_is_allocated(page));
  EXPECT_EQ(b->pool().fetch(page).value().bytes()[100], 0x42);
  ASSERT_TRUE(b->end_access());
  std::uint64_t shadow = b->pool().stats().shadow_reads;
  EXPECT_FALSE(b->begin_read().value());
  EXPECT_EQ(b->pool().stats().shadow_reads, shadow + 1) << "only the 120-byte record was compared";
}

// Two handles take turns writing and folding, each fold writing the meta
// record anew: the other handle catches up with every one before it reads,
// and finds nothing new when nothing changed. On a file of the operating
// system the record is compared through the file's mapping, with no read; in
// memory it is read each time.
TEST(Database, EveryFoldOfTheOtherHandleIsSeenBeforeTheNextRead) {
  vfs_test::TempDir dir;
  struct Case {
    VfsRef vfs;
    DbPath path;
    std::uint64_t reads_per_check;
  };
  const Case cases[] = {{OsVfs::create(), dir.file("mapped.tvb"), 0},
                        {MemoryVfs::create(), DbPath::from("read.tvb"), 1}};
  for (const Case& c : cases) {
    created(c.vfs, c.path);
    auto writer = Database::open(c.vfs, c.path, 8).value();
    auto reader = Database::open(c.vfs, c.path, 8).value();
    ASSERT_TRUE(writer->end_access());
    ASSERT_TRUE(reader->end_access());
    for (std::uint8_t round = 1; round <= 6; ++round) {
      ASSERT_TRUE(writer->begin_write());
      const std::uint64_t page = writer->allocate(1).value();
      ASSERT_TRUE(writer->install(page, test::page_image(0, round)));
      ASSERT_TRUE(writer->checkpoint());
      ASSERT_TRUE(writer->end_access());
      EXPECT_TRUE(reader->begin_read().value()) << c.path.display() << " round " << int{round};
      EXPECT_EQ(reader->meta(), writer->committed());
      EXPECT_EQ(reader->pool().fetch(page).value().bytes()[100], round);
      ASSERT_TRUE(reader->end_access());
      const std::uint64_t reads = reader->pool().stats().shadow_reads;
      EXPECT_FALSE(reader->begin_read().value()) << c.path.display() << " round " << int{round};
      EXPECT_EQ(reader->pool().stats().shadow_reads, reads + c.reads_per_check);
      ASSERT_TRUE(reader->end_access());
      std::swap(writer, reader);
    }
  }
}

TEST(Database, TailsAndAddressablePageCounts) {
  auto vfs = MemoryVfs::create();
  DbPath path = DbPath::from("tail.tvb");
  auto db = created(vfs, path);
  EXPECT_FALSE(db->has_an_unclaimed_tail().value());
  ASSERT_TRUE(db->give_back_the_unclaimed_tail());
  EXPECT_EQ(db->lock_level(), LockLevel::None);
  ASSERT_TRUE(db->pool().file().write_all_at(3 * kPage, ByteVec(kPage, 1)));
  EXPECT_TRUE(db->has_an_unclaimed_tail().value());
  ASSERT_TRUE(db->begin_write());
  ASSERT_TRUE(db->give_back_the_unclaimed_tail());
  EXPECT_EQ(db->pool().file().file_size().value(), 3 * kPage);
  db->pool().set_page_count(UINT64_MAX / 4096);
  auto refused = db->refuse_a_page_count_that_cannot_be_addressed();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), PrimaryCode::Corrupt);
}

// Power cuts at every sync and after random write counts during a commit: one
// meta slot stays valid, nothing reads as CORRUPT, and the committed state is
// the old or the new one, never a mixture.
TEST(DatabaseCrash, PowerCutsDuringCheckpointsKeepOneCommittedState) {
  std::cout << "crash seeds 1..40\n";
  for (JournalMode mode : {JournalMode::Delete, JournalMode::Truncate, JournalMode::Persist, JournalMode::Off}) {
    for (std::uint64_t cut = 1; cut <= 40; ++cut) {
      SCOPED_TRACE(::testing::Message() << journal_mode::name(mode) << " cut " << cut);
      auto fault = std::make_shared<qv::testing::FaultVfs>();
      DbPath path = DbPath::from("c.tvb");
      std::uint64_t page;
      {
        auto db = created(fault, path);
        ASSERT_TRUE(db->begin_write());
        page = db->allocate(1).value();
        ASSERT_TRUE(db->install(page, test::page_image(0, 0x11)));
        ASSERT_TRUE(db->checkpoint());
        ASSERT_TRUE(db->end_access());
      }
      {
        auto db = Database::open(fault, path, 4).value();
        if (mode != JournalMode::Off) db->pool().set_journal(std::make_unique<Journal>(fault, path, mode, kPage));
        ASSERT_TRUE(db->end_access());
        ASSERT_TRUE(db->begin_write());
        ASSERT_TRUE(db->install(page, test::page_image(0, 0x22)));
        if (cut % 2) fault->fail_sync_after(cut / 2 + 1);
        else fault->fail_write_after(cut / 2);
        fault->set_sticky(true);
        (void)db->checkpoint();
      }
      if (cut % 4 == 0) fault->power_cut_keeping_some(cut);
      else fault->power_cut();
      fault->clear_faults();
      auto replayed = journal::replay_hot_journal(*fault, path);
      ASSERT_TRUE(replayed) << replayed.error().detail();
      auto db = Database::open(fault, path, 4);
      ASSERT_TRUE(db) << db.error().detail();
      auto guard = (*db)->pool().fetch(page);
      ASSERT_TRUE(guard) << guard.error().detail();
      std::uint8_t fill = guard->bytes()[100];
      if (mode == JournalMode::Off) continue;  // promises only an openable file
      std::uint64_t seq = (*db)->committed().sequence;
      // A replay puts the old pages back (and raises the sequence); otherwise the
      // sequence says whether the checkpoint's meta landed.
      EXPECT_EQ(fill, (*replayed || seq == 3) ? 0x11 : 0x22) << "sequence " << seq;
    }
  }
}

// In write-ahead-log mode the log protects the fold, and a new record moves
// the redo point past the changes the fold's pages carry: those pages are
// synced before slot 1 is written. A failed first sync leaves both slots as
// they were, and a cut that keeps any subset of the unsynced writes never
// leaves the new record over an old page.
TEST(DatabaseCrash, LogProtectedCheckpointSyncsItsPagesBeforeTheSlots) {
  for (std::uint64_t failing_sync = 1; failing_sync <= 4; ++failing_sync) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(::testing::Message() << "sync " << failing_sync << " fails, cut seed " << seed);
      auto fault = std::make_shared<qv::testing::FaultVfs>();
      DbPath path = DbPath::from("w.tvb");
      std::uint64_t a, b, old_sequence;
      {
        auto db = created(fault, path);
        ASSERT_TRUE(db->begin_write());
        a = db->allocate(1).value();
        b = db->allocate(1).value();
        ASSERT_TRUE(db->install(a, test::page_image(0, 0x11)));
        ASSERT_TRUE(db->install(b, test::page_image(0, 0x11)));
        ASSERT_TRUE(db->checkpoint());
        ASSERT_TRUE(db->end_access());
        old_sequence = db->committed().sequence;
      }
      {
        auto db = Database::open(fault, path, 4).value();
        db->pool().set_journal(std::make_unique<Journal>(fault, path, JournalMode::Delete, kPage));
        db->pool().set_wal_mode(true);
        ASSERT_TRUE(db->end_access());
        ASSERT_TRUE(db->begin_write());
        ASSERT_TRUE(db->install(a, test::page_image(0, 0x22)));
        ASSERT_TRUE(db->install(b, test::page_image(0, 0x22)));
        const ByteVec before = db->pool().read_meta_slots(kPage).value()[1];
        fault->fail_sync_after(failing_sync, path);
        fault->set_sticky(true);
        const bool done = static_cast<bool>(db->checkpoint());
        EXPECT_EQ(done, failing_sync == 4) << "the checkpoint syncs the data file three times";
        if (failing_sync == 1) { EXPECT_EQ(db->pool().read_meta_slots(kPage).value()[1], before); }
      }
      fault->power_cut_keeping_some(seed);
      fault->clear_faults();
      auto db = Database::open(fault, path, 4);
      ASSERT_TRUE(db) << db.error().detail();
      if ((*db)->committed().sequence == old_sequence) continue;  // the log still redoes the pages
      for (std::uint64_t page : {a, b}) EXPECT_EQ((*db)->pool().fetch(page).value().bytes()[100], 0x22) << page;
    }
  }
}

// Two processes on one file: the child writes a page and checkpoints while
// the parent waits for its write lock, then the parent catches up.
TEST(DatabaseProcesses, AWriterInAnotherProcessIsSeenAfterItsCheckpoint) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-pool-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  DbPath path = DbPath::from((dir / "p.tvb").string());
  auto vfs = OsVfs::create();
  created(vfs, path);
  auto parent = Database::open(vfs, path, 8).value();
  ASSERT_TRUE(parent->end_access());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto db = Database::open(vfs, path, 8);
    bool ok = db && (*db)->end_access() && (*db)->begin_write();
    char c = ok ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    ::usleep(100000);
    std::uint64_t page = ok ? (*db)->allocate(1).value_or(0) : 0;
    ok = ok && page == 3 && (*db)->install(page, test::page_image(0, 0x77)) && (*db)->checkpoint() &&
         (*db)->end_access();
    ::_exit(ok ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  parent->set_busy_millis(0);
  EXPECT_EQ(parent->begin_read().error().code(), PrimaryCode::Busy) << "the child holds the file exclusively";
  parent->set_busy_millis(5000);
  auto changed = parent->begin_write();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(parent->pool().fetch(3).value().bytes()[100], 0x77);
  EXPECT_EQ(parent->allocate(1).value(), 4u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::pool
