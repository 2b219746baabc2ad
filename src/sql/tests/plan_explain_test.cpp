// EXPLAIN QUERY PLAN lines beyond what the SQLite differential covers: term
// labels, write statements, hash lookups, CTE blocks, window co-routines and
// the plan's largest source id.
#include <gtest/gtest.h>

#include <limits>

#include "sql/plan/tree.h"
#include "sql/tests/plan_support.h"

namespace qv::sql::testing {
namespace {

// Checks the text of EXPLAIN QUERY PLAN at two levels. Most tests pass SQL through lines, which
// plans it against this one shared catalog and joins the tree into indented text; others build
// access paths or a whole PhysicalPlan by hand, to reach labels and flags without depending on
// what the planner picks. Table t carries the indexes, whereas n and m have none, so joins between
// those two show hash lookups. The catalog is built once and only read, and its table handles also
// give the hand-built paths their column names.
const StaticCatalog& catalog() {
  static const StaticCatalog catalog = plan_catalog({
      "CREATE TABLE t(a INTEGER, b TEXT, c REAL, d)",
      "CREATE INDEX t_ab ON t(a, b)",
      "CREATE INDEX t_expr ON t(lower(b), c)",
      "CREATE TABLE n(e, f, g)",
      "CREATE TABLE m(e, f, g)",
  });
  return catalog;
}

std::string lines(std::string_view sql, Levers levers = {}) { return explain(catalog(), sql, levers); }

TEST(Explain, ConstantRowsAndValues) {
  const Planned one = plan_text(catalog(), "SELECT 1");
  // describe_tree pairs each line with its depth, while describe gives the bare texts.
  ASSERT_EQ(one.plan.describe_tree(), (std::vector<ExplainLine>{{"SCAN CONSTANT ROW", 0}}));
  EXPECT_EQ(lines("VALUES (1), (2), (3)"), "SCAN 3-ROW VALUES CLAUSE");
  EXPECT_EQ(one.plan.describe(), (std::vector<std::string>{"SCAN CONSTANT ROW"}));
}

TEST(Explain, TermLabels) {
  const TableHandle t = catalog().shared_table(std::nullopt, "t");
  IndexAccess access;
  access.index = "t_ab";
  access.equal = {BoundExpr::Integer{1}};
  access.lower = SeekBound{BoundExpr::Integer{2}, false, SeekBound::Kind::Above};
  const AccessPath seek = access;
  // Column names come from the table passed to describe_over, with equalities taking the leading
  // key columns and the bound the next one. Without a table, or when the index name does not match
  // its spelling there, each term falls back to "?" but the line is still produced.
  EXPECT_EQ(seek.describe_over("t", t.get()), "SEARCH t USING INDEX t_ab (a=? AND b>?)");
  EXPECT_EQ(seek.describe("t"), "SEARCH t USING INDEX t_ab (?=? AND ?>?)");
  access.index = "T_AB";  // not the name the table lists
  EXPECT_EQ(AccessPath(access).describe_over("t", t.get()), "SEARCH t USING INDEX T_AB (?=? AND ?>?)");

  IndexAccess range;
  range.index = "t_ab";
  range.lower = SeekBound{BoundExpr::Integer{1}, false, SeekBound::Kind::AtLeast};
  range.upper = SeekBound{BoundExpr::Integer{9}, false, SeekBound::Kind::AtMost};
  // Having a map at all is what marks the index as covering; an empty one is enough. AtLeast and
  // AtMost print as plain > and <, without the equals sign.
  range.covering = CoveringMap{};
  EXPECT_EQ(AccessPath(range).describe_over("t", t.get()), "SEARCH t USING COVERING INDEX t_ab (a>? AND a<?)");
  IndexAccess expression;
  expression.index = "t_expr";
  // The first key of t_expr is lower(b), which has no column name and prints as <expr>. The upper
  // bound then belongs to the second key, c.
  expression.equal = {BoundExpr::Text{"x"}};
  expression.upper = SeekBound{BoundExpr::Integer{9}, false, SeekBound::Kind::Below};
  EXPECT_EQ(AccessPath(expression).describe_over("t", t.get()), "SEARCH t USING INDEX t_expr (<expr>=? AND c<?)");

  AccessPath::RowidRange below;
  below.upper = SeekBound{BoundExpr::Integer{9}, false, SeekBound::Kind::Below};
  EXPECT_EQ(AccessPath(below).describe("t"), "SEARCH t USING INTEGER PRIMARY KEY (rowid<?)");
  // The copied bound still has Kind::Below, yet it prints as rowid>?, so the slot a bound sits in
  // picks the sign, not its kind.
  below.lower = below.upper;
  EXPECT_EQ(AccessPath(below).describe("t"), "SEARCH t USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)");

  // A seek union shows each distinct seek once.
  AccessPath::SeekUnion seeks;
  seeks.index = "t_ab";
  seeks.seeks.resize(3);
  // The first two seeks differ only in their value, which is not printed, so both read a=? and
  // collapse into one. The third has no equality, so its bound falls on the first key column.
  seeks.seeks[0].equal = {BoundExpr::Integer{1}};
  seeks.seeks[1].equal = {BoundExpr::Integer{2}};
  seeks.seeks[2].lower = SeekBound{BoundExpr::Integer{2}, false, SeekBound::Kind::Above};
  EXPECT_EQ(AccessPath(seeks).describe_over("t", t.get()),
            "SEARCH t USING INDEX t_ab (a=?) OR SEARCH t USING INDEX t_ab (a>?)");
}

TEST(Explain, MinMaxLine) {
  // A lone min or max with no GROUP BY is shown as a SEARCH even without a WHERE. t_ab holds a and
  // b, so asking for b as well keeps it covering, and asking for d does not. For min(d) no index
  // leads with d, so none is named.
  EXPECT_EQ(lines("SELECT max(a) FROM t"), "SEARCH t USING COVERING INDEX t_ab");
  EXPECT_EQ(lines("SELECT max(a), b FROM t"), "SEARCH t USING COVERING INDEX t_ab");
  EXPECT_EQ(lines("SELECT max(a), d FROM t"), "SEARCH t USING INDEX t_ab");
  EXPECT_EQ(lines("SELECT min(d) FROM t"), "SEARCH t");
  EXPECT_EQ(lines("SELECT max(a) FROM t GROUP BY d"), "SCAN t\nUSE TEMP B-TREE FOR GROUP BY");
}

TEST(Explain, HashLookupsOfLaterScans) {
  // The key columns are those of the later source, whichever side of the equals sign they stand
  // on. The filter line comes just before the search it serves.
  EXPECT_EQ(lines("SELECT * FROM n, m WHERE m.e = n.e AND n.f = m.f"),
            "SCAN n\nBLOOM FILTER ON m (e=? AND f=?)\nSEARCH m USING AUTOMATIC COVERING INDEX (e=? AND f=?)");
  EXPECT_EQ(lines("SELECT * FROM n LEFT JOIN m ON m.e = n.e"),
            "SCAN n\nBLOOM FILTER ON m (e=?)\nSEARCH m USING AUTOMATIC COVERING INDEX (e=?) LEFT-JOIN");
  // The lever turns hash lookups off, which leaves two nested scans for the same query.
  EXPECT_EQ(lines("SELECT * FROM n, m WHERE m.e = n.e", Levers(Levers::kNoHashJoins)), "SCAN n\nSCAN m");
  EXPECT_EQ(lines("SELECT * FROM n, m WHERE m.e = 5"), "SCAN n\nSCAN m");  // no key from an earlier source
}

TEST(Explain, CommonTableExpressionsAndCompounds) {
  // The CTE is read under two names but its block is listed once, ahead of both scans.
  EXPECT_EQ(lines("WITH c AS MATERIALIZED (SELECT e FROM n) SELECT * FROM c, c AS d"),
            "MATERIALIZE c\n  SCAN n\nSCAN c\nSCAN d");
  EXPECT_EQ(lines("SELECT e FROM n UNION ALL SELECT e FROM m UNION ALL SELECT a FROM t"),
            "COMPOUND QUERY\n  LEFT-MOST SUBQUERY\n    SCAN n\n  UNION ALL\n    SCAN m\n  UNION ALL\n"
            "    SCAN t USING COVERING INDEX t_ab");
  // Merging takes two inputs at a time, so three arms nest to the left: the first two form the
  // LEFT of the outer merge. Each arm sorts its own rows before they are merged.
  EXPECT_EQ(lines("SELECT e FROM n UNION ALL SELECT e FROM m UNION ALL SELECT f FROM n ORDER BY 1"),
            "MERGE (UNION ALL)\n  LEFT\n    MERGE (UNION ALL)\n      LEFT\n        SCAN n\n        USE TEMP B-TREE FOR "
            "ORDER BY\n      RIGHT\n        SCAN m\n        USE TEMP B-TREE FOR ORDER BY\n  RIGHT\n    SCAN n\n    USE "
            "TEMP B-TREE FOR ORDER BY");
}

TEST(Explain, WindowCoRoutines) {
  // The outer ORDER BY e repeats the window's order, so the rows already arrive sorted. Ordering
  // by f instead adds a second sort outside the co-routine.
  EXPECT_EQ(lines("SELECT row_number() OVER (ORDER BY e) FROM n ORDER BY e"),
            "CO-ROUTINE (subquery-2)\n  SCAN n\n  USE TEMP B-TREE FOR ORDER BY\nSCAN (subquery-2)");
  EXPECT_EQ(lines("SELECT row_number() OVER (ORDER BY e) FROM n ORDER BY f"),
            "CO-ROUTINE (subquery-2)\n  SCAN n\n  USE TEMP B-TREE FOR ORDER BY\nSCAN (subquery-2)\n"
            "USE TEMP B-TREE FOR ORDER BY");
  Planned planned = plan_text(catalog(), "SELECT row_number() OVER () FROM n");
  // The largest 32-bit serial must print in full, neither wrapped round to a small number nor
  // negative.
  planned.plan.select.serial = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(planned.plan.describe().front(), "CO-ROUTINE (subquery-4294967295)");
}

TEST(Explain, WriteStatementsShowNoCoveringIndex) {
  const TableHandle t = catalog().shared_table(std::nullopt, "t");
  const TableHandle n = catalog().shared_table(std::nullopt, "n");
  PhysicalPlan plan;
  IndexAccess walk;
  walk.index = "t_ab";
  walk.covering = CoveringMap{};
  PlannedSource first;
  first.alias = "t";
  first.table = t;
  first.id = 0;
  first.join = JoinKind::Left;  // the first source never shows LEFT-JOIN
  first.access = walk;
  PlannedSource second;
  second.alias = "n";
  second.table = n;
  second.id = 1;
  // The access stays a full scan; the hash lookup in the expected lines comes from the equality
  // filter below, which ties column e of n to column a of the earlier source.
  second.access = AccessPath::FullScan{n->root};
  plan.sources = {first, second};
  // Filters are matched to sources by position, so the list needs an entry per source even though
  // the first has none.
  plan.source_filters.resize(2);
  plan.source_filters[1] = box(BoundExpr::Compare{BinaryOp::Equal, box(BoundExpr::Column{1, 0, 0, Affinity::Blob, {}}),
                                                  box(BoundExpr::Column{0, 0, 0, Affinity::Integer, {}}),
                                                  std::nullopt, {}});
  plan.sorts_for_order_by = true;
  // For a write, the named index loses the word COVERING although its map is set, while the
  // automatic index keeps it. describe on the same plan still shows t_ab as covering.
  EXPECT_EQ(plan.describe_write(),
            (std::vector<std::string>{"SCAN t USING INDEX t_ab", "BLOOM FILTER ON n (e=?)",
                                      "SEARCH n USING AUTOMATIC COVERING INDEX (e=?)",
                                      "USE TEMP B-TREE FOR ORDER BY"}));
  EXPECT_EQ(plan.describe().front(), "SCAN t USING COVERING INDEX t_ab");
  EXPECT_EQ(plan.max_source_id(), 1u);
}

TEST(Explain, SubqueryExpressions) {
  // Subqueries are numbered in the order they appear. An IN subquery in WHERE gets the bloom
  // filter line, whereas the one in the result list below does not.
  EXPECT_EQ(lines("SELECT * FROM n WHERE e IN (SELECT f FROM m) AND (SELECT count(*) FROM t WHERE t.a = n.f)"),
            "SCAN n\nLIST SUBQUERY 1\n  SCAN m\n  CREATE BLOOM FILTER\nCORRELATED SCALAR SUBQUERY 2\n"
            "  SEARCH t USING COVERING INDEX t_ab (a=?)");
  std::string error;
  auto bound = bind_text(catalog(), "SELECT (SELECT 1), e IN (SELECT f FROM m) FROM n", error);
  ASSERT_TRUE(bound) << error;
  // The list holds pointers into the bound statement, so bound has to outlive it.
  std::vector<const BoundExpr*> list;
  for (const BoundResultColumn& column : bound->select()->columns) list.push_back(&column.expr);
  EXPECT_EQ(explain_text(plan::tree::subquery_nodes(nullptr, list, Levers{})),
            "SCALAR SUBQUERY 1\n  SCAN CONSTANT ROW\nLIST SUBQUERY 2\n  SCAN m");
}

TEST(Explain, LargestSourceIdSearchesNestedPlans) {
  // The second arm supplies five values because s has one column and t has four. Comparing with
  // the top-level sources shows that the search also goes into compound arms and subqueries.
  const Planned planned =
      plan_text(catalog(), "SELECT * FROM (SELECT e FROM n GROUP BY e) s, t UNION SELECT 1, 2, 3, 4, 5 FROM m");
  ASSERT_TRUE(planned.ok()) << planned.error;
  SourceId largest = 0;
  for (const PlannedSource& source : planned.plan.sources) largest = std::max(largest, source.id);
  EXPECT_GT(planned.plan.max_source_id(), largest);  // the arm's m and the subquery's n come later
  // With no source at all the answer is 0, the same as for a plan whose single source has id 0.
  EXPECT_EQ(plan_text(catalog(), "SELECT 1").plan.max_source_id(), 0u);
}

}  // namespace
}  // namespace qv::sql::testing
