// The full-text table's pending layer across transactions and failures: a
// commit whose flush fails part-way and runs again, how often a load writes
// each dictionary row, another process's commit seen through
// external_change, pending rows found by a prefix query inside the
// transaction, and automatic rowids after the top rows are deleted.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ext/fts5/index.h"
#include "ext/fts5/segments.h"
#include "ext/fts5/state.h"
#include "ext/fts5/table.h"
#include "ext/testing/counting_shadow_store.h"
#include "ext/testing/fts5_driver.h"
#include "ext/testing/test_host.h"

namespace qv::ext::testing {
namespace {

using CountingStore = CountingShadowStore;

std::vector<Value> row_of(const std::string& text) {
  return {*Value::owned_text(text), Value::null(), Value::null()};
}

std::vector<std::int64_t> rowids_of(TestHost& host, vtab::VirtualTable& table, const std::string& query) {
  auto rows = run_match(host, table, *Value::owned_text(query), false);
  EXPECT_TRUE(rows) << rows.error().to_string();
  std::vector<std::int64_t> out;
  if (rows) {
    for (const MatchRow& r : *rows) out.push_back(r.rowid);
  }
  return out;
}

Result<void> integrity_check(TestHost& host, vtab::VirtualTable& table) {
  QV_TRY_VOID(host.write(table, vtab::RowInsert{Value::null(), {Value::null(), *Value::owned_text("integrity-check"),
                                                                Value::null()}}));
  return {};
}

TEST(Fts5Transactions, FailedFlushKeepsTheTermsItDidNotWrite) {
  for (std::int64_t k = 0; k < 4; ++k) {
    TestHost host;
    vtab::fts5::Fts5Module module;
    auto made = host.create(module, "t", {"a"});
    ASSERT_TRUE(made);
    vtab::VirtualTable& t = **made;
    for (const char* text : {"apple banana", "cherry date", "elder fig", "grape apple"}) {
      ASSERT_TRUE(host.write(t, vtab::RowInsert{Value::null(), row_of(text)}));
    }
    CountingStore failing(host.store());
    failing.fail_at = k;
    StoreHost h(&failing);
    // The flush fails when it makes a k-th write (its terms fill one page).
    const bool failed = !t.sync(h);
    EXPECT_EQ(failed, failing.keyed_writes > k) << k;
    // COMMIT runs again and succeeds: every row is found by every one of its terms.
    ASSERT_TRUE(host.commit());
    for (const char* term : {"apple", "banana", "cherry", "date", "elder", "fig", "grape"}) {
      EXPECT_FALSE(rowids_of(host, t, term).empty()) << "k " << k << " " << term;
    }
    EXPECT_EQ(rowids_of(host, t, "apple"), (std::vector<std::int64_t>{1, 4}));
    EXPECT_TRUE(integrity_check(host, t));
  }
}

// The fourth commit's flush merges four segments; a write failing anywhere
// in it (the new segment's rows, the merged rows, or past them) loses no
// row and brings back no deleted one once COMMIT runs again.
TEST(Fts5Transactions, AMergeCutShortLosesNoRow) {
  for (std::int64_t k = 0; k < 10; ++k) {
    TestHost host;
    vtab::fts5::Fts5Module module;
    auto made = host.create(module, "t", {"a"});
    ASSERT_TRUE(made);
    vtab::VirtualTable& t = **made;
    for (const char* text : {"apple banana", "cherry apple", "date fig"}) {
      ASSERT_TRUE(host.write(t, vtab::RowInsert{Value::null(), row_of(text)}));
      if (text[0] == 'd') { ASSERT_TRUE(host.write(t, vtab::RowDelete{Value::integer(1)})); }
      ASSERT_TRUE(host.commit());
    }
    ASSERT_TRUE(host.write(t, vtab::RowInsert{Value::null(), row_of("banana grape")}));
    CountingStore failing(host.store());
    failing.fail_at = k;
    StoreHost h(&failing);
    (void)t.sync(h);
    ASSERT_TRUE(host.commit());
    const std::vector<std::pair<const char*, std::vector<std::int64_t>>> want{
        {"apple", {2}}, {"banana", {4}}, {"cherry", {2}}, {"date", {3}}, {"fig", {3}}, {"grape", {4}}};
    for (const auto& [term, rowids] : want) EXPECT_EQ(rowids_of(host, t, term), rowids) << "k " << k << " " << term;
    EXPECT_TRUE(integrity_check(host, t)) << k;
  }
}

// A one-column table whose writes go through a counting store, driven
// without the host's transaction calls.
struct CountedLoad {
  TestHost host;
  vtab::fts5::Fts5Module module;
  Result<vtab::VirtualTable*> made = host.create(module, "t", {"a"});
  CountingStore counting{host.store()};
  StoreHost h{&counting};
};

TEST(Fts5Transactions, ALoadWritesEachDictionaryRowOncePerFlush) {
  CountedLoad load;
  ASSERT_TRUE(load.made);
  vtab::VirtualTable& t = **load.made;
  StoreHost& h = load.h;
  std::int64_t commits = 0;
  for (int batch = 0; batch < 4; ++batch) {
    load.host.store().begin();
    ASSERT_TRUE(t.begin(h));
    for (int i = 0; i < 500; ++i) {
      const std::string text = "w" + std::to_string(i % 37) + " w" + std::to_string(i % 11) + " common";
      ASSERT_TRUE(t.update(h, vtab::RowInsert{Value::null(), row_of(text)}));
    }
    // Deletes reload long doclists; they add nothing toward the pending limit.
    for (std::int64_t r = 1 + batch * 500; r <= batch * 500 + 500; r += 10) {
      ASSERT_TRUE(t.update(h, vtab::RowDelete{Value::integer(r)}));
    }
    ASSERT_TRUE(t.sync(h));
    load.host.store().commit();
    ++commits;
  }
  ASSERT_FALSE(load.counting.writes_per_key.empty());
  // Once per flush, and once more per merge: kMergeWidth segments of a level
  // make one merge, so at most one for every kMergeWidth - 1 flushes.
  const auto merges = commits / static_cast<std::int64_t>(vtab::fts5::index::kMergeWidth - 1);
  for (const auto& [term, writes] : load.counting.writes_per_key) EXPECT_LE(writes, commits + merges) << term;
  EXPECT_EQ(vtab::fts5::index::build_stages().rows_inserted >= 2000, true);
}

// `--fts5-full-load` on the test program's command line: the long round.
bool full_load() {
  for (const std::string& arg : ::testing::internal::GetArgvs())
    if (arg == "--fts5-full-load") return true;
  return false;
}

// A load past the 8 MiB pending limit in one transaction, with deletes of
// earlier rows in between (each reloads the long stored doclists of its
// terms, which add nothing toward the limit). Every dictionary row is
// written at most ceil(new-entry bytes / 8 MiB) + 1 times. The short round
// adds 1.5 times the limit (two flushes); the long round,
// `--fts5-full-load`, 3.5 times (four flushes, about 75 s optimised).
TEST(Fts5Transactions, ALoadPastThePendingLimitFlushesOncePerLimit) {
  const bool full = full_load();
  CountedLoad load;
  ASSERT_TRUE(load.made);
  vtab::VirtualTable& t = **load.made;
  StoreHost& h = load.h;
  // Zipf over 20,000 words, 50 words a row.
  const std::size_t words = 20000;
  std::vector<double> cdf(words);
  double sum = 0;
  for (std::size_t i = 0; i < words; ++i) cdf[i] = (sum += 1.0 / static_cast<double>(i + 1));
  std::mt19937_64 rng(38);
  std::uniform_real_distribution<double> u(0, sum);
  const auto word = [&] {
    return "w" + std::to_string(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
  };
  vtab::fts5::index::reset_build_stages();
  const std::uint64_t limit = vtab::fts5::kPendingLimit;
  load.host.store().begin();
  ASSERT_TRUE(t.begin(h));
  std::int64_t rows = 0;
  std::int64_t deleted = 0;
  const std::uint64_t target = (full ? 3 * limit : limit) + limit / 2;
  while (vtab::fts5::index::build_stages().pending_bytes_added < target) {
    std::string text = word();
    for (int i = 1; i < 50; ++i) text += " " + word();
    ASSERT_TRUE(t.update(h, vtab::RowInsert{Value::null(), row_of(text)}));
    if (++rows % 1000 != 0 || rows < 20000) continue;
    // A few rows flushed long ago go again.
    for (std::int64_t r = rows - 19999; r < rows - 18999; r += 100, ++deleted) {
      ASSERT_TRUE(t.update(h, vtab::RowDelete{Value::integer(r)}));
    }
  }
  ASSERT_TRUE(t.sync(h));
  load.host.store().commit();
  const auto stages = vtab::fts5::index::build_stages();
  const std::uint64_t bound = (stages.pending_bytes_added + limit - 1) / limit + 1;
  EXPECT_GE(stages.flushes, full ? 4u : 2u);
  EXPECT_GT(deleted, 0);
  int most = 0;
  for (const auto& [term, writes] : load.counting.writes_per_key) {
    EXPECT_LE(static_cast<std::uint64_t>(writes), bound) << term;
    most = std::max(most, writes);
  }
  std::printf("%lld rows, %lld deleted, %llu new-entry bytes, %llu flushes, at most %d writes of a dictionary row (bound %llu)\n",
              static_cast<long long>(rows), static_cast<long long>(deleted),
              static_cast<unsigned long long>(stages.pending_bytes_added),
              static_cast<unsigned long long>(stages.flushes), most, static_cast<unsigned long long>(bound));
  EXPECT_TRUE(integrity_check(load.host, t));
  EXPECT_EQ(rowids_of(load.host, t, "w0").size() > static_cast<std::size_t>(rows - deleted) / 2, true);
}

TEST(Fts5Transactions, AnotherProcessCommitDropsTheCachedTotals) {
  TestHost host;
  vtab::fts5::Fts5Module module;
  auto made = host.create(module, "t", {"a"});
  ASSERT_TRUE(made);
  vtab::VirtualTable& mine = **made;
  // A second connection of the same table over the same shadow tables.
  auto theirs = module.connect(*host.arguments("t"), false);
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(host.write(mine, vtab::RowInsert{Value::null(), row_of("alpha beta")}));
  ASSERT_TRUE(host.commit());
  StoreHost h = host.write_host();
  auto ranked = run_match(host, **theirs, *Value::owned_text("alpha"), true);  // caches totals of 1 row
  ASSERT_TRUE(ranked);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(host.write(mine, vtab::RowInsert{Value::null(), row_of(i % 2 ? "gamma" : "alpha gamma")}));
  }
  ASSERT_TRUE(host.commit());
  (*theirs)->external_change();
  ASSERT_TRUE((*theirs)->begin(h));
  ASSERT_TRUE((*theirs)->update(h, vtab::RowInsert{Value::null(), row_of("delta")}));
  ASSERT_TRUE((*theirs)->sync(h));
  auto totals = host.store().read_row(host.arguments("t")->shadow(std::string("data")).value(), 1);
  ASSERT_TRUE(totals && *totals);
  const auto decoded = vtab::fts5::index::decode_totals((**totals)[1].bytes().span());
  EXPECT_EQ(decoded.rows, 7);
  EXPECT_EQ(decoded.column_tokens, (std::vector<std::int64_t>{2 + 3 * 2 + 2 + 1}));
}

TEST(Fts5Transactions, PendingRowsAreFoundAndAFailingStatementChangesNothing) {
  TestHost host;
  vtab::fts5::Fts5Module module;
  auto made = host.create(module, "t", {"a"});
  ASSERT_TRUE(made);
  vtab::VirtualTable& t = **made;
  ASSERT_TRUE(host.write(t, vtab::RowInsert{Value::null(), row_of("stored words")}));
  ASSERT_TRUE(host.commit());
  ASSERT_TRUE(host.write(t, vtab::RowInsert{Value::null(), row_of("pending wordplay")}));
  EXPECT_EQ(rowids_of(host, t, "word*"), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(rowids_of(host, t, "pend*"), (std::vector<std::int64_t>{2}));
  // A statement of three rows whose third fails is undone by its statement savepoint.
  StoreHost h = host.write_host();
  host.store().savepoint(7);
  ASSERT_TRUE(t.savepoint(h, 7));
  ASSERT_TRUE(host.write(t, vtab::RowInsert{Value::null(), row_of("pending again")}));
  ASSERT_TRUE(host.write(t, vtab::RowDelete{Value::integer(1)}));
  EXPECT_FALSE(host.write(t, vtab::RowInsert{Value::integer(2), row_of("taken")}));
  host.store().rollback_to(7);
  ASSERT_TRUE(t.rollback_to(h, 7));
  EXPECT_EQ(rowids_of(host, t, "word*"), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(rowids_of(host, t, "pending"), (std::vector<std::int64_t>{2}));
  EXPECT_TRUE(rowids_of(host, t, "again").empty());
  ASSERT_TRUE(host.commit());
  EXPECT_EQ(rowids_of(host, t, "stored"), (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(integrity_check(host, t));
  // ROLLBACK forgets what was pending.
  ASSERT_TRUE(host.write(t, vtab::RowInsert{Value::null(), row_of("gone")}));
  ASSERT_TRUE(host.rollback());
  EXPECT_TRUE(rowids_of(host, t, "gone").empty());
}

TEST(Fts5Transactions, AutomaticRowidsAfterTheTopRowsAreDeleted) {
  TestHost host;
  vtab::fts5::Fts5Module module;
  auto made = host.create(module, "t", {"a"});
  ASSERT_TRUE(made);
  vtab::VirtualTable& t = **made;
  for (int i = 1; i <= 1000; ++i) {
    ASSERT_TRUE(host.write(t, vtab::RowInsert{Value::null(), row_of("old r" + std::to_string(i))}));
  }
  ASSERT_TRUE(host.commit());
  for (int i = 801; i <= 1000; ++i) ASSERT_TRUE(host.write(t, vtab::RowDelete{Value::integer(i)}));
  ASSERT_TRUE(host.commit());
  for (int i = 0; i < 300; ++i) {
    auto r = host.write(t, vtab::RowInsert{Value::null(), row_of("new")});
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, 801 + i);
  }
  ASSERT_TRUE(host.commit());
  EXPECT_EQ(rowids_of(host, t, "old").size(), 800u);
  EXPECT_EQ(rowids_of(host, t, "new").size(), 300u);
  EXPECT_EQ(rowids_of(host, t, "r800"), (std::vector<std::int64_t>{800}));
  EXPECT_TRUE(integrity_check(host, t));
}

}  // namespace
}  // namespace qv::ext::testing
