/*
 * Checks how the FROM clause is bound by looking at the result columns of whole SELECT statements.
 * describe turns a statement into one line of column names with rendered expressions, or into its
 * error, and check_all compares those lines with the expected ones over a single catalog. In a
 * rendering, `Column 1.2` is column 2 of source 1, so the numbers show which table a name was
 * resolved to.
 */
#include <gtest/gtest.h>

#include "sql/testing/render_bound.h"
#include "sql/tests/bind_query_support.h"

namespace qv::sql {
namespace {

using testing::render_bound;

struct Case {
  std::string_view sql;
  std::string_view expected;  // result column names with their rendered expressions, or "error: ..."
};

// The error text is returned as it comes, prefix included. Only result columns are rendered. The
// effect of ON, WHERE or an index hint therefore shows only as an error or as the lack of one,
// which is why many cases select a plain 1.
std::string describe(const CatalogView& catalog, std::string_view sql) {
  auto b = testing::bind_query_text(catalog, sql);
  if (!b.ok()) return b.error;
  std::string out;
  for (const auto& column : b.select.columns) {
    if (!out.empty()) out += " ";
    out += column.name + "=" + render_bound(column.expr);
  }
  return out;
}

// One catalog serves all cases of a table, so a case must not depend on changes made by an earlier
// one.
void check_all(std::initializer_list<Case> cases) {
  const StaticCatalog catalog = testing::query_catalog();
  for (const Case& c : cases) EXPECT_EQ(describe(catalog, c.sql), c.expected) << c.sql;
}

// A column merged by USING appears once under `*`. It is read from the left table, from the right
// one for a RIGHT JOIN, and through Coalesce for a FULL JOIN, where either side may be missing.
// Qualified names such as p.x still read their own table. t1 and t2 share no names, so NATURAL
// JOIN merges nothing there.
TEST(BindFrom, JoinsUsingAndNatural) {
  // An outer join's ON may not use tables to its right, though an inner join's may. The name is
  // resolved first, so t3.x is reported as an unknown column. A second USING (a) works after an
  // earlier one merged a, but after `ON 1` two separate columns are left and it is ambiguous. With
  // the alias j the join becomes source 2. The three columns of p take 0 to 2 there, so q starts
  // at 2.3.
  check_all({
      {"SELECT * FROM t2 AS p JOIN t2 AS q USING (x)", "x=(Column 0.0 aff=Integer coll=BINARY) y=(Column 0.1 aff=Text coll=NOCASE) z=(Column 0.2 aff=Blob coll=BINARY) y=(Column 1.1 aff=Text coll=NOCASE) z=(Column 1.2 aff=Blob coll=BINARY)"},
      {"SELECT * FROM t2 AS p RIGHT JOIN t2 AS q USING (x)", "x=(Column 1.0 aff=Integer coll=BINARY) y=(Column 0.1 aff=Text coll=NOCASE) z=(Column 0.2 aff=Blob coll=BINARY) y=(Column 1.1 aff=Text coll=NOCASE) z=(Column 1.2 aff=Blob coll=BINARY)"},
      {"SELECT * FROM t2 AS p FULL JOIN t2 AS q USING (x)", "x=(Function Coalesce (Column 0.0 aff=Integer coll=BINARY) (Column 1.0 aff=Integer coll=BINARY)) y=(Column 0.1 aff=Text coll=NOCASE) z=(Column 0.2 aff=Blob coll=BINARY) y=(Column 1.1 aff=Text coll=NOCASE) z=(Column 1.2 aff=Blob coll=BINARY)"},
      {"SELECT x FROM t2 AS p RIGHT JOIN t2 AS q USING (x)", "x=(Column 1.0 aff=Integer coll=BINARY)"},
      {"SELECT x, p.x, q.* FROM t2 AS p FULL JOIN t2 AS q USING (x)", "x=(Function Coalesce (Column 0.0 aff=Integer coll=BINARY) (Column 1.0 aff=Integer coll=BINARY)) x=(Column 0.0 aff=Integer coll=BINARY) x=(Column 1.0 aff=Integer coll=BINARY) y=(Column 1.1 aff=Text coll=NOCASE) z=(Column 1.2 aff=Blob coll=BINARY)"},
      {"SELECT * FROM t2 AS p NATURAL JOIN t2 AS q", "x=(Column 0.0 aff=Integer coll=BINARY) y=(Column 0.1 aff=Text coll=NOCASE) z=(Column 0.2 aff=Blob coll=BINARY)"},
      {"SELECT * FROM t1 NATURAL JOIN t2", "a=(Rowid 0) b=(Column 0.1 aff=Text coll=BINARY) c=(Column 0.2 aff=Real coll=BINARY) x=(Column 1.0 aff=Integer coll=BINARY) y=(Column 1.1 aff=Text coll=NOCASE) z=(Column 1.2 aff=Blob coll=BINARY)"},
      {"SELECT * FROM t1 JOIN t2 USING (b)", "error: cannot join using column b - column not present in both tables"},
      {"SELECT * FROM t1 AS p JOIN t1 AS q USING (a) JOIN t1 AS r USING (a)", "a=(Rowid 0) b=(Column 0.1 aff=Text coll=BINARY) c=(Column 0.2 aff=Real coll=BINARY) b=(Column 1.1 aff=Text coll=BINARY) c=(Column 1.2 aff=Real coll=BINARY) b=(Column 2.1 aff=Text coll=BINARY) c=(Column 2.2 aff=Real coll=BINARY)"},
      {"SELECT 1 FROM t1 AS p FULL JOIN t1 AS q USING (a) FULL JOIN t1 AS r USING (a)", "1=(Integer 1)"},
      {"SELECT 1 FROM t1 AS p FULL JOIN t1 AS q ON 1 FULL JOIN t1 AS r USING (a)", "error: ambiguous reference to a in USING()"},
      {"SELECT 1 FROM t1 LEFT JOIN t2 ON t3.x = t2.x, t1 AS t3", "error: no such column: t3.x"},
      {"SELECT 1 FROM t1 LEFT JOIN t2 ON t3.a = t2.x, t1 AS t3", "error: ON clause references tables to its right"},
      {"SELECT 1 FROM t1 JOIN t2 ON t3.a = t2.x, t1 AS t3", "1=(Integer 1)"},
      {"SELECT 1 FROM t1 INDEXED BY T1_B", "1=(Integer 1)"},
      {"SELECT 1 FROM t1 INDEXED BY nope", "error: no such index: nope"},
      {"SELECT 1 FROM t1 NOT INDEXED", "1=(Integer 1)"},
      {"SELECT * FROM (t1 AS p JOIN t2 AS q ON p.a = q.x)", "a=(Rowid 0) b=(Column 0.1 aff=Text coll=BINARY) c=(Column 0.2 aff=Real coll=BINARY) x=(Column 1.0 aff=Integer coll=BINARY) y=(Column 1.1 aff=Text coll=NOCASE) z=(Column 1.2 aff=Blob coll=BINARY)"},
      {"SELECT p.b, q.* FROM (t1 AS p JOIN t2 AS q ON p.a = q.x) AS j", "b=(Column 2.1 aff=Text coll=BINARY) x=(Column 2.3 aff=Integer coll=BINARY) y=(Column 2.4 aff=Text coll=NOCASE) z=(Column 2.5 aff=Blob coll=BINARY)"},
  });
}

// The table inside a view or subquery takes source 0, so the view itself is source 1. Its columns
// are read as ordinary columns: a is a Rowid on t1 but Column 1.0 through v1.
TEST(BindFrom, ViewsSubqueriesAndTableValuedFunctions) {
  // A view's declared column list has to match what its SELECT returns, and vbad declares one
  // column for two. A table missing inside a view is reported as part of the view's schema for
  // aux.va, but with its bare name for vt.
  check_all({
      {"SELECT * FROM v1", "a=(Column 1.0 aff=Integer coll=BINARY) b=(Column 1.1 aff=Text coll=BINARY)"},
      {"SELECT v.a FROM v1 AS v", "a=(Column 1.0 aff=Integer coll=BINARY)"},
      {"SELECT * FROM vcols", "p=(Column 1.0 aff=Integer coll=BINARY) q=(Column 1.1 aff=Text coll=BINARY)"},
      {"SELECT * FROM vbad", "error: expected 1 columns for 'vbad' but got 2"},
      {"SELECT * FROM aux.va", "error: no such table: aux.missing"},
      {"SELECT * FROM vt", "error: no such table: missing"},
      {"SELECT * FROM (SELECT a AS k FROM t1) AS s WHERE s.k > 1", "k=(Column 1.0 aff=Integer coll=BINARY)"},
      {"SELECT value FROM series(1, 10)", "value=(Column 0.0 aff=Blob coll=BINARY)"},
      {"SELECT value FROM series(1, 10, 3)", "error: wrong number of arguments to function series()"},
      {"SELECT 1 FROM t1(3)", "error: unsupported: arguments on a table that is not virtual"},
  });
}
}  // namespace
}  // namespace qv::sql
