// Row values and IN: what each form is rewritten into, the messages, the
// EXISTS probes of a row IN sub-select, scope exit and the MATCH lifting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/bind/binding.h"
#include "sql/bind/level.h"
#include "sql/bound/expr_sources.h"
#include "sql/bind/scope_exit.h"
#include "sql/bound/bound_utilities.h"
#include "sql/testing/render_bound.h"
#include "sql/tests/bind_query_support.h"

namespace qv::sql {
namespace {

using testing::render_bound;

// `SELECT <expr> FROM t1, t2`: t1(a INTEGER PRIMARY KEY, b TEXT, c REAL) is
// source 0, t2(x INT, y TEXT COLLATE NOCASE, z) source 1.
std::string bound(const std::string& expr, BoundSelect* out = nullptr) {
  // The function-local static builds the catalog on the first call and keeps it, so later cases
  // bind against the same schema without setting it up again.
  static const auto catalog = testing::query_catalog();
  auto b = testing::bind_query_text(catalog, "SELECT " + expr + " FROM t1, t2");
  // A failed bind returns its message instead of a rendering, which lets one table of cases hold
  // both trees and error texts as the expected string.
  if (!b.ok()) return b.error;
  // On failure *out keeps its former value, so a caller has to check the returned text before it
  // reads the select.
  if (out != nullptr) *out = b.select;
  return render_bound(b.select.columns.front().expr);
}

struct Case {
  std::string expr;
  std::string expected;
};

// EXPECT rather than ASSERT, so a mismatch is reported with its expression and the remaining cases
// still run.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(bound(c.expr), c.expected) << c.expr;
}

// Column a is an INTEGER PRIMARY KEY, which is another name for the rowid, so it renders as Rowid
// of source 0 and not as Column 0.0.
const std::string kA = "(Rowid 0)";
const std::string kB = "(Column 0.1 aff=Text coll=BINARY)";
// The rules text is pasted in directly after the right operand, so it has to begin with a space
// and put the affinity before the collation. The default, without an affinity, is what a
// comparison of two literals renders.
std::string eq(const std::string& l, const std::string& r, const std::string& rules = " coll=BINARY") {
  return "(Compare Equal " + l + " " + r + rules + ")";
}
std::string i(int n) { return "(Integer " + std::to_string(n) + ")"; }

// A row becomes an And of column equalities and the rows are joined by Or: (1, 2) IN ((1, 2), (3,
// 4)) turns into (1 = 1 AND 2 = 2) OR (1 = 3 AND 2 = 4). An empty list folds to 0, so its NOT IN
// form is Not 0, which is true.
TEST(BindRowValue, ListsOfRows) {
  const std::string first = "(And " + eq(i(1), i(1)) + " " + eq(i(2), i(2)) + ")";
  const std::string second = "(And " + eq(i(1), i(3)) + " " + eq(i(2), i(4)) + ")";
  // The width of an element is counted against the two columns of the operand, and (3) is a
  // parenthesised scalar of one term. A list that holds no row at all, such as (1, 2), gets the
  // "unsupported" message instead of a term count.
  check({
      {"(1, 2) IN ((1, 2), (3, 4))", "(Or " + first + " " + second + ")"},
      {"(1, 2) NOT IN ((1, 2), (3, 4))", "(Not (Or " + first + " " + second + "))"},
      {"(a, b) IN ((1, 'x'))", "(And " + eq(kA, i(1), " aff=Integer coll=BINARY") + " " +
                                   eq(kB, "(Text 'x')", " aff=Text coll=BINARY") + ")"},
      {"(a, b) IN ()", "(Integer 0)"},
      {"(a, b) NOT IN ()", "(Not (Integer 0))"},
      {"(a, b) IN ((1, 2), (3))", "error: IN(...) element has 1 term - expected 2"},
      {"(a, b) IN ((1, 2, 3))", "error: IN(...) element has 3 terms - expected 2"},
      {"(a, b) IN (1, 2)", "error: unsupported: a row value IN a query rather than a value list"},
      {"(a, b) IN t2", "error: sub-select returns 3 columns - expected 2"},
      {"(a, b) IN (VALUES (1, 2), (3, 4, 5))", "error: IN(...) element has 3 terms - expected 2"},
      {"(a, nosuch) IN ((1, 2))", "error: no such column: nosuch"},
  });
  // VALUES rows are a list of rows; with a WITH clause or a compound arm the
  // VALUES is a sub-select instead (a CASE over EXISTS probes).
  EXPECT_EQ(bound("(a, b) IN (VALUES (1, 2), (3, 4))"), bound("(a, b) IN ((1, 2), (3, 4))"));
  // rfind with position 0 can match only at the start, so this is a prefix test: it gives 0 on a
  // match and npos otherwise. What the probes contain is checked in
  // RowInSubSelectBecomesExistsProbes.
  EXPECT_EQ(bound("(a, b) IN (WITH c AS (SELECT 1) VALUES (1, 2))").rfind("(Case", 0), 0u);
  EXPECT_EQ(bound("(a, b) IN (VALUES (1, 2) UNION ALL VALUES (3, 4))").rfind("(Case", 0), 0u);
}

// An explicit COLLATE on the right outranks the BINARY that b has from its column. Only the rule
// of the comparison changes: the column itself still renders with coll=BINARY.
TEST(BindRowValue, RulesOfAListOfRows) {
  // Several rows: one rule per column, from the operand and the last row
  // (the last row's COLLATE NOCASE holds for the first row too).
  EXPECT_EQ(bound("(b, x) IN (('p', 1), ('q' COLLATE NOCASE, 2))"),
            "(Or (And " + eq(kB, "(Text 'p')", " aff=Text coll=NOCASE") + " " +
                eq("(Column 1.0 aff=Integer coll=BINARY)", i(1), " aff=Integer coll=BINARY") + ") (And " +
                eq(kB, "(Collate (Text 'q') coll=NOCASE)", " aff=Text coll=NOCASE") + " " +
                eq("(Column 1.0 aff=Integer coll=BINARY)", i(2), " aff=Integer coll=BINARY") + "))");
}

// Rows are ordered by their first differing column. Columns before the last use the strict
// operator and the last keeps the written one, so (1, 2) >= (3, 4) is 1 > 3 OR (1 = 3 AND 2 >= 4).
// With >= on the first column too, (1, 5) >= (1, 9) would wrongly hold through 1 >= 1.
TEST(BindRowValue, Comparisons) {
  const std::string c = "(Column 0.2 aff=Real coll=BINARY)";
  const std::string real_int = " aff=Numeric coll=BINARY";
  // A sub-select used as a row is split into one scalar subquery per column, numbered #0 and #1.
  // Each comparison takes its rules from its own result column, so y brings Text and NOCASE while
  // x brings Integer.
  check({
      {"(a, b) < (c, 'd')", "(Or (Compare Less " + kA + " " + c + real_int + ") (And " + eq(kA, c, real_int) +
                                " (Compare Less " + kB + " (Text 'd') aff=Text coll=BINARY)))"},
      {"(1, 2) >= (3, 4)", "(Or (Compare Greater " + i(1) + " " + i(3) + " coll=BINARY) (And " + eq(i(1), i(3)) +
                               " (Compare GreaterEqual " + i(2) + " " + i(4) + " coll=BINARY)))"},
      {"(1, 2) <> (3, 4)", "(Not (And " + eq(i(1), i(3)) + " " + eq(i(2), i(4)) + "))"},
      {"(1, 2, 3) <= (4, 5, 6)",
       "(Or (Compare Less (Integer 1) (Integer 4) coll=BINARY) (And " + eq(i(1), i(4)) +
           " (Or (Compare Less (Integer 2) (Integer 5) coll=BINARY) (And " + eq(i(2), i(5)) +
           " (Compare LessEqual (Integer 3) (Integer 6) coll=BINARY)))))"},
      {"(1, 2) IS (3, 4)", "(And (Is (Integer 1) (Integer 3) coll=BINARY) (Is (Integer 2) (Integer 4) coll=BINARY))"},
      {"(1, 2) IS NOT (3, 4)",
       "(Not (And (Is (Integer 1) (Integer 3) coll=BINARY) (Is (Integer 2) (Integer 4) coll=BINARY)))"},
      {"(SELECT 1, 2) = (3, 4)", "(And " + eq("(Subquery Scalar #0 coll=BINARY)", i(3)) + " " +
                                     eq("(Subquery Scalar #1 coll=BINARY)", i(4)) + ")"},
      {"(1, 2) = (SELECT y, x FROM t2)",
       "(And " + eq(i(1), "(Subquery Scalar #0 coll=NOCASE)", " aff=Text coll=NOCASE") + " " +
           eq(i(2), "(Subquery Scalar #1 coll=BINARY)", " aff=Integer coll=BINARY") + ")"},
  });
  // One message covers several causes: unequal widths, a row where a scalar is needed, and a row
  // standing alone as a result. SELECT * FROM t2 counts as its three columns, so it fails just as
  // x, y, z does.
  for (const std::string misuse : {"(a, b) = (1, 2, 3)", "(a, b) + 1", "1 - (a, b)", "(a, b) = (SELECT 1)",
                                   "(a, b) = (SELECT * FROM t2)", "(a, b) = 1", "1 = (a, b)", "1 = (SELECT 1, 2)",
                                   "(a, b) = (SELECT x, y, z FROM t2)", "(a, b) IS NULL", "(a, b) IS TRUE",
                                   "(a, b)", "(a, b) LIKE 'x'", "a IN ((1, 2))", "CASE (a, b) WHEN 1 THEN 2 END",
                                   "CASE a WHEN (1, 2) THEN 2 END", "(a, b) IS (1, 2, 3)"}) {
    EXPECT_EQ(bound(misuse), "error: row value misused") << misuse;
  }
}

// The expected text is built from the two plain comparisons, so the column-by-column shape is
// pinned by the Comparisons test alone. (2, 9) lies between (1, 2) and (3, 4), because 2 > 1 and 2
// < 3 decide before the second column is looked at.
TEST(BindRowValue, BetweenAndCase) {
  EXPECT_EQ(bound("(a, b) BETWEEN (1, 2) AND (3, 4)"),
            "(And " + bound("(a, b) >= (1, 2)") + " " + bound("(a, b) <= (3, 4)") + ")");
  EXPECT_EQ(bound("(a, b) NOT BETWEEN (1, 2) AND (3, 4)"),
            "(Not (And " + bound("(a, b) >= (1, 2)") + " " + bound("(a, b) <= (3, 4)") + "))");
  // The result is a CASE without a base: the base row is repeated in an equality under each WHEN,
  // which reduces the row to scalar comparisons.
  EXPECT_EQ(bound("CASE (1, 2) WHEN (1, 2) THEN 'p' WHEN (3, 4) THEN 'q' ELSE 'r' END"),
            "(Case (When " + bound("(1, 2) = (1, 2)") + " (Text 'p')) (When " + bound("(1, 2) = (3, 4)") +
                " (Text 'q')) (Else (Text 'r')))");
}

// A scalar list stays one InList node with a single rule. One element acts like b = 'a' COLLATE
// NOCASE and supplies the collation, but with two elements the operand's BINARY holds. An empty
// list keeps its node here, whereas a row operand folds to 0.
TEST(BindRowValue, ScalarIn) {
  check({
      {"a IN (1, 2)", "(InList " + kA + " [ (Integer 1) (Integer 2) ] aff=Integer coll=BINARY)"},
      {"b IN ('a' COLLATE NOCASE)", "(InList " + kB + " [ (Collate (Text 'a') coll=NOCASE) ] aff=Text coll=NOCASE)"},
      {"b IN ('a' COLLATE NOCASE, 'b')",
       "(InList " + kB + " [ (Collate (Text 'a') coll=NOCASE) (Text 'b') ] aff=Text coll=BINARY)"},
      {"a IN ()", "(InList " + kA + " [ ] aff=Integer coll=BINARY)"},
      {"b NOT IN (SELECT y FROM t2)", "(Subquery In #0 negated " + kB + " coll=BINARY)"},
      {"a IN (SELECT y FROM t2)", "(Subquery In #0 " + kA + " aff=Numeric coll=NOCASE)"},
      {"a IN (SELECT x, y FROM t2)", "error: sub-select returns 2 columns - expected 1"},
      {"a IN t2", "error: sub-select returns 3 columns - expected 1"},
  });
}

// The CASE spells out three-valued IN: 1 if some row equals the operand, NULL if none does but a
// comparison is unknown, else 0. For (1, NULL) against the row (1, 'p'), 1 = 1 AND NULL = 'p' is
// NULL, so the second probe answers. Against (2, 'p') the first column is false and the result is
// 0. The equality probe must come first, since a set can hold both a match and an unknown.
TEST(BindRowValue, RowInSubSelectBecomesExistsProbes) {
  BoundSelect select;
  // ASSERT, because the next line dereferences as<Case>(), which is null when the node is of
  // another kind.
  ASSERT_EQ(bound("(a, b) IN (SELECT x, y FROM t2 AS u WHERE z > 0)", &select).rfind("(Case", 0), 0u);
  const auto& lowered = *select.columns.front().expr.as<BoundExpr::Case>();
  ASSERT_EQ(lowered.branches.size(), 2u);
  EXPECT_EQ(render_bound(lowered.branches[0].second), "(Integer 1)");
  EXPECT_EQ(render_bound(lowered.branches[1].second), "Null");
  EXPECT_EQ(render_bound(*lowered.otherwise), "(Integer 0)");
  const auto& e1 = *lowered.branches[0].first.as<BoundExpr::Subquery>();
  const auto& e2 = *lowered.branches[1].first.as<BoundExpr::Subquery>();
  EXPECT_EQ(e1.kind, SubqueryKind::Exists);
  EXPECT_NE(e1.id, e2.id);
  // Flattened: the probe reads u itself, its WHERE followed by the pairwise equalities.
  ASSERT_EQ(e1.block->sources.size(), 1u);
  EXPECT_EQ(e1.block->sources.front().alias, "u");
  // The outer t1 and t2 hold ids 0 and 1, so u inside the probe is source 2.
  const std::string x = "(Column 2.0 aff=Integer coll=BINARY)";
  const std::string y = "(Column 2.1 aff=Text coll=NOCASE)";
  const std::string matches = "(And " + eq(kA, x, " aff=Numeric coll=BINARY") + " " + eq(kB, y) + ")";
  EXPECT_EQ(render_bound(*e1.block->filter),
            "(And (Compare Greater (Column 2.2 aff=Blob coll=BINARY) (Integer 0) aff=Blob coll=BINARY) " + matches + ")");
  // The sub-select's own WHERE stays outside the IsNull. A row for which z > 0 is unknown does not
  // belong to the sub-select, so it must not turn the answer into NULL.
  EXPECT_EQ(render_bound(*e2.block->filter),
            "(And (Compare Greater (Column 2.2 aff=Blob coll=BINARY) (Integer 0) aff=Blob coll=BINARY) (IsNull " + matches + "))");
  // EXISTS asks only whether a row is there, so a constant replaces the sub-select's columns x and
  // y.
  EXPECT_EQ(render_bound(e1.block->columns.front().expr), "(Integer 1)");
  // The operand's sources make the probes correlated.
  EXPECT_EQ(e1.block->correlations, (std::vector<SourceId>{0}));

  // NOT IN swaps the integers.
  ASSERT_EQ(bound("(a, b) NOT IN (SELECT x, y FROM t2)", &select).rfind("(Case", 0), 0u);
  // The call above replaced the contents of select, so lowered, e1 and e2, which refer into the
  // former tree, must not be read from here on. The Null branch needs no swap, as NOT NULL is
  // still NULL.
  const auto& negated = *select.columns.front().expr.as<BoundExpr::Case>();
  EXPECT_EQ(render_bound(negated.branches[0].second), "(Integer 0)");
  EXPECT_EQ(render_bound(*negated.otherwise), "(Integer 1)");

  // With GROUP BY the sub-select is a derived source named "subquery".
  ASSERT_EQ(bound("(a, b) IN (SELECT x, max(y) FROM t2 GROUP BY x)", &select).rfind("(Case", 0), 0u);
  const auto& grouped = *select.columns.front().expr.as<BoundExpr::Case>();
  const auto& probe = *grouped.branches[0].first.as<BoundExpr::Subquery>()->block;
  // max(y) is known only after grouping, so the equalities cannot join the sub-select's own WHERE.
  // They go into an outer block that reads the grouped rows as its single source.
  ASSERT_EQ(probe.sources.size(), 1u);
  EXPECT_EQ(probe.sources.front().alias, "subquery");
  EXPECT_EQ(probe.sources.front().rows_kind(), BoundSource::RowsKind::Subquery);
  // The id is read back from the bound source, so the test does not depend on which number the
  // derived source is given.
  const std::string derived = std::to_string(probe.sources.front().id);
  EXPECT_EQ(render_bound(*probe.filter),
            "(And " + eq(kA, "(Collate (Column " + derived + ".0 aff=Integer coll=BINARY) coll=BINARY)",
                         " aff=Numeric coll=BINARY") +
                " " + eq(kB, "(Collate (Column " + derived + ".1 aff=Blob coll=BINARY) coll=BINARY)",
                         " aff=Text coll=BINARY") + ")");

  check({
      {"(a, b) IN (SELECT x FROM t2)", "error: sub-select returns 1 columns - expected 2"},
      {"(a, b) IN (SELECT x, y, z FROM t2)", "error: sub-select returns 3 columns - expected 2"},
  });
}

// The WHERE becomes rowid IN (SELECT rowid FROM t1 WHERE b MATCH 'q') OR a = 5. The MATCH then
// stands as the whole filter of a block of its own instead of under the OR.
TEST(BindRowValue, MatchUnderOrIsLifted) {
  static const auto catalog = testing::query_catalog();
  auto parsed = parser::parse_next_statement("SELECT 1 FROM t1 WHERE b MATCH 'q' OR a = 5", 0, Limits());
  ASSERT_TRUE(parsed);
  Binding binder(catalog, parsed->ast, default_authorizer());
  auto select = binder.bind_select(parsed->statement.as<ParsedStatement::Select>()->select);
  ASSERT_TRUE(select) << select.error().message();
  // Bound as part of the WHERE: the MATCH under the OR reads t1 again by rowid.
  const auto* either = select->filter->as<BoundExpr::Or>();
  ASSERT_NE(either, nullptr);
  ASSERT_NE(either->left->as<BoundExpr::Subquery>(), nullptr) << render_bound(*either->left);
  const auto& lifted = *either->left->as<BoundExpr::Subquery>();
  EXPECT_EQ(lifted.kind, SubqueryKind::In);
  EXPECT_EQ(render_bound(*lifted.operand), "(Rowid 0)");
  ASSERT_EQ(lifted.block->sources.size(), 1u);
  // The second reading of t1 gets a fresh id. Inside the block b has moved from 0.1 to 1.1, while
  // the operand keeps pointing at the outer row through Rowid 0.
  EXPECT_EQ(lifted.block->sources.front().id, 1u);
  EXPECT_EQ(render_bound(lifted.block->columns.front().expr), "(Rowid 1)");
  EXPECT_EQ(lifted.block->columns.front().name, "rowid");
  EXPECT_EQ(render_bound(*lifted.block->filter), "(Pattern Match (Column 1.1 aff=Text coll=BINARY) (Text 'q'))");

  // Builds MATCH nodes by hand, so the lifting can be run on chosen trees without a statement
  // around them.
  auto pattern = [](BoundExpr operand, BoundExpr text) {
    return BoundExpr{BoundExpr::Pattern{false, PatternOp::Match, box(std::move(operand)), box(std::move(text)), {}}};
  };
  BoundExpr column = BoundExpr::Column{0, 1, 1, Affinity::Text, Collation::Binary};
  // A top-level conjunct stays; a pattern that reads a row is refused.
  BoundExpr conjunct = BoundExpr::And{box(pattern(column, BoundExpr::Text{"q"})), box(BoundExpr::Integer{1})};
  // The lifting works in place on its argument, so a copy is needed to show that the tree came
  // through unchanged.
  const BoundExpr before = conjunct;
  ASSERT_TRUE(binder.lift_match_under_or(conjunct));
  EXPECT_EQ(conjunct, before);
  // The pattern is the column itself, so its text changes from row to row and the lifted block
  // could not treat it as a constant.
  BoundExpr reads = BoundExpr::Or{box(BoundExpr::Integer{1}), box(pattern(column, column))};
  auto refused = binder.lift_match_under_or(reads);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported: a MATCH under an OR whose pattern reads a row");
}

TEST(BindScopeExit, ReferencesPassOutwardOneLevelAtATime) {
  static const auto catalog = testing::query_catalog();
  // t1 (source 0) is read two levels down: the middle select lists it, the
  // innermost lists it too, the outermost owns it.
  auto b = testing::bind_query_text(
      catalog, "SELECT (SELECT (SELECT t1.a FROM t2 AS w WHERE w.x = u.x) FROM t2 AS u) FROM t1");
  ASSERT_TRUE(b.ok()) << b.error;
  const auto& middle = *b.select.columns.front().expr.as<BoundExpr::Subquery>()->block;
  const auto& inner = *middle.columns.front().expr.as<BoundExpr::Subquery>()->block;
  // The ids are t1 = 0, u = 1 and w = 2. The innermost list {1, 0} loses 1 at the middle select,
  // which owns u, and the remaining 0 is dropped by the outermost select, which owns t1.
  EXPECT_EQ(b.select.correlations, (std::vector<SourceId>{}));
  EXPECT_EQ(middle.correlations, (std::vector<SourceId>{0}));
  EXPECT_EQ(inner.correlations, (std::vector<SourceId>{1, 0}));  // WHERE before the result column

  // The operation itself: own sources and the parent's are not handed on.
  auto parsed = parser::parse_next_statement("SELECT 1", 0, Limits());
  Binding binder(catalog, parsed->ast, default_authorizer());
  binder.lists.scopes = {{0}, {1}};
  bind::SavedLevel saved = bind::open_level(binder);
  // Opening the level added a scope of its own on top of {0} and {1}, so this fills the new one
  // and leaves the parent's {1} alone.
  binder.lists.scopes.back() = {2};
  // Source 2 is the level's own and 1 belongs to the parent, so neither is handed on. Source 0
  // lies further out and is passed on once, although it is listed twice.
  binder.lists.correlations = {2, 1, 0, 0};
  // An aggregate collected inside the level must not reach the enclosing select, whose list was
  // empty when the level was opened.
  binder.lists.aggregates.push_back(BoundAggregate{});
  // The saved level is moved in and used up here, so one open_level pairs with exactly one exit.
  EXPECT_EQ(bind::leave_select_scope(binder, std::move(saved)), (std::vector<SourceId>{2}));
  EXPECT_EQ(binder.lists.correlations, (std::vector<SourceId>{0}));
  EXPECT_TRUE(binder.lists.aggregates.empty());
  EXPECT_EQ(binder.lists.scopes.size(), 2u);
}

}  // namespace
}  // namespace qv::sql
