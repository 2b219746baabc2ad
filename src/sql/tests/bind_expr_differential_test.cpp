// Expression binding against SQLite: literal values, CAST affinities and the
// error texts of unknown functions, argument counts, collations, sub-selects
// and literals, on the same statements.
//
// Deliberate differences (not compared):
// - A double-quoted name that matches no column is an error here ("no such
//   column: "x" - should this be a string literal in single-quotes?"); SQLite
//   by default reads it as a string literal.
// - An unknown COLLATE name fails wherever it is written ("SELECT 1 COLLATE
//   nosuch"); SQLite resolves it only where a comparison needs it.
// - match() called outside a full-text table fails when bound; SQLite
//   compiles the call and fails when it runs.
// - -0x8000000000000000 binds to the smallest 64-bit integer; SQLite calls
//   it "hex literal too big".
// - embed(), embed_tokens() and rerank() report that this build has no
//   embedding support; SQLite knows no such functions.
#include <gtest/gtest.h>

#include <bit>

#include "sql/binder.h"
#include "sql/parser.h"
#include "sql/testing/static_catalog.h"
#include "sql/tests/sqlite_oracle.h"

namespace qv::sql {
namespace {

using Oracle = testing::SqliteOracle;

struct Ours {
  std::optional<BoundStatement> bound;
  std::string error;
};

Ours bind_ours(const std::string& sql) {
  static const auto catalog = testing::fixture_catalog();
  auto parsed = parser::parse_next_statement(sql, 0, Limits());
  if (!parsed) return {std::nullopt, parsed.error().message()};
  Binder binder(catalog, parsed->ast, default_authorizer());
  binder.sql = sql;
  auto bound = binder.bind_statement(parsed->statement);
  if (!bound) return {std::nullopt, bound.error().message()};
  return {std::move(*bound), ""};
}

std::string literal_of(const BoundExpr& e) {
  if (const auto* i = e.as<BoundExpr::Integer>()) return "integer:" + std::to_string(i->value);
  if (const auto* r = e.as<BoundExpr::Real>()) return "real:" + std::to_string(std::bit_cast<std::uint64_t>(r->value));
  if (const auto* t = e.as<BoundExpr::Text>()) return "text:" + t->bytes;
  if (e.as<BoundExpr::Null>()) return "null";
  return "not a literal";
}

TEST(BindExprDifferential, LiteralValues) {
  Oracle oracle;
  for (std::string literal : {"1_000", "1_0.5", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                              "-9223372036854775809", "0x7FFFFFFFFFFFFFFF", "0xFFFFFFFFFFFFFFFF", "-0x7FFFFFFFFFFFFFFF", "-0x1",
                              "-0x10", "0x00000000000000001", "0x1_F", "1e308", "1e309", "-0.0", ".5e-3", "00012",
                              "TRUE", "FALSE", "NULL", "'abc'", "-1_234"}) {
    const std::string sql = "SELECT " + literal;
    const Ours ours = bind_ours(sql);
    ASSERT_TRUE(ours.bound) << sql << ": " << ours.error;
    EXPECT_EQ(literal_of(ours.bound->select()->columns[0].expr), oracle.value(sql)) << sql;
  }
}

TEST(BindExprDifferential, CastAffinities) {
  Oracle oracle;
  for (std::string type : {"INT", "VARCHAR(10)", "BIGINT", "FLOATING POINT", "DOUBLE PRECISION", "STRING", "BLOB",
                           "REAL", "NUMERIC", "TEXTBLOB", "CHARINT", "DECIMAL(10,2)", "BOOLEAN", "DATE", "CLOB"}) {
    const std::string sql = "SELECT CAST('12' AS " + type + ")";
    const Ours ours = bind_ours(sql);
    ASSERT_TRUE(ours.bound) << sql << ": " << ours.error;
    const auto affinity = ours.bound->select()->columns[0].expr.affinity();
    ASSERT_TRUE(affinity.has_value());
    // What CAST('12' AS type) gives under each affinity.
    const char* expected = "";
    switch (*affinity) {
      case Affinity::Integer:
      case Affinity::Numeric:
      case Affinity::FlexNum: expected = "integer:12"; break;
      case Affinity::Real: expected = "real:4622945017495814144"; break;  // 12.0
      case Affinity::Text: expected = "text:12"; break;
      case Affinity::Blob: expected = "blob"; break;
    }
    EXPECT_EQ(oracle.value(sql), expected) << sql;
  }
}

TEST(BindExprDifferential, ErrorTexts) {
  Oracle oracle;
  for (std::string sql : {
           "SELECT FOO(1)",
           "SELECT abs()",
           "SELECT abs(1, 2)",
           "SELECT abs(*)",
           "SELECT max(*)",
           "SELECT log(1, 2, 3)",
           "SELECT pi(1)",
           "SELECT substr('a')",
           "SELECT timediff('a')",
           "SELECT json_type(1, 2, 3)",
           "SELECT row_number()",
           "SELECT Rank()",
           "SELECT 0x10000000000000000",
           "SELECT -0x10000000000000000",
           "SELECT 1 WHERE 'a' = 'b' COLLATE nosuch",
           "SELECT (SELECT 1, 2)",
           "SELECT (SELECT 1, 2, 3) IS NULL",
           "SELECT x",
           "SELECT t.x",
           "SELECT 1 + nosuch",
           "SELECT abs(1) FILTER (WHERE 1)",
           "SELECT RAISE(ABORT, 'x')",
           "SELECT (1, 2)",
           "SELECT *",
           "SELECT 1 LIMIT nosuch",
           "VALUES (1, 2), (3)",
           "SELECT 1 WHERE abs()",
       }) {
    const Ours ours = bind_ours(sql);
    EXPECT_EQ(ours.error, oracle.prepare_error(sql)) << sql;
  }
}

}  // namespace
}  // namespace qv::sql
