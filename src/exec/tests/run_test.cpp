// Runs of planned SELECTs: failures keep the rows collected before them,
// budgets stop runs, and new parameter values reach a run.
#include "exec/plan/run.h"

#include <gtest/gtest.h>

#include "base/budget.h"
#include "exec/testing/sql_harness.h"

namespace qv::exec {
namespace {

// Builds a table of ids 1 to rows in which the last row's text is 300 characters and the others'
// 150, so the tests below can pick that row out by length alone.
testing::SqlHarness loaded(int rows) {
  testing::SqlHarness h({"CREATE TABLE t(id INTEGER PRIMARY KEY, b TEXT)"});
  for (int i = 1; i <= rows; ++i)
    EXPECT_TRUE(h.insert("t", {Value::integer(i), *Value::owned_text(std::string(i == rows ? 300 : 150, 'x'))}));
  return h;
}

TEST(Run, AFailedRunKeepsTheRowsCollectedBeforeIt) {
  testing::SqlHarness h = loaded(400);
  // Each result text is one character longer than what is stored: 150 becomes 151 and fits the
  // limit of 200, while 300 becomes 301 and fails. The failure therefore comes at row 400, with
  // 399 good rows ahead of it.
  h.params().context.length_limit = 200;  // only the last row's text grows past it
  // Partial rows are reached through free functions and not through the harness, so anything left
  // by an earlier run is dropped first.
  physical::run::clear_partial_rows();
  const auto out = h.query("SELECT id, b || 'y' FROM t");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().extended_code, code::kTooBig);
  const RowSet partial = physical::run::take_partial_rows();
  // The bounds are loose on purpose of the check: some rows must survive, but the failing row
  // cannot be among them.
  EXPECT_GT(partial.size(), 0u);
  EXPECT_LT(partial.size(), 400u);
  // Taking the partial rows also empties the store, so a second take finds nothing.
  EXPECT_TRUE(physical::run::take_partial_rows().empty());
}

TEST(Run, BudgetsStopRuns) {
  testing::SqlHarness h = loaded(300);
  {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The texts add up to 299 * 150 + 300 = 45150 bytes, well past the 10000 allowed, so a sort
    // that has to hold them cannot finish. The guard lives until the end of this block.
    auto guard = budget::arm(BudgetLimits{.max_bytes = 10000}, cancel);
    const auto sorted = h.query("SELECT b FROM t ORDER BY b");
    ASSERT_FALSE(sorted);
    EXPECT_EQ(sorted.error().extended_code & 0xFF, 9);
  }
  {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto guard = budget::arm(BudgetLimits{}, cancel);
    // The flag is raised after arming but before the query starts, so the run meets a request that
    // is already cancelled.
    cancel->store(true);
    const auto cancelled = h.query("SELECT b FROM t ORDER BY id DESC");
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), "this request was cancelled.");
  }
  // Both guards have left their scopes, so the sort refused above must now succeed on the same
  // harness.
  EXPECT_TRUE(h.query("SELECT b FROM t ORDER BY b"));
}

TEST(Run, ParametersAreReadAtEachRun) {
  testing::SqlHarness h = loaded(50);
  h.params().set(1, Value::integer(10));
  const auto first = h.query("SELECT id FROM t WHERE id > ?1 ORDER BY id");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rows.size(), 40u);
  // The query text stays the same and only the value changes: ids above 10 leave 40 of the 50
  // rows, ids above 45 leave 5. A value kept from the first run would give 40 again.
  h.params().set(1, Value::integer(45));
  const auto second = h.query("SELECT id FROM t WHERE id > ?1 ORDER BY id");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rows.size(), 5u);
  EXPECT_EQ(second->names, (std::vector<std::string>{"id"}));
}

// SQLite without its extension has no REGEXP; ours answers it, by code
// point, and refuses a pattern that does not compile.
TEST(Run, RegexpIsAnswered) {
  testing::SqlHarness h = loaded(3);
  // Both anchors matter: rows 1 and 2 hold exactly 150 characters, and without the anchors row 3,
  // with 300, would match as well.
  const auto matched = h.query("SELECT id FROM t WHERE b REGEXP '^x{150}$' ORDER BY id");
  ASSERT_TRUE(matched) << matched.error().to_string();
  EXPECT_EQ(matched->rows.size(), 2u);
  const auto values = h.query("SELECT 'abc' REGEXP 'b', 'abc' REGEXP '^b', 'x' NOT REGEXP 'y', NULL REGEXP 'a', 'a\u00e4b' REGEXP '^a.b$'");
  ASSERT_TRUE(values) << values.error().to_string();
  ASSERT_EQ(values->rows.size(), 1u);
  const OwnedRow& row = values->rows[0];
  EXPECT_EQ(row[0].view().as_integer(), 1);
  EXPECT_EQ(row[1].view().as_integer(), 0);
  EXPECT_EQ(row[2].view().as_integer(), 1);
  EXPECT_EQ(row[3].kind(), DatumKind::Null);
  EXPECT_EQ(row[4].view().as_integer(), 1);  // '.' is one code point
  const auto refused = h.query("SELECT id FROM t WHERE b REGEXP '(a'");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().extended_code, code::kError);
  EXPECT_EQ(refused.error().message(), "unmatched '('");
}

}  // namespace
}  // namespace qv::exec
