// Function calls: which family a call binds to, argument counts, FILTER on
// non-aggregates, registered functions in schema SQL, virtual-table
// auxiliary functions, JSON arguments and the collation of scalar calls.
#include <gtest/gtest.h>

#include "sql/tests/bind_call_support.h"

namespace qv::sql {
namespace {

using testing::CallOptions;
using testing::first_column;

// One statement and the exact text first_column gives for it: the rendered first result column,
// then " | " before each aggregate, or a message starting with "error: ". Expected strings must
// match character for character, spaces included.
struct Case {
  std::string_view sql;
  std::string_view expected;
};

// The catalog is built once per call and the same options apply to the whole list, so a test that
// changes an option calls this again. A mismatch is recorded without stopping, and the SQL text is
// printed to identify the case.
void check_all(std::initializer_list<Case> cases, const CallOptions& options = {}) {
  const StaticCatalog catalog = testing::call_catalog();
  for (const Case& c : cases) EXPECT_EQ(first_column(catalog, c.sql, options), c.expected) << c.sql;
}

// In the expected text, "(Aggregate 0)" is a position in the select's aggregate list and the
// number after "[" is the function's enum value, so reordering that enum changes these strings.
// The argument count picks the family: max(a, b) is a scalar Function, max(a) an aggregate.
// count(*) and count() bind to one shared entry, which is why the two-column query lists a single
// "[0 star]". Count errors give the name in lower case (SUM becomes sum), while an unknown name
// keeps the spelling of the statement.
TEST(BindCall, FamilyAndArgumentCounts) {
  check_all({
      {"SELECT max(a, b) FROM t1", "(Function Max (Rowid 0) (Column 0.1 aff=Text coll=BINARY))"},
      {"SELECT max(a) FROM t1", "(Aggregate 0) | [5 (Rowid 0)]"},
      {"SELECT max(*) FROM t1", "error: wrong number of arguments to function max()"},
      {"SELECT min(*) FROM t1", "error: wrong number of arguments to function min()"},
      {"SELECT count() FROM t1", "(Aggregate 0) | [0 star]"},
      {"SELECT count(*), count() FROM t1", "(Aggregate 0) | [0 star]"},
      {"SELECT count(a, b) FROM t1", "error: wrong number of arguments to function count()"},
      {"SELECT SUM(*) FROM t1", "error: wrong number of arguments to function sum()"},
      {"SELECT string_agg(b) FROM t1", "(Aggregate 0) | [6 (Column 0.1 aff=Text coll=BINARY)]"},
      {"SELECT json_group_object(a) FROM t1", "error: wrong number of arguments to function json_group_object()"},
      {"SELECT percentile(a, 50) FROM t1", "(Aggregate 0) | [15 (Rowid 0) (Integer 50)]"},
      {"SELECT strftime() FROM t1", "error: wrong number of arguments to function strftime()"},
      {"SELECT timediff(a) FROM t1", "error: wrong number of arguments to function timediff()"},
      {"SELECT date() FROM t1", "(Time 0)"},
      {"SELECT NoSuch(a) FROM t1", "error: no such function: NoSuch"},
      {"SELECT NoSuch(*) FROM t1", "error: no such function: NoSuch"},
      {"SELECT upper(*) FROM t1", "error: wrong number of arguments to function upper()"},
  });
}

// This error repeats the name as written, ABS() and not abs(). For date() the filter leaves no
// trace in the bound expression, whereas the aggregate max(a) carries it as a bound comparison
// inside its brackets.
TEST(BindCall, FilterOnNonAggregates) {
  check_all({
      {"SELECT ABS(a) FILTER (WHERE a > 0) FROM t1", "error: FILTER may not be used with non-aggregate ABS()"},
      {"SELECT max(a, b) FILTER (WHERE a > 0) FROM t1", "error: FILTER may not be used with non-aggregate max()"},
      // A date, math or JSON function ignores the filter.
      {"SELECT date('now') FILTER (WHERE 1) FROM t1", "(Time 0 (Text 'now'))"},
      {"SELECT max(a) FILTER (WHERE a > 0) FROM t1",
       "(Aggregate 0) | [5 (Rowid 0) filter (Compare Greater (Rowid 0) (Integer 0) aff=Integer coll=BINARY)]"},
  });
}

TEST(BindCall, RegisteredFunctions) {
  CallOptions options;
  // Each entry gives a name, an argument count, whether it is an aggregate, and flags. A count of
  // -1 takes varying numbers of arguments: myfunc binds with two in the first list and with one
  // further down. The abs entry has the name of a built-in function, to show that the registered
  // one wins.
  options.external = {{"myfunc", -1, false, 0},
                      {"direct", 1, false, ExternalFunction::kDirectOnly},
                      {"safe", 1, false, ExternalFunction::kInnocuous},
                      {"abs", 1, false, 0},
                      {"myagg", 1, true, 0}};
  // Names match without regard to case, and the bound call holds the registered spelling, so
  // MyFunc renders as myfunc. With abs registered for one argument, abs(a, 1) fails on the count
  // and does not fall back to the built-in. A registered aggregate shares one enum value, 18 here,
  // and is told apart by the name after it.
  check_all({
                {"SELECT MyFunc(a, 1) FROM t1", "(External myfunc (Rowid 0) (Integer 1))"},
                {"SELECT abs(a) FROM t1", "(External abs (Rowid 0))"},
                {"SELECT abs(a, 1) FROM t1", "error: wrong number of arguments to function abs()"},
                {"SELECT myfunc(*) FROM t1", "error: no such function: myfunc"},
                {"SELECT Safe(a, b) FROM t1", "error: wrong number of arguments to function safe()"},
                {"SELECT myagg(a, b) FROM t1", "error: wrong number of arguments to function myagg()"},
                {"SELECT direct(a) FROM t1", "(External direct (Rowid 0))"},
                {"SELECT MyAgg(DISTINCT b) FROM t1",
                 "(Aggregate 0) | [18 myagg distinct (Column 0.1 aff=Text coll=BINARY)]"},
                {"SELECT myagg(b) FILTER (WHERE a) FROM t1", "error: unsupported: FILTER on a registered aggregate"},
                {"SELECT a FROM t1 WHERE myagg(b)", "error: misuse of aggregate function myagg()"},
            },
            options);
  // From here the same function list is bound as schema SQL. The schema is still trusted, so only
  // the direct-only function is refused; myfunc, which has no flags, binds as before.
  options.in_schema = true;
  check_all({{"SELECT Direct(a) FROM t1", "error: direct may only be used from top-level SQL"},
             {"SELECT myfunc(a) FROM t1", "(External myfunc (Rowid 0))"}},
            options);
  // Without trust a function needs the innocuous flag: safe passes, myfunc does not. The refusal
  // of abs shows that the registered function is the one judged, not the built-in of the same
  // name.
  options.trusted_schema = false;
  check_all({{"SELECT myfunc(a) FROM t1", "error: myfunc is not allowed in a schema"},
             {"SELECT safe(a) FROM t1", "(External safe (Rowid 0))"},
             {"SELECT abs(a) FROM t1", "error: abs is not allowed in a schema"}},
            options);
}

// The options leave in_schema false, so the refusal has to come from the binder treating the
// view's body as schema SQL by itself. The same function must bind when the outer statement calls
// it directly, which the first expectation checks with this very catalog.
TEST(BindCall, ViewUsingDirectOnlyFunctionFails) {
  const StaticCatalog catalog = testing::call_catalog().with_table(
      testing::view_named("vd", "CREATE VIEW vd AS SELECT direct(a) AS d FROM t1"));
  CallOptions options;
  options.external = {{"direct", 1, false, ExternalFunction::kDirectOnly}};
  // This statement does not name vd, so the view's forbidden call does not get in its way.
  EXPECT_EQ(first_column(catalog, "SELECT direct(1)", options), "(External direct (Integer 1))");
  EXPECT_EQ(testing::bind_with(catalog, "SELECT d FROM vd", options).error,
            "error: direct may only be used from top-level SQL");
}

TEST(BindCall, VirtualTableAuxiliaryFunction) {
  const StaticCatalog catalog = testing::call_catalog();
  testing::QueryBinding b = testing::bind_with(catalog, "SELECT snippet(docs, 1) FROM docs");
  ASSERT_TRUE(b.ok()) << b.error;
  // The as<> call gives null when the expression is of another kind, so the check that follows
  // must stay fatal: the later lines read through the pointer.
  const auto* call = b.select.columns.front().expr.as<BoundExpr::VirtualFunction>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->name, "snippet");
  // The first argument, the hidden column, only selects the table. It is replaced by the id of the
  // FROM source, and so the rendering below shows just (Integer 1) of the two arguments written.
  EXPECT_EQ(call->source, b.select.sources.front().id);
  EXPECT_EQ(testing::render_bound(b.select.columns.front().expr), "(VirtualFunction snippet (Integer 1))");
  // The special form needs the bare hidden column as first argument and no DISTINCT. Even
  // docs.docs, which names the same column with a qualifier, does not qualify and ends in the same
  // error as body.
  check_all({
      {"SELECT snippet(DISTINCT docs, 1) FROM docs", "error: unable to use function snippet in the requested context"},
      // A column that is not the table's own hidden column takes the ordinary way.
      {"SELECT snippet(body, 1) FROM docs", "error: unable to use function snippet in the requested context"},
      {"SELECT snippet(docs.docs, 1) FROM docs", "error: unable to use function snippet in the requested context"},
  });
}

TEST(BindCall, CollationAndSpecialScalars) {
  check_all({
      // The collation of the first argument that has one.
      {"SELECT upper(y) FROM t2", "(Function Upper (Column 0.1 aff=Text coll=NOCASE))"},
      {"SELECT coalesce(x, y COLLATE RTRIM) FROM t2",
       "(Function Coalesce (Column 0.0 aff=Integer coll=BINARY) (Collate (Column 0.1 aff=Text coll=NOCASE) coll=RTRIM))"},
      {"SELECT likelihood(a, 2) FROM t1",
       "error: second argument to likelihood() must be a constant between 0.0 and 1.0"},
      {"SELECT unlikely(a, 1) FROM t1", "error: wrong number of arguments to function unlikely()"},
      {"SELECT subtype(json('1'))", "(Integer 74)"},
  });
  // The rendered text of a Function leaves out the call's own collation, so the rest of the test
  // reads the field from the bound node.
  const StaticCatalog catalog = testing::call_catalog();
  // Arguments are searched from the left. NULL has no collation, so coalesce(NULL, y COLLATE
  // RTRIM) goes on to the second argument and gets RTrim. Column x already has Binary, so in
  // coalesce(x, y COLLATE RTRIM) the search ends there and the explicit RTRIM has no effect.
  const std::vector<std::pair<std::string_view, Collation>> collations = {
      {"SELECT upper(y) FROM t2", Collation::NoCase},
      {"SELECT coalesce(NULL, y COLLATE RTRIM) FROM t2", Collation::RTrim},
      {"SELECT coalesce(x, y COLLATE RTRIM) FROM t2", Collation::Binary},
      {"SELECT coalesce(x, z) FROM t2", Collation::Binary},
  };
  for (const auto& [sql, expected] : collations) {
    testing::QueryBinding b = testing::bind_with(catalog, sql);
    ASSERT_TRUE(b.ok()) << sql << ": " << b.error;
    const auto* call = b.select.columns.front().expr.as<BoundExpr::Function>();
    ASSERT_NE(call, nullptr) << sql;
    EXPECT_EQ(call->collation, expected) << sql;
  }
}

// "(Aggregate 0)" alone does not say that its value is JSON, so the binder wraps it in a further
// Json node: function 0 for json_group_array, 1 for jsonb_group_object. group_concat gives plain
// text and stays unwrapped, directly under the outer "(Json 2".
TEST(BindCall, JsonArgumentsMarkedAsJson) {
  check_all({
      {"SELECT json_array(json_group_array(a)) FROM t1",
       "(Json 2 (Json 0 (Aggregate 0))) | [7 (Rowid 0)]"},
      {"SELECT json_array(jsonb_group_object(b, a)) FROM t1",
       "(Json 2 (Json 1 (Aggregate 0))) | [10 (Column 0.1 aff=Text coll=BINARY) (Rowid 0)]"},
      {"SELECT json_array(group_concat(b)) FROM t1",
       "(Json 2 (Aggregate 0)) | [6 (Column 0.1 aff=Text coll=BINARY)]"},
  });
  // A scalar subquery whose one column is JSON text is marked too.
  const StaticCatalog catalog = testing::call_catalog();
  // The subquery hides json_object from the outer call, so the mark has to be derived from the
  // subquery's result column. The expected shape is json_array, then a Json wrapper, then the
  // Subquery, and each layer is checked before the next one is read.
  testing::QueryBinding b = testing::bind_with(catalog, "SELECT json_array((SELECT json_object('k', 1)))");
  ASSERT_TRUE(b.ok()) << b.error;
  const auto* outer = b.select.columns.front().expr.as<BoundExpr::Json>();
  ASSERT_NE(outer, nullptr);
  ASSERT_EQ(outer->arguments.size(), 1u);
  const auto* marked = outer->arguments.front().as<BoundExpr::Json>();
  ASSERT_NE(marked, nullptr);
  EXPECT_EQ(marked->func, JsonFunction::Json);
  EXPECT_NE(marked->arguments.front().as<BoundExpr::Subquery>(), nullptr);
}

}  // namespace
}  // namespace qv::sql
