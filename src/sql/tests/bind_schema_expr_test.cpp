// Stored schema expressions bound into statements: DEFAULT texts, generation
// expressions and references to virtual generated columns (chains, rows
// without a rowid, self-reference), index expressions and partial-index
// predicates, NOT NULL defaults and the virtual columns an UPDATE checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/bind/binding.h"
#include "sql/tests/bind_write_support.h"

namespace qv::sql {
namespace {

using testing::bind_write;
using testing::render_bound;

// Builds a table whose column c0 is plain and whose other columns each add 1 to the one before.
// For length 2 the text is "CREATE TABLE chain2(c0, c1 AS (c0 + 1), c2 AS (c1 + 1))". Reading the
// last column therefore needs exactly as many nested expansions as length says.
std::string chain_table(int length) {
  std::string sql = "CREATE TABLE chain" + std::to_string(length) + "(c0";
  for (int i = 1; i <= length; ++i) sql += ", c" + std::to_string(i) + " AS (c" + std::to_string(i - 1) + " + 1)";
  return sql + ")";
}

// Built on the first call and shared read-only by the tests here. Column positions matter, because
// the tests name columns by number: in g, a is 0, b is 1, c is 2 and d is 3. chain32 and chain33
// sit on either side of the nesting limit for generated columns.
const CatalogSnapshot& schema() {
  static const CatalogSnapshot catalog = qv::testing::catalog_from_sql({
      "CREATE TABLE g(a, b AS (a * 2), c AS (a + 1) STORED, d AS (b + 1) NOT NULL)",
      "CREATE TABLE loop(x, p AS (q + 1), q AS (p + 1))",
      "CREATE TABLE wr(k, v, w AS (v || 'x'), PRIMARY KEY(v, k)) WITHOUT ROWID",
      "CREATE TABLE d(id INTEGER PRIMARY KEY NOT NULL DEFAULT 5, a DEFAULT 7, c NOT NULL DEFAULT 'z', e NOT NULL)",
      "CREATE TABLE ix(a, b, c)",
      "CREATE INDEX ix_plain ON ix(a)",
      "CREATE INDEX ix_part ON ix(a) WHERE b > 0",
      "CREATE INDEX ix_expr ON ix(lower(c), a)",
      "CREATE TABLE st(a INTEGER, v INTEGER AS (a + 1), n AS (a)) STRICT",
      "CREATE TABLE other(a, z)",
      chain_table(32),
      chain_table(33),
  });
  return catalog;
}

// A virtual column is replaced by its expression, also inside another expansion, while the STORED
// column c is read like a plain one. Reading c32 nests 32 expansions and binds; c33 nests 33 and
// gets the same error text as the real cycle between p and q.
TEST(BindSchemaExpr, VirtualGeneratedReferencesExpandOverTheReadRow) {
  const struct {
    const char* sql;
    const char* expected;  // the first result column, rendered; or the error
  } cases[] = {
      {"SELECT b FROM g", "(Generated 0.1 (Arithmetic Multiply (Column 0.0) (Integer 2)))"},
      {"SELECT d FROM g", "(Generated 0.3 (Arithmetic Add (Generated 0.1 (Arithmetic Multiply (Column 0.0) (Integer 2))) (Integer 1)))"},
      {"SELECT c FROM g", "(Column 0.2)"},
      {"SELECT p FROM loop", "unsupported: a generated column refers to itself"},
      {"SELECT c32 FROM chain32", "ok"},
      {"SELECT c33 FROM chain33", "unsupported: a generated column refers to itself"},
      // Inside the expansion only g's own columns are visible, even under a join.
      {"SELECT g.b FROM other JOIN g USING (a)", "(Generated 1.1 (Arithmetic Multiply (Column 1.0) (Integer 2)))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto bound = bind_write(schema(), c.sql);
    if (!bound.ok()) {
      // Also catches a case that was meant to bind: its error text then differs from the expected
      // rendering or from "ok".
      EXPECT_EQ(bound.error, c.expected);
      continue;
    }
    const std::string rendered = render_bound(bound.select().columns.at(0).expr);
    // For the long chain it is enough that binding succeeded, so its deeply nested rendering is
    // not compared.
    if (std::string(c.expected) == "ok") continue;
    // The renderer leaves out the present part; compare up to affinities.
    std::string plain;
    // Copies the text but drops each " aff=" or " coll=" item up to the next space or closing
    // bracket, which is kept so that the brackets stay balanced. The search starts at i + 1
    // because position i is itself a space and would be found at once, leaving the loop stuck.
    for (std::size_t i = 0; i < rendered.size();) {
      if (rendered.compare(i, 5, " aff=") == 0 || rendered.compare(i, 6, " coll=") == 0) {
        i = rendered.find_first_of(" )", i + 1);
        continue;
      }
      plain += rendered[i++];
    }
    EXPECT_EQ(plain, c.expected);
  }
}

// The present part of a Generated node is the rowid of the source where the table has one. A
// WITHOUT ROWID table uses the first primary key column instead.
TEST(BindSchemaExpr, PresentPartIsTheRowIdentity) {
  auto rowid = bind_write(schema(), "SELECT b FROM g");
  ASSERT_TRUE(rowid.ok()) << rowid.error;
  const auto* generated = rowid.select().columns.at(0).expr.as<BoundExpr::Generated>();
  ASSERT_NE(generated, nullptr);
  EXPECT_EQ(*generated->present, BoundExpr(BoundExpr::Rowid{0}));

  auto keyed = bind_write(schema(), "SELECT w FROM wr");
  ASSERT_TRUE(keyed.ok()) << keyed.error;
  generated = keyed.select().columns.at(0).expr.as<BoundExpr::Generated>();
  ASSERT_NE(generated, nullptr);
  const auto* present = generated->present->as<BoundExpr::Column>();
  ASSERT_NE(present, nullptr);
  // The column number follows the CREATE TABLE order (k, v, w) and the slot follows the record,
  // which starts with the key (v, k). The two differ for v, so mixing them up would show here.
  EXPECT_EQ(present->column, 1);  // v: first in the primary key
  EXPECT_EQ(present->slot, 0);    // and first in the record
  EXPECT_EQ(present->collation, Collation::Binary);
}

// Calls the expansion directly to check that its temporary source, scope and depth count are gone
// afterwards, whether it succeeds or fails.
TEST(BindSchemaExpr, ExpansionLeavesTheBinderAsItWas) {
  auto parsed = parser::parse_next_statement("SELECT 1", 0, Limits());
  ASSERT_TRUE(parsed);
  Binding binder(schema(), parsed->ast, default_authorizer());
  const TableInfo* g = schema().find_table("main", "g");
  ASSERT_NE(g, nullptr);
  // No statement has been bound, so the test supplies one empty scope itself. The later size
  // checks of 1 show that the expansion removes just what it added.
  binder.lists.scopes = {{}};
  // Expands d of g for source 3. d refers to b and b to a, so the result has to read column 0 of
  // source 3 through two levels.
  auto bound = binder.bind_table_generated_column(*g, 3, 3);
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_TRUE(binder.lists.sources.empty());
  EXPECT_EQ(binder.generated_depth, 0u);
  EXPECT_EQ(binder.lists.scopes.size(), 1u);
  // No node refers to the temporary source any more.
  EXPECT_EQ(render_bound(*bound).find(" 0."), std::string::npos) << render_bound(*bound);
  EXPECT_NE(render_bound(*bound).find("(Column 3.0"), std::string::npos) << render_bound(*bound);

  // Column 1 is p, which reaches itself through q. The error leaves from inside nested expansions,
  // so the same three pieces of state are checked again.
  const TableInfo* loop = schema().find_table("main", "loop");
  auto failed = binder.bind_table_generated_column(*loop, 3, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "unsupported: a generated column refers to itself");
  EXPECT_TRUE(binder.lists.sources.empty());
  EXPECT_EQ(binder.generated_depth, 0u);
  EXPECT_EQ(binder.lists.scopes.size(), 1u);
  // With an empty source list, source 0 must give an error and not an access past the end.
  EXPECT_EQ(binder.bind_generated_column(0, 0).error().message(), "unsupported: unknown source");
}

TEST(BindSchemaExpr, Defaults) {
  // The binder needs a parsed statement to be constructed with. SELECT 1 serves only for that,
  // since the test calls the binding methods itself.
  auto parsed = parser::parse_next_statement("SELECT 1", 0, Limits());
  ASSERT_TRUE(parsed);
  Binding binder(schema(), parsed->ast, default_authorizer());
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"abc", "(Text 'abc')"},
      {"\"abc\"", "(Text 'abc')"},
      {"1+1", "(Arithmetic Add (Integer 1) (Integer 1))"},
      {"t.abc", "no such column: t.abc"},
      {"1 +", "incomplete input, expected an expression"},
  };
  // A lone name, bare or in double quotes, becomes text in a DEFAULT, but a qualified name such as
  // t.abc still fails as a column. Unfinished text comes back as a parse error through the same
  // result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto bound = binder.bind_default(c.text);
    EXPECT_EQ(bound ? render_bound(*bound) : bound.error().message(), c.expected);
  }
  // A generated column without text gives NULL; other columns give nothing.
  std::vector<ColumnInfo> columns{ColumnInfo::named("a"), ColumnInfo::named("b")};
  // Made by hand: the column is marked as generated but is given no expression text.
  columns[1].generated = true;
  // The result has two layers: an error or success, and within success an optional expression.
  // That is why the NULL below is reached with two dereferences. Index 9 lies past the two columns
  // and gives an empty optional.
  auto none = binder.bind_generation(columns, 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto null = binder.bind_generation(columns, 1);
  ASSERT_TRUE(null && null->has_value());
  EXPECT_EQ(**null, BoundExpr(BoundExpr::Null{}));
  EXPECT_FALSE(binder.bind_generation(columns, 9)->has_value());
}

// position counts the indexes of the table in creation order from 0: ix_plain, ix_part, ix_expr.
// keys has an entry for each index term, left empty where the term is a plain column. ix_expr on
// lower(c), a thus has a function first and an empty entry second.
TEST(BindSchemaExpr, IndexExpressionsOfADelete) {
  auto bound = bind_write(schema(), "DELETE FROM ix WHERE a = 1");
  ASSERT_TRUE(bound.ok()) << bound.error;
  const auto& exprs = bound.del().index_exprs;
  ASSERT_EQ(exprs.size(), 2u);  // the plain index needs none
  EXPECT_EQ(exprs[0].position, 1u);
  ASSERT_TRUE(exprs[0].predicate);
  EXPECT_EQ(exprs[0].keys.size(), 1u);
  EXPECT_FALSE(exprs[0].keys[0]);
  EXPECT_EQ(exprs[1].position, 2u);
  EXPECT_FALSE(exprs[1].predicate);
  ASSERT_EQ(exprs[1].keys.size(), 2u);
  ASSERT_TRUE(exprs[1].keys[0]);
  EXPECT_EQ(exprs[1].keys[0]->kind(), BoundExpr::Kind::Function);
  EXPECT_FALSE(exprs[1].keys[1]);
}

// In these lists second is the column number and first the bound expression. They hold what the
// new row needs computed or checked, beyond the columns that SET names.
TEST(BindSchemaExpr, UpdateDeclarations) {
  auto g = bind_write(schema(), "UPDATE g SET a = 1");
  ASSERT_TRUE(g.ok()) << g.error;
  ASSERT_EQ(g.update().stored_generated.size(), 1u);
  EXPECT_EQ(g.update().stored_generated[0].column, 2);
  EXPECT_FALSE(g.update().stored_generated[0].rowid);
  ASSERT_EQ(g.update().virtual_generated.size(), 1u);  // d is NOT NULL; b is nullable
  EXPECT_EQ(g.update().virtual_generated[0].second, 3);
  EXPECT_EQ(g.update().virtual_generated[0].first.kind(), BoundExpr::Kind::Generated);

  // Columns count from 0 as id, a, c, e. Only c is both NOT NULL and given a default, so it is
  // listed although the statement assigns e; a has a default but may be NULL.
  auto d = bind_write(schema(), "UPDATE d SET e = 1");
  ASSERT_TRUE(d.ok()) << d.error;
  ASSERT_EQ(d.update().not_null_defaults.size(), 1u);  // not the rowid alias, not e without a default
  EXPECT_EQ(d.update().not_null_defaults[0].second, 2);
  EXPECT_EQ(render_bound(d.update().not_null_defaults[0].first), "(Text 'z')");

  // In a STRICT table both virtual columns are listed although neither is NOT NULL, unlike b of g
  // above.
  auto strict = bind_write(schema(), "UPDATE st SET a = 1");
  ASSERT_TRUE(strict.ok()) << strict.error;
  ASSERT_EQ(strict.update().virtual_generated.size(), 2u);
  EXPECT_EQ(strict.update().virtual_generated[0].second, 1);
  EXPECT_EQ(strict.update().virtual_generated[1].second, 2);
}

}  // namespace
}  // namespace qv::sql
