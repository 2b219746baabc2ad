#include "wal/writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "wal/segment.h"
#include "wal/tests/log_support.h"

namespace qv::wal {
namespace {

using test::kDb;
using test::kId;
using test::ok;
using test::open_wal;

TEST(Synchronous, ParsesPolicyNamesAndDigits) {
  struct Case {
    std::string_view text;
    std::optional<Synchronous> want;
  } cases[] = {
      {"0", Synchronous::Off},     {"OFF", Synchronous::Off},      {"1", Synchronous::Normal},
      {"normal", Synchronous::Normal}, {"  FULL \t", Synchronous::Full}, {"Extra", Synchronous::Full},
      {"3", Synchronous::Full},    {"2", Synchronous::Full},       {"\xC2\xA0off\xE3\x80\x80", Synchronous::Off},
      {"yes", std::nullopt},       {"", std::nullopt},             {"   ", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = synchronous::parse(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().extended_code, code::kMisuse);
      std::string trimmed(c.text == "yes" ? "yes" : "");
      EXPECT_EQ(got.error().detail(), trimmed + " is not a synchronous policy");
    }
  }
}

TEST(Wal, CommitPadsTheSegmentToA512ByteBoundary) {
  // Note payload sizes chosen so that the commit leaves next_lsn - first_lsn
  // at 448 (r = 0), 416 (r = 480) and 424 (r = 488).
  struct Case {
    std::size_t note_bytes;
    std::uint64_t pad;
  } cases[] = {{372, 0}, {340, 32}, {348, 536}};
  for (const Case& c : cases) {
    auto vfs = qv::testing::FaultVfs::create();
    Wal wal = open_wal(vfs);
    ByteVec data(c.note_bytes, 7);
    ok(wal.append(1, Record{Note{data}}));
    const std::uint64_t before = wal.next_lsn() + 40;
    ok(wal.commit(1, 1));
    EXPECT_EQ(wal.next_lsn() - before, c.pad) << c.note_bytes;
    EXPECT_EQ((wal.next_lsn() - 8 + 64) % 512, 0u);
    EXPECT_EQ(wal.durable_end(), wal.next_lsn());
  }
}

TEST(Wal, PoliciesDecideWhichWaitsSync) {
  struct Case {
    Synchronous policy;
    std::uint64_t syncs_after_commits;
  } cases[] = {{Synchronous::Off, 0}, {Synchronous::Normal, 0}, {Synchronous::Full, 3}};
  for (const Case& c : cases) {
    auto vfs = qv::testing::FaultVfs::create();
    Wal wal = open_wal(vfs, c.policy);
    for (int i = 1; i <= 3; ++i) ok(wal.commit(i, i));
    EXPECT_EQ(wal.stats().syncs, c.syncs_after_commits);
    EXPECT_EQ(wal.written_end(), wal.next_lsn());
    // The data file may only trust what is synced, under every policy.
    EXPECT_EQ(wal.write_ahead_point(), wal.durable_end());
    // An explicit sync (the pool's log-behind callback, a checkpoint) really syncs.
    ok(wal.sync());
    EXPECT_EQ(wal.durable_end(), wal.next_lsn());
    EXPECT_EQ(wal.stats().syncs, c.syncs_after_commits == 0 ? 1u : c.syncs_after_commits);
  }
}

TEST(Wal, FailedWriteOrSyncPoisonsTheLog) {
  for (bool sync_fails : {false, true}) {
    auto vfs = qv::testing::FaultVfs::create();
    Wal wal = open_wal(vfs);
    ok(wal.commit(1, 1));
    if (sync_fails) {
      vfs->fail_sync_after(1);
    } else {
      vfs->fail_write_after(1);
    }
    auto failed = wal.commit(2, 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().extended_code, sync_fails ? code::kIoerrFsync : code::kIoerrWrite);
    EXPECT_TRUE(wal.is_poisoned());
    vfs->clear_faults();
    for (auto again : {wal.append(3, Record{Abort{}}), wal.commit(4, 4)}) {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().extended_code, failed.error().extended_code);
      EXPECT_EQ(again.error().detail(), failed.error().detail());
    }
    EXPECT_FALSE(wal.sync());
  }
}

TEST(Wal, OversizedRecordFailsWithoutPoisoning) {
  auto vfs = qv::testing::FaultVfs::create();
  Wal wal = open_wal(vfs);
  ByteVec huge(record::kMaxLength, 1);
  auto r = wal.append(1, Record{Note{huge}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().extended_code, code::kMisuse);
  EXPECT_FALSE(wal.is_poisoned());
  EXPECT_EQ(wal.next_lsn(), 8u);
  ok(wal.commit(1, 1));
}

// Records are encoded straight into the log's buffer, which keeps its
// allocation and the bytes of records already written: what reaches the
// segment is still each record as Record::encode gives it, padding zeroed.
TEST(Wal, AppendedRecordsReachTheSegmentAsTheyEncode) {
  auto vfs = qv::testing::FaultVfs::create();
  Wal wal = open_wal(vfs, Synchronous::Off);
  ByteVec want;
  auto append = [&](std::uint64_t txn, const RecordBody& body) {
    Record r{body, wal.next_lsn(), txn, wal.durable_end()};
    ASSERT_TRUE(r.encode(want));
    ok(wal.append(txn, r));
  };
  const ByteVec stale(3000, 0xFF);
  const ByteVec row(13, 0x21);
  append(1, Note{stale});
  ok(wal.sync());  // the buffer now holds 0xFF bytes where the next records go
  for (std::uint64_t i = 0; i < 40; ++i) {
    append(2 + i % 3, InsertRow{5, 100 + i, ByteSpan(row).first(i % 13)});
    if (i % 10 == 0) append(0, Padding{static_cast<std::uint32_t>(i + 3)});
    if (i == 20) ok(wal.sync());
  }
  append(4, Abort{});
  ok(wal.flush());
  auto file = vfs->open(wal.segment_path(1), OpenOptions{.kind = FileKind::Wal, .read_only = true});
  ASSERT_TRUE(file);
  ByteVec got(want.size());
  ASSERT_TRUE((*file)->read_exact_at(segment::kHeaderSize, got));
  EXPECT_TRUE(got == want);
  EXPECT_EQ(wal.next_lsn(), 8 + want.size());
}

TEST(Wal, OpeningReusesOnlyAHeaderOfThisChainThatStartsNoLater) {
  struct Case {
    const char* what;
    Identity identity;
    std::uint64_t header_sequence;
    std::uint64_t header_first;
    bool kept;
  } cases[] = {
      {"same chain", kId, 1, 8, true},
      {"starts later", kId, 1, 4096, false},
      {"other database", Identity{9}, 1, 8, false},
      {"other sequence", kId, 2, 8, false},
  };
  for (const Case& c : cases) {
    auto vfs = qv::testing::FaultVfs::create();
    auto file = *vfs->open(writer::segment_path(kDb, std::nullopt, 1), OpenOptions{.kind = FileKind::Wal, .create = true});
    ByteVec bytes(200, 0xAB);
    ok(SegmentHeader{c.identity, c.header_sequence, c.header_first}.encode(bytes));
    ASSERT_TRUE(file->write_all_at(0, bytes));
    Wal wal = open_wal(vfs, Synchronous::Full, 1 << 20, 100);
    EXPECT_EQ(*file->file_size(), c.kept ? 200u : 64u) << c.what;
    ByteVec header(64);
    ASSERT_TRUE(file->read_exact_at(0, header));
    auto decoded = SegmentHeader::decode(header);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->first_lsn, c.kept ? 8u : 100u) << c.what;
  }
}

// A log that keeps no records moves exactly as one that does: the same
// lsns, written and durable points, syncs, rolls and counts, step by step
// under each policy; only the segment files stay empty past what was
// appended before it stopped keeping records.
TEST(Wal, ALogKeepingNoRecordsMovesAsOneThatDoes) {
  for (Synchronous policy : {Synchronous::Off, Synchronous::Normal, Synchronous::Full}) {
    SCOPED_TRACE(synchronous::name(policy));
    auto kept_vfs = qv::testing::FaultVfs::create();
    auto dropped_vfs = qv::testing::FaultVfs::create();
    Wal kept = open_wal(kept_vfs, policy, 4096);
    Wal dropped = open_wal(dropped_vfs, policy, 4096);
    const ByteVec early(40, 3);
    ok(kept.append(1, Record{Note{early}}));
    ok(dropped.append(1, Record{Note{early}}));
    const std::uint64_t kept_before = dropped.next_lsn();
    dropped.keep_no_records();
    EXPECT_TRUE(kept.keeps_records());
    EXPECT_FALSE(dropped.keeps_records());
    auto same_positions = [&](int step) {
      SCOPED_TRACE(step);
      EXPECT_EQ(kept.next_lsn(), dropped.next_lsn());
      EXPECT_EQ(kept.written_end(), dropped.written_end());
      EXPECT_EQ(kept.durable_end(), dropped.durable_end());
      EXPECT_EQ(kept.write_ahead_point(), dropped.write_ahead_point());
      EXPECT_EQ(kept.sequence(), dropped.sequence());
      EXPECT_EQ(kept.since_checkpoint(), dropped.since_checkpoint());
      EXPECT_EQ(kept.stats().records, dropped.stats().records);
      EXPECT_EQ(kept.stats().bytes, dropped.stats().bytes);
      EXPECT_EQ(kept.stats().syncs, dropped.stats().syncs);
      EXPECT_EQ(kept.stats().segments, dropped.stats().segments);
    };
    const ByteVec row(300, 0x21);
    for (int i = 0; i < 60; ++i) {
      const Record record = i % 7 == 3 ? Record{PageImage{static_cast<std::uint64_t>(i), row}}
                                       : Record{InsertRow{5, 100, ByteSpan(row).first(i * 5)}};
      EXPECT_EQ(ok(kept.append(2, record)), ok(dropped.append(2, record)));
      if (i % 9 == 4) {
        ok(kept.flush());
        ok(dropped.flush());
      }
      if (i % 13 == 6) {
        EXPECT_EQ(ok(kept.commit(2, i)), ok(dropped.commit(2, i)));
      }
      if (i % 17 == 8) {
        ok(kept.sync());
        ok(dropped.sync());
      }
      same_positions(i);
    }
    ok(kept.await_commit(kept.next_lsn()));
    ok(dropped.await_commit(dropped.next_lsn()));
    same_positions(60);
    EXPECT_EQ(ok(kept.note_checkpoint(kept.durable_end(), 0)), ok(dropped.note_checkpoint(dropped.durable_end(), 0)));
    same_positions(61);
    // The records appended while records were kept reached the first
    // segment; nothing after them reached any.
    EXPECT_GT(dropped.sequence(), 1u);
    for (std::uint64_t sequence = 1; sequence <= dropped.sequence(); ++sequence) {
      auto file = dropped_vfs->open(dropped.segment_path(sequence), OpenOptions{.kind = FileKind::Wal, .read_only = true});
      ASSERT_TRUE(file);
      const std::uint64_t held = sequence == 1 ? kept_before - 8 : 0;
      auto size = (*file)->file_size();
      ASSERT_TRUE(size);
      EXPECT_EQ(*size, segment::kHeaderSize + held) << sequence;
    }
  }
}

TEST(Wal, RollsRetiresAndFindsSegments) {
  auto vfs = qv::testing::FaultVfs::create();
  Wal wal = open_wal(vfs, Synchronous::Off, 100);  // raised to 128
  ByteVec data(100, 1);
  std::vector<std::uint64_t> lsns;
  for (int i = 0; i < 4; ++i) lsns.push_back(ok(wal.append(1, Record{Note{data}})));  // 136 bytes each
  // Every record but the first crossed the limit and opened a fresh segment.
  EXPECT_EQ(wal.sequence(), 4u);
  EXPECT_EQ(wal.stats().segments, 4u);
  // The segments left behind were synced although the policy is Off.
  EXPECT_EQ(wal.stats().syncs, 3u);
  EXPECT_EQ(ok(wal.sequence_containing(lsns[0])), 1u);
  EXPECT_EQ(ok(wal.sequence_containing(lsns[2] + 5)), 3u);
  EXPECT_EQ(ok(wal.sequence_containing(lsns[3])), 4u);
  EXPECT_TRUE(ok(wal.roll_segment()));
  EXPECT_FALSE(ok(wal.roll_segment()));
  EXPECT_EQ(wal.sequence(), 5u);
  EXPECT_EQ(wal.open_segment_bytes(), 0u);

  // An lsn inside the second segment retires only the first.
  EXPECT_EQ(wal.retire_segments_below(lsns[1] + 8), 1u);
  EXPECT_FALSE(*vfs->access(wal.segment_path(1), AccessKind::Exists));
  EXPECT_TRUE(*vfs->access(wal.segment_path(2), AccessKind::Exists));
  // Segment 3 vanishes on its own: it counts as gone but not as deleted.
  ASSERT_TRUE(vfs->delete_file(wal.segment_path(3), false));
  EXPECT_EQ(wal.retire_segments_below(lsns[3]), 1u);  // deletes 2
  EXPECT_EQ(wal.retire_segments_below(wal.next_lsn()), 1u);  // deletes 4, starts at lowest 4
  auto missing = wal.sequence_containing(lsns[0]);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().detail().find("could not be read"), std::string_view::npos);

  auto tail = ok(wal.tail_of_open_segment());
  EXPECT_EQ(tail.first, 5u);
  auto on_disk = ok(writer::tail_on_disk(*vfs, kDb, kId, 5));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->first, 5u);
  EXPECT_EQ(on_disk->second, tail.second);
  EXPECT_FALSE(ok(writer::tail_on_disk(*vfs, kDb, kId, 1)));
}

TEST(Wal, RollsEarlyOnlyAFullSegment) {
  auto vfs = qv::testing::FaultVfs::create();
  Wal wal = open_wal(vfs, Synchronous::Full, 256);
  ok(wal.append(1, Record{Note{ByteVec(100, 1)}}));  // 136 bytes, below the limit
  EXPECT_FALSE(ok(wal.roll_segment_if_full()));
  ok(wal.append(1, Record{Note{ByteVec(100, 2)}}));  // 272 bytes: the next append would roll
  EXPECT_TRUE(ok(wal.roll_segment_if_full()));
  EXPECT_EQ(wal.sequence(), 2u);
  const std::uint64_t at = ok(wal.append(0, Record{Checkpoint{wal.next_lsn(), 0}}));
  EXPECT_EQ(wal.sequence(), 2u);  // the record landed in the segment that was opened for it
  EXPECT_EQ(ok(wal.sequence_containing(at)), 2u);
}

// Far below its limit, a segment holding what a fold keeps counts as full for
// the fold: it rolls, and the fold's records start the new segment.
TEST(Wal, AFoldRollsASegmentHoldingWhatItWouldKeep) {
  auto vfs = qv::testing::FaultVfs::create();
  Wal wal = open_wal(vfs, Synchronous::Full, std::uint64_t{1} << 26);
  ok(wal.append(1, Record{Note{ByteVec(1000, 1)}}));
  EXPECT_FALSE(ok(wal.roll_segment_if_full()));
  while (wal.open_segment_bytes() < writer::kFoldKeepBytes) ok(wal.append(1, Record{Note{ByteVec(1000, 2)}}));
  EXPECT_TRUE(ok(wal.roll_segment_if_full()));
  EXPECT_EQ(wal.sequence(), 2u);
  const std::uint64_t at = ok(wal.append(0, Record{Checkpoint{wal.next_lsn(), 0}}));
  EXPECT_EQ(ok(wal.sequence_containing(at)), 2u);
  EXPECT_EQ(wal.retire_segments_below(at), 1u);
  EXPECT_FALSE(*vfs->access(wal.segment_path(1), AccessKind::Exists));
}

// A segment goes only when nothing in it lies at or above the lsn, even when
// the next segment's header cannot be read to tell where it ends.
TEST(Wal, RetirementKeepsASegmentWhoseEndItCannotProveBelow) {
  auto vfs = qv::testing::FaultVfs::create();
  Wal wal = open_wal(vfs, Synchronous::Full, 128);
  std::vector<std::uint64_t> lsns;
  for (int i = 0; i < 3; ++i) lsns.push_back(ok(wal.append(1, Record{Note{ByteVec(100, 1)}})));
  ASSERT_EQ(wal.sequence(), 3u);
  ByteVec zeros(64, 0);
  ASSERT_TRUE((*vfs->open(wal.segment_path(2), OpenOptions{.kind = FileKind::Wal}))->write_all_at(0, zeros));
  EXPECT_EQ(wal.retire_segments_below(lsns[0] + 8), 0u);  // segment 1 still holds records above
  EXPECT_TRUE(*vfs->access(wal.segment_path(1), AccessKind::Exists));
  EXPECT_EQ(wal.retire_segments_below(lsns[1]), 1u);  // segment 1 ends at the lsn
  EXPECT_FALSE(*vfs->access(wal.segment_path(1), AccessKind::Exists));
}

// A writer opened on a log whose segments run at high sequence numbers (the
// older ones long retired) finds the run still on disk and retires it.
TEST(Wal, AReopenedWriterRetiresTheSegmentsItFindsBelowItsOwn) {
  auto vfs = qv::testing::FaultVfs::create();
  std::uint64_t next = 0;
  {
    Wal wal = open_wal(vfs, Synchronous::Full, 128, 8, 7000);
    for (int i = 0; i < 3; ++i) ok(wal.append(1, Record{Note{ByteVec(100, 1)}}));
    ASSERT_EQ(wal.sequence(), 7002u);
    next = wal.next_lsn();
  }
  Wal reopened = open_wal(vfs, Synchronous::Full, 128, next, 7003);
  EXPECT_EQ(reopened.retire_segments_below(next), 3u);
  for (std::uint64_t seq : {7000, 7001, 7002}) EXPECT_FALSE(*vfs->access(reopened.segment_path(seq), AccessKind::Exists));
  EXPECT_TRUE(*vfs->access(reopened.segment_path(7003), AccessKind::Exists));
}

TEST(Wal, CheckpointAndFoldBookkeeping) {
  auto vfs = qv::testing::FaultVfs::create();
  Wal wal = open_wal(vfs, Synchronous::Normal);
  ok(wal.commit(1, 1));
  const std::uint64_t since = wal.since_checkpoint();
  EXPECT_EQ(since, wal.next_lsn() - 8);
  wal.note_folded();
  ok(wal.append(2, Record{Abort{}}));
  EXPECT_EQ(wal.since_fold(), 32u);
  EXPECT_FALSE(wal.checkpoint_due(29999999));
  EXPECT_TRUE(wal.checkpoint_due(30000000));
  const std::uint64_t lsn = ok(wal.note_checkpoint(8, 0));
  EXPECT_EQ(wal.since_checkpoint(), 0u);
  EXPECT_EQ(wal.since_fold(), 0u);
  EXPECT_EQ(wal.durable_end(), lsn + 48);
  EXPECT_EQ(wal.debug().substr(0, 18), "Wal { durable_end:");
  EXPECT_NE(wal.debug().find("synchronous: \"normal\", stats: WalStats { records: 4,"), std::string::npos);
}

// Committers serialise their appends under one mutex and wait for durability
// outside it; every commit reported must be in the log exactly once.
TEST(Wal, GroupCommitUnderManyThreadsKeepsEveryCommitOnce) {
  auto vfs = qv::testing::FaultVfs::create();
  Wal wal = open_wal(vfs, Synchronous::Full, 1 << 14);
  std::mutex appenders;
  std::atomic<std::uint64_t> next_txn{1};
  constexpr int kThreads = 12, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::uint64_t end = 0;
        std::uint64_t txn = 0;
        {
          std::lock_guard hold(appenders);
          txn = next_txn++;
          ByteVec page = testing::page_of(static_cast<std::uint8_t>(txn));
          ASSERT_TRUE(wal.append(txn, test::image_record(txn % 7 + 2, page)));
          ASSERT_TRUE(wal.append(txn, Record{Commit{txn}}));
          end = wal.next_lsn();
        }
        ASSERT_TRUE(wal.await_commit(end));
        ASSERT_GE(wal.durable_end(), end);
      }
    });
  }
  for (auto& t : threads) t.join();
  const WalStats stats = wal.stats();
  EXPECT_LE(stats.syncs, stats.records);
  vfs->power_cut();
  test::CommitList commits;
  auto outcome = ok(recover::recover(*vfs, kDb, test::start_at(), commits));
  EXPECT_EQ(commits.commits.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(commits.repeated, 0u);
  EXPECT_EQ(outcome.transactions_committed, std::uint64_t{kThreads * kEach});
  EXPECT_FALSE(outcome.stop) << *outcome.stop;
}

// An injected failure of the k-th write or sync: no commit that waited after
// the failure is reported as success, and every reported one survives a power cut.
TEST(Wal, InjectedFailureUnderGroupCommitReportsNoLaterSuccess) {
  for (bool sync_fails : {false, true}) {
    for (std::uint64_t k : {1, 5, 17}) {
      auto vfs = qv::testing::FaultVfs::create();
      Wal wal = open_wal(vfs, Synchronous::Full, 1 << 13);
      if (sync_fails) {
        vfs->fail_sync_after(k);
      } else {
        vfs->fail_write_after(k);
      }
      std::mutex appenders, reported_mutex;
      std::set<std::uint64_t> reported;
      std::atomic<bool> failed{false};
      std::atomic<int> success_after_failure{0};
      std::atomic<std::uint64_t> next_txn{1};
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
          for (int i = 0; i < 20; ++i) {
            std::uint64_t end = 0, txn = 0;
            {
              std::lock_guard hold(appenders);
              txn = next_txn++;
              if (!wal.append(txn, test::image_record(txn, testing::page_of(1))) ||
                  !wal.append(txn, Record{Commit{txn}})) {
                continue;  // a failed roll or a poisoned log; nothing reported
              }
              end = wal.next_lsn();
            }
            const bool seen_failure = failed.load();
            if (wal.await_commit(end)) {
              if (seen_failure) ++success_after_failure;
              std::lock_guard hold(reported_mutex);
              reported.insert(txn);
            } else {
              failed = true;
            }
          }
        });
      }
      for (auto& t : threads) t.join();
      EXPECT_GE(vfs->injected_failures(), 1u);
      EXPECT_EQ(failed.load(), wal.is_poisoned());
      EXPECT_EQ(success_after_failure.load(), 0);
      vfs->clear_faults();
      vfs->power_cut();
      test::CommitList commits;
      ok(recover::recover(*vfs, kDb, test::start_at(), commits));
      for (std::uint64_t txn : reported) EXPECT_TRUE(commits.commits.contains(txn)) << txn << " k=" << k;
    }
  }
}

}  // namespace
}  // namespace qv::wal
