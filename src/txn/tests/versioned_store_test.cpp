#include "txn/versioned_store.h"

#include <gtest/gtest.h>

#include <variant>

#include "pool/page.h"
#include "txn/redo.h"
#include "txn/testing/tree_redo.h"
#include "vfs/testing/fault_vfs.h"
#include "wal/segment.h"

namespace qv::txn {
namespace {

const DbPath kPath = DbPath::from("/db/engine.tvb");

ByteVec bytes(std::initializer_list<std::uint8_t> v) { return ByteVec(v); }

struct Fixture {
  std::shared_ptr<qv::testing::FaultVfs> vfs = qv::testing::FaultVfs::create();
  std::unique_ptr<VersionedStore> engine;

  explicit Fixture(StoreOptions options = {}) {
    auto made = VersionedStore::create(vfs, kPath, options);
    if (!made) {
      ADD_FAILURE() << made.error().detail();
      return;
    }
    engine = std::move(*made);
  }
  Transaction begin(bool writer = true) {
    auto t = engine->begin(writer);
    EXPECT_TRUE(t) << t.error().detail();
    return std::move(*t);
  }
  // A writer that changes one row and logs one record.
  std::uint64_t change(Transaction& t, std::uint64_t tree, ByteVec key, std::optional<ByteVec> before) {
    t.record_undo(tree, key, std::move(before));
    auto lsn = t.log(wal::Record{wal::Note{key}});
    EXPECT_TRUE(lsn) << lsn.error().detail();
    return lsn.value_or(0);
  }
};

// A layer whose readers read through the writer keeps no versions unless a
// snapshot is open to read them; one that is open still sees its rows.
TEST(VersionedStore, WithoutUnreadVersionsACommitPublishesOnlyForAnOpenSnapshot) {
  StoreOptions options;
  options.keep_unread_versions = false;
  Fixture f(options);
  Transaction alone = f.begin();
  f.change(alone, 3, bytes({'k'}), bytes({'o', 'l', 'd'}));
  ASSERT_TRUE(alone.commit());
  EXPECT_EQ(f.engine->versions_held(), 0u);
  EXPECT_EQ(alone.undo_entries(), 0u);

  Transaction reader = f.begin(false);
  Transaction w = f.begin();
  f.change(w, 3, bytes({'k'}), bytes({'n', 'e', 'w'}));
  ASSERT_TRUE(w.commit());
  EXPECT_EQ(f.engine->versions_held(), 1u);
  const Visible k = f.engine->versions().visible(3, bytes({'k'}), reader.snapshot_timestamp());
  ASSERT_EQ(k.kind, Visible::Kind::Before);
  EXPECT_EQ(ByteVec(k.bytes.begin(), k.bytes.end()), bytes({'n', 'e', 'w'}));
}

TEST(VersionedStore, CommitPublishesBeforeImagesForOlderSnapshots) {
  Fixture f;
  Transaction reader = f.begin(false);
  Transaction w = f.begin();
  EXPECT_GE(w.id(), f.engine->wal().next_lsn());
  EXPECT_EQ(w.debug(), "Transaction { id: " + std::to_string(w.id()) + ", snapshot: 0, writer: true, undo: 0 }");
  const std::uint64_t first = f.change(w, 3, bytes({'k'}), bytes({'o', 'l', 'd'}));
  EXPECT_EQ(f.engine->uncommitted_lsn(), first);
  f.change(w, 3, bytes({'k'}), bytes({'m', 'i', 'd'}));  // a second change of the same row
  f.change(w, 3, bytes({'n'}), std::nullopt);             // a row the commit creates
  auto ts = w.commit();
  ASSERT_TRUE(ts) << ts.error().detail();
  EXPECT_EQ(*ts, 1u);
  EXPECT_EQ(f.engine->uncommitted_lsn(), pool::kNoLsn);
  EXPECT_FALSE(f.engine->writer_slot().holder());
  EXPECT_EQ(f.engine->versions_held(), 2u);
  Visible k = f.engine->versions().visible(3, bytes({'k'}), reader.snapshot_timestamp());
  EXPECT_EQ(k.kind, Visible::Kind::Before);
  EXPECT_EQ(ByteVec(k.bytes.begin(), k.bytes.end()), bytes({'o', 'l', 'd'}));
  EXPECT_EQ(f.engine->versions().visible(3, bytes({'n'}), 0).kind, Visible::Kind::NoRow);
  EXPECT_EQ(f.engine->versions().visible(3, bytes({'k'}), *ts).kind, Visible::Kind::Current);
  EXPECT_GE(f.engine->wal().durable_end(), f.engine->wal().next_lsn());

  // Nothing recorded: the latest timestamp comes back unchanged.
  Transaction empty = f.begin();
  EXPECT_EQ(*empty.commit(), 1u);
  EXPECT_EQ(f.engine->clock().latest(), 1u);
}

TEST(VersionedStore, OneWriterAtATime) {
  Fixture f;
  Transaction w = f.begin();
  auto second = f.engine->begin(true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().detail(), "another transaction (" + std::to_string(w.id()) +
                                         ") is writing and the writer slot did not free within busy_timeout");
  Transaction reader = f.begin(false);
  EXPECT_FALSE(reader.become_writer());
  ASSERT_TRUE(w.commit());
  EXPECT_TRUE(reader.become_writer());
  EXPECT_TRUE(reader.is_writer());
}

TEST(VersionedStore, RollbackRestoresNewestFirstAndKeepsWhatFailed) {
  Fixture f;
  Transaction w = f.begin();
  f.change(w, 1, bytes({1}), bytes({10}));
  w.savepoint("s");
  f.change(w, 1, bytes({2}), bytes({20}));
  f.change(w, 1, bytes({3}), std::nullopt);
  RecordingUndo partial;
  EXPECT_EQ(*w.rollback_to("s", partial), 2u);
  ASSERT_EQ(partial.restored.size(), 2u);
  EXPECT_EQ(partial.restored[0].key, bytes({3}));

  RefuseUndo refuse;
  EXPECT_FALSE(w.rollback(refuse));
  EXPECT_FALSE(w.finished());
  EXPECT_EQ(w.undo_entries(), 1u);  // the change that could not be undone is still there
  // A rollback of a transaction that logged ends with an Abort, durable as a
  // commit would be, even while its records were still only in the buffer.
  wal::Wal log = f.engine->wal();
  const std::uint64_t before = log.next_lsn();
  ASSERT_LT(log.written_end(), before);
  RecordingUndo rest;
  ASSERT_TRUE(w.rollback(rest));
  EXPECT_EQ(rest.restored.size(), 1u);
  EXPECT_EQ(log.next_lsn(), before + 32);
  EXPECT_EQ(log.durable_end(), log.next_lsn());
  EXPECT_TRUE(w.finished());
  EXPECT_EQ(f.engine->uncommitted_lsn(), pool::kNoLsn);
  EXPECT_TRUE(f.engine->begin(true));
}

TEST(VersionedStore, ManyHeldVersionsAreCollectedAtCommit) {
  Fixture f;
  for (std::uint8_t round = 0; round < 2; ++round) {
    Transaction w = f.begin();
    for (int i = 0; i < 600; ++i) {
      w.record_undo(1, bytes({round, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}), bytes({1}));
    }
    ASSERT_TRUE(w.commit());
  }
  // 1200 held versions passed the threshold of 1024 at the second commit: the
  // first round's went, the committer's own snapshot still needed the second's.
  EXPECT_EQ(f.engine->versions_held(), 600u);
  // With no snapshot open every version goes.
  EXPECT_EQ(*f.engine->collect_versions(), 600u);
  EXPECT_EQ(f.engine->versions_held(), 0u);
  Transaction reader = f.begin(false);
  Transaction w = f.begin();
  w.record_undo(1, bytes({9}), bytes({1}));
  ASSERT_TRUE(w.commit());
  EXPECT_EQ(*f.engine->collect_versions(), 0u);  // the reader still needs it
  EXPECT_EQ(f.engine->versions_held(), 1u);
}

TEST(VersionedStore, DroppedTransactionWithChangesStrandsLaterWriters) {
  Fixture f;
  std::uint64_t lsn = 0;
  {
    Transaction w = f.begin();
    lsn = f.change(w, 1, bytes({1}), bytes({2}));
  }
  EXPECT_EQ(f.engine->uncommitted_lsn(), lsn);  // its pages stay uncommitted
  EXPECT_FALSE(f.engine->writer_slot().holder());
  auto writer = f.engine->begin(true);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().extended_code, code::kMisuse);
  auto checkpoint = f.engine->checkpoint();
  ASSERT_FALSE(checkpoint);
  EXPECT_EQ(checkpoint.error().extended_code, code::kMisuse);
  EXPECT_TRUE(f.engine->begin(false));  // readers go on

  // A transaction that changed nothing may be dropped freely.
  Fixture g;
  { Transaction idle = g.begin(); }
  EXPECT_TRUE(g.engine->begin(true));
}

// A commit whose record could not be synced is reported as failed and is
// seen by no snapshot, older or later: its changes are still in the trees,
// so the rows' earlier bytes it published stay, collection keeps them, and
// later snapshots read below its timestamp.
TEST(VersionedStore, FailedDurabilityWaitIsSeenByNoSnapshot) {
  Fixture f;
  {
    Transaction w = f.begin();
    f.change(w, 1, bytes({1}), std::nullopt);
    ASSERT_TRUE(w.commit());
  }
  Transaction older = f.begin(false);
  Transaction w = f.begin();
  f.change(w, 1, bytes({1}), bytes({'o', 'l', 'd'}));
  f.change(w, 1, bytes({2}), std::nullopt);  // a row the failed commit creates
  f.vfs->fail_sync_after(1);
  auto ts = w.commit();
  ASSERT_FALSE(ts);
  EXPECT_EQ(ts.error().extended_code, code::kIoerrFsync);
  EXPECT_TRUE(w.finished());
  EXPECT_TRUE(f.engine->wal().is_poisoned());
  EXPECT_EQ(f.engine->clock().latest(), 1u);
  auto sees_it_as_before = [&](std::uint64_t snapshot) {
    const Visible one = f.engine->versions().visible(1, bytes({1}), snapshot);
    EXPECT_EQ(one.kind, Visible::Kind::Before) << "snapshot " << snapshot;
    EXPECT_EQ(ByteVec(one.bytes.begin(), one.bytes.end()), bytes({'o', 'l', 'd'})) << "snapshot " << snapshot;
    EXPECT_EQ(f.engine->versions().visible(1, bytes({2}), snapshot).kind, Visible::Kind::NoRow)
        << "snapshot " << snapshot;
  };
  sees_it_as_before(older.snapshot_timestamp());
  {
    Transaction later = f.begin(false);
    sees_it_as_before(later.snapshot_timestamp());
  }
  { Transaction gone = std::move(older); }
  ASSERT_TRUE(f.engine->collect_versions());
  EXPECT_EQ(f.engine->versions_held(), 2u);
  Transaction last = f.begin(false);
  sees_it_as_before(last.snapshot_timestamp());
  // The log is poisoned: nothing later reaches it.
  Transaction next = f.begin();
  auto logged = next.log(wal::Record{wal::Abort{}});
  ASSERT_FALSE(logged);
  EXPECT_EQ(logged.error().extended_code, code::kIoerrFsync);
}

// A commit whose record could not be appended is withdrawn: the clock keeps
// its time and the transaction stays open, to be rolled back.
TEST(VersionedStore, FailedCommitAppendLeavesTheClockWhereItWas) {
  StoreOptions options;
  options.segment_limit = 1024;
  Fixture f(options);
  {
    Transaction w = f.begin();
    f.change(w, 1, bytes({1}), std::nullopt);
    ASSERT_TRUE(w.commit());
  }
  const std::uint64_t latest = f.engine->clock().latest();
  Transaction w = f.begin();
  f.change(w, 1, ByteVec(1100, 7), std::nullopt);  // the commit record opens a new segment
  f.vfs->fail_write_after(1);
  auto ts = w.commit();
  ASSERT_FALSE(ts);
  EXPECT_FALSE(w.finished());
  EXPECT_EQ(f.engine->clock().latest(), latest);
}

TEST(VersionedStore, CheckpointRetiresSegmentsBelowTheRedoPointItRecords) {
  StoreOptions options;
  options.segment_limit = 1024;
  Fixture f(options);
  for (std::uint8_t i = 0; i < 20; ++i) {
    Transaction w = f.begin();
    f.change(w, 1, ByteVec(200, i), std::nullopt);
    ASSERT_TRUE(w.commit());
  }
  const wal::Wal& log = f.engine->wal();
  const std::uint64_t open = log.sequence();
  ASSERT_GT(open, 3u);
  // A writer still open from an earlier segment holds the redo point there.
  Transaction w = f.begin();
  const std::uint64_t held = f.change(w, 1, ByteVec(300, 1), std::nullopt);
  for (std::uint8_t i = 0; i < 6; ++i) ASSERT_TRUE(w.log(wal::Record{wal::Note{ByteVec(300, i)}}));
  const std::uint64_t held_in = *const_cast<wal::Wal&>(log).sequence_containing(held);
  auto started = f.engine->checkpoint();
  ASSERT_TRUE(started) << started.error().detail();
  const pool::Meta& meta = f.engine->database().meta();
  EXPECT_EQ(meta.redo_lsn, held);
  EXPECT_EQ(meta.redo_segment, held_in);
  EXPECT_LT(held_in, *started);
  for (std::uint64_t s = 1; s <= log.sequence(); ++s) {
    const bool exists = *f.vfs->access(log.segment_path(s), AccessKind::Exists);
    EXPECT_EQ(exists, s >= held_in) << "segment " << s;
  }
  // Recovery from the recorded point sees the whole log after it.
  wal::RecoveryStart start;
  start.identity = meta.identity;
  start.start_lsn = meta.redo_lsn;
  start.start_sequence = meta.redo_segment;
  auto out = wal::recover::inspect(*f.vfs, kPath, start);
  ASSERT_TRUE(out) << out.error().detail();
  EXPECT_FALSE(out->stop);
  EXPECT_EQ(out->end_lsn, log.next_lsn());
}

// Lists the committed transactions recovery hands over.
class CommittedTxns final : public wal::Redo {
 public:
  Result<std::optional<std::uint64_t>> page_lsn(std::uint64_t) override { return std::optional<std::uint64_t>(); }
  Result<void> redo(const wal::Record& r, const std::vector<bool>&) override {
    if (std::holds_alternative<wal::Commit>(r.body)) txns.push_back(r.txn);
    return {};
  }
  std::vector<std::uint64_t> txns;
};

// A checkpoint taken while the open segment is already past its limit: its
// own record starts the next segment, and the meta must name that one, which
// retirement keeps, so the commits after it survive a power cut.
TEST(VersionedStore, CheckpointAtASegmentBoundaryKeepsTheSegmentItsMetaNames) {
  StoreOptions options;
  options.segment_limit = 4096;
  Fixture f(options);
  const wal::Wal& log = f.engine->wal();
  std::vector<std::uint64_t> committed;
  // One Note record of 36 + key bytes (a multiple of 8 here), then the 40-byte Commit.
  auto commit_one = [&](std::size_t key_bytes) {
    Transaction w = f.begin();
    f.change(w, 1, ByteVec(key_bytes, 7), std::nullopt);
    ASSERT_TRUE(w.commit());
    committed.push_back(w.id());
  };
  while (log.open_segment_bytes() < 4096 - 400) commit_one(100);
  // The last Note stays below the limit and its Commit crosses it.
  const std::uint64_t room = 4096 - log.open_segment_bytes();
  commit_one(room - 8 - 36);
  ASSERT_GE(log.open_segment_bytes(), 4096u);
  const std::uint64_t full = log.sequence();
  auto started = f.engine->checkpoint();
  ASSERT_TRUE(started) << started.error().detail();
  const pool::Meta meta = f.engine->database().meta();
  EXPECT_EQ(meta.redo_segment, full + 1);
  EXPECT_EQ(log.sequence(), full + 1);
  EXPECT_FALSE(*f.vfs->access(log.segment_path(full), AccessKind::Exists));  // wholly below the redo point
  const std::size_t before = committed.size();
  for (int k = 0; k < 3; ++k) commit_one(100);

  f.vfs->power_cut();
  wal::RecoveryStart start;
  start.identity = meta.identity;
  start.start_lsn = meta.redo_lsn;
  start.start_sequence = meta.redo_segment;
  CommittedTxns seen;
  auto out = wal::recover::recover(*f.vfs, kPath, start, seen);
  ASSERT_TRUE(out) << out.error().detail();
  EXPECT_FALSE(out->stop);
  EXPECT_EQ(out->end_lsn, log.next_lsn());
  EXPECT_EQ(seen.txns,
            std::vector<std::uint64_t>(committed.begin() + static_cast<std::ptrdiff_t>(before), committed.end()));
}

// Logs a whole leaf-kind page of one fill byte and puts it in the pool.
Result<void> write_page(Transaction& t, pool::Database& db, std::uint64_t page, std::uint8_t fill) {
  ByteVec image(db.page_size(), fill);
  QV_TRY_VOID(pool::page::write_common(image, pool::PageKind::Leaf, 0, 7));
  QV_TRY(std::uint64_t lsn, t.log(wal::Record{wal::PageImage{page, image}}));
  QV_TRY_VOID(pool::page::set_lsn(image, lsn));
  return db.install(page, image);
}

// Under synchronous NORMAL a commit returns before its record is synced,
// while the log may already be synced part of the way through the
// transaction (a segment roll, or another page's write catching the log up,
// syncs in the middle of one). A page it changed that leaves the pool then
// must wait for the log to be synced through the commit: whatever part of the
// unsynced writes a power cut keeps, the transaction is whole or absent.
TEST(VersionedStore, PagesOfANormalCommitReachTheFileOnlyBehindItsCommitRecord) {
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("cut seed " + std::to_string(seed));
    StoreOptions options;
    options.frames = 4;
    options.synchronous = wal::Synchronous::Normal;
    Fixture f(options);
    pool::Database& db = f.engine->database();
    ASSERT_TRUE(db.begin_write());
    std::vector<std::uint64_t> pages;  // the first two change in the second transaction
    {
      Transaction w = f.begin();
      for (int i = 0; i < 12; ++i) {
        pages.push_back(db.allocate(1).value());
        ASSERT_TRUE(write_page(w, db, pages.back(), 0xA0));
      }
      ASSERT_TRUE(w.commit());
    }
    ASSERT_TRUE(f.engine->checkpoint());
    {
      Transaction w = f.begin();
      ASSERT_TRUE(write_page(w, db, pages[0], 0xB0));
      ASSERT_TRUE(write_page(w, db, pages[1], 0xB0));
      wal::Wal log = f.engine->wal();
      ASSERT_TRUE(log.sync());
      ASSERT_TRUE(w.log(wal::Record{wal::Note{bytes({1})}}));
      ASSERT_TRUE(w.commit());
      ASSERT_LT(log.durable_end(), log.next_lsn());
    }
    for (std::size_t i = 2; i < pages.size(); ++i) ASSERT_TRUE(db.pool().fetch(pages[i]));  // evicts both
    f.vfs->power_cut_keeping_some(seed);
    f.engine.reset();
    f.vfs->clear_faults();

    auto opened = pool::Database::open_before_recovery(f.vfs, kPath, 16, false);
    ASSERT_TRUE(opened) << opened.error().detail();
    TreeRows rows;
    auto outcome = recover_with_rows(*f.vfs, kPath, **opened, rows);
    ASSERT_TRUE(outcome) << outcome.error().detail();
    const std::uint8_t want = outcome->transactions_committed == 1 ? 0xB0 : 0xA0;
    for (std::uint64_t page : {pages[0], pages[1]}) {
      auto guard = (*opened)->pool().fetch(page);
      ASSERT_TRUE(guard) << guard.error().detail();
      EXPECT_EQ(guard->bytes()[100], want) << "page " << page << ", committed " << outcome->transactions_committed;
    }
  }
}

TEST(VersionedStore, ResumesAboveEveryStampInTheFile) {
  Fixture f;
  pool::Database& db = f.engine->database();
  wal::RecoveryOutcome outcome;
  outcome.end_lsn = 500;
  outcome.end_sequence = 2;
  outcome.highest_commit = 9;
  EXPECT_EQ(*engine::resume_above_every_stamp(db, outcome), std::make_pair(std::uint64_t{500}, std::uint64_t{2}));
  db.pool().note_high_water_lsn(800);
  auto resumed = engine::resume_above_every_stamp(db, outcome);
  ASSERT_TRUE(resumed) << resumed.error().detail();
  EXPECT_EQ(*resumed, std::make_pair(std::uint64_t{801}, std::uint64_t{3}));
  EXPECT_EQ(db.meta().redo_lsn, 801u);
  EXPECT_EQ(db.meta().redo_offset, 9u);
  EXPECT_EQ(db.meta().redo_segment, 3u);
}

}  // namespace
}  // namespace qv::txn
