// Deeply nested statements on ordinary thread stacks: whatever the nesting,
// parsing and binding end in a depth error rather than a stack overflow on a
// thread with 1 MiB of stack or more. Each shape is parsed far past every
// limit, and the deepest nesting that still parses on that thread is bound
// there too.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sql/binder.h"
#include "sql/parser.h"
#include "sql/testing/big_stack.h"
#include "sql/testing/static_catalog.h"
#include "sql/tests/grammar_test_support.h"

namespace qv::sql {
namespace {

using testing::repeat;

struct Shape {
  const char* name;
  std::function<std::string(int)> text;  // the statement nested n deep
};

Shape wrapping(const char* name, std::string open, std::string close) {
  return {name, [open, close](int n) { return "SELECT " + repeat(open, n) + "1" + repeat(close, n); }};
}

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> kShapes = {
      wrapping("parentheses", "(", ")"),
      wrapping("unary minus", "- ", ""),
      wrapping("NOT", "NOT ", ""),
      wrapping("CASE", "CASE WHEN 1 THEN ", " END"),
      wrapping("scalar subquery", "(SELECT ", ")"),
      wrapping("IN list", "1 IN (", ")"),
      wrapping("function call", "abs(", ")"),
      wrapping("compound SELECT", "(SELECT 1 UNION SELECT ", ")"),
      wrapping("common table expression", "(WITH c AS (SELECT 1) SELECT ", ")"),
      {"parenthesised join",
       [](int n) { return "SELECT * FROM " + repeat("(t1 JOIN ", n) + "t2" + repeat(")", n); }},
      {"parenthesised FROM item", [](int n) { return "SELECT * FROM " + repeat("(", n) + "t1" + repeat(")", n); }},
      wrapping("BETWEEN", "1 BETWEEN 1 AND ", ""),
      {"COLLATE", [](int n) { return "SELECT 'a'" + repeat(" COLLATE nocase", n); }},
      wrapping("CAST", "CAST(", " AS INT)"),
      wrapping("EXISTS", "EXISTS (SELECT ", ")"),
      wrapping("ORDER BY in a call", "group_concat(1 ORDER BY ", ")"),
      {"left-deep sum", [](int n) { return "SELECT 1" + repeat(" + 1", n); }},
  };
  return kShapes;
}

bool is_depth_error(const std::string& message) {
  return message == "parser stack depth exceeded" || message == "expression tree depth exceeded";
}

// The parse error, or empty when the text parses.
std::string parse_error(const std::string& sql) { return testing::error_of(sql); }

// The bind error of a text that parses, or empty when it binds.
std::string bind_error(const std::string& sql) {
  static const auto catalog = testing::fixture_catalog();
  auto parsed = parser::parse_next_statement(sql, 0, Limits());
  if (!parsed) return "does not parse: " + parsed.error().message();
  Binder binder(catalog, parsed->ast, default_authorizer());
  binder.sql = sql;
  auto bound = binder.bind_statement(parsed->statement);
  return bound ? "" : bound.error().message();
}

// What binding the deepest statements may say besides succeeding: the depth
// errors and the limits and rules the binder applies to such nesting. The
// statement is parsed again a few frames deeper than where it was measured, so
// on a stack at the edge (large frames of a sanitizer build) that parse may
// end in the depth error itself.
bool is_expected_bind_error(const std::string& message) {
  return is_depth_error(message) || message == "does not parse: parser stack depth exceeded" ||
         message == "unsupported: too many levels of nested SELECT" ||
         message == "misuse of aggregate function group_concat()";
}

void check_shapes_on(std::size_t stack_bytes) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(std::string(shape.name) + " on " + std::to_string(stack_bytes >> 20) + " MiB");
    testing::run_with_big_stack(
        [&] {
          // Far past every limit.
          EXPECT_TRUE(is_depth_error(parse_error(shape.text(100000)))) << parse_error(shape.text(100000));
          // The deepest nesting that parses on this thread.
          int low = 1;
          int high = 3000;
          ASSERT_EQ(parse_error(shape.text(low)), "");
          while (low < high) {
            const int middle = low + (high - low + 1) / 2;
            const std::string error = parse_error(shape.text(middle));
            if (error.empty()) {
              low = middle;
            } else {
              EXPECT_TRUE(is_depth_error(error)) << middle << ": " << error;
              high = middle - 1;
            }
          }
          const std::string error = bind_error(shape.text(low));
          EXPECT_TRUE(error.empty() || is_expected_bind_error(error)) << low << ": " << error;
        },
        stack_bytes);
  }
}

TEST(StackDepth, EveryShapeEndsInAnErrorOnAOneMebibyteStack) { check_shapes_on(std::size_t{1} << 20); }

TEST(StackDepth, EveryShapeEndsInAnErrorOnAnEightMebibyteStack) { check_shapes_on(std::size_t{8} << 20); }

// The depth limits still come first where the stack is large: the parser's
// own limit ends parentheses nested 2,500 deep (the statement and the SELECT
// take two levels).
TEST(StackDepth, TheParserDepthLimitComesFirstOnALargeStack) {
  testing::run_with_big_stack([] {
    const Shape& parentheses = shapes().front();
    EXPECT_EQ(parse_error(parentheses.text(2497)), "");
    EXPECT_EQ(parse_error(parentheses.text(2498)), "parser stack depth exceeded");
  });
}

}  // namespace
}  // namespace qv::sql
