/*
 * Exercises the rollback journal: pages are saved before they are overwritten, the journal is
 * sealed, and it is then either finished or left behind as after a crash. The crash cases let the
 * Journal go out of scope without finish(), change database pages, call replay_hot_journal and
 * compare the stored bytes with the before-images. Plain cases share a six-page in-memory
 * database; another repeats the cycle through encryption, and the last reaches the journal through
 * the pool.
 */
#include "pool/journal.h"

#include <gtest/gtest.h>

#include "pool/meta.h"
#include "pool/tests/pool_support.h"
#include "vfs/crypt/file.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::pool {
namespace {

using test::kPage;
using test::page_image;

// Names are accepted in upper, lower and mixed case, two spellings give Off, and an unknown or
// empty name gives nullopt instead of a default mode.
TEST(JournalMode, Names) {
  struct Case {
    const char* text;
    std::optional<JournalMode> mode;
  } cases[] = {{"WAL", JournalMode::Wal},         {"delete", JournalMode::Delete}, {"Truncate", JournalMode::Truncate},
               {"persist", JournalMode::Persist}, {"memory", JournalMode::Memory}, {"None", JournalMode::Off},
               {"off", JournalMode::Off},         {"journal", std::nullopt},       {"", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(journal_mode::named(c.text), c.mode) << c.text;
}

// Meta slots (sequence 4) and pages 2..5 filled with their page numbers.
void write_six_pages(VfsFile& f) {
  test::write_meta_slots(f, 6, 4);
  // Pages 0 and 1 hold the meta slots, so the fill starts at page 2.
  for (std::uint64_t p = 2; p < 6; ++p) EXPECT_TRUE(f.write_all_at(p * kPage, page_image(0, std::uint8_t(p))));
}

// A database file of six pages.
struct JournalFixture {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  DbPath db = DbPath::from("db");
  JournalFixture() { write_six_pages(*test::open_file(*vfs, db)); }
  // Copies one page out of a snapshot of the stored file, so it shows what has reached the VFS. p
  // must be below 6, because the iterator arithmetic is unchecked.
  ByteVec page(std::uint64_t p) {
    ByteVec all = vfs->snapshot(db).value();
    return ByteVec(all.begin() + p * kPage, all.begin() + (p + 1) * kPage);
  }
  // Writes straight to the database file, past any journal, to leave it as an interrupted change
  // would.
  void overwrite(std::uint64_t p, std::uint8_t fill) {
    auto f = test::open_file(*vfs, db);
    EXPECT_TRUE(f->write_all_at(p * kPage, page_image(0, fill)));
  }
};

TEST(Journal, SavesOnceAndFinishesByMode) {
  for (JournalMode mode : {JournalMode::Delete, JournalMode::Truncate, JournalMode::Persist}) {
    SCOPED_TRACE(journal_mode::name(mode));
    JournalFixture fx;
    Journal j(fx.vfs, fx.db, mode, kPage);
    ASSERT_TRUE(j.save(3, fx.page(3)));
    // The repeated save succeeds but adds no record: three calls leave two records, which the size
    // and the count below confirm.
    ASSERT_TRUE(j.save(3, fx.page(3)));
    ASSERT_TRUE(j.save(4, fx.page(4)));
    EXPECT_TRUE(j.holds(3));
    EXPECT_FALSE(j.wants(3));
    EXPECT_TRUE(j.wants(5));
    auto bytes = fx.vfs->snapshot(fx.db.journal()).value();
    // The header takes 40 bytes and each record one page plus 16. The record count is the 8-byte
    // little-endian number at offset 16.
    EXPECT_EQ(bytes.size(), 40 + 2 * (kPage + 16));
    EXPECT_EQ(bytes::load_le(bytes.data() + 16, 8), 2u);
    // The file already counts as hot here, before seal() has run.
    EXPECT_TRUE(journal::a_hot_journal_is_beside(*fx.vfs, fx.db));
    ASSERT_TRUE(j.seal());
    EXPECT_FALSE(j.unsynced());
    ASSERT_TRUE(j.finish());
    // finish() also forgets which pages were saved, so the next change must save page 3 afresh.
    EXPECT_FALSE(j.holds(3));
    EXPECT_FALSE(journal::a_hot_journal_is_beside(*fx.vfs, fx.db));
    auto after = fx.vfs->snapshot(fx.db.journal());
    if (mode == JournalMode::Delete) {
      EXPECT_FALSE(after);
    }
    if (mode == JournalMode::Truncate) {
      EXPECT_EQ(after->size(), 0u);
    }
    if (mode == JournalMode::Persist) {
      // Persist leaves the file in place, and with its 40 header bytes zeroed it no longer counts
      // as hot.
      EXPECT_TRUE(std::all_of(after->begin(), after->begin() + 40, [](auto b) { return b == 0; }));
    }
  }
}

TEST(Journal, HotJournalReplayRestoresPagesAndRaisesTheMeta) {
  JournalFixture fx;
  ByteVec before3 = fx.page(3), before4 = fx.page(4);
  {
    Journal j(fx.vfs, fx.db, JournalMode::Delete, kPage);
    ASSERT_TRUE(j.save(3, before3));
    ASSERT_TRUE(j.save(4, before4));
    ASSERT_TRUE(j.seal());
  }  // a crash: the journal stays
  // Both pages now differ from their before-images, so the comparisons below can pass only if the
  // replay wrote them back.
  fx.overwrite(3, 0xEE);
  fx.overwrite(4, 0xEF);
  ASSERT_EQ(journal::replay_hot_journal(*fx.vfs, fx.db).value(), true);
  EXPECT_EQ(fx.page(3), before3);
  EXPECT_EQ(fx.page(4), before4);
  EXPECT_FALSE(fx.vfs->contains(fx.db.journal()));
  // The fixture wrote both slots with sequence 4; the replay leaves 5 in each.
  EXPECT_EQ(Meta::decode(fx.page(0))->sequence, 5u);
  EXPECT_EQ(Meta::decode(fx.page(1))->sequence, 5u);
}

TEST(Journal, TornRecordsBadHeadersAndMissingDatabases) {
  {  // a torn second record: only the first is written back
    JournalFixture fx;
    ByteVec before3 = fx.page(3);
    {
      Journal j(fx.vfs, fx.db, JournalMode::Delete, kPage);
      ASSERT_TRUE(j.save(3, before3));
      ASSERT_TRUE(j.save(4, fx.page(4)));
    }
    auto jf = test::open_file(*fx.vfs, fx.db.journal(), FileKind::MainJournal);
    // The second record starts at 40 + (kPage + 16), so these two bytes land 100 bytes into the
    // record for page 4 and leave the one for page 3 whole.
    ASSERT_TRUE(jf->write_all_at(40 + (kPage + 16) + 100, ByteVec{0xFF, 0xFF}));
    fx.overwrite(3, 0xEE);
    fx.overwrite(4, 0xEF);
    // The result is true although one of the two records was rejected, and the journal is still
    // deleted afterwards.
    ASSERT_TRUE(journal::replay_hot_journal(*fx.vfs, fx.db).value());
    EXPECT_EQ(fx.page(3), before3);
    EXPECT_EQ(fx.page(4)[100], 0xEF);
    EXPECT_FALSE(fx.vfs->contains(fx.db.journal()));
  }
  {  // a bad header CRC: deleted, nothing written
    JournalFixture fx;
    {
      Journal j(fx.vfs, fx.db, JournalMode::Delete, kPage);
      ASSERT_TRUE(j.save(3, fx.page(3)));
    }
    auto jf = test::open_file(*fx.vfs, fx.db.journal(), FileKind::MainJournal);
    ByteVec crc_byte(1, 0);
    ASSERT_TRUE(jf->read_exact_at(33, crc_byte));
    crc_byte[0] ^= 0x55;  // a flip, whatever the salt made the byte
    ASSERT_TRUE(jf->write_all_at(33, crc_byte));
    fx.overwrite(3, 0xEE);
    // False here is a successful result meaning nothing was replayed; value() would not hold if
    // the call had failed.
    EXPECT_FALSE(journal::replay_hot_journal(*fx.vfs, fx.db).value());
    EXPECT_EQ(fx.page(3)[100], 0xEE);
    EXPECT_FALSE(fx.vfs->contains(fx.db.journal()));
  }
  {  // a journal beside no database is removed and creates nothing
    JournalFixture fx;
    {
      Journal j(fx.vfs, fx.db, JournalMode::Delete, kPage);
      ASSERT_TRUE(j.save(3, fx.page(3)));
    }
    ASSERT_TRUE(fx.vfs->delete_file(fx.db, false));
    EXPECT_FALSE(journal::replay_hot_journal(*fx.vfs, fx.db).value());
    EXPECT_FALSE(fx.vfs->contains(fx.db));
    EXPECT_FALSE(fx.vfs->contains(fx.db.journal()));
  }
  {  // another connection holds the database reserved: the journal waits
    JournalFixture fx;
    {
      Journal j(fx.vfs, fx.db, JournalMode::Delete, kPage);
      ASSERT_TRUE(j.save(3, fx.page(3)));
    }
    // The handle stays in scope until the block ends, so the reserved lock is held throughout the
    // replay attempt.
    auto other = test::open_file(*fx.vfs, fx.db);
    ASSERT_TRUE(other->lock(LockLevel::Shared));
    ASSERT_TRUE(other->lock(LockLevel::Reserved));
    EXPECT_FALSE(journal::replay_hot_journal(*fx.vfs, fx.db).value());
    // The before-image is still needed, so the journal must survive for a replay after the lock is
    // released.
    EXPECT_TRUE(fx.vfs->contains(fx.db.journal()));
  }
}

// A journal (or its database) that is there and will not open is hot, fails
// the replay and stays as it was: opening the database without the
// before-images would take an interrupted write for a whole one.
TEST(Journal, HotJournalThatWillNotOpenFailsTheReplayAndStays) {
  struct Case {
    const char* name;
    bool damage_both_journal_header_slots;
    const char* key_at_replay;
    PrimaryCode code;
  } cases[] = {
      {"an encrypted journal with both header slots damaged", true, "key", PrimaryCode::Corrupt},
      {"the database opened under another key", false, "another key", PrimaryCode::NotADb},
      {"a readable journal", false, "key", PrimaryCode::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = qv::testing::FaultVfs::create();
    const DbPath db = DbPath::from("e.tvb");
    // Each call builds a fresh CryptVfs over the same disk, so the replay starts with no state
    // from the writer except the stored bytes.
    auto encrypting = [&](const char* key) {
      auto vfs = *CryptVfs::create(disk, EncryptionKey::passphrase_with_iterations(key, 3));
      vfs->set_page(kPage);
      return vfs;
    };
    // The same image write_six_pages puts in page 3. It is built here because a raw snapshot would
    // show encrypted bytes.
    ByteVec before3 = page_image(0, 3);
    {
      auto vfs = encrypting("key");
      auto f = test::open_file(*vfs, db);
      write_six_pages(*f);
      ASSERT_TRUE(f->sync(1));
      Journal j(vfs, db, JournalMode::Delete, kPage);
      ASSERT_TRUE(j.save(3, before3));
      // Sealing comes before the overwrite: once page 3 is changed in place, the journal holds the
      // sole copy of its old content.
      ASSERT_TRUE(j.seal());
      ASSERT_TRUE(f->write_all_at(3 * kPage, page_image(0, 0xEE)));  // then the crash
      ASSERT_TRUE(f->sync(1));
    }
    const std::shared_ptr<MemoryVfs>& raw = disk->inner();
    if (c.damage_both_journal_header_slots) {
      // The damage goes through the raw file, beneath the encryption. One bit is flipped at byte
      // 100 of each header slot, the second slot starting at 4096.
      ByteVec bytes = raw->snapshot(db.journal()).value();
      bytes[100] ^= 0x01;
      bytes[4096 + 100] ^= 0x01;
      ASSERT_TRUE(test::open_file(*raw, db.journal(), FileKind::MainJournal)->write_all_at(0, bytes));
    }
    // Taken after the damage and before the replay, so the final comparisons show that a failed
    // replay changed neither file by a single byte.
    const ByteVec journal = raw->snapshot(db.journal()).value();
    const ByteVec database = raw->snapshot(db).value();
    auto vfs = encrypting(c.key_at_replay);
    EXPECT_TRUE(journal::a_hot_journal_is_beside(*vfs, db)) << "a reader must not go on without it";
    auto replayed = journal::replay_hot_journal(*vfs, db);
    // The undamaged case proves that the setup itself can be replayed, so the other two fail
    // because of their damage or key.
    if (c.code == PrimaryCode::Ok) {
      ASSERT_TRUE(replayed) << replayed.error().detail();
      EXPECT_TRUE(*replayed);
      EXPECT_FALSE(raw->contains(db.journal()));
      ByteVec page(kPage, 0);
      ASSERT_TRUE(test::open_file(*vfs, db)->read_exact_at(3 * kPage, page));
      EXPECT_EQ(page, before3);
      continue;
    }
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error().code(), c.code);
    EXPECT_EQ(raw->snapshot(db.journal()).value(), journal);
    EXPECT_EQ(raw->snapshot(db).value(), database);
  }
}

// save_before_image returns true when it saved the page and false, without an error, when there is
// nothing to save.
TEST(JournalGate, SkipsPagesWithNoBeforeImage) {
  test::PoolFixture fx(4, 6);
  fx.pool->set_journal(std::make_unique<Journal>(fx.vfs, fx.path, JournalMode::Delete, kPage));
  EXPECT_FALSE(fx.pool->save_before_image(6).value()) << "past page_count";
  // Raising the count to 9 puts page 8 inside it while the file still has six pages, so the
  // refusal now comes from the file's length.
  fx.pool->set_page_count(9);
  EXPECT_FALSE(fx.pool->save_before_image(8).value()) << "past the file's end";
  EXPECT_FALSE(fx.pool->save_before_image(0).value()) << "an all-zero page";
  EXPECT_TRUE(fx.pool->save_before_image(3).value());
  EXPECT_TRUE(fx.pool->journal_is_hot());
  EXPECT_TRUE(fx.pool->journal_holds(3));
  fx.pool->set_wal_mode(true);
  // Page 4 has content in the file and would need a before-image outside wal mode; here the flush
  // writes it without one.
  ASSERT_TRUE(fx.pool->install(4, page_image(1, 9)));
  ASSERT_TRUE(fx.pool->flush());
  EXPECT_FALSE(fx.pool->journal_holds(4)) << "the log covers a fold in wal mode";
}

}  // namespace
}  // namespace qv::pool
