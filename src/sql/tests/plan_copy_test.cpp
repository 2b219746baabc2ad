// Plans copy deeply and compare structurally; planning is repeatable; and
// over generated selects every WHERE and ON term is answered by an access
// path or tested in exactly one place.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "sql/bound/column_use.h"
#include "sql/plan/conjunction.h"
#include "sql/plan/pushdown.h"
#include "sql/tests/plan_support.h"

namespace qv::sql::testing {
namespace {

// Built on the first call and kept for the whole run, so the tests share one read-only catalog and
// a change to a table here reaches each of them. The SQL texts supply columns and indexes; the
// callback then adds what those texts leave out, and the eponymous table vt is added last.
const StaticCatalog& catalog() {
  static const StaticCatalog catalog =
      plan_catalog(
          {
              "CREATE TABLE t(a INTEGER, b TEXT, c REAL, d)",
              "CREATE INDEX t_ab ON t(a, b)",
              "CREATE INDEX t_c ON t(c) WHERE c IS NOT NULL",
              "CREATE TABLE u(id INTEGER PRIMARY KEY, x INT, y TEXT COLLATE NOCASE)",
              "CREATE INDEX u_x ON u(x)",
              "CREATE INDEX u_y ON u(y)",
              "CREATE TABLE w(k TEXT PRIMARY KEY, v INT) WITHOUT ROWID",
              "CREATE INDEX w_v ON w(v)",
              "CREATE TABLE vec(id INTEGER PRIMARY KEY, e VECTOR(3))",
          },
          [](TableInfo& table) {
            // Matched by table name: renaming vec in the list above without changing this test
            // would silently drop its vector index, and the vector_distance_cos statement below
            // would be planned without one.
            if (table.name == "vec") table.indexes.push_back(vector_index("vec_cos", 1, IndexMetric::Cosine, 70));
            if (table.name == "u") table.analysed_rows = 5000;
          })
          .with_eponymous(TableInfo::eponymous("vt", {ColumnInfo::named("c")}, ModuleRef{"m", "m", {}}, false));
  return catalog;
}

// Each text must bind and plan against catalog() and yield at least one source, because the copy
// test asserts both and then edits sources[0]. A failed assertion ends the loop, so later
// statements go unchecked.
const char* const kStatements[] = {
    "SELECT * FROM t WHERE a = 1 AND b > 'x' ORDER BY b",
    "SELECT * FROM t, u WHERE t.a = u.id AND u.y LIKE 'q%'",
    "SELECT * FROM u WHERE x = 1 OR y = 'a' OR id IN (1, 2)",
    "SELECT a, b FROM t WHERE (a > 1) OR (a = 1 AND b > 'x')",
    "SELECT * FROM (SELECT a, count(*) n FROM t GROUP BY a) s, w WHERE s.n = w.v",
    "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 9) SELECT * FROM r",
    "SELECT a FROM t UNION SELECT x FROM u EXCEPT SELECT v FROM w ORDER BY 1",
    "SELECT * FROM vt WHERE c = 3 ORDER BY c",
    "SELECT id FROM vec ORDER BY vector_distance_cos(e, ?1) LIMIT 4",
    "SELECT (SELECT max(x) FROM u WHERE u.x = t.a), c FROM t WHERE c BETWEEN 1.5 AND 2.5",
    "SELECT * FROM t LEFT JOIN u ON u.x = t.a RIGHT JOIN w ON w.v = u.id",
};

TEST(PlanCopy, APlanEqualsItsCopyAndOwnsItsParts) {
  for (const char* sql : kStatements) {
    SCOPED_TRACE(sql);
    const Planned planned = plan_text(catalog(), sql);
    ASSERT_TRUE(planned.ok()) << planned.error;
    const PhysicalPlan copy = planned.plan;
    EXPECT_EQ(copy, planned.plan);
    EXPECT_EQ(plan_text(catalog(), sql).plan, planned.plan);  // planning again gives the same plan
    ASSERT_FALSE(copy.sources.empty());
    EXPECT_EQ(copy.sources[0].table.get(), planned.plan.sources[0].table.get());  // descriptions are shared

    // Edits go to a second copy, first a plain number and then the access path variant, to show
    // that equality looks at both. Resetting to copy in between matters: otherwise the altered
    // cost alone would make the second inequality hold.
    PhysicalPlan changed = copy;
    changed.sources[0].cost += 1;
    EXPECT_NE(changed, planned.plan);
    changed = copy;
    changed.sources[0].access = AccessPath::RecursiveSelf{9};
    EXPECT_NE(changed, planned.plan);
    // Had the copies shared their source list, the edits above would have shown up in copy as
    // well.
    EXPECT_EQ(copy, planned.plan);
  }
}

// With ordinary floating point comparison a NaN estimate would make a plan unequal to its own
// copy, while 0.0 and -0.0 would pass as equal. Comparing bits reverses both results, and this
// test pins each one.
TEST(PlanCopy, RealsCompareByTheirBits) {
  PhysicalPlan plan = plan_text(catalog(), "SELECT * FROM t").plan;
  plan.sources[0].rows = std::nan("");
  EXPECT_EQ(PhysicalPlan(plan), plan);
  PhysicalPlan negative = plan;
  plan.sources[0].cost = 0.0;
  negative.sources[0].cost = -0.0;
  // Keeps the NaN row estimate the same in both plans, so the sign of the zero cost is the only
  // difference left for the inequality to find.
  negative.sources[0].rows = plan.sources[0].rows;
  EXPECT_NE(negative, plan);

  AccessPath::VirtualScan scan;
  // The answer has to be filled before its cost can be set through it. The NaN then sits inside a
  // nested value, which checks that bitwise comparison reaches below the plan's own fields.
  scan.answer = vtab::IndexQuery({{0, vtab::ConstraintOp::Eq, true}}, {});
  scan.answer->estimated_cost = std::nan("");
  const AccessPath path = scan;
  EXPECT_EQ(AccessPath(path), path);
}

// A generated select over t, u and w: one to three sources, joined in a
// random way, with random conjuncts in WHERE and ON.
std::string generated_select(std::mt19937& random) {
  // The distribution includes both ends, hence size() - 1; an empty list would wrap that to a huge
  // index. The returned pointer outlives the list because the choices are string literals.
  auto pick = [&](std::initializer_list<const char*> choices) {
    return *(choices.begin() + std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random));
  };
  // Columns are drawn without regard to which tables were joined, so a select over t alone may
  // mention w.k and fail to bind. The caller skips such texts.
  auto term = [&]() -> std::string {
    const std::string column = pick({"t.a", "t.b", "t.c", "u.id", "u.x", "u.y", "w.k", "w.v", "t.rowid"});
    const std::string other = pick({"1", "'q'", "2.5", "?1", "t.a", "u.x", "w.v", "u.id", "random()", "(SELECT 1)"});
    switch (std::uniform_int_distribution<int>(0, 6)(random)) {
      case 0: return column + " = " + other;
      case 1: return column + " > " + other;
      case 2: return other + " <= " + column;
      case 3: return column + " IN (1, 2, " + other + ")";
      case 4: return column + " LIKE 'a%'";
      // The parentheses keep the OR a single conjunct. Without them AND would bind tighter, and
      // the neighbouring terms would be absorbed into the OR's branches.
      case 5: return "(" + column + " = " + other + " OR " + column + " < 3)";
      default: return column + " BETWEEN 1 AND " + other;
    }
  };
  // A count of zero gives an empty string, which cannot follow WHERE or ON, so callers pass at
  // least one.
  auto conjuncts = [&](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? " AND " : "") + term();
    return out;
  };
  const int sources = std::uniform_int_distribution<int>(1, 3)(random);
  std::string sql = "SELECT * FROM t";
  const char* others[] = {"u", "w"};
  // The upper bound of sources must stay in step with others: three sources read others[0] and
  // others[1], which is the whole array.
  for (int i = 1; i < sources; ++i) {
    const std::string join = pick({", ", " JOIN ", " LEFT JOIN ", " CROSS JOIN "});
    sql += join + others[i - 1];
    if (join != ", " && join != " CROSS JOIN ") sql += " ON " + conjuncts(1);
  }
  const int where = std::uniform_int_distribution<int>(0, 4)(random);
  if (where > 0) sql += " WHERE " + conjuncts(where);
  if (std::uniform_int_distribution<int>(0, 2)(random) == 0) sql += " ORDER BY t.a";
  return sql;
}

// Appends to out without clearing it, so several conditions can be gathered into one list; an
// absent condition adds nothing.
void collect(const OptionalExpr& condition, BoundExprList& out) {
  if (condition) plan::append_conjuncts(*condition, out);
}

TEST(PlanCopy, GeneratedSelectsTestEveryTermOnce) {
  // The fixed seed makes a failing round repeatable with the same standard library. All choices
  // draw from one generator, so adding or reordering a draw changes the texts that follow.
  const std::uint32_t seed = 20261219;
  std::mt19937 random(seed);
  int planned_count = 0;
  for (int round = 0; round < 300; ++round) {
    const std::string sql = generated_select(random);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + ": " + sql);
    const Planned planned = plan_text(catalog(), sql);
    if (!planned.ok()) continue;  // a random text may not bind
    ++planned_count;
    const PhysicalPlan& plan = planned.plan;
    EXPECT_EQ(PhysicalPlan(plan), plan);
    EXPECT_EQ(plan_text(catalog(), sql).plan, plan);
    ASSERT_EQ(plan.source_filters.size(), plan.sources.size());

    BoundExprList pool;
    collect(plan.select.filter, pool);
    for (const BoundSource& source : plan.select.sources) {
      // ON terms of these joins drop rows just as WHERE terms do, so they join the pool. A LEFT
      // JOIN's ON only decides which rows match and must not remove left rows, so its terms stay
      // out.
      if (source.join == JoinKind::Comma || source.join == JoinKind::Inner || source.join == JoinKind::Cross) {
        collect(source.constraint, pool);
      }
    }
    BoundExprList tested;
    // A term can be tested in three places: a source's filter, the constant filter, or pushed into
    // a source. Gathering all three in one list exposes a term tested in two of them.
    for (const OptionalExpr& filter : plan.source_filters) collect(filter, tested);
    collect(plan.constant_filter, tested);
    for (const PlannedSource& source : plan.sources) collect(source.pushed, tested);
    for (const BoundExpr& term : tested) {
      EXPECT_NE(std::find(pool.begin(), pool.end(), term), pool.end()) << "a filter term from nowhere";
    }
    for (const BoundExpr& term : pool) {
      // Counts rather than mere presence, because a random WHERE can repeat a term. If t.a = 1 is
      // written twice, up to two tests are allowed; a term written once may be tested once at
      // most.
      const auto in_pool = std::count(pool.begin(), pool.end(), term);
      const auto times = std::count(tested.begin(), tested.end(), term);
      EXPECT_LE(times, in_pool);
      if (times == 0) {
        // Only access paths answer terms: a comparison, IN list or OR of the sources.
        const auto kind = term.kind();
        EXPECT_TRUE(kind == BoundExpr::Kind::Compare || kind == BoundExpr::Kind::InList ||
                    kind == BoundExpr::Kind::IsNull)
            << "an unanswered term of kind " << static_cast<int>(kind);
      }
    }
    // A volatile term is never constant.
    if (plan.constant_filter) {
      for (const BoundExpr& term : plan::conjunction(*plan.constant_filter)) {
        EXPECT_FALSE(plan::pushdown::calls_a_volatile_function(term));
      }
    }
  }
  // Guards the skip above: unless more than half of the 300 rounds plan, the checks in the loop
  // would have covered too little to mean much.
  EXPECT_GT(planned_count, 150);
}

TEST(ColumnUse, WhatASelectReadsOfOneSource) {
  std::string error;
  const auto bound = bind_text(
      catalog(), "SELECT t.b, sqlite_offset(t.d) FROM t WHERE t.c > 1 AND EXISTS (SELECT 1 FROM u WHERE u.x = t.a)",
      error);
  ASSERT_TRUE(bound) << error;
  const BoundSelect& select = *bound->select();
  const SourceId t = select.sources[0].id;
  const ColumnUse use = select.columns_read(t);
  EXPECT_EQ(use.columns, (std::vector<ColumnNumber>{0, 1, 2, 3}));  // a read by the correlated subquery
  EXPECT_EQ(use.slots, (std::vector<std::uint16_t>{0, 1, 2, 3}));
  EXPECT_TRUE(use.rowid);  // sqlite_offset()
  EXPECT_FALSE(use.every_column);
  ASSERT_TRUE(use.outside_where);  // t has a partial index
  // Column b comes from the select list and d from sqlite_offset(). Columns c and a are read only
  // within WHERE, a through the subquery there, so neither is listed.
  EXPECT_EQ(*use.outside_where, (std::vector<ColumnNumber>{1, 3}));

  const auto derived = bind_text(catalog(), "SELECT * FROM u, (SELECT x FROM t WHERE t.a = u.x) s", error);
  ASSERT_TRUE(derived) << error;
  EXPECT_TRUE(derived->select()->columns_read(derived->select()->sources[0].id).every_column);
  // sources[0] is u, whose indexes have no WHERE clause, so the separate list is left unset,
  // unlike for t above.
  EXPECT_FALSE(derived->select()->columns_read(derived->select()->sources[0].id).outside_where);
}

TEST(Conjunction, OwnedTermsWithBetweenSplit) {
  std::string error;
  const auto bound = bind_text(catalog(), "SELECT * FROM t WHERE a BETWEEN 1 AND 2 AND (b = 'x' AND c NOT BETWEEN 1 AND 2)",
                               error);
  ASSERT_TRUE(bound) << error;
  const BoundExpr& where = *bound->select()->filter;
  const BoundExprList owned = plan::conjunction(where);
  // The nested AND is flattened and the plain BETWEEN becomes two comparisons: a >= 1, a <= 2, b =
  // 'x', and c NOT BETWEEN 1 AND 2. The last means c < 1 OR c > 2, which is no conjunction and
  // cannot be split.
  ASSERT_EQ(owned.size(), 4u);
  EXPECT_EQ(owned[0].as<BoundExpr::Compare>()->op, BinaryOp::GreaterEqual);
  EXPECT_EQ(owned[1].as<BoundExpr::Compare>()->op, BinaryOp::LessEqual);
  EXPECT_EQ(owned[3].kind(), BoundExpr::Kind::Between);  // negated: kept whole
  EXPECT_EQ(plan::split_conjunction(&where).size(), 3u);  // borrowed: BETWEEN stays one term
  // Joining no terms gives an absent condition, not an expression that is true.
  EXPECT_EQ(plan::and_all({}), OptionalExpr{});
}

}  // namespace
}  // namespace qv::sql::testing
