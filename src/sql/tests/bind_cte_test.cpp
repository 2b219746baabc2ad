/*
 * Binds queries with WITH clauses against the shared query catalog and checks the result at two
 * depths. The first and last tests compare only column names or error text; the others open the
 * bound select and look at its sources. There a reference to a CTE shows up as a Subquery or a
 * Recursive source whose derived part says that it came from a CTE and how often that CTE is used.
 * Each test builds its own catalog, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "sql/tests/bind_query_support.h"

namespace qv::sql {
namespace {

using testing::names_or_error;

// A CTE hides a table of the same name, but main.t1 still reaches the table, and main.nope does
// not find a CTE. An inner WITH wins over an outer one and is not visible to a neighbouring
// subquery. INTERSECT is refused with RECURSIVE but is an ordinary compound without it.
TEST(BindCte, NamesErrorsAndLookupOrder) {
  const StaticCatalog catalog = testing::query_catalog();
  struct Case {
    std::string_view sql;
    std::string_view expected;
  };
  const Case cases[] = {
      {"WITH c(x, y) AS (SELECT a, b FROM t1) SELECT * FROM c", "x,y"},
      {"WITH c AS (SELECT a AS k FROM t1) SELECT k FROM c WHERE c.k > 0", "k"},
      {"WITH a AS (SELECT 1), A AS (SELECT 2) SELECT * FROM a", "error: duplicate WITH table name: A"},
      {"WITH t(a, b) AS (SELECT 1) SELECT * FROM t", "error: table t has 1 values for 2 columns"},
      {"WITH t1 AS (SELECT 1 AS q) SELECT * FROM t1", "q"},
      {"WITH t1 AS (SELECT 1 AS q) SELECT * FROM main.t1", "a,b,c"},
      {"WITH nope AS (SELECT 1) SELECT * FROM main.nope", "error: no such table: main.nope"},
      {"WITH a AS (SELECT 1 AS one) SELECT * FROM (WITH a AS (SELECT 2 AS two) SELECT * FROM a)", "two"},
      {"WITH a AS (SELECT * FROM b), b AS (SELECT * FROM a) SELECT * FROM a", "error: circular reference: a"},
      {"WITH a AS (SELECT 1 AS x WHERE (SELECT 1 FROM a)) SELECT * FROM a", "error: circular reference: a"},
      {"SELECT (WITH c AS (SELECT 1) SELECT * FROM c), (SELECT * FROM c)", "error: no such table: c"},
      {"WITH RECURSIVE c AS (SELECT 1 INTERSECT SELECT 2) SELECT * FROM c",
       "error: unsupported: recursive query does not use UNION or UNION ALL"},
      {"WITH c AS (SELECT 1 AS n INTERSECT SELECT 2) SELECT * FROM c", "n"},
      {"WITH c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5) SELECT x FROM c", "x"},
      {"WITH c(x) AS (SELECT 1 UNION ALL SELECT y FROM c) SELECT x FROM c", "error: no such column: y"},
      {"WITH c(x) AS (SELECT 1 UNION ALL SELECT x FROM c ORDER BY 2) SELECT x FROM c",
       "error: 1st ORDER BY term out of range - should be between 1 and 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(names_or_error(catalog, c.sql), c.expected) << c.sql;
}

// The returned reference belongs to the select passed in, which must outlive it and hold at least
// one source. EXPECT is used because gtest's ASSERT macros return without a value, so they do not
// compile in a function with a result; a wrong count is therefore recorded and the function goes
// on.
const BoundSource& only_source(const BoundSelect& select) {
  EXPECT_EQ(select.sources.size(), 1u);
  return select.sources.front();
}

TEST(BindCte, RecursiveBodiesSeedsAndSteps) {
  const StaticCatalog catalog = testing::query_catalog();
  // Recursive without the keyword: the body names itself.
  auto b = testing::bind_query_text(
      catalog, "WITH c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 5) SELECT * FROM c");
  ASSERT_TRUE(b.ok()) << b.error;
  const BoundSource& c = only_source(b.select);
  ASSERT_EQ(c.rows_kind(), BoundSource::RowsKind::Recursive);
  // SELECT 1 does not refer to c and becomes the seed; SELECT x+1 FROM c does and becomes the
  // step. The LIMIT written after the last arm belongs to the whole body, not to that step.
  const RecursiveBody& body = *std::get<BoundSource::Recursive>(c.rows).body;
  EXPECT_EQ(body.seeds.size(), 1u);
  ASSERT_EQ(body.steps.size(), 1u);
  EXPECT_TRUE(body.limit);
  ASSERT_EQ(body.steps[0].select.sources.size(), 1u);
  const auto& self = body.steps[0].select.sources[0].rows;
  ASSERT_TRUE(std::holds_alternative<BoundSource::RecursiveSelf>(self));
  // The step reads the rows of the recursion through the id of the outer source, so the two ids
  // must agree.
  EXPECT_EQ(std::get<BoundSource::RecursiveSelf>(self).cte, c.id);
  EXPECT_TRUE(c.derived.cte);
  // The body's reference to itself is not counted, only the one in the outer FROM.
  EXPECT_EQ(c.derived.uses, 1u);

  // RECURSIVE with no step: an ordinary compound headed by the first seed.
  auto u = testing::bind_query_text(catalog, "WITH RECURSIVE c AS (SELECT 1 UNION SELECT 2) SELECT * FROM c");
  ASSERT_TRUE(u.ok()) << u.error;
  const BoundSource& plain = only_source(u.select);
  ASSERT_EQ(plain.rows_kind(), BoundSource::RowsKind::Subquery);
  // The first arm is the select itself, so two arms leave one entry in compounds.
  EXPECT_EQ(std::get<BoundSource::Subquery>(plain.rows).select->compounds.size(), 1u);

  // RECURSIVE without arms: a plain subquery source.
  auto one = testing::bind_query_text(catalog, "WITH RECURSIVE t AS (SELECT 1) SELECT * FROM t");
  ASSERT_TRUE(one.ok()) << one.error;
  EXPECT_EQ(only_source(one.select).rows_kind(), BoundSource::RowsKind::Subquery);
}

// random() would give p and q different rows if each reference ran its own copy, so a volatile
// body used twice gets a shared value that both references carry. A body without volatile calls,
// NOT MATERIALIZED, or a single use leaves it unset.
TEST(BindCte, UsesCountAndVolatileSharing) {
  const StaticCatalog catalog = testing::query_catalog();
  struct Case {
    std::string_view sql;
    std::uint32_t uses;
    bool shared;
  };
  const Case cases[] = {
      {"WITH c AS (SELECT random() AS r) SELECT * FROM c AS p, c AS q", 2, true},
      {"WITH c AS (SELECT a AS r FROM t1) SELECT * FROM c AS p, c AS q", 2, false},
      {"WITH c AS NOT MATERIALIZED (SELECT random() AS r) SELECT * FROM c AS p, c AS q", 2, false},
      {"WITH c AS (SELECT random() AS r) SELECT * FROM c AS p, t2", 1, false},
  };
  for (const Case& c : cases) {
    auto b = testing::bind_query_text(catalog, c.sql);
    ASSERT_TRUE(b.ok()) << c.sql << ": " << b.error;
    const BoundSource& first = b.select.sources.front();
    EXPECT_TRUE(first.derived.cte) << c.sql;
    EXPECT_EQ(first.derived.uses, c.uses) << c.sql;
    const auto& select = *std::get<BoundSource::Subquery>(first.rows).select;
    EXPECT_EQ(select.shared.has_value(), c.shared) << c.sql;
    // The second source is read only here, because in the last case it is the table t2 and not a
    // Subquery.
    if (c.shared) {
      const auto& second = *std::get<BoundSource::Subquery>(b.select.sources[1].rows).select;
      EXPECT_EQ(second.shared, select.shared) << c.sql;
    }
  }
}

TEST(BindCte, ExpandedReferencesAreLimitedStatementWide) {
  // Each level names the previous one twice: 2^20 expansions unless limited.
  std::string sql = "WITH c0 AS (SELECT 1 AS x)";
  // For i = 1 this adds "c1 AS (SELECT p.x FROM c0 AS p, c0 AS q)". Both aliases have a column x,
  // so it has to be qualified. References to c0 double with each level: 2 through c1, 4 through
  // c2, and 65536 through c16, already one over the limit.
  for (int i = 1; i <= 20; ++i) {
    sql += ", c" + std::to_string(i) + " AS (SELECT p.x FROM c" + std::to_string(i - 1) + " AS p, c" +
           std::to_string(i - 1) + " AS q)";
  }
  sql += " SELECT * FROM c20";
  const StaticCatalog catalog = testing::query_catalog();
  const std::string error = names_or_error(catalog, sql);
  // Only the start and the end of the message are checked, which leaves open which CTE is named
  // when the limit is hit.
  EXPECT_TRUE(error.starts_with("error: too many references to \"c")) << error;
  EXPECT_TRUE(error.ends_with("\": max 65535")) << error;
}

}  // namespace
}  // namespace qv::sql
