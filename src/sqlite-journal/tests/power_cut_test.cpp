// Power cuts: a device lost at a random write in the middle of commits and
// checkpoints, then everything not synced is gone. Every page must then hold
// one generation: the last committed one, or the one being committed.

#include <gtest/gtest.h>

#include <random>

#include "sqlite-btree/testing/test_support.h"
#include "sqlite-journal/recovery.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::sqlite {
namespace {

using test::error_text;
using transaction::JournalMode;

// Pages 2 to 24 carry the generation; page 1 is left out because it holds the database header.
constexpr std::uint32_t kPages = 24;

recovery::OpenSettings small_settings(JournalMode mode) {
  recovery::OpenSettings s;
  s.journal_mode = mode;
  s.pager.cache_budget = 6 * 1024;  // a few frames: evictions happen
  return s;
}

// Generation g fills every data page with g; the commit fails once the device is gone.
Result<void> commit_generation(Pager& pager, std::uint8_t g, std::mt19937& rng) {
  QV_TRY_VOID(pager.begin_write());
  if (pager.page_count() < kPages) QV_TRY_VOID(pager.set_page_count(kPages));
  for (std::uint32_t p = 2; p <= kPages; ++p) {
    QV_TRY_VOID(pager.edit_page(p, [&](MutByteSpan b) -> Result<void> {
      std::fill(b.begin(), b.end(), g);
      return {};
    }));
  }
  // In one commit of four, a statement spoils the first byte of page 3 and is rolled back. If the
  // rollback missed it, page 3 would no longer be uniform and generation_of would return none.
  if (rng() % 4 == 0) {
    QV_TRY_VOID(pager.begin_statement());
    QV_TRY_VOID(pager.edit_page(3, [](MutByteSpan b) -> Result<void> {
      b[0] = 0xEE;
      return {};
    }));
    QV_TRY_VOID(pager.rollback_statement());
  }
  return pager.commit();
}

// The generation every data page holds, or none when they differ.
std::optional<std::uint8_t> generation_of(Pager& pager) {
  if (!pager.begin_read()) return std::nullopt;
  std::optional<std::uint8_t> seen;
  for (std::uint32_t p = 2; p <= pager.page_count(); ++p) {
    auto pin = pager.get_page(p);
    if (!pin) return std::nullopt;
    const ByteSpan b = pin->bytes();
    // Catches a page torn within itself; the next check catches whole pages from different
    // generations.
    if (std::any_of(b.begin(), b.end(), [&](std::uint8_t x) { return x != b[0]; })) return std::nullopt;
    if (seen && *seen != b[0]) return std::nullopt;
    seen = b[0];
  }
  (void)pager.end_read();
  // With no data pages the answer is 0, a number that no generation uses.
  return seen.value_or(0);
}

class PowerCut : public ::testing::TestWithParam<JournalMode> {};

TEST_P(PowerCut, EveryPageHoldsOneCommittedGeneration) {
  const JournalMode mode = GetParam();
  const std::uint64_t seed = std::random_device{}();
  // Printed so that a failing run can be repeated by seeding rng with the same number.
  std::cout << "power cut seed " << seed << "\n";
  std::mt19937 rng(static_cast<std::uint32_t>(seed));
  const int rounds = std::getenv("QV_LONG_TESTS") ? 400 : 40;
  const DbPath path = DbPath::from("/cut.db");
  // One file system serves all rounds, so each round starts from what the previous cut and
  // recovery left.
  auto vfs = testing::FaultVfs::create();
  std::uint8_t committed = 0;
  int commits = 0;
  int recovered_in_flight = 0;
  for (int round = 0; round < rounds; ++round) {
    vfs->clear_faults();
    vfs->set_sticky(true);
    // The count of 1 to 150 writes starts before the open, so the cut may already strike there;
    // the round then goes on without a pager.
    vfs->fail_write_after(1 + rng() % 150);
    auto pager = recovery::open_database(vfs, path, small_settings(mode));
    std::uint8_t attempted = committed;
    if (pager) {
      for (int i = 0; i < 4; ++i) {
        // Generations run from 1 to 250 and wrap: 249 gives 250, and 250 gives 1. Setting
        // attempted before the commit keeps the number in flight known when the commit fails.
        attempted = static_cast<std::uint8_t>(committed % 250 + 1);
        if (!commit_generation(**pager, attempted, rng)) break;
        committed = attempted;
        ++commits;
        if (mode == JournalMode::Wal && rng() % 2 == 0) {
          (void)(*pager)->end_read();
          (void)(*pager)->checkpoint(rng() % 2 ? CheckpointMode::Truncate : CheckpointMode::Passive);
        }
      }
      pager->reset();  // the process is gone; no close runs
    }
    if (rng() % 2) {
      vfs->power_cut();
    } else {
      vfs->power_cut_keeping_some(rng());
    }
    // Recovery itself runs on a working device.
    vfs->clear_faults();
    vfs->set_sticky(false);
    auto reopened = recovery::open_database(vfs, path, small_settings(mode));
    ASSERT_TRUE(reopened) << "round " << round << ": " << error_text(reopened);
    const auto g = generation_of(**reopened);
    ASSERT_TRUE(g) << "round " << round << ": pages of different generations";
    if ((*reopened)->page_count() > 1) {
      // A commit that reported failure may still have reached the disk whole, so the attempted
      // generation is as valid as the committed one.
      ASSERT_TRUE(*g == committed || *g == attempted) << "round " << round << ": generation " << int(*g)
                                                      << ", committed " << int(committed);
      if (*g != committed) ++recovered_in_flight;
      // What recovery found is the baseline for the next round, even if that commit had reported
      // failure.
      committed = *g;
    }
    if (mode == JournalMode::Wal) (void)(*reopened)->close();
  }
  std::cout << commits << " commits, " << recovered_in_flight << " cut commits found complete\n";
  // Guards against passing without testing much: 40 rounds need more than 10 commits.
  EXPECT_GT(commits, rounds / 4);
}

INSTANTIATE_TEST_SUITE_P(Modes, PowerCut,
                         ::testing::Values(JournalMode::Delete, JournalMode::Truncate, JournalMode::Persist,
                                           JournalMode::Wal),
                         [](const auto& info) { return std::string(info.param.name()); });

}  // namespace
}  // namespace qv::sqlite
