// SELECT planning: outer-join simplification, flattening, pushdown, join
// order, the placement of conditions and the order decisions. These cases
// are the corpus the executor's result differential reuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "sql/plan/conjunction.h"
#include "sql/plan/flatten.h"
#include "sql/plan/join_order.h"
#include "sql/plan/path_cost.h"
#include "sql/tests/plan_support.h"

namespace qv::sql::testing {
namespace {

// Built once on the first call and shared by the whole suite, so a change to one table can move
// expectations in unrelated tests. n and m have the same shape, no declared types and no index,
// and the tie cases of the join order tests depend on that. r can be sought by rowid through id, t
// streams in (a, b) order through t_ab, and ex_ab has an expression as its second key.
const StaticCatalog& catalog() {
  static const StaticCatalog catalog = plan_catalog({
      "CREATE TABLE t(a INTEGER, b TEXT, c REAL, d)",
      "CREATE INDEX t_ab ON t(a, b)",
      "CREATE TABLE u(k INTEGER, x INT, y TEXT, z)",
      "CREATE TABLE n(e, f, g)",
      "CREATE TABLE m(e, f, g)",
      "CREATE TABLE r(id INTEGER PRIMARY KEY, v)",
      "CREATE TABLE ci(a TEXT, b)",
      "CREATE INDEX ci_a ON ci(a COLLATE NOCASE)",
      "CREATE TABLE ex(a INT, b TEXT)",
      "CREATE INDEX ex_ab ON ex(a, lower(b))",
      "CREATE TABLE nc(v TEXT COLLATE NOCASE)",
  });
  return catalog;
}

// EXPECT is used because ASSERT needs a function that returns void. A statement that fails to plan
// is therefore reported with its SQL, and the caller goes on with whatever plan was left.
PhysicalPlan plan_of(std::string_view sql, Levers levers = {}) {
  Planned planned = plan_text(catalog(), sql, levers);
  EXPECT_TRUE(planned.ok()) << sql << ": " << planned.error;
  return std::move(planned.plan);
}

// The bound select as planned (after flattening and pushdown).
const BoundSelect& select_of(const PhysicalPlan& plan) { return plan.select; }

// Throws if the source is out of range or is not a subquery, so a call also checks that flattening
// left that source alone. The reference points into the plan: with a temporary plan it is good
// only until the end of the full expression, as in subquery_of(plan_of(...), 0).filter.
const BoundSelect& subquery_of(const PhysicalPlan& plan, std::size_t source) {
  return *std::get<BoundSource::Subquery>(plan.select.sources.at(source).rows).select;
}

// Aliases in join order, outermost first: "n,r" means r is read for the rows of n. A merged
// subquery shows up here under the alias of its inner table, which the flattening tests use.
std::string names(const PhysicalPlan& plan) {
  std::string out;
  for (const PlannedSource& source : plan.sources) out += (out.empty() ? "" : ",") + source.alias;
  return out;
}

// An absent condition counts as 0 and a single term as 1, so a test can tell "nothing placed here"
// from "one term placed here" without looking at the expression.
std::size_t conjuncts(const OptionalExpr& expr) { return expr ? plan::conjunction(*expr).size() : 0; }

TEST(OuterJoins, WhereRejectingNullRowsMakesTheJoinInner) {
  // For an n row without a match, m.f is NULL and m.f = 1 is not true, so WHERE drops just the
  // rows that set LEFT apart from INNER.
  const PhysicalPlan inner = plan_of("SELECT * FROM n LEFT JOIN m ON n.e = m.e WHERE m.f = 1");
  EXPECT_EQ(inner.sources[1].join, JoinKind::Inner);
  EXPECT_FALSE(inner.sources[1].constraint);  // inner joins keep no ON of their own
  // IS NULL is true for the filled-in rows, so they must survive. The join stays LEFT and keeps
  // its ON, which decides which rows are matched and cannot be treated as a filter.
  const PhysicalPlan kept = plan_of("SELECT * FROM n LEFT JOIN m ON n.e = m.e WHERE m.f IS NULL");
  EXPECT_EQ(kept.sources[1].join, JoinKind::Left);
  EXPECT_TRUE(kept.sources[1].constraint);
  // An OR rejects only when both sides do; IS NOT NULL on its operand.
  EXPECT_EQ(plan_of("SELECT * FROM n LEFT JOIN m ON 1 WHERE m.f = 1 OR n.f = 2").sources[1].join, JoinKind::Left);
  EXPECT_EQ(plan_of("SELECT * FROM n LEFT JOIN m ON 1 WHERE m.f IS NOT NULL").sources[1].join, JoinKind::Inner);
  // A null-rejected left side turns a later RIGHT join inner, and FULL into LEFT then INNER.
  const PhysicalPlan right = plan_of("SELECT * FROM n RIGHT JOIN m ON n.e = m.e WHERE n.f > 0");
  EXPECT_EQ(right.sources[1].join, JoinKind::Inner);
  // n.f > 0 drops the rows where n was filled with NULLs, the unmatched rows of m. Unmatched n
  // rows still pass, which leaves a LEFT join; the next case also drops those through m.f > 0.
  const PhysicalPlan full = plan_of("SELECT * FROM n FULL JOIN m ON n.e = m.e WHERE n.f > 0");
  EXPECT_EQ(full.sources[1].join, JoinKind::Left);
  EXPECT_EQ(plan_of("SELECT * FROM n FULL JOIN m ON n.e = m.e WHERE n.f > 0 AND m.f > 0").sources[1].join,
            JoinKind::Inner);
}

TEST(Placement, ConditionsGoWhereTheirSourcesAre) {
  // CROSS JOIN fixes the order, so the filter indexes are stable. n.e = 1 needs n alone and lands
  // at 0, m.f = n.f has to wait for m and lands at 1, and ?1 = 2 reads no source, so it can be
  // decided before any row is read.
  const PhysicalPlan plan = plan_of("SELECT * FROM n CROSS JOIN m WHERE n.e = 1 AND m.f = n.f AND ?1 = 2");
  EXPECT_EQ(names(plan), "n,m");
  EXPECT_EQ(conjuncts(plan.source_filters[0]), 1u);
  EXPECT_EQ(conjuncts(plan.source_filters[1]), 1u);
  EXPECT_EQ(conjuncts(plan.constant_filter), 1u);

  // A volatile condition is evaluated with the last source's rows, never once.
  const PhysicalPlan random = plan_of("SELECT * FROM n WHERE random() > 0.5");
  EXPECT_TRUE(plan.constant_filter);
  // Evaluated once, random() > 0.5 would keep all rows of n or none; it has to be drawn anew per
  // row.
  EXPECT_FALSE(random.constant_filter);
  EXPECT_TRUE(random.source_filters[0]);
  EXPECT_TRUE(plan_of("SELECT random() > 0.5 WHERE random() > 0.5").constant_filter);  // no source

  // Inside a correlated subquery a term that reads only the outer row is constant.
  const PhysicalPlan outer = plan_of("SELECT (SELECT f FROM m WHERE n.e = 1) FROM n");
  // The scalar subquery sits in the result column as a bound block, so it is planned by itself
  // here to see its filters. n.e belongs to the outer row and does not change while m is read.
  const auto& sub = *outer.select.columns[0].expr.as<BoundExpr::Subquery>()->block;
  const PhysicalPlan inner = plan::plan_select_with(sub, Levers{});
  EXPECT_TRUE(inner.constant_filter);
  EXPECT_FALSE(inner.source_filters[0]);
  // A term reading a correlated subquery of a later source waits for that source.
  const PhysicalPlan waits = plan_of("SELECT * FROM n CROSS JOIN m WHERE n.e = (SELECT 1 FROM r WHERE r.v = m.g)");
  // The term names n directly but reaches m through m.g inside the subquery. Looking at its direct
  // columns alone would place it at 0, where m has no current row yet.
  EXPECT_FALSE(waits.source_filters[0]);
  EXPECT_TRUE(waits.source_filters[1]);
}

TEST(Placement, OnTermsBeforeARightJoinAreHeldForIt) {
  // n.f = 1 belongs to the join of n and m, while u.x = m.e is the RIGHT JOIN's own ON. As an
  // ordinary filter after that join, n.f = 1 would also remove the unmatched u rows, whose n.f is
  // NULL. It is therefore held in pushed at u, apart from the constraint, and the loop below
  // checks that no source filter received it.
  const PhysicalPlan plan = plan_of("SELECT * FROM n JOIN m ON n.f = 1 RIGHT JOIN u ON u.x = m.e");
  ASSERT_EQ(names(plan), "n,m,u");
  EXPECT_FALSE(plan.sources[0].pushed);
  EXPECT_FALSE(plan.sources[1].pushed);
  ASSERT_TRUE(plan.sources[2].pushed);
  EXPECT_EQ(conjuncts(plan.sources[2].pushed), 1u);
  EXPECT_TRUE(plan.sources[2].constraint);
  for (const OptionalExpr& filter : plan.source_filters) EXPECT_FALSE(filter);
}

TEST(JoinOrder, SearchesRunsAndKeepsTiesInFromOrder) {
  // Scanning r for every n row is dearer than seeking r by rowid per n row.
  EXPECT_EQ(names(plan_of("SELECT * FROM r, n WHERE r.id = n.e")), "n,r");
  EXPECT_EQ(names(plan_of("SELECT * FROM n, m")), "n,m");  // equal totals: FROM order
  EXPECT_EQ(names(plan_of("SELECT * FROM m, n")), "m,n");
  // CROSS JOIN and LEFT JOIN end runs.
  EXPECT_EQ(names(plan_of("SELECT * FROM r CROSS JOIN n WHERE r.id = n.e")), "r,n");
  EXPECT_EQ(names(plan_of("SELECT * FROM r LEFT JOIN n ON r.id = n.e, m")), "r,n,m");

  // r plus eight aliases of n makes nine sources. The five characters "n1,r," include the closing
  // comma, so they prove that r comes directly after n1.
  std::string nine = "SELECT * FROM r";
  for (int i = 1; i <= 8; ++i) nine += ", n AS n" + std::to_string(i);
  // 9 sources: the partial-order search also seeks r after n1.
  EXPECT_EQ(names(plan_of(nine + " WHERE r.id = n1.e")).substr(0, 5), "n1,r,");
  // Eight sources, one fewer than above. The check asks just that r is not first: in front it
  // would have to be scanned, since its rowid seek needs a value from n1.
  std::string eight = "SELECT * FROM r";
  for (int i = 1; i <= 7; ++i) eight += ", n AS n" + std::to_string(i);
  EXPECT_NE(names(plan_of(eight + " WHERE r.id = n1.e")).substr(0, 2), "r,");
}

// The order a plain search keeps: every order of the run in the swap
// sequence, each priced afresh with clear marks, nothing reused or skipped.
std::vector<SourceId> plainly_cheapest(const plan::SelectScope& scope, const BoundExprList& pool,
                                       std::vector<SourceId> order) {
  std::optional<std::vector<SourceId>> kept;
  double kept_total = 0;
  auto price = [&] {
    // One clear mark per pool term for each order. Within an order the marks carry over from
    // position to position, but marks left by another order would make terms look used before
    // their turn.
    plan::Consumed marks(pool.size(), 0);
    double total = 0;
    double rows_before = 1;
    for (std::size_t p = 0; p < order.size(); ++p) {
      // order holds source ids, not positions, so the source is looked up. The result is
      // dereferenced unchecked: the ids in order must come from this scope's sources.
      const BoundSource& source = *std::find_if(scope.select.sources.begin(), scope.select.sources.end(),
                                                [&](const BoundSource& s) { return s.id == order[p]; });
      const AccessPath path = plan::plan_source(p, order, source, scope, pool, marks, Levers{});
      // A source without table information costs nothing here, and its zero rows are raised to 1
      // below.
      const plan::Estimate estimate = source.table ? plan::path_cost(*source.table, path) : plan::Estimate{};
      // Nested loops: a source is run once per row combination produced before it. If the first
      // costs 10 and yields 4 rows and the second costs 3, the total is 10 * 1 + 3 * 4 = 22.
      total = total + estimate.cost * rows_before;
      // Estimates below one row count as one. Otherwise a source expected to yield 0 rows would
      // make everything after it free, and the orders could no longer be told apart.
      rows_before = rows_before * std::max(estimate.rows, 1.0);
    }
    // The first order priced is the one passed in, and it is kept unconditionally. A later one
    // replaces it only when cheaper by more than the tolerance, so ties and rounding noise leave
    // the earlier order in place.
    if (!kept || total < kept_total - cost::kTolerance) {
      kept = order;
      kept_total = total;
    }
  };
  // Puts each remaining source at depth in turn and recurses on the rest. For a, b, c the sequence
  // is abc, acb, bac, bca, cba, cab. This sequence decides which of several equal orders wins, so
  // it is part of what the comparison checks. std::function lets the lambda call itself.
  std::function<void(std::size_t)> search = [&](std::size_t depth) {
    if (depth == order.size()) return price();
    for (std::size_t i = depth; i < order.size(); ++i) {
      std::swap(order[depth], order[i]);
      search(depth + 1);
      // Undoes the swap so that the next i starts from the same arrangement; without it orders
      // would be repeated or missed.
      std::swap(order[depth], order[i]);
    }
  };
  search(0);
  // kept is set by now, because even an empty run reaches price() once.
  return *kept;
}

TEST(JoinOrder, SearchKeepsWhatAPlainSearchKeeps) {
  // The longest cases have six sources, which is 720 orders for the plain search; the number grows
  // as a factorial, so a longer case gets slow quickly. The six aliases of n are all ties and must
  // come back in FROM order. In the first case r2.id = r1.v and r3.id = m.f make the price of a
  // source depend on what stands before it.
  const char* const cases[] = {
      "SELECT * FROM r AS r1, r AS r2, r AS r3, n, m, t WHERE r1.id = n.e AND r2.id = r1.v AND r3.id = m.f "
      "AND t.a = r3.v AND n.f = 1",
      "SELECT * FROM n, m, r, t, u WHERE t.a = n.e AND t.b = m.f AND r.id IN (1, 2, 3) AND u.k = r.v",
      "SELECT * FROM n AS n1, n AS n2, n AS n3, n AS n4, n AS n5, n AS n6",
      "SELECT * FROM m, r AS r1, n, r AS r2 WHERE r1.id = n.e AND r2.id = n.e AND r2.v = r1.v",
      "SELECT * FROM (SELECT e FROM n LIMIT 3) AS s, r, m, r AS r2 WHERE r.id = s.e AND m.e = r.v AND r2.id = m.f",
      "SELECT * FROM t AS t1, t AS t2, r, u WHERE t1.a = 5 AND t2.a = t1.c AND t2.b = 'x' AND r.id = t2.d "
      "AND u.x = r.v",
      "SELECT * FROM n, m, r WHERE r.id = n.e OR r.id = m.e",
      "SELECT * FROM u, t, r, n WHERE t.a > 3 AND t.a < 9 AND r.id > u.k AND n.e = t.b",
  };
  for (const char* sql : cases) {
    std::string error;
    const auto bound = bind_text(catalog(), sql, error);
    ASSERT_TRUE(bound && bound->select()) << sql << ": " << error;
    const BoundSelect& select = *bound->select();
    // The cases join with commas, so the WHERE terms are the whole pool and there are no ON terms
    // to add. Without a WHERE the pool is empty.
    const BoundExprList pool = select.filter ? plan::conjunction(*select.filter) : BoundExprList{};
    std::vector<SourceId> run;
    for (const BoundSource& source : select.sources) run.push_back(source.id);
    // The bound select is used as it is, without a planning pass over it, so the derived table s
    // is one source of the run with its own id.
    const plan::SelectScope scope{select};
    const auto searched = plan::cheapest_join_order(scope, pool, run, Levers{});
    ASSERT_TRUE(searched) << sql;
    EXPECT_EQ(*searched, plainly_cheapest(scope, pool, run)) << sql;
  }
}

TEST(OrderFlags, GroupByDistinctAndOrderByFromTheFirstSource) {
  // t_ab delivers equal values of a next to each other, so a group can be closed as soon as a
  // changes. a + 1 is not a key of the index, and the plan does not claim the order for it.
  const PhysicalPlan grouped = plan_of("SELECT a FROM t GROUP BY a");
  EXPECT_EQ(grouped.grouping, Grouping::GroupBy);
  EXPECT_TRUE(grouped.groups_in_order);
  EXPECT_FALSE(plan_of("SELECT a + 1 FROM t GROUP BY a + 1").groups_in_order);
  // Passing this lever turns the decision off, and the same lever governs DISTINCT below.
  EXPECT_FALSE(plan_of("SELECT a FROM t GROUP BY a", Levers(Levers::kStreamingGroup)).groups_in_order);

  // The repeated a adds nothing to compare, so order by a is enough for both columns.
  EXPECT_TRUE(plan_of("SELECT DISTINCT a, a FROM t").distinct_in_order);
  EXPECT_FALSE(plan_of("SELECT DISTINCT a, a FROM t", Levers(Levers::kStreamingGroup)).distinct_in_order);

  // NULL sorts lowest, so a descending walk has it last anyway and NULLS LAST asks for nothing
  // extra. Ascending with NULLS LAST, as in the next case, is an order the index does not deliver.
  const PhysicalPlan backwards = plan_of("SELECT * FROM t ORDER BY rowid DESC NULLS LAST");
  EXPECT_TRUE(backwards.walks_backwards);
  EXPECT_FALSE(backwards.sorts_for_order_by);
  EXPECT_TRUE(plan_of("SELECT a FROM t ORDER BY a ASC NULLS LAST").sorts_for_order_by);
  // a = 5 pins the first key, so the rows of that index range already follow b.
  EXPECT_FALSE(plan_of("SELECT * FROM t WHERE a = 5 ORDER BY a, b").sorts_for_order_by);
  EXPECT_TRUE(plan_of("SELECT * FROM t WHERE a = 5 ORDER BY a, b", Levers(Levers::kOrderedWalk)).sorts_for_order_by);
  EXPECT_TRUE(plan_of("SELECT n.e FROM n, m ORDER BY n.rowid").sorts_for_order_by);

  // The flag says that no walk delivers the ORDER BY. It is set here even though count(*) without
  // GROUP BY yields a single row.
  const PhysicalPlan total = plan_of("SELECT count(*) FROM t ORDER BY 1");
  EXPECT_EQ(total.grouping, Grouping::Aggregate);
  EXPECT_TRUE(total.sorts_for_order_by);

  // The RIGHT JOIN adds rows with a NULL t.a for unmatched n rows, apart from the NULLs that t_ab
  // itself delivers, so equal keys need not be adjacent.
  EXPECT_FALSE(plan_of("SELECT t.a FROM t RIGHT JOIN n ON 1 GROUP BY t.a").groups_in_order);
}

TEST(OrderFlags, RepeatedGroupKeysUnderAnotherCollationStillCount) {
  // ci_a orders by a NOCASE: rows 'A', 'a', 'A' may come in that order, so
  // grouping by (a NOCASE, a) cannot stream.
  EXPECT_TRUE(plan_of("SELECT a FROM ci INDEXED BY ci_a GROUP BY a COLLATE NOCASE").groups_in_order);
  // Streaming would see the keys 'A', 'a', 'A' and start three groups where two are right. In the
  // next case the second key has the same collation as the first and cannot split a group.
  EXPECT_FALSE(plan_of("SELECT a FROM ci INDEXED BY ci_a GROUP BY a COLLATE NOCASE, a").groups_in_order);
  EXPECT_TRUE(plan_of("SELECT a FROM ci INDEXED BY ci_a GROUP BY a COLLATE NOCASE, a COLLATE NOCASE").groups_in_order);
}

TEST(OrderFlags, AnExpressionKeyEndsTheOrderAnIndexDelivers) {
  // ex_ab is (a, lower(b)): within a = 1 the rows follow lower(b), not the rowid.
  const PhysicalPlan plan = plan_of("SELECT * FROM ex INDEXED BY ex_ab WHERE a = 1 ORDER BY rowid");
  // This must hold for the next check to mean something: a plain table scan would deliver rowid
  // order and need no sort.
  ASSERT_EQ(plan.sources[0].access.kind(), AccessPath::Kind::Index);
  EXPECT_TRUE(plan.sorts_for_order_by);
}

TEST(OrderFlags, ReverseUnorderedSelects) {
  const Levers reverse(Levers::kReverseUnordered);
  const PhysicalPlan all = plan_of("SELECT * FROM t", reverse);
  // The two flags are alternatives: a select over a lone table reverses its output, and its walk
  // stays forward. An ORDER BY, as in the next case, leaves both off.
  EXPECT_TRUE(all.reverses_output);
  EXPECT_FALSE(all.walks_backwards);
  const PhysicalPlan ordered = plan_of("SELECT * FROM t ORDER BY d", reverse);
  EXPECT_FALSE(ordered.reverses_output);
  EXPECT_FALSE(ordered.walks_backwards);
  // A subquery source is no table: the first source walks backwards instead.
  const PhysicalPlan derived = plan_of("SELECT * FROM n, (SELECT a FROM t GROUP BY a) s", reverse);
  EXPECT_FALSE(derived.reverses_output);
  EXPECT_TRUE(derived.walks_backwards);
}

TEST(Flatten, MergesPlainSubqueries) {
  const PhysicalPlan plan = plan_of("SELECT * FROM (SELECT a, b FROM t WHERE b > 'x') AS s WHERE s.a = 1");
  ASSERT_EQ(select_of(plan).sources.size(), 1u);
  EXPECT_EQ(plan.sources[0].alias, "t");
  const BoundExprList where = plan::conjunction(*select_of(plan).filter);
  ASSERT_EQ(where.size(), 2u);
  const auto& first = *where[0].as<BoundExpr::Compare>();
  EXPECT_EQ(first.left->as<BoundExpr::Column>()->column, 0u);  // s.a became t.a, before b > 'x'
  EXPECT_EQ(*first.right, BoundExpr{BoundExpr::Integer{1}});

  // Each statement has a property that stops merging. With LIMIT 5 and an outer s.a > 0, for
  // instance, merging would filter before counting: if the first five a are 0 and the sixth is 7,
  // the subquery yields no row, but the merged form would yield 7.
  const char* kept[] = {
      "SELECT * FROM (SELECT DISTINCT a FROM t) s",
      "SELECT * FROM (SELECT a FROM t GROUP BY a) s",
      "SELECT * FROM (SELECT count(*) FROM t) s",
      "SELECT * FROM (SELECT row_number() OVER () FROM t) s",
      "SELECT * FROM (SELECT a FROM t UNION ALL SELECT e FROM n) s",
      "SELECT * FROM (VALUES (1), (2)) s",
      "SELECT (SELECT x FROM (SELECT n.e AS x FROM t) s) FROM n",
      "WITH c AS MATERIALIZED (SELECT a FROM t) SELECT * FROM c",
      "SELECT * FROM (SELECT a FROM t LIMIT 1 OFFSET 2) s",
      "SELECT * FROM (SELECT a FROM t LIMIT 5) s WHERE s.a > 0",
      "SELECT * FROM n LEFT JOIN (SELECT x + 1 AS y FROM u) s ON s.y = n.e",
      "SELECT * FROM n RIGHT JOIN m ON 1, (SELECT a FROM t) s",
      "SELECT * FROM (SELECT a FROM t) s, (SELECT row_number() OVER () AS w FROM n) q",
  };
  for (const char* sql : kept) {
    const PhysicalPlan stays = plan_of(sql);
    const bool subquery = std::any_of(stays.sources.begin(), stays.sources.end(), [](const PlannedSource& s) {
      return s.access.kind() == AccessPath::Kind::Subquery;
    });
    bool nested_subquery = false;
    // In the correlated case the derived table lies inside a scalar subquery, so the top plan
    // shows just n. That block has to be planned by itself to see whether its source stayed a
    // subquery.
    if (const auto* call = stays.select.columns[0].expr.as<BoundExpr::Subquery>()) {
      nested_subquery = plan::plan_select_with(*call->block, Levers{}).sources[0].access.kind() ==
                        AccessPath::Kind::Subquery;
    }
    EXPECT_TRUE(subquery || nested_subquery) << sql;
  }
}

TEST(Flatten, LimitOrderByAndLeftJoins) {
  // The merged source shows as t instead of s, and the LIMIT has moved to the outer select, which
  // has no WHERE, grouping or limit of its own to conflict with it.
  const PhysicalPlan limited = plan_of("SELECT * FROM (SELECT * FROM t LIMIT 5) AS s");
  ASSERT_EQ(names(limited), "t");
  EXPECT_EQ(*limited.select.limit, BoundExpr{BoundExpr::Integer{5}});

  const PhysicalPlan ordered = plan_of("SELECT * FROM (SELECT a FROM t ORDER BY a) AS s");
  ASSERT_EQ(ordered.select.order_by.size(), 1u);
  // The outer ORDER BY s.b replaces the inner ORDER BY a: one term is left, on column 1, which is
  // b.
  const PhysicalPlan overridden = plan_of("SELECT * FROM (SELECT a, b FROM t ORDER BY a) AS s ORDER BY s.b");
  ASSERT_EQ(overridden.select.order_by.size(), 1u);
  EXPECT_EQ(overridden.select.order_by[0].expr.as<BoundExpr::Column>()->column, 1u);
  // An ORDER BY naming a result column by position takes that column along.
  const PhysicalPlan by_position = plan_of("SELECT * FROM (SELECT a, b FROM t ORDER BY 2) AS s");
  ASSERT_EQ(by_position.select.order_by.size(), 1u);
  ASSERT_NE(by_position.select.order_by[0].expr.as<BoundExpr::Column>(), nullptr);
  EXPECT_EQ(by_position.select.order_by[0].expr.as<BoundExpr::Column>()->column, 1u);

  // Inside a compound neither a LIMIT nor an ORDER BY merges: the arm keeps
  // the order its rows are counted in.
  const PhysicalPlan arm = plan_of("SELECT * FROM (SELECT a FROM t ORDER BY a) UNION ALL SELECT e FROM n");
  EXPECT_EQ(arm.sources[0].access.kind(), AccessPath::Kind::Subquery);
  EXPECT_EQ(names(plan_of("SELECT * FROM (SELECT a FROM t) UNION ALL SELECT e FROM n")), "t");
  EXPECT_EQ(plan_of("SELECT * FROM (SELECT a FROM t LIMIT 2) UNION ALL SELECT e FROM n").sources[0].access.kind(),
            AccessPath::Kind::Subquery);

  // The subquery's own WHERE has to join the ON. As an outer WHERE, u.z = 1 would drop the n rows
  // without a match, because their u.z is NULL.
  const PhysicalPlan left = plan_of("SELECT * FROM n LEFT JOIN (SELECT x FROM u WHERE u.z = 1) s ON s.x = n.e");
  ASSERT_EQ(names(left), "n,u");
  EXPECT_EQ(left.sources[1].join, JoinKind::Left);
  EXPECT_EQ(conjuncts(left.sources[1].constraint), 2u);  // s.x = n.e AND u.z = 1
  EXPECT_FALSE(left.select.filter);
}

TEST(Flatten, ARightJoinInsideMergesOnlyAtTheFront) {
  // Merged after n, the subquery's RIGHT JOIN would give m's unmatched rows
  // once instead of once per row of n.
  const PhysicalPlan after = plan_of("SELECT * FROM n, (SELECT u.k FROM u RIGHT JOIN m ON u.k = m.e) s");
  EXPECT_EQ(after.sources[1].access.kind(), AccessPath::Kind::Subquery);
  // With nothing in front of u, the RIGHT JOIN is complete before n multiplies its rows, so the
  // merged order means the same as the subquery.
  const PhysicalPlan front = plan_of("SELECT * FROM (SELECT u.k FROM u RIGHT JOIN m ON u.k = m.e) s, n");
  EXPECT_EQ(names(front), "u,m,n");
  EXPECT_EQ(front.sources[1].join, JoinKind::Right);
}

TEST(Flatten, ATwiceNamedVolatileCommonTableExpressionKeepsOneSetOfRows) {
  // c1 and c2 must show the same random values. Merged, each reference would call random() for
  // itself.
  const PhysicalPlan shared = plan_of("WITH c AS (SELECT random() AS v FROM n) SELECT * FROM c AS c1, c AS c2");
  EXPECT_EQ(shared.sources[0].access.kind(), AccessPath::Kind::Subquery);
  EXPECT_EQ(shared.sources[1].access.kind(), AccessPath::Kind::Subquery);
  // Without a volatile call both references merge.
  EXPECT_EQ(names(plan_of("WITH c AS (SELECT e FROM n) SELECT * FROM c AS c1, c AS c2")), "n,n");
}

// `inner` as the only source of a select that shows its columns.
BoundSelect wrapped(BoundSelect inner, SourceId id) {
  // Builds by hand what SELECT * FROM (inner) AS s<id> would bind to. The id ties the outer
  // columns to the source, so it must differ from the ids already used inside.
  BoundSelect outer;
  BoundSource source;
  source.id = id;
  source.alias = "s" + std::to_string(id);
  std::vector<ColumnInfo> columns;
  for (const BoundResultColumn& column : inner.columns) columns.push_back(ColumnInfo::named(column.name));
  source.table = std::make_shared<const TableInfo>(TableInfo::subquery(source.alias, 0, columns));
  for (std::size_t i = 0; i < inner.columns.size(); ++i) {
    const auto column = static_cast<ColumnNumber>(i);
    outer.columns.push_back(
        {.expr = BoundExpr::Column{id, column, column, Affinity::Blob, {}}, .name = inner.columns[i].name});
  }
  // inner is moved away here, so both loops over inner.columns have to run before this line.
  source.rows = BoundSource::Subquery{Box<BoundSelect>(std::move(inner))};
  outer.sources.push_back(std::move(source));
  return outer;
}

TEST(Flatten, SixtyFourMergesAtMost) {
  // Seventy derived tables nested in each other (deeper than SQL text may
  // nest): after 64 merges the rest stays one subquery source.
  Planned base = plan_text(catalog(), "SELECT * FROM n");
  ASSERT_TRUE(base.ok());
  BoundSelect select = base.plan.select;
  // The ids run from 100, innermost, to 169, outermost. 64 merges remove 169 down to 106, which
  // leaves 105 as the single source checked below. Another merge limit moves that number.
  for (SourceId id = 100; id < 170; ++id) select = wrapped(std::move(select), id);
  const PhysicalPlan plan = plan::plan_select_with(std::move(select), Levers{});
  ASSERT_EQ(plan.sources.size(), 1u);
  EXPECT_EQ(plan.sources[0].access.kind(), AccessPath::Kind::Subquery);
  EXPECT_EQ(plan.sources[0].id, 105u);

  // Sixty levels stay under the limit, so all of them dissolve and the plain table n is left.
  BoundSelect short_chain = base.plan.select;
  for (SourceId id = 100; id < 160; ++id) short_chain = wrapped(std::move(short_chain), id);
  EXPECT_EQ(plan::plan_select_with(std::move(short_chain), Levers{}).sources[0].alias, "n");
}

TEST(PruneColumns, UnreadResultColumnsBecomeNull) {
  // LIMIT together with the outer WHERE keeps the subquery from merging, so there is something to
  // prune. Unread columns turn into NULL in place and are not removed, because outer references
  // count columns by position.
  const PhysicalPlan plan = plan_of("SELECT s.a FROM (SELECT a, b, c FROM t LIMIT 10) AS s WHERE s.a > 0");
  const BoundSelect& sub = subquery_of(plan, 0);
  EXPECT_EQ(sub.columns[0].expr.kind(), BoundExpr::Kind::Column);
  EXPECT_EQ(sub.columns[1].expr.kind(), BoundExpr::Kind::Null);
  EXPECT_EQ(sub.columns[2].expr.kind(), BoundExpr::Kind::Null);

  // UNION compares whole rows. With b replaced by NULL, (1, 'x') and (1, 'y') would collapse into
  // one row.
  const PhysicalPlan set = plan_of("SELECT s.a FROM (SELECT a, b FROM t UNION SELECT e, f FROM n) AS s");
  EXPECT_EQ(subquery_of(set, 0).columns[1].expr.kind(), BoundExpr::Kind::Column);

  // The compound's own ORDER BY 2 sorts by b: b must keep its values.
  const PhysicalPlan sorted =
      plan_of("SELECT x FROM (SELECT a x, b FROM t UNION ALL SELECT e, f FROM n ORDER BY 2 LIMIT 3)");
  const BoundSelect& arms = subquery_of(sorted, 0);
  EXPECT_EQ(arms.columns[1].expr.kind(), BoundExpr::Kind::Column);
  EXPECT_EQ(arms.compounds[0].select.columns[1].expr.kind(), BoundExpr::Kind::Column);
  // Without the ORDER BY nothing reads b: UNION ALL does not compare rows and LIMIT just counts
  // them. The column is pruned in both arms.
  const PhysicalPlan unsorted = plan_of("SELECT x FROM (SELECT a x, b FROM t UNION ALL SELECT e, f FROM n LIMIT 3)");
  EXPECT_EQ(subquery_of(unsorted, 0).columns[1].expr.kind(), BoundExpr::Kind::Null);
  EXPECT_EQ(subquery_of(unsorted, 0).compounds[0].select.columns[1].expr.kind(), BoundExpr::Kind::Null);
}

TEST(Pushdown, ConditionsOnOneSubqueryGoInsideIt) {
  // The window function in the outer select keeps s from merging. s.x > 5 reads s alone and is
  // copied inside with s.x replaced by a + 1; u.k = s.x also needs u and stays outside.
  const PhysicalPlan plan = plan_of(
      "SELECT s.x, row_number() OVER () FROM (SELECT a + 1 AS x FROM t) AS s, u WHERE s.x > 5 AND u.k = s.x");
  const BoundSelect& sub = subquery_of(plan, 0);
  ASSERT_TRUE(sub.filter);
  const auto* pushed = sub.filter->as<BoundExpr::Compare>();
  ASSERT_NE(pushed, nullptr);
  EXPECT_EQ(pushed->left->kind(), BoundExpr::Kind::Arithmetic);  // a + 1 > 5
  EXPECT_EQ(conjuncts(plan.select.filter), 2u);                   // the outer select keeps its own

  auto pushed_into = [](const PhysicalPlan& p, std::size_t source = 0) {
    return conjuncts(subquery_of(p, source).filter);
  };
  const std::string windowed = "SELECT s.x, row_number() OVER () FROM (SELECT a AS x, b FROM t) AS s WHERE ";
  // A parameter keeps its value for the whole run, so the copy inside and the one outside agree.
  // With random() the two copies would draw different values.
  EXPECT_EQ(pushed_into(plan_of(windowed + "s.x = ?1")), 1u);
  EXPECT_EQ(pushed_into(plan_of(windowed + "s.x = random()")), 0u);
  EXPECT_EQ(pushed_into(plan_of(windowed + "s.x IN (SELECT e FROM n)")), 0u);
  // Filtering s before an outer join changes which rows count as matched. If the filter emptied s,
  // ON 1 would match nothing and the n rows would come back with NULLs.
  EXPECT_EQ(pushed_into(plan_of("SELECT * FROM n LEFT JOIN (SELECT a + 1 AS x FROM t) s ON 1 WHERE s.x IS 1"), 1), 0u);
  EXPECT_EQ(pushed_into(plan_of("SELECT * FROM (SELECT a + 1 AS x FROM t) s RIGHT JOIN n ON 1 WHERE s.x IS 1")), 0u);
  // The filter would run before the aggregate. For a values 1 and 5 the maximum is 5 and no row
  // passes; filtered inside to a = 1, the maximum would be 1 and a row would appear.
  EXPECT_EQ(pushed_into(plan_of("SELECT * FROM (SELECT max(a) AS x FROM t) s WHERE s.x = 1")), 0u);
  EXPECT_EQ(pushed_into(plan_of(
                "WITH c AS (SELECT a AS x FROM t GROUP BY a) SELECT * FROM c, c AS c2 WHERE c.x = 1 AND c2.x = 2")),
            0u);
}

TEST(Pushdown, CompoundSubqueries) {
  // UNION ALL passes the rows of its arms through unchanged, so x = 3 can be tested in each arm,
  // rewritten to a in the first and to e in the second.
  const PhysicalPlan all = plan_of(
      "SELECT x, row_number() OVER () FROM (SELECT a x FROM t UNION ALL SELECT e FROM n ORDER BY 1) WHERE x = 3");
  const BoundSelect& arms = subquery_of(all, 0);
  EXPECT_EQ(conjuncts(arms.filter), 1u);
  EXPECT_EQ(conjuncts(arms.compounds[0].select.filter), 1u);
  const PhysicalPlan set = plan_of(
      "SELECT x, row_number() OVER () FROM (SELECT a x FROM t UNION SELECT e FROM n ORDER BY 1) WHERE x = 3");
  EXPECT_EQ(conjuncts(subquery_of(set, 0).filter), 0u);
  // Rows a UNION finds equal under NOCASE may differ for x = 'a': nothing is pushed.
  const PhysicalPlan nocase = plan_of(
      "SELECT x, row_number() OVER () FROM (SELECT v x FROM nc UNION SELECT v FROM nc) WHERE x = 'a'");
  EXPECT_EQ(conjuncts(subquery_of(nocase, 0).filter), 0u);
  // b and y are both TEXT with the default collation. Rows that the UNION finds equal then give
  // the same answer to x = 'a', so filtering before removing duplicates gives the same rows.
  const PhysicalPlan binary = plan_of(
      "SELECT x, row_number() OVER () FROM (SELECT b x FROM t UNION SELECT y FROM u) WHERE x = 'a'");
  EXPECT_EQ(conjuncts(subquery_of(binary, 0).filter), 1u);
}

TEST(Pushdown, RewrittenComparisonsTakeTheRulesOfTheirNewOperands) {
  // The arms disagree on x's affinity, so the outer x = 5 converts nothing;
  // pushed, each arm compares its own column under that column's affinity.
  const PhysicalPlan plan = plan_of("SELECT * FROM (SELECT a AS x FROM t UNION ALL SELECT b FROM t) WHERE x = 5");
  // The outer comparison stays after the push and still decides the result; the copies in the arms
  // just cut down rows earlier.
  const auto* outer = plan.select.filter->as<BoundExpr::Compare>();
  ASSERT_NE(outer, nullptr);
  EXPECT_NE(outer->affinity, Affinity::Integer);
  EXPECT_NE(outer->affinity, Affinity::Text);
  const BoundSelect& arms = subquery_of(plan, 0);
  // Both filters are dereferenced below, so a push that reached just one arm has to stop the test
  // here.
  ASSERT_TRUE(arms.filter && arms.compounds[0].select.filter);
  EXPECT_EQ(arms.filter->as<BoundExpr::Compare>()->affinity, Affinity::Integer);
  EXPECT_EQ(arms.compounds[0].select.filter->as<BoundExpr::Compare>()->affinity, Affinity::Text);
}

TEST(SubqueryMark, AnySubqueryAnywhere) {
  // A flat select is the negative case. The others put the subquery in a result column, in WHERE,
  // in the second arm of a compound and in an aggregate's FILTER, so the search has to visit all
  // of these places.
  EXPECT_FALSE(plan_of("SELECT * FROM t").has_subquery);
  EXPECT_TRUE(plan_of("SELECT (SELECT 1) FROM t").has_subquery);
  EXPECT_TRUE(plan_of("SELECT * FROM t WHERE a IN (SELECT e FROM n)").has_subquery);
  EXPECT_TRUE(plan_of("SELECT * FROM t UNION SELECT * FROM t WHERE EXISTS (SELECT 1)").has_subquery);
  EXPECT_TRUE(plan_of("SELECT count(*) FILTER (WHERE a IN (SELECT e FROM n)) FROM t").has_subquery);
}

}  // namespace
}  // namespace qv::sql::testing
