// The rollback journal, its playback and the super journal.

#include "sqlite-journal/rollback_journal.h"

#include <gtest/gtest.h>

#include "sqlite-btree/testing/test_support.h"
#include "sqlite-journal/super_journal.h"
#include "vfs/memory.h"

namespace qv::sqlite {
namespace {

using test::error_text;
using transaction::JournalMode;
using transaction::Synchronous;

ByteVec page_of(std::uint32_t size, std::uint8_t fill) { return ByteVec(size, fill); }

std::unique_ptr<VfsFile> open_file(Vfs& vfs, std::string_view path) {
  return std::move(*vfs.open(DbPath::from(path), OpenOptions{FileKind::MainDb, true}));
}

// A journal in SQLite's layout: segments of (seed, records), each header on a sector boundary.
struct JournalBuilder {
  // Defaults give 1032-byte records: a 4-byte page number, 1024 bytes of page image and a 4-byte
  // checksum.
  std::uint32_t page_size = 1024;
  std::uint32_t sector = 512;
  // The page count before the transaction. Recovery cuts the file back to it, so 4 pages of 1024
  // bytes leave 4096 bytes.
  std::uint32_t start = 4;
  ByteVec bytes;
  // Each call appends one segment, its record checksums seeded with that segment's own seed.
  // Without nrec the header carries the true record count; passing one makes the header claim
  // something else, such as kRecordsToTheEnd.
  void segment(std::uint32_t seed, const std::vector<std::pair<std::uint32_t, std::uint8_t>>& records,
               std::optional<std::uint32_t> nrec = std::nullopt) {
    // Rounds up to the next sector: a first segment with two records ends at 512 + 2 * 1032 =
    // 2576, so the next header starts at 3072. An empty buffer stays at 0.
    bytes.resize((bytes.size() + sector - 1) / sector * sector, 0);
    const ByteVec head = encode_journal_header(
        JournalHeader{start, page_size, sector, seed, nrec.value_or(static_cast<std::uint32_t>(records.size()))}, true);
    const std::size_t at = bytes.size();
    // The header takes up a whole sector, zero-filled past its fields, so records start at offset
    // 512 of the segment.
    bytes.resize(at + sector, 0);
    std::copy(head.begin(), head.end(), bytes.begin() + at);
    for (const auto& [page, fill] : records) {
      const ByteVec image = page_of(page_size, fill);
      ByteVec rec(4);
      bytes::store_be(rec.data(), 4, page);
      rec.insert(rec.end(), image.begin(), image.end());
      rec.resize(rec.size() + 4);
      bytes::store_be(&rec[rec.size() - 4], 4, journal_record_checksum(seed, image));
      bytes.insert(bytes.end(), rec.begin(), rec.end());
    }
  }
};

TEST(RollbackJournal, RecordsPrepareAndFinish) {
  auto vfs = MemoryVfs::create();
  // The three modes share one file name in one VFS, so whatever journal a pass leaves behind is
  // deleted before the next begins.
  for (const JournalMode mode : {JournalMode::Delete, JournalMode::Truncate, JournalMode::Persist}) {
    RollbackJournal j(vfs, DbPath::from("d.db"), Synchronous::Full, mode);
    ASSERT_TRUE(j.begin(4096, 7));
    ASSERT_TRUE(j.record(3, page_of(4096, 1)));
    // A second image of page 3 is accepted but not stored: rollback needs the content from before
    // the transaction, which is the first image. The fill byte 1 checked below proves which one
    // was kept.
    ASSERT_TRUE(j.record(3, page_of(4096, 2)));
    ASSERT_TRUE(j.record(5, page_of(4096, 5)));
    EXPECT_EQ(j.stats().records, 2u);
    EXPECT_EQ(error_text(j.record(6, page_of(100, 0))), "a 100 byte image was journalled for a 4096 byte page");
    EXPECT_EQ(error_text(j.set_mode(JournalMode::Memory)), "the journal mode cannot change inside a transaction");
    ByteVec bytes = *vfs->snapshot(DbPath::from("d.db-journal"));
    // Neither the duplicate nor the rejected 100-byte image took up space: one header sector and
    // two records of 4 + 4096 + 4 bytes.
    EXPECT_EQ(bytes.size(), 512u + 2 * 4104);
    EXPECT_EQ(bytes[0], 0);  // no magic until the journal is committed
    EXPECT_EQ(bytes::load_be(&bytes[512], 4), 3u);
    EXPECT_EQ(bytes::load_be(&bytes[512 + 4104], 4), 5u);
    EXPECT_EQ(bytes[512 + 4], 1);
    // From here the header is valid, so the journal decodes and counts as hot until commit_point
    // ends it.
    ASSERT_TRUE(j.prepare_commit());
    bytes = *vfs->snapshot(DbPath::from("d.db-journal"));
    const auto header = decode_journal(bytes);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->nrec, 2u);
    EXPECT_EQ(header->start_page_count, 7u);
    EXPECT_TRUE(*journal_is_hot(*vfs, DbPath::from("d.db")));
    ASSERT_TRUE(j.commit_point());
    const auto after = vfs->snapshot(DbPath::from("d.db-journal"));
    switch (mode.value()) {
      case JournalMode::Delete: EXPECT_FALSE(after); break;
      case JournalMode::Truncate: EXPECT_EQ(after->size(), 0u); break;
      // Persist keeps the file and zeroes the 28 header bytes, which is enough to stop the journal
      // from being hot.
      default: EXPECT_EQ(ByteVec(after->begin(), after->begin() + 28), ByteVec(28, 0));
    }
    EXPECT_FALSE(*journal_is_hot(*vfs, DbPath::from("d.db")));
    EXPECT_EQ(j.stats().finalized, 1u);
    (void)vfs->delete_file(DbPath::from("d.db-journal"), false);
  }
  // Memory mode keeps the images off the VFS: there is no path and no journal file, yet playback
  // works the same way.
  RollbackJournal memory(vfs, DbPath::from("m.db"), Synchronous::Full, JournalMode::Memory);
  ASSERT_TRUE(memory.begin(1024, 2));
  ASSERT_TRUE(memory.record(1, page_of(1024, 9)));
  EXPECT_FALSE(memory.path());
  EXPECT_FALSE(vfs->contains(DbPath::from("m.db-journal")));
  auto db = open_file(*vfs, "m.db");
  ASSERT_TRUE(memory.prepare_commit());
  // The value is the page count given to begin, not the number of images played, which is one.
  EXPECT_EQ(memory.playback(*db)->value(), 2u);
  EXPECT_EQ(vfs->snapshot(DbPath::from("m.db"))->at(0), 9);
}

TEST(RollbackJournal, PlaybackOfDamagedAndShortJournals) {
  auto vfs = MemoryVfs::create();
  auto db = open_file(*vfs, "p.db");
  // The 0xEE fill tells untouched pages from restored ones, whose fills are small numbers.
  ASSERT_TRUE(db->write_all_at(0, ByteVec(4 * 1024, 0xEE)));
  JournalBuilder b;
  b.segment(77, {{1, 1}, {2, 2}, {3, 3}});
  ByteVec cut = b.bytes;
  // The journal is 512 + 3 * 1032 = 3608 bytes long; without its last 10 the third record is
  // incomplete while the header still claims three.
  cut.resize(cut.size() - 10);
  const auto header = *decode_journal(cut);
  EXPECT_EQ(error_text(apply_playback(cut, header, *db)), "the journal claims 3 records and holds 2");
  EXPECT_EQ(vfs->snapshot(DbPath::from("p.db"))->at(1024), 2);  // the earlier records stay written
  ByteVec bad = b.bytes;
  // SQLite's checksum samples every 200th byte counting back from the end of the page, so the
  // flipped byte has to be a sampled one: offset 824 of the first image.
  bad[512 + 4 + 1024 - 200] ^= 1;
  EXPECT_EQ(error_text(apply_playback(bad, header, *db)), "journal record 0 of 3 does not match its checksum");
  JournalBuilder outside;
  outside.segment(5, {{9, 1}});
  EXPECT_EQ(error_text(apply_playback(outside.bytes, *decode_journal(outside.bytes), *db)),
            "journal record 0 names page 9, outside a 4-page database");
  // One byte short of the 28-byte header.
  EXPECT_FALSE(decode_journal(ByteVec(27, 0)));
  ByteVec odd = b.bytes;
  // Bytes 24 to 27 of the header hold the page size, and 1000 is not a power of two.
  bytes::store_be(&odd[24], 4, 1000);
  EXPECT_FALSE(decode_journal(odd));
}

// SQLite's hot journals: a writer whose cache spilled leaves further segments,
// synchronous off leaves a count of 0xFFFFFFFF, and a new file's first
// transaction starts at page count 0.
TEST(RollbackJournal, PlaysEverySegmentOfSqlitesJournals) {
  auto vfs = MemoryVfs::create();
  auto db = open_file(*vfs, "s.db");
  // Six pages, of which only the first five are journalled, so page 6 shows that playback leaves
  // other pages alone.
  ASSERT_TRUE(db->write_all_at(0, ByteVec(6 * 1024, 0xEE)));
  JournalBuilder b;
  b.start = 6;
  b.segment(11, {{1, 1}, {2, 2}});
  b.segment(22, {{3, 3}});
  b.segment(33, {{4, 4}, {5, 5}}, kRecordsToTheEnd);
  // apply_playback returns the number of records written over all segments: 2 + 1 + 2.
  EXPECT_EQ(*apply_playback(b.bytes, *decode_journal(b.bytes), *db), 5u);
  const ByteVec restored = *vfs->snapshot(DbPath::from("s.db"));
  for (std::uint32_t p = 1; p <= 5; ++p) EXPECT_EQ(restored[(p - 1) * 1024 + 7], p) << p;
  EXPECT_EQ(restored[5 * 1024], 0xEE);

  // Records to the end stop at the first that does not match: a stale tail.
  JournalBuilder open_ended;
  open_ended.start = 6;
  open_ended.segment(44, {{1, 9}, {2, 9}}, kRecordsToTheEnd);
  ByteVec stale = open_ended.bytes;
  // Damages a sampled byte in the second record, which starts at 512 + 1032. In a segment with a
  // real count the same mismatch is an error; here it only ends the playback after one record.
  stale[512 + 1032 + 4 + 1024 - 200] ^= 1;
  EXPECT_EQ(*apply_playback(stale, *decode_journal(stale), *db), 1u);

  // A new file's journal: nothing to restore, the file cut to nothing.
  JournalBuilder fresh;
  fresh.start = 0;
  fresh.segment(55, {});
  auto journal = *vfs->open(DbPath::from("s.db-journal"), OpenOptions{FileKind::MainJournal, true});
  ASSERT_TRUE(journal->write_all_at(0, fresh.bytes));
  EXPECT_TRUE(*journal_is_hot(*vfs, DbPath::from("s.db")));
  auto played = recover_hot_journal(*vfs, DbPath::from("s.db"), *db, Synchronous::Full);
  ASSERT_TRUE(played) << error_text(played);
  // The outer dereference unwraps the result and the inner one the optional: a value of 0 means
  // played back to zero pages, while an empty optional means nothing was played.
  EXPECT_EQ(**played, 0u);
  EXPECT_EQ(*db->file_size(), 0u);
  EXPECT_FALSE(vfs->contains(DbPath::from("s.db-journal")));
}

TEST(RollbackJournal, RecoveryOfHotAndColdJournals) {
  auto vfs = MemoryVfs::create();
  auto db = open_file(*vfs, "r.db");
  ASSERT_TRUE(db->write_all_at(0, ByteVec(8 * 1024, 0xEE)));
  const auto put_journal = [&](const ByteVec& bytes) {
    auto j = *vfs->open(DbPath::from("r.db-journal"), OpenOptions{FileKind::MainJournal, true});
    // Without the truncation, the tail of a longer earlier journal would remain behind a shorter
    // new one.
    ASSERT_TRUE(j->truncate(0));
    ASSERT_TRUE(j->write_all_at(0, bytes));
  };
  // Exactly a header with no records: hot, nothing written back, the file cut to its start size.
  JournalBuilder empty;
  empty.segment(1, {});
  // Only the 28 header bytes, without the padding to a full sector.
  ByteVec header_only(empty.bytes.begin(), empty.bytes.begin() + 28);
  put_journal(header_only);
  EXPECT_TRUE(*journal_is_hot(*vfs, DbPath::from("r.db")));
  // The database shrinks from eight pages to the four that the header names as its start size.
  EXPECT_EQ(**recover_hot_journal(*vfs, DbPath::from("r.db"), *db, Synchronous::Normal), 4u);
  EXPECT_EQ(*db->file_size(), 4u * 1024);
  EXPECT_FALSE(vfs->contains(DbPath::from("r.db-journal")));
  // A zeroed header (journal mode persist after a commit): not hot, deleted.
  put_journal(ByteVec(600, 0));
  EXPECT_FALSE(*journal_is_hot(*vfs, DbPath::from("r.db")));
  EXPECT_FALSE(*recover_hot_journal(*vfs, DbPath::from("r.db"), *db, Synchronous::Full));
  EXPECT_FALSE(vfs->contains(DbPath::from("r.db-journal")));

  // A journal naming a super journal: played back only while that exists.
  JournalBuilder named;
  named.segment(2, {{1, 0x11}});
  const std::string super = "r.db-mj0000abcd";
  const ByteSpan name(reinterpret_cast<const std::uint8_t*>(super.data()), super.size());
  const ByteVec block = super_journal_block(1024, name);
  // The block goes at the very end because the name is found by reading backwards from the end of
  // the journal.
  named.bytes.insert(named.bytes.end(), block.begin(), block.end());
  EXPECT_EQ(*read_super_journal(named.bytes), ByteVec(super.begin(), super.end()));
  put_journal(named.bytes);
  // The super journal does not exist yet, which marks the multi-database transaction as committed,
  // so the journal must not be played.
  EXPECT_FALSE(*recover_hot_journal(*vfs, DbPath::from("r.db"), *db, Synchronous::Full));
  EXPECT_EQ(vfs->snapshot(DbPath::from("r.db"))->at(0), 0xEE);  // committed: nothing played
  put_journal(named.bytes);
  auto sj = *vfs->open(DbPath::from(super), OpenOptions{FileKind::MasterJournal, true});
  const std::string listed = "r.db-journal";
  // The extra byte writes the terminating zero that separates names in a super journal.
  ASSERT_TRUE(sj->write_all_at(0, ByteSpan(reinterpret_cast<const std::uint8_t*>(listed.c_str()), listed.size() + 1)));
  sj.reset();
  EXPECT_TRUE(*recover_hot_journal(*vfs, DbPath::from("r.db"), *db, Synchronous::Full));
  EXPECT_EQ(vfs->snapshot(DbPath::from("r.db"))->at(0), 0x11);
  EXPECT_FALSE(vfs->contains(DbPath::from(super)));  // no journal names it any longer
}

TEST(SuperJournal, NameBlocksAndMembers) {
  // The page holding SQLite's lock byte at 1 GiB: 1073741824 / 4096 + 1 = 262145. It never holds
  // data, so its number cannot be mistaken for a real record.
  EXPECT_EQ(super_journal_page(4096), 262145u);
  // A page size of 0 gives the result for a size of 1 instead of dividing by zero.
  EXPECT_EQ(super_journal_page(0), 1073741825u);
  const std::string name = "x-mj00000001";
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  ByteVec block = super_journal_block(4096, bytes);
  EXPECT_TRUE(read_super_journal(block));
  ByteVec wrong = block;
  // The block ends with a 4-byte length, a 4-byte checksum and 8 bytes of magic, so the ninth byte
  // from the end is the last of the checksum.
  wrong[block.size() - 9] ^= 1;
  EXPECT_FALSE(read_super_journal(wrong));
  ByteVec zero_length = block;
  // Sixteen bytes from the end is the name length.
  bytes::store_be(&zero_length[zero_length.size() - 16], 4, 0);
  EXPECT_FALSE(read_super_journal(zero_length));
  EXPECT_FALSE(read_super_journal(ByteVec(15, 0)));

  auto vfs = MemoryVfs::create();
  auto made = transaction::SuperJournal::create(vfs, DbPath::from("x.db"));
  ASSERT_TRUE(made);
  const std::string path = made->path().bytes();
  EXPECT_EQ(path.substr(0, 7), "x.db-mj");
  // The seven characters of "x.db-mj" plus eight drawn for this super journal.
  EXPECT_EQ(path.size(), 15u);
  ASSERT_TRUE(made->add(DbPath::from("a-journal")));
  ASSERT_TRUE(made->add(DbPath::from("b-journal")));
  EXPECT_EQ(error_text(made->add(DbPath::from("\xff"))),
            "a journal whose name is not valid UTF-8 cannot join a multi-database commit");
  ASSERT_TRUE(made->sync());
  auto children = children_of(*vfs, made->path());
  ASSERT_TRUE(children);
  // Names come back in the order they were added, and the rejected one left no trace.
  EXPECT_EQ(*children, (std::vector<DbPath>{DbPath::from("a-journal"), DbPath::from("b-journal")}));
  ASSERT_TRUE(made->commit());
  // Reading the children after the commit succeeds with an empty list rather than failing.
  EXPECT_TRUE(children_of(*vfs, made->path())->empty());

  // Empty pieces and pieces that are not UTF-8 are skipped; a last name without its zero counts.
  auto raw = *vfs->open(DbPath::from("y-mj"), OpenOptions{FileKind::MasterJournal, true});
  // Built from pieces because a single literal would end at its first zero byte. The pieces are
  // "one", an empty one, an invalid one and "two".
  const std::string content = std::string("one") + '\0' + '\0' + "\xff\xfe" + '\0' + "two";
  ASSERT_TRUE(raw->write_all_at(0, ByteSpan(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  EXPECT_EQ(*children_of(*vfs, DbPath::from("y-mj")), (std::vector<DbPath>{DbPath::from("one"), DbPath::from("two")}));
  // An existing file of the drawn name is never reused.
  OpenOptions exclusive{FileKind::MasterJournal, true};
  exclusive.exclusive = true;
  EXPECT_FALSE(vfs->open(DbPath::from("y-mj"), exclusive));
}

}  // namespace
}  // namespace qv::sqlite
