// Prepared subqueries on their own: every subquery of a write statement's
// expressions, cached when it reads no outer row and not the written table;
// the refusals raised while preparing.
#include <gtest/gtest.h>

#include "base/limits.h"
#include "exec/expr/correlation.h"
#include "exec/testing/sql_harness.h"
#include "sql/binder.h"
#include "sql/parser.h"

namespace qv::exec {
namespace {

// The result-column expressions of a SELECT, bound over the harness's schema.
std::vector<sql::BoundExpr> bound_columns(testing::SqlHarness& h, std::string_view text) {
  auto parsed = sql::parser::parse_next_statement(text, 0, Limits());
  EXPECT_TRUE(parsed);
  sql::Binder binder(h.schema(), parsed->ast, sql::default_authorizer());
  binder.sql = std::string(text);
  auto bound = binder.bind_statement(parsed->statement);
  EXPECT_TRUE(bound);
  std::vector<sql::BoundExpr> out;
  for (const sql::BoundResultColumn& c : bound->select()->columns) out.push_back(c.expr);
  return out;
}

std::uint32_t root_of(testing::SqlHarness& h, std::string_view name) {
  for (const sql::TableInfo* t : h.schema().every_table())
    if (t->name == name) return t->root;
  return 0;
}

TEST(Correlation, SubqueriesOfAWriteAreCachedUnlessTheyReadItsTable) {
  testing::SqlHarness h({"CREATE TABLE t(id INTEGER PRIMARY KEY, b INTEGER)", "CREATE TABLE u(id INTEGER PRIMARY KEY, c)"});
  ASSERT_TRUE(h.insert("t", {Value::integer(1), Value::integer(4)}));
  const std::vector<sql::BoundExpr> exprs =
      bound_columns(h, "SELECT (SELECT b FROM t ORDER BY b DESC), EXISTS (SELECT 1 FROM t WHERE b > 5)");
  const correlate::Resolver none = [](sql::SourceId, std::optional<sql::ColumnNumber>) { return std::nullopt; };
  auto elsewhere = correlate::correlations_in_every(exprs, none, {}, root_of(h, "u"));
  auto here = correlate::correlations_in_every(exprs, none, {}, root_of(h, "t"));
  ASSERT_TRUE(elsewhere);
  ASSERT_TRUE(here);
  ASSERT_EQ(elsewhere->size(), 2u);
  EXPECT_TRUE((*elsewhere)[0].cacheable() && (*elsewhere)[1].cacheable());
  EXPECT_FALSE((*here)[0].cacheable() || (*here)[1].cacheable());
  auto answers = [&](std::vector<correlate::Correlation>& list) {
    std::vector<std::int64_t> out;
    for (correlate::Correlation& c : list) {
      auto v = c.answer(h.catalog(), h.params(), {});
      EXPECT_TRUE(v);
      out.push_back(v && !v->is_null() ? v->as_integer() : -1);
    }
    return out;
  };
  EXPECT_EQ(answers(*elsewhere), (std::vector<std::int64_t>{4, 0}));
  EXPECT_EQ(answers(*here), (std::vector<std::int64_t>{4, 0}));
  ASSERT_TRUE(h.insert("t", {Value::integer(2), Value::integer(9)}));
  // The cached answers stay until forgotten; the others see the new row.
  EXPECT_EQ(answers(*elsewhere), (std::vector<std::int64_t>{4, 0}));
  EXPECT_EQ(answers(*here), (std::vector<std::int64_t>{9, 1}));
  for (correlate::Correlation& c : *elsewhere) c.forget();
  EXPECT_EQ(answers(*elsewhere), (std::vector<std::int64_t>{9, 1}));

  // A subquery that reads the outer row is asked again for every row, also
  // an IN whose left side is a constant and whose subquery reads the row.
  const std::vector<sql::BoundExpr> per_row = bound_columns(
      h, "SELECT EXISTS (SELECT 1 FROM u WHERE u.id = t.b), 5 IN (SELECT c FROM u WHERE u.id = t.b) FROM t");
  const correlate::Resolver at_zero = [](sql::SourceId, std::optional<sql::ColumnNumber>) {
    return std::optional<std::uint64_t>(0);
  };
  ASSERT_TRUE(h.insert("u", {Value::integer(4), Value::integer(5)}));
  auto rows = correlate::correlations_in_every(per_row, at_zero, {}, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_FALSE((*rows)[0].cacheable() || (*rows)[1].cacheable());
  for (const auto& [b, want] : {std::pair{4, 1}, std::pair{6, 0}, std::pair{4, 1}}) {
    SCOPED_TRACE(b);
    for (correlate::Correlation& c : *rows) {
      auto v = c.answer(h.catalog(), h.params(), {OwnedDatum::integer(b)});
      ASSERT_TRUE(v);
      EXPECT_EQ(v->as_integer(), want);
    }
  }
}

TEST(Correlation, RefusalsWhilePreparing) {
  testing::SqlHarness h({"CREATE TABLE t(id INTEGER PRIMARY KEY, b INTEGER)", "CREATE TABLE u(id INTEGER PRIMARY KEY, c)"});
  const std::vector<sql::BoundExpr> exprs =
      bound_columns(h, "SELECT EXISTS (SELECT 1 FROM u WHERE u.c = t.b) FROM t");
  // The outer row does not carry t.b.
  const correlate::Resolver none = [](sql::SourceId, std::optional<sql::ColumnNumber>) { return std::nullopt; };
  auto prepared = correlate::correlations_in(exprs, none, {});
  ASSERT_FALSE(prepared);
  EXPECT_NE(prepared.error().message().find("a correlated subquery reading a column the joined row does not carry"),
            std::string_view::npos);
  // An IN entry without its test.
  std::vector<correlate::Collected> in(1);
  in[0].kind = sql::SubqueryKind::In;
  auto refused = correlate::prepare(std::move(in), none, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("a correlated IN subquery"), std::string_view::npos);
  // The first outer reference is internal slot 100000.
  const correlate::Resolver at_three = [](sql::SourceId, std::optional<sql::ColumnNumber>) {
    return std::optional<std::uint64_t>(3);
  };
  auto ok = correlate::correlations_in(exprs, at_three, {});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  ASSERT_EQ((*ok)[0].parameters().size(), 1u);
  EXPECT_EQ((*ok)[0].parameters()[0], (std::pair<std::uint64_t, std::uint32_t>{3, 100000}));
  // A joined row of width 3 does not carry position 3; one of width 4 does.
  auto short_row = correlate::correlations_in(exprs, correlate::carried_position(at_three, 3), {});
  ASSERT_FALSE(short_row);
  EXPECT_NE(short_row.error().message().find("a correlated subquery reading a column the joined row does not carry"),
            std::string_view::npos);
  EXPECT_TRUE(correlate::correlations_in(exprs, correlate::carried_position(at_three, 4), {}));
}

}  // namespace
}  // namespace qv::exec
