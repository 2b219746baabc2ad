// The free map after recovery agrees with the recovered tree: the map a
// checkpoint wrote is read back, every page the tree uses is claimed (the map
// growing to cover one past its end), and every other allocated page is freed
// (pages released after the checkpoint, pages taken by a transaction the
// crash cut off), so a file that keeps crashing stops growing.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "tree/tree.h"
#include "txn/versioned_store.h"
#include "txn/testing/stack.h"
#include "txn/testing/transaction_log.h"
#include "txn/testing/tree_redo.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::txn {
namespace {

using tree::Datum;
using Model = std::map<std::int64_t, std::string>;

const DbPath kPath = DbPath::from("settled.tvb");

testing::TreeSpec spec() {
  testing::TreeSpec s;
  s.layout = testing::key_number_text_layout();
  return s;
}

// 8 KiB pages, the smallest: one free-map page covers (8192 - 32) x 8 = 65,280
// pages.
StoreOptions options() {
  StoreOptions o;
  o.page_size = 8192;
  o.frames = 256;
  o.synchronous = wal::Synchronous::Full;
  return o;
}

std::vector<Datum> row_of(std::int64_t key, const std::string& text) {
  return {Datum::integer(key), Datum::integer(key), Datum::text(text)};
}

// How the file ends before it is opened again.
enum class End { Reopen, PowerCut, CheckpointInsideThenPowerCut };

const char* name_of(End end) {
  switch (end) {
    case End::Reopen: return "closed without a checkpoint";
    case End::PowerCut: return "power cut";
    case End::CheckpointInsideThenPowerCut: return "checkpoint inside a transaction, then a power cut";
  }
  return "";
}

std::set<std::uint64_t> pages_of(testing::Stack& stack) {
  std::set<std::uint64_t> out;
  auto occupied = stack.tree().pages_occupied(stack.db().pool());
  EXPECT_TRUE(occupied) << occupied.error().detail();
  if (occupied)
    for (const tree::OccupiedPage& p : *occupied) out.insert(p.page);
  return out;
}

// Every allocated page below the page count is the tree's, a chain page of
// the map or a meta page, and every page of the tree is allocated.
void expect_map_agrees(testing::Stack& stack) {
  pool::Database& db = stack.db();
  const std::set<std::uint64_t> used = pages_of(stack);
  std::set<std::uint64_t> kept = used;
  for (const auto& chain : db.free_map_pages()) kept.insert(chain.first);
  kept.insert({0, 1});
  for (std::uint64_t page : used)
    EXPECT_TRUE(db.free_map().covers(page) && db.page_is_allocated(page)) << "page " << page << " of the tree is free";
  std::uint64_t stray = 0;
  for (std::uint64_t page = 0; page < db.page_count(); ++page)
    if (!kept.contains(page) && db.page_is_allocated(page) && !db.page_is_reserved(page)) ++stray;
  EXPECT_EQ(stray, 0u) << "allocated pages nothing uses, of " << db.page_count();
}

Model rows_of(testing::Stack& stack) {
  Model out;
  auto rows = testing::number_text_rows(stack.tree(), stack.db().pool());
  EXPECT_TRUE(rows) << rows.error().detail();
  if (rows)
    for (const auto& [key, value] : *rows) out[key] = value.second;
  return out;
}

std::optional<testing::Stack> reopen(const std::shared_ptr<qv::testing::FaultVfs>& vfs, std::uint64_t root) {
  auto stack = testing::Stack::open(vfs, kPath, options(), spec(), root);
  EXPECT_TRUE(stack) << stack.error().detail();
  if (!stack) return std::nullopt;
  auto checked = stack->tree().check(stack->db().pool());
  EXPECT_TRUE(checked) << checked.error().detail();
  return std::move(*stack);
}

std::optional<testing::Stack> created(const std::shared_ptr<qv::testing::FaultVfs>& vfs) {
  auto made = testing::Stack::create(vfs, kPath, options(), spec());
  EXPECT_TRUE(made) << made.error().detail();
  if (!made) return std::nullopt;
  return std::move(*made);
}

// Ends the stack's life as `end` says (its transactions dropped first); the
// caller reopens the file.
void cut_power(const std::shared_ptr<qv::testing::FaultVfs>& vfs, End end) {
  if (end != End::Reopen) vfs->power_cut();
}
void drop_stack(const std::shared_ptr<qv::testing::FaultVfs>& vfs, std::optional<testing::Stack>& stack) {
  stack.reset();
  vfs->clear_faults();
}

// A tree grows past the first free-map page after the last checkpoint
// (pages allocated beforehand, standing for a file that nearly fills it, put
// it there quickly). The map read back covers one page's worth; the tree
// pages past it must be claimed, the map growing, or the first release of
// one fails "page N is outside the free map".
TEST(RecoveredFreeMap, TreePagesPastTheCheckpointedMapAreClaimed) {
  for (End end : {End::Reopen, End::PowerCut, End::CheckpointInsideThenPowerCut}) {
    SCOPED_TRACE(name_of(end));
    auto vfs = qv::testing::FaultVfs::create();
    std::optional<testing::Stack> stack = created(vfs);
    ASSERT_TRUE(stack);
    const std::uint64_t root = stack->root();
    const std::uint64_t covered = stack->db().free_map().bits_per_page();
    ASSERT_EQ(covered, 65280u);
    ASSERT_TRUE(stack->db().allocate(covered - 40));
    ASSERT_TRUE(stack->engine().checkpoint());
    ASSERT_EQ(stack->db().free_map_pages().size(), 1u);

    Model model;
    {
      auto t = stack->engine().begin(true).value();
      testing::TransactionLog log(t);
      for (std::int64_t key = 0; key < 2400; ++key) {
        if (key == 1200 && end == End::CheckpointInsideThenPowerCut) { ASSERT_TRUE(stack->engine().checkpoint()); }
        const std::string text(300, static_cast<char>('a' + key % 26));
        ASSERT_TRUE(stack->tree().put(stack->db(), log, row_of(key, text)));
        model[key] = text;
      }
      ASSERT_TRUE(t.commit());
    }
    const std::set<std::uint64_t> grown = pages_of(*stack);
    ASSERT_GT(*grown.rbegin(), covered) << "the tree reaches past the first map page";
    cut_power(vfs, end);
    drop_stack(vfs, stack);
    stack = reopen(vfs, root);
    ASSERT_TRUE(stack);
    EXPECT_EQ(rows_of(*stack), model);
    EXPECT_GT(stack->recovery().pages_claimed, 0u);
    expect_map_agrees(*stack);
    {
      auto t = stack->engine().begin(true).value();
      testing::TransactionLog log(t);
      for (std::int64_t key = 0; key < 2400; ++key) {
        auto gone = stack->tree().delete_key(stack->db(), log, std::vector<Datum>{Datum::integer(key)});
        ASSERT_TRUE(gone) << key << ": " << gone.error().detail();
      }
      ASSERT_TRUE(t.commit());
    }
    ASSERT_TRUE(stack->engine().checkpoint());
    cut_power(vfs, end);
    drop_stack(vfs, stack);
    stack = reopen(vfs, root);
    ASSERT_TRUE(stack);
    EXPECT_TRUE(rows_of(*stack).empty());
    expect_map_agrees(*stack);
  }
}

// Each round rewrites the same rows in a committed transaction (the long
// value of the first row goes out of line, so every round releases the
// extent the last one wrote), then leaves a second transaction open (with a
// checkpoint inside it in every second round) when the file ends; no
// checkpoint follows the commits. While the file is open the extents
// released come back free at once; the map read back at the next open still
// counts them allocated, as it does the pages the cut transaction took: they
// are freed then, so the file stops growing.
TEST(RecoveredFreeMap, CrashesWithReleasesKeepTheFileBounded) {
  for (End end : {End::Reopen, End::PowerCut}) {
    SCOPED_TRACE(name_of(end));
    auto vfs = qv::testing::FaultVfs::create();
    std::optional<testing::Stack> stack = created(vfs);
    ASSERT_TRUE(stack);
    const std::uint64_t root = stack->root();
    Model model;
    std::vector<std::uint64_t> page_counts;
    auto put_rows = [&](testing::TransactionLog& log, std::int64_t first, std::int64_t round, Model* into) {
      for (std::int64_t key = first; key < first + 150; ++key) {
        const std::string text(key == first ? 30000 : 400, static_cast<char>('a' + (key + round) % 26));
        ASSERT_TRUE(stack->tree().put(stack->db(), log, row_of(key, text)));
        if (into) (*into)[key] = text;
      }
    };
    for (std::int64_t round = 0; round < 16; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      {
        auto t = stack->engine().begin(true).value();
        testing::TransactionLog log(t);
        put_rows(log, 0, round, &model);
        ASSERT_TRUE(t.commit());
      }
      {
        SCOPED_TRACE("after the commit, before the file ends");
        ASSERT_TRUE(stack->db().free_released_pages());
        expect_map_agrees(*stack);
      }
      {
        auto cut = stack->engine().begin(true).value();
        testing::TransactionLog log(cut);
        put_rows(log, 1000, round, nullptr);
        if (round % 2 == 1) { ASSERT_TRUE(stack->engine().checkpoint()); }
        cut_power(vfs, end);
      }  // the transaction is dropped unfinished, then the engine
      drop_stack(vfs, stack);
      stack = reopen(vfs, root);
      ASSERT_TRUE(stack);
      ASSERT_EQ(rows_of(*stack), model);
      expect_map_agrees(*stack);
      page_counts.push_back(stack->db().page_count());
    }
    EXPECT_EQ(page_counts.back(), page_counts[3]) << "pages in the file after the 4th and the last round";
  }
}

}  // namespace
}  // namespace qv::txn
