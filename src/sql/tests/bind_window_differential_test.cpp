// Window calls against SQLite on the same schema: which statements compile,
// the texts of window misuse, inheritance and frame errors, and the result
// column names; then the checks of likelihood() and the bind-time answers of
// subtype(). Deliberate differences are listed with their reasons in
// kDifferences and beside the two special-call tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/bind/binding.h"
#include "sql/testing/render_bound.h"
#include "sql/tests/bind_query_support.h"
#include "sql/tests/sqlite_oracle.h"

namespace qv::sql {
namespace {

// Runs the same SQL through our binder and through SQLite and compares result column names, error
// texts or values. One test walks a long list that must agree and a short list of known
// differences that must still differ. The others parse a single call and hand it directly to the
// binder's likelihood or subtype code, then ask SQLite about the whole statement. This schema is
// loaded only into SQLite; our side uses query_catalog(), so the two have to describe the same
// tables.
constexpr const char* kSchema = R"(
  CREATE TABLE t1(a INTEGER PRIMARY KEY, b TEXT, c REAL);
  CREATE TABLE t2(x INT, y TEXT COLLATE NOCASE, z);
)";

// ours holds the string our side produces: the column names when the statement binds, or the
// message after "error: ". reason is there for the reader, while the checks use the other two.
struct Difference {
  const char* sql;
  const char* ours;
  const char* reason;
};

// Where we deliberately differ from SQLite: our outcome, and why.
const Difference kDifferences[] = {
    {"SELECT LAG(a, 1, 2, 3) OVER () FROM t1", "error: wrong number of arguments to function lag()",
     "the argument-count message names the function in folded form; SQLite shows it as written"},
    {"SELECT sum(a) OVER (RANGE BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t1",
     "error: unsupported: RANGE with offset PRECEDING/FOLLOWING requires exactly one ORDER BY expression",
     "refused as an unsupported construct with our own wording"},
    {"SELECT sum(a) OVER (ROWS BETWEEN CURRENT ROW AND UNBOUNDED PRECEDING) FROM t1",
     "error: unsupported: unsupported frame specification",
     "our parser takes any bound at either end and the binder refuses it; SQLite's grammar gives a syntax error"},
    {"SELECT sum(a) OVER (ROWS BETWEEN UNBOUNDED FOLLOWING AND CURRENT ROW) FROM t1",
     "error: unsupported: unsupported frame specification", "as above"},
    {"SELECT sum(a) OVER (ROWS a PRECEDING) FROM t1", "error: unsupported: a frame offset must be a constant",
     "a non-constant offset is refused when bound; SQLite fails only when the statement runs"},
    {"SELECT sum(a) OVER (ORDER BY a ROWS BETWEEN 2 FOLLOWING AND 1 PRECEDING) FROM t1",
     "sum(a) OVER (ORDER BY a ROWS BETWEEN 2 FOLLOWING AND 1 PRECEDING)",
     "a start that follows the end is not refused: such a frame is empty"},
    {"SELECT 1 FROM t1 WINDOW a AS (), b AS (b)", "error: unsupported: a window that inherits from itself",
     "a WINDOW definition may name itself or a later one and is resolved through the whole clause; SQLite "
     "looks only at earlier definitions and says no such window"},
    {"VALUES (row_number() OVER ())", "error: misuse of window function row_number()",
     "window calls stand only in the result columns and ORDER BY of a SELECT; SQLite runs a one-row VALUES as one"},
};

TEST(BindWindowDifferential, MatchesSqlite) {
  testing::SqliteOracle oracle;
  // exec returns an empty string on success. This is an ASSERT because without the tables SQLite
  // would refuse nearly every statement below, and the failures would say nothing about window
  // calls.
  ASSERT_EQ(oracle.exec(kSchema), "");
  const StaticCatalog catalog = testing::query_catalog();

  // Neighbours often differ in one detail only. OVER a may use a window that has a frame, while
  // OVER (a) inherits from it, which SQLite refuses. min(a) is an aggregate and can be windowed,
  // but min(a, b) is the scalar function and can't. Add a statement here when both sides should
  // agree, and to kDifferences when they should not.
  const std::vector<std::string> statements = {
      "SELECT row_number() OVER () FROM t1",
      "SELECT row_number() OVER (ORDER BY a) AS rn FROM t1",
      "SELECT rank() OVER (PARTITION BY b ORDER BY a), dense_rank() OVER (ORDER BY c) FROM t1",
      "SELECT percent_rank() OVER (ORDER BY a), cume_dist() OVER (ORDER BY a) FROM t1",
      "SELECT ntile(2) OVER (ORDER BY a) FROM t1",
      "SELECT ntile() OVER (ORDER BY a) FROM t1",
      "SELECT row_number(a) OVER () FROM t1",
      "SELECT lag(a) OVER (ORDER BY a), lead(a, 2) OVER (ORDER BY a), lag(a, 1, 0) OVER (ORDER BY a) FROM t1",
      "SELECT lag() OVER () FROM t1",
      "SELECT first_value(b) OVER w, last_value(b) OVER w, nth_value(b, 2) OVER w FROM t1 WINDOW w AS (ORDER BY a)",
      "SELECT nth_value(b) OVER () FROM t1",
      "SELECT first_value(a, b) OVER () FROM t1",
      "SELECT count(*) OVER () FROM t1",
      "SELECT count() OVER () FROM t1",
      "SELECT count(a, b) OVER () FROM t1",
      "SELECT sum(a) OVER (ORDER BY a ROWS 2 PRECEDING) FROM t1",
      "SELECT sum(a, b) OVER () FROM t1",
      "SELECT sum(*) OVER () FROM t1",
      "SELECT avg(c) OVER (PARTITION BY b), total(c) OVER () FROM t1",
      "SELECT group_concat(b, ',') OVER (ORDER BY a) FROM t1",
      "SELECT group_concat(b, ',', 1) OVER () FROM t1",
      "SELECT json_group_object(b, a) OVER () FROM t1",
      "SELECT json_group_object(b) OVER () FROM t1",
      "SELECT min(a) OVER (), max(b) OVER () FROM t1",
      "SELECT min(a, b) OVER () FROM t1",
      "SELECT MAX(a, b) OVER () FROM t1",
      "SELECT upper(b) OVER () FROM t1",
      "SELECT Abs(a) OVER () FROM t1",
      "SELECT date('now') OVER () FROM t1",
      "SELECT sqrt(a) OVER () FROM t1",
      "SELECT json(b) OVER () FROM t1",
      "SELECT nosuch(a) OVER () FROM t1",
      "SELECT count(DISTINCT a) OVER () FROM t1",
      "SELECT sum(a) FILTER (WHERE a > 1) OVER (ORDER BY a) FROM t1",
      "SELECT row_number() OVER () FROM t1 WHERE row_number() OVER () > 1",
      "SELECT a FROM t1 GROUP BY row_number() OVER ()",
      "SELECT a FROM t1 ORDER BY row_number() OVER (ORDER BY b)",
      "SELECT sum(sum(a) OVER ()) OVER () FROM t1",
      "SELECT sum(a) OVER (PARTITION BY row_number() OVER ()) FROM t1",
      "SELECT row_number() FROM t1",
      "SELECT (SELECT row_number() OVER () FROM t2) FROM t1",
      "SELECT row_number() OVER w FROM t1",
      "SELECT row_number() OVER (w) FROM t1",
      "SELECT row_number() OVER w FROM t1 WINDOW W AS (ORDER BY a)",
      "SELECT sum(a) OVER b FROM t1 WINDOW a AS (PARTITION BY b), b AS (a ORDER BY c)",
      "SELECT sum(a) OVER b FROM t1 WINDOW a AS (ORDER BY b), b AS (a ORDER BY c)",
      "SELECT sum(a) OVER b FROM t1 WINDOW a AS (ORDER BY b), b AS (a PARTITION BY c)",
      "SELECT sum(a) OVER a FROM t1 WINDOW a AS (ORDER BY b ROWS 1 PRECEDING)",
      "SELECT sum(a) OVER (a) FROM t1 WINDOW a AS (ORDER BY b ROWS 1 PRECEDING)",
      "SELECT sum(a) OVER (a ROWS 1 PRECEDING) FROM t1 WINDOW a AS (ORDER BY b)",
      "SELECT sum(a) OVER (a ORDER BY b) FROM t1 WINDOW a AS (PARTITION BY c)",
      "SELECT sum(a) OVER (a ORDER BY b) FROM t1 WINDOW a AS (ORDER BY c)",
      "SELECT sum(a) OVER (nosuch) FROM t1",
      "SELECT sum(a) OVER (NoSuch ORDER BY a) FROM t1 WINDOW x AS ()",
      "SELECT 1 FROM t1 WINDOW a AS (ORDER BY b), b AS (a ORDER BY c)",
      "SELECT 1 FROM t1 WINDOW a AS (), b AS (nosuch)",
      "SELECT sum(a) OVER b FROM t1 WINDOW a AS (nosuch PARTITION BY b), b AS (a ORDER BY c)",
      "SELECT sum(a) OVER (ORDER BY a RANGE BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM t1",
      "SELECT sum(a) OVER (ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t1",
      "SELECT sum(a) OVER (ROWS ? PRECEDING) FROM t1",
      "SELECT sum(a) OVER (ORDER BY a GROUPS BETWEEN 1 PRECEDING AND 2 FOLLOWING EXCLUDE TIES) FROM t1",
      "SELECT sum(x) OVER (ORDER BY nosuch) FROM t2",
      "SELECT sum(nosuch) OVER () FROM t2",
      "SELECT sum(x) OVER (PARTITION BY nosuch) FROM t2",
      "SELECT sum(x) FILTER (WHERE nosuch) OVER () FROM t2",
      "SELECT a, row_number() OVER (ORDER BY a) FROM t1 ORDER BY 2",
      "SELECT row_number() OVER () FROM t1 UNION SELECT rank() OVER (ORDER BY x) FROM t2",
      "SELECT row_number() OVER () FROM t1 HAVING 1",
      "SELECT a FROM t1 WHERE a > (SELECT row_number() OVER () FROM t2)",
      "SELECT row_number() FILTER (WHERE a > 1) OVER () FROM t1",
      "SELECT sum(a) OVER (ORDER BY a ROWS -1 PRECEDING) FROM t1",
      "SELECT sum(a) OVER w FROM t1 WINDOW w AS (ORDER BY a), w AS (ORDER BY b)",
      "SELECT row_number() OVER (ORDER BY a) FROM t1 GROUP BY b",
      "SELECT a FROM t1 LIMIT (row_number() OVER ())",
      "SELECT 1 FROM t1 JOIN t2 ON row_number() OVER () = 1",
      "SELECT row_number() OVER (ORDER BY y), first_value(y) OVER (), last_value(y COLLATE BINARY) OVER () FROM t2",
      "SELECT sum(x) OVER (ORDER BY x RANGE 1 PRECEDING) FROM t2",
      "SELECT sum(x) OVER (ORDER BY x RANGE BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) FROM t2",
      "SELECT x, sum(x) OVER (ORDER BY (SELECT a FROM t1) ROWS UNBOUNDED PRECEDING) FROM t2",
      "SELECT row_number() OVER (PARTITION BY x ORDER BY y DESC NULLS LAST) FROM t2",
  };
  for (const std::string& sql : statements) {
    // Refusals come back as strings too, so two failing sides still have to agree on the message;
    // failing for different reasons is a mismatch.
    EXPECT_EQ(testing::names_or_error(catalog, sql), oracle.column_names(sql)) << sql;
  }
  for (const Difference& d : kDifferences) {
    EXPECT_EQ(testing::names_or_error(catalog, d.sql), d.ours) << d.sql;
    // Guards against stale entries. If SQLite comes to give our outcome, this fails, and the
    // statement belongs in the list above instead.
    EXPECT_NE(oracle.column_names(d.sql), d.ours) << "no longer a difference: " << d.sql;
  }
}

// The first result column of "SELECT <call> ..." as parsed.
struct ParsedCall {
  // Owns the syntax tree that call points into, so a ParsedCall has to stay alive for as long as
  // its call or a binder built on its tree is in use.
  StatementParse parsed;
  // Stays null when the first result column is not a function call.
  const Expr::Function* call = nullptr;
  Span span;
};

// Expects a SELECT whose first result column is the call to examine. It walks from the statement
// to its select, to the first core, to the first column, and records that expression and its span.
ParsedCall parse_call(const std::string& sql) {
  auto parsed = parser::parse_next_statement(sql, 0, Limits());
  EXPECT_TRUE(parsed.has_value()) << sql;
  // The parse result is moved into out before anything is looked up, so the pointer taken below
  // refers to the tree that is returned and not to the emptied local.
  ParsedCall out{std::move(*parsed), nullptr, {}};
  const auto* select = out.parsed.statement.as<ParsedStatement::Select>();
  const Ast& ast = out.parsed.ast;
  // std::get throws if the first core is not a plain SELECT, for example a VALUES list.
  const auto& body = std::get<SelectBody::Select>(ast.core(ast.select(select->select).first).body.value);
  const ExprId id = body.columns.front().expr;
  out.call = ast.expr(id).as<Expr::Function>();
  out.span = ast.expr_span(id);
  return out;
}

TEST(BindWindowDifferential, LikelihoodChecksMatchSqlite) {
  testing::SqliteOracle oracle;
  ASSERT_EQ(oracle.exec(kSchema), "");
  const StaticCatalog catalog = testing::query_catalog();
  // SQLite wants the second argument of likelihood() to be a floating-point literal from 0.0 to
  // 1.0. So 1.0, .25 and 1e-1 pass, while the integer 1, the negative and too large numbers, the
  // sum, the parameter and the quoted string are refused. The last calls check argument counts,
  // including likely() and unlikely(), which take one argument.
  const std::vector<std::string> calls = {
      "likelihood(a, 0.5)", "likelihood(a, 1.0)",  "likelihood(a, 0.0)",  "likelihood(a, .25)",
      "likelihood(a, 1e-1)", "likelihood(a, 1)",   "likelihood(a, -0.5)", "likelihood(a, 1.5)",
      "likelihood(a, 0.5 + 0)", "likelihood(a, ?)", "likelihood(a, '0.5')", "likelihood(a)",
      "likely(a)",          "unlikely(a)",         "unlikely(a, 0.5)",
  };
  for (const std::string& text : calls) {
    // Only SQLite needs the FROM clause, since it compiles the whole statement and has to resolve
    // a. Our side looks at the call alone, so an error from anything else in the statement would
    // show up as a mismatch.
    const std::string sql = "SELECT " + text + " FROM t1";
    ParsedCall c = parse_call(sql);
    ASSERT_NE(c.call, nullptr) << sql;
    // A new binder for each call, because expression ids are only meaningful within the tree they
    // were parsed into.
    Binding binder(catalog, c.parsed.ast, default_authorizer());
    auto checked = binder.check_likelihood(c.parsed.ast.folded(c.call->name), *c.call->arguments, c.span);
    // Success is turned into an empty string, so accepted calls and refused ones go through the
    // same comparison.
    EXPECT_EQ(checked ? std::string() : checked.error().message(), oracle.prepare_error(sql)) << sql;
  }
  // Deliberate difference: the count message names the function folded; SQLite shows it as written.
  ParsedCall c = parse_call("SELECT LIKELY(a, 1) FROM t1");
  Binding binder(catalog, c.parsed.ast, default_authorizer());
  auto checked = binder.check_likelihood(c.parsed.ast.folded(c.call->name), *c.call->arguments, c.span);
  // Checked before error() is read, as there is no error to read when the call was accepted.
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), "wrong number of arguments to function likely()");
  // Pins SQLite's side of the difference as well, so the test fails if the two messages ever
  // become the same.
  EXPECT_EQ(oracle.prepare_error("SELECT LIKELY(a, 1) FROM t1"), "wrong number of arguments to function LIKELY()");
}

TEST(BindWindowDifferential, SubtypeAnswersMatchSqlite) {
  // No schema is loaded here, because the arguments are all constants and the statements have no
  // FROM clause.
  testing::SqliteOracle oracle;
  const StaticCatalog catalog = testing::query_catalog();
  // The first five return JSON. json_type, json_valid and json_array_length belong to the same
  // family but return plain text or numbers, so a check on the name prefix would get them wrong.
  // The last two are ordinary literals.
  const std::vector<std::string> arguments = {
      "json_object('a', 1)", "json_array(1, 2)", "json('[1]')", "json_quote('x')", "json_set('{}', '$.a', 1)",
      "json_type('1')", "json_valid('1')", "json_array_length('[1]')", "1", "'text'",
  };
  for (const std::string& argument : arguments) {
    const std::string sql = "SELECT subtype(" + argument + ")";
    ParsedCall c = parse_call(sql);
    ASSERT_NE(c.call, nullptr) << sql;
    Binding binder(catalog, c.parsed.ast, default_authorizer());
    // bind_subtype takes the argument of subtype(), not the call itself, hence the first entry of
    // the argument list.
    auto bound = binder.bind_subtype(c.call->arguments->front());
    ASSERT_TRUE(bound.has_value()) << sql << ": " << bound.error().message();
    // For these arguments the answer has to be known when binding, so the result must be an
    // integer constant and not a call left for run time.
    const auto* constant = bound->as<BoundExpr::Integer>();
    ASSERT_NE(constant, nullptr) << sql;
    // The oracle puts the type in front of the value, so a constant 0 is compared as "integer:0".
    EXPECT_EQ("integer:" + std::to_string(constant->value), oracle.value(sql)) << sql;
  }
  // Deliberate difference: a binary JSON value answers 0 here (it is a blob,
  // recognised by its bytes); SQLite marks it with the JSON subtype as well.
  {
    ParsedCall c = parse_call("SELECT subtype(jsonb_object('a', 1))");
    Binding binder(catalog, c.parsed.ast, default_authorizer());
    auto bound = binder.bind_subtype(c.call->arguments->front());
    ASSERT_TRUE(bound.has_value());
    // Both sides are pinned here: our constant 0 and, on the next line, the value SQLite gives for
    // the same call.
    EXPECT_EQ(*bound, BoundExpr{BoundExpr::Integer{0}});
    EXPECT_EQ(oracle.value("SELECT subtype(jsonb_object('a', 1))"), "integer:74");
  }
  // json_extract returns JSON text or a plain value depending on the data: asked per row.
  ParsedCall c = parse_call("SELECT subtype(json_extract('{\"a\":[1]}', '$.a'))");
  Binding binder(catalog, c.parsed.ast, default_authorizer());
  auto bound = binder.bind_subtype(c.call->arguments->front());
  ASSERT_TRUE(bound.has_value());
  // With '{"a":[1]}' the path $.a yields an array, but other data could yield a plain number, so
  // no constant can be right for every row and the call has to survive binding.
  const auto* call = bound->as<BoundExpr::Function>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->func, ScalarFunction::Subtype);
  // Asserted first because the next line indexes into the list.
  ASSERT_EQ(call->arguments.size(), 1u);
  // The argument must be bound as a JSON node, so the call left for run time still has the
  // extraction itself to ask.
  EXPECT_NE(call->arguments[0].as<BoundExpr::Json>(), nullptr);
}

}  // namespace
}  // namespace qv::sql
