// The best-index question, shadow-table lookup, key order and the planner
// switch names.
#include <gtest/gtest.h>

#include "sql/declaration/declared_column.h"
#include "sql/plan/levers.h"
#include "sql/vtab/index_query.h"
#include "sql/vtab/key_order.h"
#include "sql/vtab/module_arguments.h"

namespace qv::sql {
namespace {

using vtab::ConstraintOp;
using vtab::IndexConstraint;
using vtab::IndexQuery;

// The third entry names the rowid (column -1) and is not usable. The tests still take it, because
// use_constraint checks the index alone and never looks at usable.
IndexQuery three_constraints() {
  return IndexQuery({{0, ConstraintOp::Eq, true}, {1, ConstraintOp::Gt, true}, {-1, ConstraintOp::Le, false}},
                    {{0, true}});
}

TEST(IndexQuery, StartsWithNothingTakenAndDefaultEstimates) {
  const IndexQuery query = three_constraints();
  ASSERT_EQ(query.usage.size(), 3u);
  for (const auto& usage : query.usage) EXPECT_EQ(usage, (vtab::ConstraintUsage{0, false}));
  EXPECT_EQ(query.index_number, 0);
  EXPECT_EQ(query.index_string, "");
  EXPECT_EQ(query.estimated_cost, 5e98);
  EXPECT_EQ(query.estimated_rows, 25);
  EXPECT_FALSE(query.order_by_consumed);
  // Every usage entry holds argument 0 after construction, and argument_order skips those.
  EXPECT_TRUE(query.argument_order().empty());
}

TEST(IndexQuery, ArgumentsFollowTheOrderConstraintsAreTaken) {
  IndexQuery query = three_constraints();
  EXPECT_EQ(query.use_constraint(2, true), 1u);
  // The largest position given so far is 1, held by entry 2, so entry 0 gets 2. Positions follow
  // the order of the calls, not the index of the constraint.
  EXPECT_EQ(query.use_constraint(0, false), 2u);
  EXPECT_EQ(query.usage[2], (vtab::ConstraintUsage{1, true}));
  EXPECT_EQ(query.usage[0], (vtab::ConstraintUsage{2, false}));
  EXPECT_EQ(query.argument_order(), (std::vector<std::size_t>{2, 0}));

  // Past the end: the next position is returned and nothing changes.
  const IndexQuery before = query;
  EXPECT_EQ(query.use_constraint(7, true), 3u);
  EXPECT_EQ(query, before);

  // Taking one again gives it a new position and leaves a gap.
  EXPECT_EQ(query.use_constraint(2, false), 3u);
  // Entry 2 moves from position 1 to 3 while entry 0 keeps 2. Nobody holds position 1 any more,
  // and sorting 2 before 3 gives {0, 2}.
  EXPECT_EQ(query.argument_order(), (std::vector<std::size_t>{0, 2}));
}

TEST(IndexQuery, PositionsSaturate) {
  IndexQuery query = three_constraints();
  // One more than this maximum would wrap to 0, which means not taken, so the next position has to
  // stay at the maximum.
  query.usage[1].argument = UINT64_MAX;
  EXPECT_EQ(query.use_constraint(0, false), UINT64_MAX);
  // Entries 0 and 1 now share the same position. The stable sort keeps such ties in index order.
  EXPECT_EQ(query.argument_order(), (std::vector<std::size_t>{0, 1}));
}

TEST(ModuleArguments, ShadowTablesAreFoundByExactName) {
  vtab::ModuleArguments arguments;
  // The name data appears twice so that the test can tell first match (12) from last match (14).
  arguments.shadow_tables = {{"data", 12}, {"idx", 13}, {"data", 14}};
  EXPECT_EQ(arguments.shadow("data"), 12u);
  EXPECT_EQ(arguments.shadow("idx"), 13u);
  EXPECT_EQ(arguments.shadow("IDX"), std::nullopt);
  EXPECT_EQ(arguments.shadow("docsize"), std::nullopt);
}

TEST(KeySortsBelow, FirstUnequalValueDecides) {
  const auto i = [](std::int64_t v) { return Value::integer(v); };
  // The keys are equal over the one value they share, so neither this call nor the swapped one
  // below is true. An ordinary lexicographic comparison would put the prefix first.
  EXPECT_FALSE(vtab::key_sorts_below({i(1)}, {i(1), i(2)}));
  EXPECT_FALSE(vtab::key_sorts_below({i(1), i(2)}, {i(1)}));
  EXPECT_TRUE(vtab::key_sorts_below({i(1), i(2)}, {i(1), i(3)}));
  EXPECT_FALSE(vtab::key_sorts_below({i(1), i(3)}, {i(1), i(2)}));
  EXPECT_FALSE(vtab::key_sorts_below({}, {i(1)}));
  // NULL sorts below numbers, numbers below text; text compares under BINARY.
  EXPECT_TRUE(vtab::key_sorts_below({Value::null()}, {i(-5)}));
  EXPECT_TRUE(vtab::key_sorts_below({i(9)}, {Value::borrowed_text("a")}));
  // BINARY compares bytes: B is 0x42 and a is 0x61. An order that ignores case would give the
  // opposite answer.
  EXPECT_TRUE(vtab::key_sorts_below({Value::borrowed_text("B")}, {Value::borrowed_text("a")}));
}

TEST(DeclaredColumn, TypedHiddenColumnTakesTheTypesAffinity) {
  const DeclaredColumn column = DeclaredColumn::typed(DeclaredColumn::hidden_column("x"), "INTEGER");
  EXPECT_EQ(column.declared_type, "INTEGER");
  EXPECT_EQ(column.affinity, Affinity::Integer);
  EXPECT_TRUE(column.hidden);
  EXPECT_EQ(column.collation, "binary");
}

TEST(Levers, NamesOnlyTheStrategyBits) {
  EXPECT_EQ(Levers(0x1F).names_disabled(),
            (std::vector<std::string>{"covering-index", "indexed-write", "ordered-walk", "streaming-group",
                                      "fused-bytecode"}));
  EXPECT_TRUE(Levers(0xE0).names_disabled().empty());
  // 0x0A sets bits 1 and 3, which are the second and fourth names of the full list above, counted
  // from bit 0.
  EXPECT_EQ(Levers(0x0A).names_disabled(), (std::vector<std::string>{"indexed-write", "streaming-group"}));
}

}  // namespace
}  // namespace qv::sql
