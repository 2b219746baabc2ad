// The full-text table's pending layer across transactions and failures: a
// commit whose flush fails part-way and runs again, how often a load writes
// each dictionary row, another process's commit seen through
// external_change, pending rows found by a prefix query inside the
// transaction, and automatic rowids after the top rows are deleted.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ext/fts5/index.h"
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
    EXPECT_FALSE(t.sync(h)) << k;
    // COMMIT runs again and succeeds: every row is found by every one of its terms.
    ASSERT_TRUE(host.commit());
    for (const char* term : {"apple", "banana", "cherry", "date", "elder", "fig", "grape"}) {
      EXPECT_FALSE(rowids_of(host, t, term).empty()) << "k " << k << " " << term;
    }
    EXPECT_EQ(rowids_of(host, t, "apple"), (std::vector<std::int64_t>{1, 4}));
    EXPECT_TRUE(integrity_check(host, t));
  }
}

TEST(Fts5Transactions, ALoadWritesEachDictionaryRowOncePerFlush) {
  TestHost host;
  vtab::fts5::Fts5Module module;
  auto made = host.create(module, "t", {"a"});
  ASSERT_TRUE(made);
  vtab::VirtualTable& t = **made;
  CountingStore counting(host.store());
  StoreHost h(&counting);
  std::int64_t commits = 0;
  for (int batch = 0; batch < 4; ++batch) {
    host.store().begin();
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
    host.store().commit();
    ++commits;
  }
  ASSERT_FALSE(counting.writes_per_key.empty());
  for (const auto& [term, writes] : counting.writes_per_key) EXPECT_LE(writes, commits) << term;
  EXPECT_EQ(vtab::fts5::index::build_stages().rows_inserted >= 2000, true);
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
