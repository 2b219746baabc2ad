// Aggregate calls: where they may stand and the misuse messages, the slots
// of equal and different aggregates, the vector forms, and aggregates that
// belong to an enclosing query.
#include <gtest/gtest.h>

#include "sql/bind/aggregate.h"
#include "sql/tests/bind_call_support.h"

namespace qv::sql {
namespace {

using testing::first_column;
using testing::render_bound;

// One statement and the text it must give: a rendering for check_all, an error message for
// check_errors.
struct Case {
  std::string_view sql;
  std::string_view expected;
};

// Compares the rendered first result column. The text before the bar is the reference to an
// aggregate slot; the brackets after it show the aggregate itself with its arguments and any ORDER
// BY terms.
void check_all(std::initializer_list<Case> cases) {
  const StaticCatalog catalog = testing::call_catalog();
  for (const Case& c : cases) EXPECT_EQ(first_column(catalog, c.sql), c.expected) << c.sql;
}

// The error of a successful binding is empty, so an expected "" asserts that the statement binds.
void check_errors(std::initializer_list<Case> cases) {
  const StaticCatalog catalog = testing::call_catalog();
  for (const Case& c : cases) EXPECT_EQ(testing::bind_with(catalog, c.sql).error, c.expected) << c.sql;
}

// The wording depends on the query around the call. WHERE MAX(a) > 1 reports "aggregate function
// MAX()" in a plain select, but "aggregate: MAX()" once the select has an aggregate result or a
// GROUP BY. The name keeps the case in which it was written.
TEST(BindAggregate, Misuse) {
  check_errors({
      {"SELECT count(*) FROM t1 GROUP BY count(*)", "error: aggregate functions are not allowed in the GROUP BY clause"},
      {"SELECT a FROM t1 WHERE MAX(a) > 1", "error: misuse of aggregate function MAX()"},
      {"SELECT MAX(a) FROM t1 WHERE MAX(a) > 1", "error: misuse of aggregate: MAX()"},
      {"SELECT a FROM t1 WHERE max(a) > 1 GROUP BY a", "error: misuse of aggregate: max()"},
      {"SELECT a FROM t1 ORDER BY max(a)", "error: misuse of aggregate: max()"},
      // The ORDER BY of a plain select refuses the outer call before its arguments are bound.
      {"SELECT a FROM t1 ORDER BY sum(sum(a))", "error: misuse of aggregate: sum()"},
      {"SELECT a FROM t1 GROUP BY a ORDER BY sum(sum(a))", "error: misuse of aggregate function sum()"},
      {"SELECT sum(sum(a)) FROM t1", "error: misuse of aggregate function sum()"},
      // The misuse replaces the error of the nested call's own arguments.
      {"SELECT sum(max(nope)) FROM t1", "error: misuse of aggregate function max()"},
      {"SELECT 1 FROM t1 JOIN t2 ON max(a) > 1", "error: misuse of aggregate function max()"},
      {"SELECT 1 FROM t1 LIMIT max(1)", "error: misuse of aggregate function max()"},
      {"SELECT sum(x) FILTER (WHERE max(x) > 1) FROM t2", "error: misuse of aggregate function max()"},
      {"SELECT group_concat(y ORDER BY count(*)) FROM t2", "error: misuse of aggregate function count()"},
      {"SELECT a FROM t1 HAVING count(*) > 1", "error: HAVING clause on a non-aggregate query"},
      {"SELECT count(DISTINCT a, b) FROM t1", "error: wrong number of arguments to function count()"},
      {"SELECT group_concat(DISTINCT b, ',') FROM t1", "error: DISTINCT aggregates must have exactly one argument"},
      {"SELECT count(*) FROM t1 WHERE (SELECT count(*) FROM t2 WHERE count(*) > 1)",
       "error: misuse of aggregate: count()"},
  });
  // These must bind. HAVING without GROUP BY is accepted here because the select itself has an
  // aggregate, and max with two arguments may stand in WHERE because it is then a scalar function.
  check_errors({
      {"SELECT count(*) FROM t1 HAVING count(*) > 1", ""},
      {"SELECT a FROM t1 GROUP BY a HAVING count(*) > 1 ORDER BY max(a)", ""},
      {"SELECT max(a, b) FROM t1 WHERE max(a, b) > 0", ""},
      {"SELECT count(DISTINCT a) FROM t1", ""},
      {"SELECT total(DISTINCT a) FROM t1", ""},
  });
}

// The second flag picks between the two wordings, "aggregate:" when true and "aggregate function"
// when false. The byte FF is not valid UTF-8 and becomes the replacement character EF BF BD, while
// the well-formed two-byte letter passes through unchanged.
TEST(BindAggregate, MisuseNameIsValidText) {
  EXPECT_EQ(bind::aggregate_misuse(false, true, "m\xffx", Span{3, 9}).message(), "misuse of aggregate: m\xEF\xBF\xBDx()");
  EXPECT_EQ(bind::aggregate_misuse(false, false, "caf\xC3\xA9", Span{}).message(),
            "misuse of aggregate function caf\xC3\xA9()");
  // The first flag wins over the second: the GROUP BY message names no function, and the span 3-9
  // passed in is dropped in favour of an empty one.
  const ParseError group_by = bind::aggregate_misuse(true, true, "max", Span{3, 9});
  EXPECT_EQ(group_by.message(), "aggregate functions are not allowed in the GROUP BY clause");
  EXPECT_EQ(group_by.span(), Span{});
}

// Equal calls share one slot, so sum(x), sum(x) gives a single aggregate read twice. A difference
// in DISTINCT, FILTER or sort direction makes a new slot. count(*) and count() are the same call,
// while count(x) is another, hence slots 0, 0, 1.
TEST(BindAggregate, SlotsAndDistinctAggregates) {
  const StaticCatalog catalog = testing::call_catalog();
  // The count is that of distinct aggregates in the select; the list holds the slot expected for
  // each result column, in order.
  struct Slots {
    std::string_view sql;
    std::size_t aggregates;
    std::vector<std::uint64_t> slots;
  };
  const std::vector<Slots> cases = {
      {"SELECT sum(x), sum(x) FROM t2", 1, {0, 0}},
      {"SELECT sum(x), sum(DISTINCT x) FROM t2", 2, {0, 1}},
      {"SELECT sum(x) FILTER (WHERE z), sum(x) FROM t2", 2, {0, 1}},
      {"SELECT count(*), count(), count(x) FROM t2", 2, {0, 0, 1}},
      {"SELECT group_concat(y ORDER BY x), group_concat(y ORDER BY x DESC) FROM t2", 2, {0, 1}},
  };
  for (const Slots& c : cases) {
    testing::QueryBinding b = testing::bind_with(catalog, c.sql);
    ASSERT_TRUE(b.ok()) << c.sql << ": " << b.error;
    EXPECT_EQ(b.select.aggregates.size(), c.aggregates) << c.sql;
    // This has to stop the test on a mismatch, because the loop below indexes both lists with the
    // same counter.
    ASSERT_EQ(b.select.columns.size(), c.slots.size()) << c.sql;
    for (std::size_t i = 0; i < c.slots.size(); ++i) {
      // The cast gives null for another kind of expression, so each result column in the table
      // must be a bare aggregate call.
      const auto* reference = b.select.columns[i].expr.as<BoundExpr::Aggregate>();
      ASSERT_NE(reference, nullptr) << c.sql;
      EXPECT_EQ(reference->slot, c.slots[i]) << c.sql;
    }
  }
}

// An explicit COLLATE shows up twice, on the reference and around the argument, whose column still
// carries its own NOCASE. Over the vector column sum and total bind to the same form, 13, and avg
// to 14, while max keeps the 5 it has for text.
TEST(BindAggregate, CollationsVectorsAndOrdering) {
  check_all({
      {"SELECT max(y COLLATE RTRIM) FROM t2",
       "(Aggregate 0 coll=RTRIM) | [5 (Collate (Column 0.1 aff=Text coll=NOCASE) coll=RTRIM)]"},
      {"SELECT sum(e) FROM vec", "(Aggregate 0) | [13 (Column 0.1 aff=Numeric coll=BINARY)]"},
      {"SELECT total(e) FROM vec", "(Aggregate 0) | [13 (Column 0.1 aff=Numeric coll=BINARY)]"},
      {"SELECT avg(e) FROM vec", "(Aggregate 0) | [14 (Column 0.1 aff=Numeric coll=BINARY)]"},
      {"SELECT max(e) FROM vec", "(Aggregate 0) | [5 (Column 0.1 aff=Numeric coll=BINARY)]"},
      {"SELECT group_concat(y, ',' ORDER BY x) FROM t2",
       "(Aggregate 0) | [6 (Column 0.1 aff=Text coll=NOCASE) (Text ',') order (Column 0.0 aff=Integer coll=BINARY)]"},
  });
  // The aggregate's own collation is that of its first argument.
  const StaticCatalog catalog = testing::call_catalog();
  // The group_concat(y) case above prints no collation on its reference although y is NOCASE, so
  // the implicit collation is checked on the aggregate's own field.
  testing::QueryBinding b = testing::bind_with(catalog, "SELECT min(y) FROM t2");
  ASSERT_TRUE(b.ok()) << b.error;
  EXPECT_EQ(b.select.aggregates.front().collation, Collation::NoCase);
}

// The scalar subquery of the first result column.
const BoundSelect* first_subquery(const BoundSelect& select) {
  // The result is null when the first column is not itself a subquery, for example when one is
  // wrapped in another expression. The select keeps ownership of the block, so the pointer must
  // not outlive it, and the select needs at least one column.
  const BoundExpr* e = &select.columns.front().expr;
  const auto* subquery = e->as<BoundExpr::Subquery>();
  return subquery != nullptr ? subquery->block.get() : nullptr;
}

// The argument reads t1 alone, so the aggregate belongs to the outer query although it is written
// inside the subquery. The binding amounts to SELECT (SELECT c0 FROM t2) FROM (SELECT max(a) AS c0
// FROM t1).
TEST(BindAggregate, AggregateOfEnclosingQueryIsHoisted) {
  const StaticCatalog catalog = testing::call_catalog();
  testing::QueryBinding b = testing::bind_with(catalog, "SELECT (SELECT max(t1.a) FROM t2) FROM t1");
  ASSERT_TRUE(b.ok()) << b.error;
  // The outer query reads one derived source whose query aggregates t1.
  ASSERT_EQ(b.select.sources.size(), 1u);
  const BoundSource& derived = b.select.sources.front();
  EXPECT_EQ(derived.alias, "subquery");
  // The outer select keeps no aggregate of its own, since the derived query now computes it.
  EXPECT_TRUE(b.select.aggregates.empty());
  EXPECT_TRUE(b.select.correlations.empty());
  const auto* rows = std::get_if<BoundSource::Subquery>(&derived.rows);
  ASSERT_NE(rows, nullptr);
  const BoundSelect& inner = *rows->select;
  ASSERT_EQ(inner.aggregates.size(), 1u);
  EXPECT_EQ(testing::render_aggregate(inner.aggregates.front()), "[5 (Rowid 0)]");
  ASSERT_EQ(inner.columns.size(), 1u);
  EXPECT_EQ(inner.columns.front().name, "c0");
  EXPECT_EQ(render_bound(inner.columns.front().expr), "(Aggregate 0)");
  ASSERT_EQ(inner.sources.size(), 1u);
  EXPECT_EQ(inner.sources.front().table->name, "t1");
  // The subquery reads the value as column 0 of the derived source, correlated to it.
  const BoundSelect* sub = first_subquery(b.select);
  ASSERT_NE(sub, nullptr);
  // The text is built from the id the binder gave the derived source, so the test does not depend
  // on how sources are numbered.
  const std::string column = "(Column " + std::to_string(derived.id) + ".0 aff=Blob coll=BINARY)";
  EXPECT_EQ(render_bound(sub->columns.front().expr), "(Unary Identity " + column + ")");
  // The correlation must name the derived source and not t1, which the outer query no longer reads
  // directly.
  EXPECT_EQ(sub->correlations, std::vector<SourceId>{derived.id});
  EXPECT_TRUE(sub->aggregates.empty());
}

// Grouping moves into the derived query together with the aggregate. The outer select still needs
// t1.b, which becomes an extra output: c0 is the count and c1 is b, although b comes first in the
// statement.
TEST(BindAggregate, HoistedGroupByAndColumns) {
  const StaticCatalog catalog = testing::call_catalog();
  testing::QueryBinding b =
      testing::bind_with(catalog, "SELECT t1.b, (SELECT count(t1.a) FROM t2) FROM t1 GROUP BY t1.b");
  ASSERT_TRUE(b.ok()) << b.error;
  ASSERT_EQ(b.select.sources.size(), 1u);
  const SourceId g = b.select.sources.front().id;
  const BoundSelect& inner = *std::get<BoundSource::Subquery>(b.select.sources.front().rows).select;
  ASSERT_EQ(inner.columns.size(), 2u);
  EXPECT_EQ(render_bound(inner.columns[0].expr), "(Aggregate 0)");
  EXPECT_EQ(render_bound(inner.columns[1].expr), "(Column 0.1 aff=Text coll=BINARY)");
  EXPECT_EQ(inner.columns[1].name, "c1");
  ASSERT_EQ(inner.group_by.size(), 1u);
  // The outer query reads c1 for t1.b; the subquery reads c0.
  EXPECT_EQ(render_bound(b.select.columns[0].expr),
            "(Column " + std::to_string(g) + ".1 aff=Text coll=BINARY)");
  // The hoisted aggregate is read through a Unary Identity with Blob affinity, whereas the grouped
  // column above is read bare and keeps its Text affinity.
  const auto* sub = b.select.columns[1].expr.as<BoundExpr::Subquery>();
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(render_bound(sub->block->columns.front().expr),
            "(Unary Identity (Column " + std::to_string(g) + ".0 aff=Blob coll=BINARY))");
}

// Three calls in the subquery yield two aggregates, because the two max calls are equal and share
// one output of the derived query.
TEST(BindAggregate, OuterAggregateColumnsAndCollation) {
  const StaticCatalog catalog = testing::call_catalog();
  testing::QueryBinding b = testing::bind_with(
      catalog,
      "SELECT (SELECT max(t1.b COLLATE NOCASE) || max(t1.b COLLATE NOCASE) || min(t1.a) FROM t2) FROM t1");
  ASSERT_TRUE(b.ok()) << b.error;
  const SourceId g = b.select.sources.front().id;
  // Equal calls share column 0 (under the argument's explicit collation); min takes column 1.
  const std::string column0 = "(Unary Identity (Column " + std::to_string(g) + ".0 aff=Blob coll=BINARY))";
  const std::string column1 = "(Unary Identity (Column " + std::to_string(g) + ".1 aff=Blob coll=BINARY))";
  // The derived column reads as BINARY, so each use of max is wrapped in Collate again to restore
  // NOCASE. min(t1.a) has no explicit collation and gets no wrapper.
  EXPECT_EQ(render_bound(first_subquery(b.select)->columns.front().expr),
            "(Arithmetic Concat (Arithmetic Concat (Collate " + column0 + " coll=NOCASE) (Collate " + column0 +
                " coll=NOCASE)) " + column1 + ")");
  const BoundSelect& inner = *std::get<BoundSource::Subquery>(b.select.sources.front().rows).select;
  ASSERT_EQ(inner.aggregates.size(), 2u);
  EXPECT_EQ(render_bound(inner.columns[0].expr), "(Aggregate 0 coll=NOCASE)");
  EXPECT_EQ(render_bound(inner.columns[1].expr), "(Aggregate 1)");
}

// A hoisted aggregate is judged by where its subquery stands in the owning query: WHERE, GROUP BY,
// the argument of another aggregate and the ORDER BY of a plain select are refused. It does not
// turn the subquery into an aggregate query either, so HAVING there still fails.
TEST(BindAggregate, OuterAggregateMisuse) {
  check_errors({
      {"SELECT (SELECT 1 FROM t2 WHERE max(t1.a) > 0) FROM t1", "error: misuse of aggregate function max()"},
      {"SELECT 1 FROM t1 WHERE (SELECT max(t1.a) FROM t2)", "error: misuse of aggregate: max()"},
      {"SELECT a FROM t1 WHERE a IN (SELECT max(t1.a) FROM t2)", "error: misuse of aggregate: max()"},
      {"SELECT 1 FROM t1 GROUP BY (SELECT max(t1.a) FROM t2)",
       "error: aggregate functions are not allowed in the GROUP BY clause"},
      {"SELECT 1 FROM t1 ORDER BY (SELECT max(t1.a) FROM t2)", "error: misuse of aggregate: max()"},
      {"SELECT sum((SELECT max(t1.a) FROM t2)) FROM t1", "error: misuse of aggregate: max()"},
      {"SELECT (SELECT sum(max(t1.a)) FROM t2) FROM t1", "error: misuse of aggregate function max()"},
      {"SELECT (SELECT 1 FROM t2 HAVING max(t1.a) > 0) FROM t1", "error: HAVING clause on a non-aggregate query"},
      {"SELECT (SELECT max(t1.a) FROM t2), max(a) OVER () FROM t1",
       "error: unsupported: an aggregate of an enclosing query inside a subquery, with a window function"},
  });
  // Adding count(*) to the select concerned makes the refused WHERE, HAVING and ORDER BY forms
  // bind. An aggregate may also belong to a query two levels up.
  check_errors({
      {"SELECT (SELECT count(*) FROM t2 WHERE max(t1.a) > 0) FROM t1", ""},
      {"SELECT (SELECT count(*) FROM t2 HAVING max(t1.a) > 0) FROM t1", ""},
      {"SELECT count(*) FROM t1 ORDER BY (SELECT max(t1.a) FROM t2)", ""},
      {"SELECT (SELECT (SELECT max(t1.a) FROM t2 AS u) FROM t2) FROM t1", ""},
      {"SELECT (SELECT max(t1.a + x) FROM t2) FROM t1", ""},
  });
}

// A call that reads no column, such as count(*) or max(1), stays in the query where it is written.
// So does max(t1.a + x), because x comes from t2 of the inner query even though t1.a is from
// outside.
TEST(BindAggregate, AggregateReadingNoColumnBelongsToInnermostQuery) {
  const StaticCatalog catalog = testing::call_catalog();
  for (std::string_view sql : {"SELECT (SELECT count(*) FROM t2) FROM t1", "SELECT (SELECT max(1) FROM t2) FROM t1",
                               "SELECT (SELECT max(t1.a + x) FROM t2) FROM t1"}) {
    testing::QueryBinding b = testing::bind_with(catalog, sql);
    ASSERT_TRUE(b.ok()) << sql << ": " << b.error;
    EXPECT_TRUE(b.select.aggregates.empty()) << sql;
    // The one source still being the table t1 shows that no derived query was put in its place.
    ASSERT_EQ(b.select.sources.size(), 1u) << sql;
    EXPECT_EQ(b.select.sources.front().table->name, "t1") << sql;
    EXPECT_EQ(first_subquery(b.select)->aggregates.size(), 1u) << sql;
  }
}

}  // namespace
}  // namespace qv::sql
