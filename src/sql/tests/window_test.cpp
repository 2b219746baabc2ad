// Window definitions after OVER and in the WINDOW clause.

#include <gtest/gtest.h>

#include "sql/tests/grammar_test_support.h"

namespace qv::sql {
namespace {

using testing::expression_and_render;
using testing::RenderCase;

TEST(WindowParser, Definitions) {
  // Rendering writes the frame out in full. A frame given by its start alone gets CURRENT ROW as
  // its end, so ROWS 5 PRECEDING becomes BETWEEN 5 PRECEDING AND CURRENT ROW, and EXCLUDE NO
  // OTHERS disappears because it is the default. The parser accepts bounds in an impossible order,
  // and a bound may be an expression: 2 + 1 comes back as (Add 2 1).
  const RenderCase cases[] = {
      {"f() OVER w", "f() OVER w"},
      {"f() OVER (w)", "f() OVER (w)"},
      {"f() OVER ()", "f() OVER ()"},
      {"f() OVER (w ORDER BY x)", "f() OVER (w ORDER BY x)"},
      {"f() OVER (PARTITION BY a, b)", "f() OVER (PARTITION BY a, b)"},
      {"f() OVER (ROWS 5 PRECEDING)", "f() OVER (ROWS BETWEEN 5 PRECEDING AND CURRENT ROW)"},
      {"f() OVER (RANGE UNBOUNDED PRECEDING)", "f() OVER (RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)"},
      {"f() OVER (ORDER BY x GROUPS BETWEEN 1 PRECEDING AND 1 FOLLOWING EXCLUDE CURRENT ROW)",
       "f() OVER (ORDER BY x GROUPS BETWEEN 1 PRECEDING AND 1 FOLLOWING EXCLUDE CURRENT ROW)"},
      {"f() OVER (ROWS BETWEEN UNBOUNDED FOLLOWING AND UNBOUNDED PRECEDING)",
       "f() OVER (ROWS BETWEEN UNBOUNDED FOLLOWING AND UNBOUNDED PRECEDING)"},
      {"f() OVER (ROWS CURRENT ROW EXCLUDE GROUP)", "f() OVER (ROWS BETWEEN CURRENT ROW AND CURRENT ROW EXCLUDE GROUP)"},
      {"f() OVER (ROWS 1 FOLLOWING EXCLUDE TIES)", "f() OVER (ROWS BETWEEN 1 FOLLOWING AND CURRENT ROW EXCLUDE TIES)"},
      {"f() OVER (ROWS 1 PRECEDING EXCLUDE NO OTHERS)", "f() OVER (ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)"},
      {"f() OVER (\"first\" PARTITION BY a ORDER BY b DESC RANGE BETWEEN CURRENT ROW AND 2 + 1 FOLLOWING)",
       "f() OVER (\"first\" PARTITION BY a ORDER BY b DESC RANGE BETWEEN CURRENT ROW AND (Add 2 1) FOLLOWING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(expression_and_render(c.sql), c.expected) << c.sql;
}

TEST(WindowParser, Failures) {
  // The number after @ is the byte offset of the token that could not be accepted: in f() OVER
  // (ROWS 1) the closing parenthesis is byte 16. When the input ends too early it is the length of
  // the text, 8 for f() OVER. A lone rows is read as the start of a frame and not as a window
  // name.
  const RenderCase cases[] = {
      {"f() OVER (ORDER BY x EXCLUDE TIES)", "error: near \"EXCLUDE\": syntax error @21"},
      {"f() OVER (ROWS CURRENT)", "error: near \")\": syntax error @22"},
      {"f() OVER (ROWS UNBOUNDED)", "error: near \")\": syntax error @24"},
      {"f() OVER (ROWS 1 PRECEDING EXCLUDE NO)", "error: near \")\": syntax error @37"},
      {"f() OVER (ROWS 1 PRECEDING EXCLUDE x)", "error: near \"x\": syntax error @35"},
      {"f() OVER (rows)", "error: near \")\": syntax error @14"},
      {"f() OVER (ROWS BETWEEN 1 PRECEDING 2 FOLLOWING)", "error: near \"2\": syntax error @35"},
      {"f() OVER (ROWS 1)", "error: near \")\": syntax error @16"},
      {"f() OVER (PARTITION a)", "error: near \"a\": syntax error @20"},
      {"f() OVER", "error: incomplete input, expected a name @8"},
      {"f() OVER (ORDER BY x", "error: incomplete input, expected ) @20"},
  };
  for (const auto& c : cases) EXPECT_EQ(expression_and_render(c.sql), c.expected) << c.sql;
}

TEST(WindowParser, SpansAndBareNames) {
  auto parsed = parser::parse_expression("f() OVER win + g() OVER ( ORDER BY x )", Limits());
  ASSERT_TRUE(parsed);
  const auto& windows = parsed->ast.windows();
  // This must stop the test on failure, since the checks below index both entries.
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_TRUE(windows[0].bare_name);
  // The span covers the name win alone, bytes 9 to 11, with the end exclusive.
  EXPECT_EQ(windows[0].span, (Span{9, 12}));
  EXPECT_FALSE(windows[1].bare_name);
  // For a definition in parentheses the span includes both of them, from byte 24 through byte 37.
  EXPECT_EQ(windows[1].span, (Span{24, 38}));
  // With no frame written, unit and end stay empty, while exclude still reads as its default.
  EXPECT_FALSE(windows[1].unit);
  EXPECT_FALSE(windows[1].end);
  EXPECT_EQ(windows[1].exclude, FrameExclude::NoOthers);
}

}  // namespace
}  // namespace qv::sql
