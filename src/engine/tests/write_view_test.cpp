// The write view's own bookkeeping: change counts, the rowid of the last
// insert and the foreign-key checks a statement defers to its end.
#include <gtest/gtest.h>

#include "engine/connect.h"
#include "engine/write_view.h"

namespace qv::engine {
namespace {

struct Fixture {
  connect::Database db = *connect::Database::open(":memory:");
  DatabaseState& state() { return db.state(); }
};

TEST(WriteView, CountsChangesAndWrites) {
  Fixture f;
  auto txn = f.state().writing();
  ASSERT_TRUE(txn) << txn.error().to_string();
  WriteView view(f.state(), **txn);
  EXPECT_EQ(view.change_counts().writes, 0);
  EXPECT_FALSE(view.change_counts().last_insert_rowid);
  // Adding no rows still counts as a write.
  view.add_changes(0);
  EXPECT_EQ(view.change_counts().changes, 0);
  EXPECT_EQ(view.change_counts().writes, 1);
  view.add_changes(3);
  view.set_last_insert_rowid(-7);
  const WriteView::ChangeCounts counts = view.change_counts();
  EXPECT_EQ(counts.changes, 3);
  EXPECT_EQ(counts.writes, 2);
  EXPECT_EQ(counts.last_insert_rowid, -7);
  // The statement's counters come on top of the session's totals.
  EXPECT_EQ(view.counters().changes, 3);
  EXPECT_EQ(view.counters().last_insert_rowid, -7);
}

TEST(WriteView, DeferredKeyChecks) {
  Fixture f;
  auto txn = f.state().writing();
  ASSERT_TRUE(txn);
  WriteView view(f.state(), **txn);
  // The same name twice is kept once, and both answers say it is kept.
  EXPECT_TRUE(view.defer_key_check("child.fk0", true));
  EXPECT_TRUE(view.defer_key_check("child.fk0", false));
  // Without deferral only a check asked for at the top level is refused.
  view.set_immediate_key_checks(true);
  EXPECT_FALSE(view.defer_key_check("child.fk1", true));
  EXPECT_TRUE(view.defer_key_check("child.fk2", false));
  EXPECT_EQ(view.deferred_checks(), (std::vector<std::string>{"child.fk0", "child.fk2"}));
}

}  // namespace
}  // namespace qv::engine
