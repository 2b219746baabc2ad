// Window calls: the windows a query level collects (function, arguments,
// partition, ordering, frame), definitions inherited through the WINDOW
// clause, where window calls may stand, and every refusal.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "sql/bind/binding.h"
#include "sql/testing/render_bound.h"
#include "sql/tests/bind_query_support.h"

namespace qv::sql {
namespace {

// Binds small SQL texts against a test catalog and compares what the binder collected with
// expected text. For the table-driven tests, windows_or_error binds a statement and passes each
// window of its top level to window_text, which relies on call_name and bound_text for its parts;
// a refused statement yields its error message instead. The later tests read the bound tree or the
// binder's result directly, because references, slots, spans and folded expressions do not show up
// in that text. Each test makes its own catalog, so no test depends on another having run.
std::string call_name(const BoundWindow::Call& call) {
  // The enum's numeric value is the index, so these names must stand in the order of
  // WindowFunction: value 6 prints as "lag". A name out of place would make cases fail although
  // the binding is right.
  static constexpr std::array<std::string_view, 11> kWindow = {
      "row_number", "rank", "dense_rank", "percent_rank", "cume_dist", "ntile",
      "lag",        "lead", "first_value", "last_value", "nth_value"};
  // Same rule for AggregateFunction. The array size is written out, so adding a name means raising
  // 18 too; a size larger than the list leaves empty names, which print as a bare "agg:".
  static constexpr std::array<std::string_view, 18> kAggregate = {
      "count", "sum", "total", "avg", "min", "max", "group_concat", "json_group_array", "jsonb_group_array",
      "json_group_object", "jsonb_group_object", "median", "geopoly_group_bbox", "vector_sum", "vector_avg",
      "percentile", "percentile_cont", "percentile_disc"};
  // get_if gives null when the call holds another alternative, and only then is the aggregate read
  // with std::get, which throws if the variant does not hold one.
  if (const auto* window = std::get_if<WindowFunction>(&call)) {
    const auto i = static_cast<std::size_t>(*window);
    // A value past the table prints as "?", so the case fails with a readable difference instead
    // of reading beyond the array.
    return i < kWindow.size() ? std::string(kWindow[i]) : "?";
  }
  const auto i = static_cast<std::size_t>(std::get<AggregateFunction>(call));
  // The prefix tells an aggregate used as a window function from a dedicated window function.
  return "agg:" + (i < kAggregate.size() ? std::string(kAggregate[i]) : "?");
}

// Gives one end of a frame as a short code, with the offset expression appended directly: 2
// PRECEDING becomes "P(Integer 2)". The offset is printed for Preceding and Following only.
std::string bound_text(const BoundWindow::FrameBound& bound) {
  using Kind = BoundWindow::FrameBound::Kind;
  // The offset is optional and is dereferenced only when set; the unbounded and current-row ends
  // do not need one.
  const std::string offset = bound.offset ? testing::render_bound(*bound.offset) : "";
  // There is no default label, so compilers that warn about unhandled enum values can point here
  // when a kind is added. The return after the switch covers values outside the enum.
  switch (bound.kind) {
    case Kind::UnboundedPreceding: return "UP";
    case Kind::Preceding: return "P" + offset;
    case Kind::CurrentRow: return "CR";
    case Kind::Following: return "F" + offset;
    case Kind::UnboundedFollowing: return "UF";
  }
  return "?";
}

// "agg:sum(1) part=1 order=1 Rows P(Integer 2)..CR", with "*", "filter",
// "exclude=N" and "coll=NOCASE" only when they are set.
std::string window_text(const BoundWindow& w) {
  // Indexed by the unit's numeric value, which must therefore be 0, 1 or 2, in this order.
  static constexpr std::array<std::string_view, 3> kUnits = {"Rows", "Range", "Groups"};
  // The star flag is kept apart from the argument count, so count(*) prints "(*)" while count()
  // prints "(0)", although neither has an argument to count.
  std::string out = call_name(w.call) + (w.star ? "(*)" : "(" + std::to_string(w.arguments.size()) + ")");
  if (w.filter) out += " filter";
  // Only the sizes are printed: a case proves how many keys were bound or inherited, not which
  // expressions they are.
  out += " part=" + std::to_string(w.partition_by.size()) + " order=" + std::to_string(w.order_by.size());
  // The frame is printed even when the SQL has none, which makes the binder's default visible in
  // the expected text.
  out += " " + std::string(kUnits[static_cast<std::size_t>(w.unit)]) + " " + bound_text(w.start) + ".." +
         bound_text(w.end);
  // The exclusion appears as its enum value, so EXCLUDE TIES reads "exclude=3"; reordering
  // FrameExclude changes the expected texts.
  if (w.exclude != FrameExclude::NoOthers) out += " exclude=" + std::to_string(static_cast<int>(w.exclude));
  if (w.collation != Collation::Binary) out += " coll=NOCASE";
  return out;
}

// The level's windows joined by "; ", or "error: " and the message.
std::string windows_or_error(std::string_view sql) {
  const StaticCatalog catalog = testing::query_catalog();
  const testing::QueryBinding b = testing::bind_query_text(catalog, sql);
  // The message already carries its "error: " prefix and is returned unchanged.
  if (!b.ok()) return b.error;
  std::string out;
  // Only the outermost select's list is walked, so an empty result means that the statement bound
  // but this level has no windows. The separator depends on the text so far being empty, which
  // holds only before the first window.
  for (const BoundWindow& w : b.select.windows) out += (out.empty() ? "" : "; ") + window_text(w);
  return out;
}

// One row of a test table: the statement, and the exact text windows_or_error must return for it,
// be it windows, an error or nothing.
struct Case {
  const char* sql;
  const char* expected;
};

// The default frame depends on ORDER BY: row_number() OVER () gets UP..UF, the whole partition,
// while adding ORDER BY a gives UP..CR. PARTITION BY alone has no part in that choice. Function
// names match in any case, so MAX(b) prints as agg:max.
TEST(BindWindow, FunctionsArgumentsAndDefaultFrames) {
  const Case cases[] = {
      {"SELECT row_number() OVER () FROM t1", "row_number(0) part=0 order=0 Range UP..UF"},
      {"SELECT row_number() OVER (ORDER BY a) FROM t1", "row_number(0) part=0 order=1 Range UP..CR"},
      {"SELECT rank() OVER (PARTITION BY b, c ORDER BY a) FROM t1", "rank(0) part=2 order=1 Range UP..CR"},
      {"SELECT count(*) OVER () FROM t1", "agg:count(*) part=0 order=0 Range UP..UF"},
      {"SELECT count() OVER () FROM t1", "agg:count(0) part=0 order=0 Range UP..UF"},
      {"SELECT min(a) OVER (), MAX(b) OVER () FROM t1",
       "agg:min(1) part=0 order=0 Range UP..UF; agg:max(1) part=0 order=0 Range UP..UF"},
      {"SELECT lag(a, 1, 0) OVER (ORDER BY a) FROM t1", "lag(3) part=0 order=1 Range UP..CR"},
      {"SELECT nth_value(b, 2) OVER (ORDER BY a) FROM t1", "nth_value(2) part=0 order=1 Range UP..CR"},
      {"SELECT group_concat(b, ',') OVER () FROM t1", "agg:group_concat(2) part=0 order=0 Range UP..UF"},
      {"SELECT median(x) OVER (), percentile(x, 50) OVER () FROM t2",
       "agg:median(1) part=0 order=0 Range UP..UF; agg:percentile(2) part=0 order=0 Range UP..UF"},
      {"SELECT sum(a) FILTER (WHERE a > 1) OVER () FROM t1", "agg:sum(1) filter part=0 order=0 Range UP..UF"},
      // The first argument's collation, from a column or a COLLATE.
      {"SELECT first_value(y) OVER () FROM t2", "first_value(1) part=0 order=0 Range UP..UF coll=NOCASE"},
      {"SELECT first_value(x) OVER () FROM t2", "first_value(1) part=0 order=0 Range UP..UF"},
      // A window call in the ORDER BY of a plain select joins the level's list.
      {"SELECT a FROM t1 ORDER BY row_number() OVER (ORDER BY b)", "row_number(0) part=0 order=1 Range UP..CR"},
      // A window call in a subquery belongs to the subquery's level.
      {"SELECT (SELECT row_number() OVER () FROM t2) FROM t1", ""},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed SQL shows which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(windows_or_error(c.sql), c.expected) << c.sql;
}

// A frame with a single bound ends at the current row, so ROWS 2 PRECEDING reads P(Integer 2)..CR.
// Offsets are bound but not computed: 1 + 1 stays an Arithmetic node, and a parameter passes as a
// constant. ROWS takes an offset without any ORDER BY, whereas RANGE with an offset needs exactly
// one ordering expression.
TEST(BindWindow, Frames) {
  // Names in an offset are resolved before the constant check: "a" exists and is refused as not
  // constant, while "nosuch" is reported as a missing column.
  const Case cases[] = {
      {"SELECT sum(a) OVER (ORDER BY a ROWS 2 PRECEDING) FROM t1", "agg:sum(1) part=0 order=1 Rows P(Integer 2)..CR"},
      {"SELECT sum(a) OVER (ROWS ? PRECEDING) FROM t1", "agg:sum(1) part=0 order=0 Rows P(Parameter 1)..CR"},
      {"SELECT sum(a) OVER (ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t1",
       "agg:sum(1) part=0 order=0 Rows P(Integer 1)..CR"},
      {"SELECT sum(a) OVER (ORDER BY a RANGE BETWEEN 1 PRECEDING AND 1 + 1 FOLLOWING) FROM t1",
       "agg:sum(1) part=0 order=1 Range P(Integer 1)..F(Arithmetic Add (Integer 1) (Integer 1))"},
      {"SELECT sum(a) OVER (ORDER BY a RANGE BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) FROM t1",
       "agg:sum(1) part=0 order=1 Range UP..UF"},
      {"SELECT sum(a) OVER (ORDER BY a GROUPS BETWEEN CURRENT ROW AND 2 FOLLOWING EXCLUDE TIES) FROM t1",
       "agg:sum(1) part=0 order=1 Groups CR..F(Integer 2) exclude=3"},
      // A start after the end is left to the executor.
      {"SELECT sum(a) OVER (ORDER BY a ROWS BETWEEN 2 FOLLOWING AND 1 PRECEDING) FROM t1",
       "agg:sum(1) part=0 order=1 Rows F(Integer 2)..P(Integer 1)"},
      {"SELECT sum(a) OVER (ROWS BETWEEN CURRENT ROW AND UNBOUNDED PRECEDING) FROM t1",
       "error: unsupported: unsupported frame specification"},
      {"SELECT sum(a) OVER (ROWS BETWEEN UNBOUNDED FOLLOWING AND CURRENT ROW) FROM t1",
       "error: unsupported: unsupported frame specification"},
      {"SELECT sum(a) OVER (RANGE BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t1",
       "error: unsupported: RANGE with offset PRECEDING/FOLLOWING requires exactly one ORDER BY expression"},
      {"SELECT sum(a) OVER (ORDER BY a, b RANGE 1 PRECEDING) FROM t1",
       "error: unsupported: RANGE with offset PRECEDING/FOLLOWING requires exactly one ORDER BY expression"},
      {"SELECT sum(a) OVER (ROWS a PRECEDING) FROM t1", "error: unsupported: a frame offset must be a constant"},
      {"SELECT sum(a) OVER (ROWS BETWEEN 1 PRECEDING AND (SELECT 1) FOLLOWING) FROM t1",
       "error: unsupported: a frame offset must be a constant"},
      {"SELECT sum(a) OVER (ROWS nosuch PRECEDING) FROM t1", "error: no such column: nosuch"},
  };
  for (const Case& c : cases) EXPECT_EQ(windows_or_error(c.sql), c.expected) << c.sql;
}

// Window names match without regard to case, but errors repeat the spelling of the reference,
// hence "window: A" for a window defined as a. OVER a takes the definition whole, frame included;
// OVER (a) derives a new window from it, and is refused when the base already has a frame.
TEST(BindWindow, NamedWindowsAndInheritance) {
  // Inheritance runs through chains: for OVER c, the partition comes from a, the ordering from b
  // and the frame from c, giving part=1 order=1 Rows P(Integer 3)..CR. A derived window may never
  // add PARTITION BY, even when its base is empty, and may add ORDER BY only if the base has none.
  const Case cases[] = {
      {"SELECT sum(a) OVER w FROM t1 WINDOW W AS (PARTITION BY b ORDER BY c)",
       "agg:sum(1) part=1 order=1 Range UP..CR"},
      {"SELECT sum(a) OVER b FROM t1 WINDOW a AS (PARTITION BY b), b AS (a ORDER BY c)",
       "agg:sum(1) part=1 order=1 Range UP..CR"},
      {"SELECT sum(a) OVER (b ROWS 2 PRECEDING) FROM t1 WINDOW a AS (PARTITION BY b), b AS (a ORDER BY c)",
       "agg:sum(1) part=1 order=1 Rows P(Integer 2)..CR"},
      {"SELECT sum(a) OVER (a ORDER BY c) FROM t1 WINDOW a AS (PARTITION BY b, c)",
       "agg:sum(1) part=2 order=1 Range UP..CR"},
      // OVER name keeps the base's frame; a base without a frame takes one.
      {"SELECT sum(a) OVER a FROM t1 WINDOW a AS (ORDER BY b ROWS 1 PRECEDING)",
       "agg:sum(1) part=0 order=1 Rows P(Integer 1)..CR"},
      {"SELECT sum(a) OVER (a ROWS 1 FOLLOWING) FROM t1 WINDOW a AS (ORDER BY b)",
       "agg:sum(1) part=0 order=1 Rows F(Integer 1)..CR"},
      // The first window of the clause is taken as written: its base is never looked up.
      {"SELECT sum(a) OVER b FROM t1 WINDOW a AS (nosuch PARTITION BY b), b AS (a ORDER BY c)",
       "agg:sum(1) part=1 order=1 Range UP..CR"},
      {"SELECT sum(a) OVER c FROM t1 WINDOW a AS (PARTITION BY b), b AS (a ORDER BY c), c AS (b ROWS 3 PRECEDING)",
       "agg:sum(1) part=1 order=1 Rows P(Integer 3)..CR"},
      {"SELECT sum(a) OVER (nosuch) FROM t1", "error: no such window: nosuch"},
      {"SELECT sum(a) OVER NoSuch FROM t1 WINDOW x AS ()", "error: no such window: NoSuch"},
      {"SELECT sum(a) OVER (a ORDER BY b) FROM t1 WINDOW a AS (ORDER BY c)",
       "error: cannot override ORDER BY clause of window: a"},
      {"SELECT sum(a) OVER (A PARTITION BY b) FROM t1 WINDOW a AS ()",
       "error: cannot override PARTITION clause of window: A"},
      {"SELECT sum(a) OVER (a) FROM t1 WINDOW a AS (ORDER BY b ROWS 1 PRECEDING)",
       "error: cannot override frame specification of window: a"},
      // The clause's definitions are checked even when no call names them.
      {"SELECT 1 FROM t1 WINDOW a AS (ORDER BY b), b AS (a ORDER BY c)",
       "error: cannot override ORDER BY clause of window: a"},
      {"SELECT 1 FROM t1 WINDOW a AS (), b AS (nosuch)", "error: no such window: nosuch"},
      {"SELECT 1 FROM t1 WINDOW a AS (), b AS (b)", "error: unsupported: a window that inherits from itself"},
      // Each core has its own WINDOW clause.
      {"SELECT row_number() OVER w, (SELECT 1 FROM t2 WINDOW w AS ()) FROM t1", "error: no such window: w"},
      {"SELECT (SELECT row_number() OVER w FROM t2) FROM t1 WINDOW w AS ()", "error: no such window: w"},
  };
  for (const Case& c : cases) EXPECT_EQ(windows_or_error(c.sql), c.expected) << c.sql;
}

// Window calls bind in result columns and in ORDER BY; the other places tried here refuse them,
// including the arguments, PARTITION BY and FILTER of another window call. The misuse message
// names the inner call, not the one around it.
TEST(BindWindow, PlacementAndCallErrors) {
  // Misuse and "may not be used" messages keep the function name as written, such as Rank() and
  // Upper(), whereas argument-count messages use lower case, so LAG gives lag(). With two
  // arguments min is refused as a function that cannot be a window, not for its argument count.
  const Case cases[] = {
      {"SELECT a FROM t1 WHERE row_number() OVER () > 1", "error: misuse of window function row_number()"},
      {"SELECT a FROM t1 GROUP BY Rank() OVER ()", "error: misuse of window function Rank()"},
      {"SELECT a FROM t1 LIMIT row_number() OVER ()", "error: misuse of window function row_number()"},
      {"SELECT 1 FROM t1 JOIN t2 ON row_number() OVER () = 1", "error: misuse of window function row_number()"},
      {"VALUES (row_number() OVER ())", "error: misuse of window function row_number()"},
      {"SELECT sum(sum(a) OVER ()) OVER () FROM t1", "error: misuse of window function sum()"},
      {"SELECT sum(a) OVER (PARTITION BY rank() OVER ()) FROM t1", "error: misuse of window function rank()"},
      {"SELECT sum(a) FILTER (WHERE lag(a) OVER () > 0) OVER () FROM t1", "error: misuse of window function lag()"},
      // The flag comes back after a call, so calls side by side bind.
      {"SELECT row_number() OVER (), rank() OVER (ORDER BY a) FROM t1",
       "row_number(0) part=0 order=0 Range UP..UF; rank(0) part=0 order=1 Range UP..CR"},
      {"SELECT lag() OVER () FROM t1", "error: wrong number of arguments to function lag()"},
      {"SELECT LAG(a, 1, 2, 3) OVER () FROM t1", "error: wrong number of arguments to function lag()"},
      {"SELECT row_number(a) OVER () FROM t1", "error: wrong number of arguments to function row_number()"},
      {"SELECT ntile() OVER () FROM t1", "error: wrong number of arguments to function ntile()"},
      // Aggregates used as window functions take the counts of a plain call.
      {"SELECT Sum(a, b) OVER () FROM t1", "error: wrong number of arguments to function sum()"},
      {"SELECT sum(*) OVER () FROM t1", "error: wrong number of arguments to function sum()"},
      {"SELECT count(a, b) OVER () FROM t1", "error: wrong number of arguments to function count()"},
      {"SELECT json_group_object(b) OVER () FROM t1",
       "error: wrong number of arguments to function json_group_object()"},
      {"SELECT percentile_cont(x) OVER () FROM t2", "error: wrong number of arguments to function percentile_cont()"},
      {"SELECT min(a, b) OVER () FROM t1", "error: min() may not be used as a window function"},
      {"SELECT Upper(b) OVER () FROM t1", "error: Upper() may not be used as a window function"},
      {"SELECT date('now') OVER () FROM t1", "error: date() may not be used as a window function"},
      {"SELECT json(b) OVER () FROM t1", "error: json() may not be used as a window function"},
      {"SELECT nosuch(a) OVER () FROM t1", "error: no such function: nosuch"},
      {"SELECT count(DISTINCT a) OVER () FROM t1", "error: DISTINCT is not supported for window functions"},
      {"SELECT row_number() FILTER (WHERE a > 1) OVER () FROM t1",
       "error: FILTER clause may only be used with aggregate window functions"},
      {"SELECT sum(nosuch) OVER () FROM t1", "error: no such column: nosuch"},
      {"SELECT sum(a) OVER (ORDER BY nosuch) FROM t1", "error: no such column: nosuch"},
      {"SELECT sum(a) OVER (PARTITION BY nosuch) FROM t1", "error: no such column: nosuch"},
  };
  for (const Case& c : cases) EXPECT_EQ(windows_or_error(c.sql), c.expected) << c.sql;
}

// A WindowRef holds the call's index in the level's window list: the result columns take 0 and 1,
// and the ORDER BY call follows with 2. The reference carries a collation only when a COLLATE was
// written, so plain y shows none here.
TEST(BindWindow, ReferencesCarrySlotsAndExplicitCollation) {
  const StaticCatalog catalog = testing::query_catalog();
  const testing::QueryBinding b = testing::bind_query_text(
      catalog, "SELECT last_value(y COLLATE BINARY) OVER (), first_value(y) OVER () FROM t2 ORDER BY rank() OVER ()");
  // These checks must stop the test on failure, since the lines below index into the vectors.
  ASSERT_TRUE(b.ok()) << b.error;
  ASSERT_EQ(b.select.windows.size(), 3u);
  EXPECT_EQ(testing::render_bound(b.select.columns[0].expr), "(WindowRef 0 coll=BINARY)");
  EXPECT_EQ(testing::render_bound(b.select.columns[1].expr), "(WindowRef 1)");
  ASSERT_EQ(b.select.order_by.size(), 1u);
  EXPECT_EQ(testing::render_bound(b.select.order_by[0].expr), "(WindowRef 2)");
}

// Calls the binder directly with an id that SELECT 1, having no windows, cannot supply. The lookup
// must return an error value carrying the span it was given.
TEST(BindWindow, WindowIdOutsideTheTreeIsRefused) {
  auto parsed = parser::parse_next_statement("SELECT 1", 0, Limits());
  ASSERT_TRUE(parsed.has_value());
  const StaticCatalog catalog = testing::query_catalog();
  Binding binder(catalog, parsed->ast, default_authorizer());
  // The span is an arbitrary marker, compared again below to show that the caller's position
  // reaches the error.
  auto resolved = binder.resolve_window(WindowId(7), Span::make(3, 5));
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().message(), "unsupported: missing window");
  EXPECT_EQ(resolved.error().span(), Span::make(3, 5));
}

}  // namespace
}  // namespace qv::sql

namespace qv::sql {
namespace {

// subtype() answers at bind time where the argument's JSON-ness is known,
// also through the aggregates of the level.
TEST(BindSpecialCalls, SubtypeFoldsThroughCallsAndAggregates) {
  const StaticCatalog catalog = testing::query_catalog();
  const testing::QueryBinding b = testing::bind_query_text(
      catalog,
      "SELECT subtype(json_group_array(b)), subtype(count(*)), subtype(json_object('a', 1)), subtype(b), "
      "subtype(json_extract(b, '$.a')) FROM t1");
  ASSERT_TRUE(b.ok()) << b.error;
  ASSERT_EQ(b.select.columns.size(), 5u);
  // Whole expressions are compared, so a subtype() call left in the tree would fail. The
  // JSON-building calls fold to 74, while count(*) and the plain column b fold to 0.
  EXPECT_EQ(b.select.columns[0].expr, BoundExpr{BoundExpr::Integer{74}});
  EXPECT_EQ(b.select.columns[1].expr, BoundExpr{BoundExpr::Integer{0}});
  EXPECT_EQ(b.select.columns[2].expr, BoundExpr{BoundExpr::Integer{74}});
  EXPECT_EQ(b.select.columns[3].expr, BoundExpr{BoundExpr::Integer{0}});
  // json_extract may return JSON or a plain value depending on what the path finds in each row, so
  // this call cannot be folded and must remain a Function node. The null check has to come before
  // func is read.
  const auto* per_row = b.select.columns[4].expr.as<BoundExpr::Function>();
  ASSERT_NE(per_row, nullptr);
  EXPECT_EQ(per_row->func, ScalarFunction::Subtype);
}

// On success the helper returns the result column names, here "a". The integer 1 is refused
// although it lies within the stated range, while 0.25 is accepted. The count error for Unlikely
// prints the name in lower case.
TEST(BindSpecialCalls, LikelihoodIsCheckedWhereItIsCalled) {
  const StaticCatalog catalog = testing::query_catalog();
  EXPECT_EQ(testing::names_or_error(catalog, "SELECT a FROM t1 WHERE likelihood(a > 1, 0.25)"), "a");
  EXPECT_EQ(testing::names_or_error(catalog, "SELECT a FROM t1 WHERE likelihood(a > 1, 1)"),
            "error: second argument to likelihood() must be a constant between 0.0 and 1.0");
  EXPECT_EQ(testing::names_or_error(catalog, "SELECT Unlikely(a, 0.5) FROM t1"),
            "error: wrong number of arguments to function unlikely()");
}

}  // namespace
}  // namespace qv::sql
