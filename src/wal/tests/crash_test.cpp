// Crash tests: a workload of page-image transactions, segment rolls and
// checkpoints runs against a file system that fails the k-th write, sync or
// torn write and then loses power. Recovery must give the state of a committed
// prefix of the model (every commit reported under Full included, and every
// commit made durable by a sync), and recovering again must give the same.

#include <gtest/gtest.h>

#include <map>

#include "wal/tests/log_support.h"

namespace qv::wal {
namespace {

using test::kDb;
using test::ok;
using PageMap = std::map<std::uint64_t, std::uint8_t>;  // page -> fill byte

struct Meta {
  std::uint64_t redo_lsn = 8;
  std::uint64_t redo_sequence = 1;
};

struct Outcome {
  std::vector<PageMap> states{PageMap{}};  // states[n]: after n commits
  std::size_t reported = 0;                // commits reported as done
  std::size_t durable_floor = 0;           // commits a successful sync covered
  Meta meta;
  bool finished = false;
};

// Runs the workload until the first failure. Failures after the fault are the
// crash: nothing more is attempted.
Outcome workload(const VfsRef& vfs, Synchronous policy) {
  Outcome run;
  auto opened = Wal::open(vfs, kDb, test::kId, 8, 1, 2048, policy);
  if (!opened) return run;
  Wal wal = std::move(*opened);
  ByteVec bytes;
  auto image = [&bytes](std::uint64_t page, std::uint8_t fill) {
    bytes = wal::testing::page_of(fill, 200);
    return test::image_record(page, bytes);
  };
  for (std::uint64_t t = 1; t <= 24; ++t) {
    PageMap next = run.states.back();
    for (std::uint64_t k = 0; k < 1 + t % 3; ++k) {
      const std::uint64_t page = 2 + (t * 7 + k * 3) % 9;
      const auto fill = static_cast<std::uint8_t>(t * 10 + k);
      if (!wal.append(t, image(page, fill))) return run;
      next[page] = fill;
    }
    run.states.push_back(next);  // the commit record may reach the log even if the wait fails
    if (!wal.commit(t, t)) return run;
    ++run.reported;
    if (policy == Synchronous::Full) run.durable_floor = run.reported;
    if (t % 8 == 0) {
      // Checkpoint: a fresh segment, the committed pages logged again as
      // images from the new redo point, the point noted and made durable,
      // the meta written, old segments retired.
      if (!wal.roll_segment()) return run;
      const std::uint64_t redo = wal.next_lsn();
      for (auto [page, fill] : next)
        if (!wal.append(0, image(page, fill))) return run;
      if (!wal.note_checkpoint(redo, 0)) return run;
      run.durable_floor = run.reported;
      auto seq = wal.sequence_containing(redo);
      if (!seq) return run;
      run.meta = Meta{redo, *seq};
      wal.retire_segments_below(redo);
    }
  }
  run.finished = true;
  return run;
}

PageMap fills_of(const wal::testing::PageRedo& target) {
  PageMap out;
  for (const auto& [page, bytes] : target.pages) out[page] = bytes.back();
  return out;
}

enum class Fault { Write, Sync, Tear };

TEST(Crash, RecoveryGivesACommittedPrefixAfterEveryCut) {
  std::uint64_t cuts = 0;
  for (Synchronous policy : {Synchronous::Full, Synchronous::Normal, Synchronous::Off}) {
    for (Fault fault : {Fault::Write, Fault::Sync, Fault::Tear}) {
      for (bool keep_some : {false, true}) {
        for (std::uint64_t k = 1;; ++k) {
          SCOPED_TRACE(::testing::Message() << "policy " << synchronous::name(policy) << " fault "
                                          << static_cast<int>(fault) << " keep_some " << keep_some << " k " << k);
          auto vfs = qv::testing::FaultVfs::create();
          vfs->set_sticky(true);
          if (fault == Fault::Write) vfs->fail_write_after(k);
          if (fault == Fault::Sync) vfs->fail_sync_after(k);
          if (fault == Fault::Tear) vfs->tear_write_after(k, 64);
          Outcome run = workload(vfs, policy);
          const bool fired = vfs->injected_failures() > 0;
          vfs->clear_faults();
          vfs->set_sticky(false);
          if (keep_some) {
            vfs->power_cut_keeping_some(k * 7919 + static_cast<std::uint64_t>(policy));
          } else {
            vfs->power_cut();
          }
          ++cuts;

          RecoveryStart start = test::start_at(run.meta.redo_lsn, run.meta.redo_sequence);
          wal::testing::PageRedo target;
          auto out = recover::recover(*vfs, kDb, start, target);
          ASSERT_TRUE(out) << out.error().detail();
          const PageMap got = fills_of(target);
          bool matched = false;
          for (std::size_t n = run.durable_floor; n < run.states.size() && !matched; ++n)
            matched = run.states[n] == got;
          ASSERT_TRUE(matched) << "recovered " << got.size() << " pages; reported " << run.reported;

          // Cutting the log and recovering again gives the same pages.
          ok(recover::truncate_after(*vfs, kDb, *out));
          wal::testing::PageRedo again;
          auto second = recover::recover(*vfs, kDb, start, again);
          ASSERT_TRUE(second) << second.error().detail();
          EXPECT_EQ(again.pages, target.pages);
          EXPECT_EQ(second->end_lsn, out->end_lsn);
          EXPECT_FALSE(second->stop) << *second->stop;
          if (!fired) {
            EXPECT_TRUE(run.finished);
            break;
          }
        }
      }
    }
  }
  EXPECT_GT(cuts, 200u);
}

}  // namespace
}  // namespace qv::wal
