#include "wal/recover.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "vfs/os.h"
#include "wal/segment.h"
#include "wal/tests/log_support.h"

namespace qv::wal {
namespace {

using test::image_record;
using test::kDb;
using test::kId;
using test::ok;
using test::open_wal;
using test::start_at;
using wal::testing::PageRedo;
using wal::testing::page_of;

struct Fixture {
  std::shared_ptr<qv::testing::FaultVfs> vfs = qv::testing::FaultVfs::create();

  std::unique_ptr<VfsFile> segment(std::uint64_t seq) {
    return std::move(*vfs->open(writer::segment_path(kDb, std::nullopt, seq), OpenOptions{.kind = FileKind::Wal}));
  }
  std::uint64_t size_of(std::uint64_t seq) { return *segment(seq)->file_size(); }
  // Flips one byte at a file offset of a segment.
  void flip(std::uint64_t seq, std::uint64_t offset) {
    auto file = segment(seq);
    std::uint8_t b[1];
    ASSERT_TRUE(file->read_exact_at(offset, b));
    b[0] ^= 0x5A;
    ASSERT_TRUE(file->write_all_at(offset, b));
  }
  void put(std::uint64_t seq, std::uint64_t offset, const ByteVec& bytes) {
    ASSERT_TRUE(segment(seq)->write_all_at(offset, bytes));
  }
};

TEST(Recover, EmptyLogEndsWhereItStarts) {
  Fixture f;
  auto out = ok(recover::inspect(*f.vfs, kDb, start_at(80, 0)));
  EXPECT_EQ(out.end_lsn, 80u);
  EXPECT_EQ(out.end_sequence, 1u);
  EXPECT_FALSE(out.stop);
  EXPECT_EQ(out.records_scanned, 0u);
  PageRedo target;
  auto kept = ok(recover::recover_keeping(*f.vfs, kDb, start_at(80, 0), target, true));
  EXPECT_FALSE(kept.kept.file);
}

// Records of committed and of rolled-back transactions are redone (a rollback
// logs its restores before its Abort), and so are records of no transaction;
// a transaction cut off before its Commit or Abort is skipped.
TEST(Recover, RedoesFinishedTransactionsAndUnownedRecords) {
  Fixture f;
  Wal wal = open_wal(f.vfs);
  ok(wal.append(0, image_record(9, page_of(9))));  // a checkpoint's image: no transaction
  ok(wal.append(5, image_record(2, page_of(2))));
  ok(wal.append(6, image_record(4, page_of(4))));  // never commits
  ok(wal.append(5, image_record(3, page_of(3))));
  ok(wal.append(7, image_record(5, page_of(5))));  // rolled back
  ok(wal.append(7, Record{Abort{}}));
  ok(wal.commit(5, 50));
  ok(wal.append(0, Record{Checkpoint{8, 60}}));
  ok(wal.sync());

  struct Case {
    std::set<std::uint64_t> ignored;
    std::set<std::uint64_t> pages;
    std::uint64_t committed, discarded;
  } cases[] = {{{}, {2, 3, 5, 9}, 1, 1}, {{5}, {5, 9}, 0, 2}};
  for (const Case& c : cases) {
    PageRedo target;
    RecoveryStart start = start_at();
    start.ignored_commits = c.ignored;
    start.highest_commit = 3;
    auto out = ok(recover::recover(*f.vfs, kDb, start, target));
    std::set<std::uint64_t> pages;
    for (auto& [page, bytes] : target.pages) pages.insert(page);
    EXPECT_EQ(pages, c.pages);
    EXPECT_EQ(out.transactions_committed, c.committed);
    EXPECT_EQ(out.transactions_discarded, c.discarded);
    EXPECT_EQ(out.highest_commit, 60u);  // the checkpoint's value tops the commit's 50
    EXPECT_EQ(out.highest_txn, 7u);
    ASSERT_TRUE(out.checkpoint);
    EXPECT_EQ(*out.checkpoint, std::make_pair(std::uint64_t{8}, std::uint64_t{60}));
    EXPECT_EQ(out.end_lsn, wal.next_lsn());
    EXPECT_FALSE(out.stop);
  }
  // A dry run counts what would be handed over: four images, the commit, the checkpoint.
  EXPECT_EQ(ok(recover::inspect(*f.vfs, kDb, start_at())).records_applied, 6u);
}

TEST(Recover, PageLsnRuleDecidesWhatIsRedone) {
  Fixture f;
  Wal wal = open_wal(f.vfs);
  const std::uint64_t a = ok(wal.append(1, image_record(2, page_of(1))));
  ok(wal.append(1, image_record(3, page_of(1))));
  ok(wal.commit(1, 1));

  PageRedo target;
  ByteVec stamped = page_of(0xEE);
  bytes::store_le(stamped.data(), 8, a);  // already carries the record's own lsn
  target.pages[2] = stamped;
  auto out = ok(recover::recover(*f.vfs, kDb, start_at(), target));
  EXPECT_EQ(target.pages[2], stamped);   // skipped
  EXPECT_TRUE(target.pages.contains(3));  // missing page: handed over
  EXPECT_EQ(out.records_applied, 2u);     // page 3 and the commit

  PageRedo ahead;
  ByteVec future = page_of(1);
  bytes::store_le(future.data(), 8, wal.next_lsn());
  ahead.pages[3] = future;
  auto refused = recover::recover(*f.vfs, kDb, start_at(), ahead);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().extended_code, code::kCorrupt);
  const std::string n = std::to_string(wal.next_lsn());
  const std::string want = "page 3 carries lsn " + n + ", which is at or above the log's end " + n +
                           ": the file was stamped by a log stream this database no longer has";
  EXPECT_EQ(refused.error().detail().substr(0, want.size()), want);
}

// A page the data file holds damaged is rebuilt from the log's next whole
// image of it: the records before that image never reach the target (the
// page-image target would refuse the row record), the image and everything
// after it do. Without an image the page's own error fails recovery.
TEST(Recover, DamagedPageIsRebuiltFromItsNextImageOrRefused) {
  Fixture f;
  Wal wal = open_wal(f.vfs);
  const ByteVec row = page_of(0x11, 16);
  ok(wal.append(1, Record{InsertRow{4, 5, row}}));      // page 5: needs what the page held
  ok(wal.append(0, image_record(5, page_of(0x55))));    // a checkpoint's image of page 5
  ok(wal.append(2, image_record(5, page_of(0x66))));    // never commits: not a base
  const std::uint64_t later = ok(wal.append(1, image_record(5, page_of(0x77))));
  ok(wal.append(1, Record{InsertRow{4, 6, row}}));      // page 6 holds no image at all
  ok(wal.commit(1, 1));
  ok(wal.sync());

  PageRedo target;
  target.damaged = {5};
  target.pages[6] = page_of(0x01);
  bytes::store_le(target.pages[6].data(), 8, wal.next_lsn() - 1);  // stamped past the row record
  auto out = ok(recover::recover(*f.vfs, kDb, start_at(), target));
  EXPECT_TRUE(target.damaged.empty());
  ByteVec want = page_of(0x77);
  bytes::store_le(want.data(), 8, later);
  EXPECT_EQ(target.pages[5], want);
  EXPECT_EQ(out.records_applied, 3u);  // both committed images of page 5 and the commit

  PageRedo lost;
  lost.damaged = {5, 6};
  auto refused = recover::recover(*f.vfs, kDb, start_at(), lost);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().extended_code, code::kCorrupt);
  EXPECT_EQ(refused.error().detail(), "page 6 is damaged");
  EXPECT_EQ(lost.damaged, std::set<std::uint64_t>{6});
}

// A page a committed transaction gave back to the free map is needed by no
// record before the release: whatever later write tore it, recovery goes on.
// A release that never committed proves nothing.
TEST(Recover, ADamagedPageFreedLaterIsNotNeeded) {
  for (const bool committed : {true, false}) {
    Fixture f;
    Wal wal = open_wal(f.vfs);
    ok(wal.append(1, Record{InsertRow{4, 5, page_of(0x11, 16)}}));
    ok(wal.commit(1, 1));
    ok(wal.append(2, Record{PageFreed{5}}));
    if (committed) ok(wal.commit(2, 2));
    ok(wal.sync());
    PageRedo target;
    target.damaged = {5};
    auto out = recover::recover(*f.vfs, kDb, start_at(), target);
    EXPECT_EQ(out.has_value(), committed) << committed;
    if (!out) {
      EXPECT_EQ(out.error().detail(), "page 5 is damaged");
    }
  }
}

TEST(Recover, TornTailEndsTheLogAndIsCut) {
  struct Case {
    const char* what;
    bool zeros_then_bytes;
    std::string stop_prefix;
  } cases[] = {{"checksum", false, "segment 1 at lsn "}, {"stray bytes", true, "segment 1: the records stop "}};
  for (const Case& c : cases) {
    Fixture f;
    Wal wal = open_wal(f.vfs);
    ok(wal.append(1, image_record(2, page_of(1))));
    ok(wal.commit(1, 1));
    const std::uint64_t end = wal.next_lsn();
    const std::uint64_t torn = ok(wal.append(2, image_record(3, page_of(2))));
    ok(wal.commit(2, 2));
    if (c.zeros_then_bytes) {
      ASSERT_TRUE(f.segment(1)->truncate(64 + (torn - 8)));
      f.put(1, 64 + (torn - 8) + 100, ByteVec{1, 2, 3});
    } else {
      f.flip(1, 64 + (torn - 8) + 40);
    }
    PageRedo target;
    auto out = ok(recover::recover(*f.vfs, kDb, start_at(), target));
    EXPECT_EQ(out.end_lsn, end) << c.what;
    ASSERT_TRUE(out.stop);
    EXPECT_EQ(out.stop->substr(0, c.stop_prefix.size()), c.stop_prefix) << *out.stop;
    if (!c.zeros_then_bytes) {
      EXPECT_NE(out.stop->find("checksum is 0x"), std::string::npos) << *out.stop;
    }
    EXPECT_EQ(out.transactions_committed, 1u);
    EXPECT_FALSE(target.pages.contains(3));
    ok(recover::truncate_after(*f.vfs, kDb, out));
    EXPECT_EQ(f.size_of(1), 64 + (end - 8));
    auto again = ok(recover::inspect(*f.vfs, kDb, start_at()));
    EXPECT_FALSE(again.stop);
    EXPECT_EQ(again.end_lsn, end);
  }
}

TEST(Recover, ZerosAfterTheRecordsContinueIntoTheNextSegment) {
  Fixture f;
  Wal wal = open_wal(f.vfs, Synchronous::Full, 128);
  ok(wal.commit(1, 1));  // fills segment 1 past its limit
  ok(wal.commit(2, 2));  // rolls to segment 2
  ASSERT_EQ(wal.sequence(), 2u);
  f.put(1, f.size_of(1), ByteVec(300, 0));
  test::CommitList commits;
  auto out = ok(recover::recover(*f.vfs, kDb, start_at(), commits));
  EXPECT_EQ(commits.commits, (std::set<std::uint64_t>{1, 2}));
  EXPECT_EQ(out.end_sequence, 2u);
  EXPECT_FALSE(out.stop);
}

// Damage followed by provably durable records is corruption, not a torn tail:
// recovery refuses and cuts nothing.
TEST(Recover, DamageBeforeDurableRecordsIsRefusedAndNothingIsCut) {
  struct Case {
    const char* what;
    bool in_earlier_segment;
    bool below_high_water;
  } cases[] = {{"later segment holds records", true, false}, {"below the data file's high water", false, true}};
  for (const Case& c : cases) {
    Fixture f;
    Wal wal = open_wal(f.vfs, Synchronous::Normal, 4096);
    std::vector<std::uint64_t> lsns;
    for (std::uint64_t t = 1; t <= 12; ++t) {
      lsns.push_back(ok(wal.append(t, image_record(t, page_of(static_cast<std::uint8_t>(t), 512)))));
      ok(wal.commit(t, t));
    }
    ok(wal.sync());
    ASSERT_GE(wal.sequence(), 2u);
    const std::uint64_t seq = c.in_earlier_segment ? 1 : wal.sequence();
    const std::uint64_t first = c.in_earlier_segment ? 8 : *segment::first_lsn_of([&] {
      ByteVec h(64);
      (void)f.segment(seq)->read_exact_at(0, h);
      return h;
    }());
    const std::uint64_t damaged = c.in_earlier_segment ? lsns[1] : lsns.back();
    f.flip(seq, 64 + (damaged - first) + 100);
    std::vector<std::uint64_t> sizes;
    for (std::uint64_t s = 1; s <= wal.sequence(); ++s) sizes.push_back(f.size_of(s));
    RecoveryStart start = start_at();
    if (c.below_high_water) start.high_water_lsn = damaged + 1;
    PageRedo target;
    auto refused = recover::recover(*f.vfs, kDb, start, target);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().extended_code, code::kCorrupt);
    const std::string where =
        "the log is damaged in segment " + std::to_string(seq) + " at offset " + std::to_string(64 + damaged - first);
    EXPECT_EQ(refused.error().detail().substr(0, where.size()), where) << refused.error().detail();
    EXPECT_TRUE(target.pages.empty());
    for (std::uint64_t s = 1; s <= wal.sequence(); ++s) EXPECT_EQ(f.size_of(s), sizes[s - 1]);
    // Without the proof of durability the same damage is an ordinary tail.
    if (c.below_high_water) {
      start.high_water_lsn = damaged;
      EXPECT_TRUE(recover::recover(*f.vfs, kDb, start, target));
    }
  }
}

// A log of twelve committed transactions over several small segments, with
// the lsn of each transaction's first record; rolled to an empty segment at
// the end when asked.
struct SegmentedLog {
  Fixture f;
  std::vector<std::uint64_t> txn_lsns;
  std::uint64_t end = 0;
  std::uint64_t last = 0;  // the newest segment

  explicit SegmentedLog(bool roll_at_end = false) {
    Wal wal = open_wal(f.vfs, Synchronous::Full, 1024);
    for (std::uint64_t t = 1; t <= 12; ++t) {
      txn_lsns.push_back(ok(wal.append(t, image_record(t, page_of(static_cast<std::uint8_t>(t), 200)))));
      ok(wal.commit(t, t));
    }
    if (roll_at_end) {
      EXPECT_TRUE(ok(wal.roll_segment()));
    }
    end = wal.next_lsn();
    last = wal.sequence();
  }
  DbPath path(std::uint64_t seq) const { return writer::segment_path(kDb, std::nullopt, seq); }
  std::uint64_t first_lsn(std::uint64_t seq) {
    ByteVec h(64);
    EXPECT_TRUE(f.segment(seq)->read_exact_at(0, h));
    return segment::first_lsn_of(h).value_or(0);
  }
  // The first transaction whose records start in the segment.
  std::size_t first_txn_in(std::uint64_t seq) {
    const std::uint64_t first = first_lsn(seq);
    std::size_t i = 0;
    while (txn_lsns[i] < first) ++i;
    return i;
  }
  std::uint64_t offset_of(std::uint64_t seq, std::uint64_t lsn) { return 64 + (lsn - first_lsn(seq)); }
  // Size of every segment file, 0 for a missing one.
  std::vector<std::uint64_t> sizes() {
    std::vector<std::uint64_t> out;
    for (std::uint64_t s = 1; s <= last; ++s) out.push_back(*f.vfs->access(path(s), AccessKind::Exists) ? f.size_of(s) : 0);
    return out;
  }
};

// Damage with durable records after it (a later segment of this database) is
// refused with CORRUPT, and nothing is applied or cut.
TEST(Recover, DamageBeforeALaterSegmentIsRefused) {
  struct Case {
    const char* what;
    std::function<void(SegmentedLog&)> damage;
    std::string detail_prefix;
  } cases[] = {
      {"zeroed records in the middle of a segment",
       [](SegmentedLog& g) {
         const std::size_t t = g.first_txn_in(2);
         const std::uint64_t from = g.offset_of(2, g.txn_lsns[t]);
         g.f.put(2, from, ByteVec(g.offset_of(2, g.txn_lsns[t + 1]) - from, 0));
       },
       "the log is damaged in segment 2 at offset "},
      {"zeroed records up to the end of a segment",
       [](SegmentedLog& g) {
         const std::uint64_t from = g.offset_of(2, g.txn_lsns[g.first_txn_in(2)]);
         g.f.put(2, from, ByteVec(g.f.size_of(2) - from, 0));
       },
       "the log is damaged in segment 2 at offset "},
      {"damaged header of a middle segment", [](SegmentedLog& g) { g.f.flip(2, 20); },
       "segment 2 of the log cannot be read (a WAL segment header's checksum does not match its bytes) and segment 3 "
       "follows it"},
      {"missing middle segment", [](SegmentedLog& g) { ASSERT_TRUE(g.f.vfs->delete_file(g.path(2), false)); },
       "segment 2 of the log is missing and segment 3 follows it"},
      {"missing first segment", [](SegmentedLog& g) { ASSERT_TRUE(g.f.vfs->delete_file(g.path(1), false)); },
       "segment 1 of the log is missing and segment 2 follows it"},
      {"truncated middle segment", [](SegmentedLog& g) { ASSERT_TRUE(g.f.segment(2)->truncate(64)); },
       "segment 3 of the log does not follow on from the one before (it starts at lsn "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SegmentedLog g;
    ASSERT_GE(g.last, 4u);
    c.damage(g);
    const std::vector<std::uint64_t> sizes = g.sizes();
    test::CommitList target;
    auto refused = recover::recover_keeping(*g.f.vfs, kDb, start_at(), target, true);
    if (refused) {
      ADD_FAILURE() << "recovered up to lsn " << refused->end_lsn;
      continue;
    }
    EXPECT_EQ(refused.error().extended_code, code::kCorrupt);
    EXPECT_EQ(refused.error().detail().substr(0, c.detail_prefix.size()), c.detail_prefix)
        << refused.error().detail();
    EXPECT_TRUE(target.commits.empty());
    EXPECT_EQ(g.sizes(), sizes);
  }
}

// On a file system that lists its directories, a segment of this database
// past a gap of any length proves the gap was durable: recovery refuses and
// deletes nothing. Without the later segment the chain's end is cut and the
// directory holds no segment past it.
TEST(Recover, ASegmentPastAGapOfAnyLengthIsRefused) {
  char pattern[] = "/tmp/qv-recover-gap-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const DbPath dir = DbPath::from(pattern);
  const DbPath db = dir.join("main.tvb");
  VfsRef vfs = OsVfs::create();
  std::uint64_t last = 0;
  {
    auto wal = Wal::open(vfs, db, kId, 8, 1, 1024, Synchronous::Full);
    ASSERT_TRUE(wal) << wal.error().detail();
    for (std::uint64_t t = 1; t <= 12; ++t) {
      ok(wal->append(t, image_record(t, page_of(static_cast<std::uint8_t>(t), 200))));
      ok(wal->commit(t, t));
    }
    last = wal->sequence();
  }
  ASSERT_GE(last, 5u);
  auto path = [&](std::uint64_t seq) { return writer::segment_path(db, std::nullopt, seq); };
  auto present = [&] {
    std::vector<std::uint64_t> out;
    for (std::uint64_t s = 1; s <= last; ++s)
      if (*vfs->access(path(s), AccessKind::Exists)) out.push_back(s);
    return out;
  };
  ASSERT_TRUE(vfs->delete_file(path(2), false));
  ASSERT_TRUE(vfs->delete_file(path(3), false));
  const std::vector<std::uint64_t> before = present();
  test::CommitList target;
  auto refused = recover::recover_keeping(*vfs, db, start_at(), target, false);
  ASSERT_FALSE(refused) << "recovered up to lsn " << refused->end_lsn;
  EXPECT_EQ(refused.error().extended_code, code::kCorrupt);
  EXPECT_EQ(refused.error().detail().substr(0, 51), "segment 2 of the log is missing and segment 4 follo")
      << refused.error().detail();
  EXPECT_TRUE(target.commits.empty());
  EXPECT_EQ(present(), before);

  // Segment 1 alone, a gap, then one unusable file: the chain ends at segment
  // 1 and the file past the gap, no part of it, stays (reported as stray).
  for (std::uint64_t s = 4; s < last; ++s) ASSERT_TRUE(vfs->delete_file(path(s), false));
  {
    auto file = vfs->open(path(last), OpenOptions{.kind = FileKind::Wal, .create = true});
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->truncate(10));
  }
  test::CommitList kept;
  auto outcome = recover::recover(*vfs, db, start_at(), kept);
  ASSERT_TRUE(outcome) << outcome.error().detail();
  ok(recover::truncate_after(*vfs, db, *outcome));
  EXPECT_EQ(present(), (std::vector<std::uint64_t>{1, last}));
  ASSERT_TRUE(vfs->remove_tree(dir));
}

// Damage in the newest segment with nothing durable after it is a torn tail:
// the log ends before it, the commits before it come back, and the cut lets
// the writer continue.
TEST(Recover, TornTailOfTheNewestSegmentIsCut) {
  struct Case {
    const char* what;
    bool header;  // the tail is the newest segment's header, torn by a roll
  } cases[] = {{"torn record", false}, {"torn header of a segment just rolled to", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SegmentedLog g(c.header);
    std::set<std::uint64_t> want;
    std::uint64_t end = 0;
    if (c.header) {
      for (std::uint64_t t = 1; t <= 12; ++t) want.insert(t);
      end = g.first_lsn(g.last);
      g.f.put(g.last, 0, ByteVec(64, 0));
    } else {
      const std::size_t t = g.txn_lsns.size() - 1;
      ASSERT_GE(g.txn_lsns[t], g.first_lsn(g.last));
      for (std::uint64_t k = 1; k <= t; ++k) want.insert(k);
      end = g.txn_lsns[t];
      ASSERT_TRUE(g.f.segment(g.last)->truncate(g.offset_of(g.last, end) + 100));
    }
    test::CommitList target;
    auto out = ok(recover::recover_keeping(*g.f.vfs, kDb, start_at(), target, true));
    EXPECT_EQ(target.commits, want);
    EXPECT_EQ(out.end_lsn, end);
    EXPECT_EQ(out.end_sequence, c.header ? g.last - 1 : g.last);
    ok(recover::truncate_after(*g.f.vfs, kDb, out));
    EXPECT_EQ(*g.f.vfs->access(g.path(g.last), AccessKind::Exists), !c.header);
    auto wal = ok(Wal::open_with(g.f.vfs, kDb, kId, out.end_lsn, out.end_sequence, 1024, Synchronous::Full,
                                 std::move(out.kept)));
    ok(wal.commit(99, 99));
    test::CommitList again;
    auto reopened = ok(recover::recover(*g.f.vfs, kDb, start_at(), again));
    EXPECT_FALSE(reopened.stop);
    want.insert(99);
    EXPECT_EQ(again.commits, want);
  }
}

// A new log begins above the point recovery starts from; its first segment's
// header is lost. Records that carry only the lsn the log began at prove
// nothing was synced: a torn tail, cut. One written after a sync proves the
// segment durable: CORRUPT.
TEST(Recover, ALostHeaderOfANewLogIsATornTailUntilASyncIsProven) {
  for (const bool synced : {false, true}) {
    SCOPED_TRACE(synced ? "synced once" : "never synced");
    Fixture f;
    Wal wal = open_wal(f.vfs, Synchronous::Normal, 1 << 20, 1000);
    for (std::uint64_t t = 1; t <= 3; ++t) {
      ok(wal.append(t, image_record(t, page_of(static_cast<std::uint8_t>(t), 700))));
      ok(wal.commit(t, t));
      if (synced && t == 1) ok(wal.sync());
    }
    ok(wal.flush());
    f.put(1, 0, ByteVec(64, 0));
    test::CommitList target;
    auto out = recover::recover(*f.vfs, kDb, start_at(), target);
    if (synced) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().extended_code, code::kCorrupt) << out.error().detail();
    } else {
      ASSERT_TRUE(out) << out.error().detail();
      EXPECT_TRUE(target.commits.empty());
    }
  }
}

TEST(Recover, TruncateAfterCutsTheEndSegmentAndDeletesLaterOnes) {
  Fixture f;
  Wal wal = open_wal(f.vfs, Synchronous::Full, 128);
  std::vector<std::uint64_t> commits;
  for (std::uint64_t t = 1; t <= 5; ++t) commits.push_back(ok(wal.commit(t, t)));
  ASSERT_EQ(wal.sequence(), 5u);
  RecoveryOutcome outcome;
  outcome.end_sequence = 3;
  outcome.end_lsn = commits[2] + 40;  // the commit in segment 3 stays, its padding goes
  ok(recover::truncate_after(*f.vfs, kDb, outcome));
  for (std::uint64_t s : {4, 5}) EXPECT_FALSE(*f.vfs->access(wal.segment_path(s), AccessKind::Exists));
  EXPECT_EQ(f.size_of(3), 64 + 40u);
  auto out = ok(recover::inspect(*f.vfs, kDb, start_at()));
  EXPECT_EQ(out.end_lsn, outcome.end_lsn);
  EXPECT_EQ(out.transactions_committed, 3u);

  // An end segment that does not exist is created empty.
  Fixture g;
  RecoveryOutcome none;
  none.end_sequence = 1;
  none.end_lsn = 8;
  ok(recover::truncate_after(*g.vfs, kDb, none));
  EXPECT_EQ(g.size_of(1), 0u);
}

TEST(Recover, KeptSegmentLetsTheWriterContinue) {
  Fixture f;
  {
    Wal wal = open_wal(f.vfs);
    ok(wal.commit(1, 1));
  }
  test::CommitList first;
  auto out = ok(recover::recover_keeping(*f.vfs, kDb, start_at(), first, true));
  ASSERT_TRUE(out.kept.file);
  EXPECT_TRUE(out.kept.writable);
  EXPECT_EQ(out.kept.sequence, 1u);
  ok(recover::truncate_after(*f.vfs, kDb, out));
  const std::uint64_t end = out.end_lsn;
  auto wal = ok(Wal::open_with(f.vfs, kDb, kId, end, 1, 1 << 20, Synchronous::Full, std::move(out.kept)));
  ok(wal.commit(2, 2));
  test::CommitList second;
  ok(recover::recover(*f.vfs, kDb, start_at(), second));
  EXPECT_EQ(second.commits, (std::set<std::uint64_t>{1, 2}));
}

// A process killed under NORMAL leaves its unsynced log in the page cache;
// the next opener reads it and builds on it (its writer takes the end as
// durable). Recovery that keeps the log makes what it read durable first, so
// a later power cut, which takes each file's unsynced writes on its own,
// cannot take the killed process's records from under the opener's.
TEST(Recover, AKeptLogIsMadeDurableBeforeTheOpenerBuildsOnIt) {
  for (const bool keep : {false, true}) {
    Fixture f;
    {
      Wal killed = open_wal(f.vfs, Synchronous::Normal, 1 << 20);
      ok(killed.append(1, image_record(2, page_of(1))));
      ok(killed.commit(1, 1));
    }
    test::CommitList first;
    auto out = ok(recover::recover_keeping(*f.vfs, kDb, start_at(), first, keep));
    EXPECT_EQ(first.commits, (std::set<std::uint64_t>{1}));
    out.kept.file.reset();
    f.vfs->power_cut();
    test::CommitList after;
    auto again = ok(recover::recover(*f.vfs, kDb, start_at(), after));
    // Reading alone (a read-only open) writes nothing and proves nothing.
    EXPECT_EQ(after.commits, keep ? std::set<std::uint64_t>{1} : std::set<std::uint64_t>{}) << keep;
    EXPECT_EQ(again.end_lsn, keep ? out.end_lsn : 8u) << keep;
  }
}

// What the replay had to consider is reported with its outcome, and told to
// the target once the replay is over: whether every record of a finished
// transaction (or of none) was a whole page image or bookkeeping, and the
// folder as the look for later segments listed it.
TEST(Recover, TheOutcomeSaysWhetherOnlyImagesWereConsideredAndKeepsTheListing) {
  class Told final : public Redo {
   public:
    Result<std::optional<std::uint64_t>> page_lsn(std::uint64_t) override { return std::nullopt; }
    Result<void> redo(const Record&, const std::vector<bool>&) override { return {}; }
    void replayed(const RecoveryOutcome& outcome) override {
      ++times;
      only_images = outcome.redoes_only_images;
    }
    int times = 0;
    bool only_images = false;
  };
  struct Case {
    const char* what;
    std::function<void(Wal&)> write;
    bool only_images;
  };
  const Case cases[] = {
      {"images, a commit and a checkpoint",
       [](Wal& wal) {
         ok(wal.append(0, image_record(9, page_of(9))));
         ok(wal.append(5, image_record(2, page_of(2))));
         ok(wal.commit(5, 50));
         ok(wal.append(0, Record{Checkpoint{8, 60}}));
       },
       true},
      {"a committed transaction gives a page back",
       [](Wal& wal) {
         ok(wal.append(5, image_record(2, page_of(2))));
         ok(wal.append(5, Record{PageFreed{3}}));
         ok(wal.commit(5, 50));
       },
       false},
      {"a rolled back transaction gives a page back",
       [](Wal& wal) {
         ok(wal.append(7, Record{PageFreed{3}}));
         ok(wal.append(7, Record{Abort{}}));
       },
       false},
      {"a transaction cut off gives a page back",
       [](Wal& wal) {
         ok(wal.append(5, image_record(2, page_of(2))));
         ok(wal.commit(5, 50));
         ok(wal.append(6, Record{PageFreed{3}}));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    {
      Wal wal = open_wal(f.vfs, Synchronous::Full, 1 << 20);
      c.write(wal);
      ok(wal.sync());
    }
    for (const bool keep : {false, true}) {
      Told target;
      auto out = ok(recover::recover_keeping(*f.vfs, kDb, start_at(), target, keep));
      EXPECT_EQ(out.redoes_only_images, c.only_images);
      EXPECT_EQ(target.times, 1);
      EXPECT_EQ(target.only_images, c.only_images);
      ASSERT_TRUE(out.folder);
      std::vector<std::string> names;
      for (const DirectoryEntry& entry : *out.folder) names.push_back(entry.name);
      EXPECT_EQ(names, std::vector<std::string>{writer::segment_path(kDb, std::nullopt, 1).bytes().substr(4)});
    }
  }
}

// Records the scan read are redone from the bytes it read, whatever the
// segment they lie in: over a chain of several segments the redo hands over
// every record a page needs, once, in log order.
TEST(Recover, ARedoOverSeveralSegmentsHandsEveryRecordOverOnce) {
  Fixture f;
  std::uint64_t end = 0;
  {
    Wal wal = open_wal(f.vfs, Synchronous::Full, 128);
    for (std::uint64_t txn = 1; txn <= 12; ++txn) {
      ok(wal.append(txn, image_record(txn + 1, page_of(static_cast<std::uint8_t>(txn + 1)))));
      ok(wal.commit(txn, txn));
    }
    ok(wal.sync());
    end = wal.next_lsn();
  }
  ASSERT_TRUE(*f.vfs->access(writer::segment_path(kDb, std::nullopt, 3), AccessKind::Exists));
  wal::DryRun dry;
  auto out = ok(recover::recover(*f.vfs, kDb, start_at(), dry));
  EXPECT_EQ(out.end_lsn, end);
  EXPECT_EQ(out.records_applied, 24u);
  ASSERT_EQ(dry.lsns.size(), 24u);
  EXPECT_TRUE(std::is_sorted(dry.lsns.begin(), dry.lsns.end()));
  EXPECT_EQ(std::adjacent_find(dry.lsns.begin(), dry.lsns.end()), dry.lsns.end());
  PageRedo pages;
  ok(recover::recover(*f.vfs, kDb, start_at(), pages));
  EXPECT_EQ(pages.pages.size(), 12u);
}

}  // namespace
}  // namespace qv::wal
