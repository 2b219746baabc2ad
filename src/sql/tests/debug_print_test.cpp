#include "sql/debug_print.h"

#include <gtest/gtest.h>

#include "sql/parser.h"

namespace qv::sql {
namespace {

TEST(DebugPrint, RecordsShowVariantAndFieldNames) {
  const struct {
    std::string_view sql;
    std::string_view statement;
    std::string_view first_expr;
  } cases[] = {
      {"SELECT 1 + x", "Select(SelectId(0))", "Literal(Integer(\"1\"))"},
      {"DELETE FROM t WHERE 'a\"b' IS NULL",
       "Delete(Delete { with: With { recursive: false, ctes: [] }, target: FromTermId(0), filter: Some(ExprId(1)), "
       "returning: [], order_by: [], limit: None, offset: None, limited_at: None })",
       "Literal(String(\"a\\\"b\"))"},
      {"EXPLAIN QUERY PLAN SAVEPOINT s", "Explain { query_plan: true, inner: Savepoint(NameId(0)) }", ""},
      {"PRAGMA x", "Pragma { database: None, name: NameId(0), value: None }", ""},
      {"SELECT CAST(a AS INT) FROM t", "Select(SelectId(0))",
       "Column { database: None, table: None, column: NameId(0) }"},
  };
  for (const auto& c : cases) {
    auto parsed = parser::parse_next_statement(c.sql, 0, Limits());
    ASSERT_TRUE(parsed.has_value()) << c.sql << ": " << parsed.error().message();
    EXPECT_EQ(debug_string(parsed->statement), c.statement) << c.sql;
    if (!c.first_expr.empty()) {
      EXPECT_EQ(debug_string(parsed->ast.expr(ExprId(0))), c.first_expr) << c.sql;
    }
  }
}

TEST(DebugPrint, NodesOfEveryListPrint) {
  auto parsed = parser::parse_next_statement(
      "SELECT a AS x FROM t NATURAL JOIN u INDEXED BY i WINDOW w AS (ROWS 2 PRECEDING)", 0, Limits());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  const Ast& ast = parsed->ast;
  EXPECT_EQ(debug_string(ast.from_term(FromTermId(1))),
            "FromTerm { source: Table { database: None, name: NameId(3), arguments: None, indexed_by: "
            "IndexedBy(NameId(4)) }, alias: None, join: Inner, natural: true, constraint: None, span: Span { start: 34, "
            "end: 48 } }");
  EXPECT_EQ(debug_string(ast.window(WindowId(0))),
            "Window { base: None, partition_by: [], order_by: [], unit: Some(Rows), start: Some(Preceding(ExprId(1))), "
            "end: Some(CurrentRow), exclude: NoOthers, span: Span { start: 61, end: 79 }, bare_name: false }");
  EXPECT_NE(debug_string(ast.core(SelectCoreId(0))).find("alias_was_explicit: true"), std::string::npos);
  EXPECT_EQ(debug_string(ast.select(SelectId(0))).rfind("Select { with: With { recursive: false, ctes: [] }, ", 0), 0U);
}

}  // namespace
}  // namespace qv::sql
