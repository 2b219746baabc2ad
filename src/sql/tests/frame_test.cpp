/*
 * Runs the SQL parser at three levels: statements taken one at a time from a script, a lone
 * expression, and single token operations on a Parser. A statement parse starts at a byte offset
 * and reports where the next one starts, so a script is read by feeding that offset back in, and
 * the syntax tree's arena can be passed along for reuse. Limits are handed to each parse, and the
 * tests lower them to reach the length and depth errors with short texts. In the token tests one
 * Parser keeps its position from call to call, so the order of the expectations matters.
 */
#include "sql/parser/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/testing/big_stack.h"

namespace qv::sql {
namespace {

using parser::parse_next_statement;

// Sums up a parse from offset 0 as "ok" or as the message followed by the byte where the error
// span starts, so that a table of cases can check both in one string.
std::string error_of(std::string_view sql, const Limits& limits = Limits()) {
  auto parsed = parse_next_statement(sql, 0, limits);
  if (parsed) return "ok";
  return parsed.error().message() + " @" + std::to_string(parsed.error().span().start);
}

TEST(Frame, ScriptsParseOneStatementAtATime) {
  const Limits limits;
  // The two positions differ: span covers the statement without its semicolon, while next lies
  // behind it. For "SELECT 1;SELECT 2" the first span is 0 to 8 and next is 9.
  struct Step {
    ParsedStatement::Kind kind;
    std::uint32_t next;
    Span span;
  };
  // A span starts at the offset the parse was given, not at the first token: COMMIT in "BEGIN;
  // COMMIT;" begins at 7, yet its span starts at 6. A lone semicolon counts as an empty statement,
  // so ";;SELECT 1" takes three steps.
  const struct {
    std::string_view sql;
    std::vector<Step> steps;
  } cases[] = {
      {"", {{ParsedStatement::Kind::Empty, 0, Span::make(0, 0)}}},
      {";", {{ParsedStatement::Kind::Empty, 1, Span::make(0, 0)}}},
      {"  -- note\n", {{ParsedStatement::Kind::Empty, 10, Span::make(0, 10)}}},
      {";;SELECT 1",
       {{ParsedStatement::Kind::Empty, 1, Span::make(0, 0)},
        {ParsedStatement::Kind::Empty, 2, Span::make(1, 1)},
        {ParsedStatement::Kind::Select, 10, Span::make(2, 10)}}},
      {"SELECT 1;SELECT 2",
       {{ParsedStatement::Kind::Select, 9, Span::make(0, 8)}, {ParsedStatement::Kind::Select, 17, Span::make(9, 17)}}},
      // The span runs to the token after the statement when the parser looked at it.
      {"SELECT 1 ; DELETE FROM t",
       {{ParsedStatement::Kind::Select, 10, Span::make(0, 9)}, {ParsedStatement::Kind::Delete, 24, Span::make(10, 24)}}},
      {"BEGIN; COMMIT;",
       {{ParsedStatement::Kind::Begin, 6, Span::make(0, 5)}, {ParsedStatement::Kind::Commit, 14, Span::make(6, 13)}}},
  };
  for (const auto& c : cases) {
    std::uint64_t at = 0;
    Ast arena;
    for (const Step& step : c.steps) {
      // The arena is moved in and comes back inside the result, so each step of a script reuses
      // the one before.
      auto parsed = parser::parse_next_statement_into(c.sql, at, limits, std::move(arena));
      ASSERT_TRUE(parsed.has_value()) << c.sql << ": " << parsed.error().message();
      EXPECT_EQ(parsed->statement.kind(), step.kind) << c.sql << " at " << at;
      EXPECT_EQ(parsed->next, step.next) << c.sql << " at " << at;
      EXPECT_EQ(parsed->span, step.span) << c.sql << " at " << at;
      at = parsed->next;
      arena = std::move(parsed->ast);
    }
    // The last step must end exactly at the end of the text, or part of the script was left
    // unread.
    EXPECT_EQ(at, c.sql.size()) << c.sql;
  }
}

TEST(Frame, ReusedArenaIsCleared) {
  const Limits limits;
  auto first = parse_next_statement("SELECT a, b, c FROM t", 0, limits);
  ASSERT_TRUE(first.has_value());
  // The first parse has to leave names behind (a, b, c and t), or the comparison below would show
  // nothing about clearing.
  ASSERT_GT(first->ast.name_count(), 3U);
  auto second = parser::parse_next_statement_into("SELECT x", 0, limits, std::move(first->ast));
  ASSERT_TRUE(second.has_value());
  auto fresh = parse_next_statement("SELECT x", 0, limits);
  ASSERT_TRUE(fresh.has_value());
  // Whole trees are compared, so anything left over from the first statement would show. Name ids
  // start again from 0 as well.
  EXPECT_EQ(second->ast, fresh->ast);
  EXPECT_EQ(second->ast.text(NameId(0)), "x");
}

TEST(Frame, Errors) {
  // A token that does not fit is quoted after "near"; a text that ends too early is reported as
  // incomplete at its end, as "DROP" is at 4. Text that cannot be scanned gives "unrecognized
  // token" at the start of the bad piece.
  const struct {
    std::string_view sql;
    std::string_view expected;
  } cases[] = {
      {"SELECT 1 2", "near \"2\": syntax error @9"},
      {"foo", "near \"foo\": syntax error @0"},
      {"'str'", "near \"'str'\": syntax error @0"},
      {"(", "near \"(\": syntax error @0"},
      {"DROP", "incomplete input, expected TABLE, INDEX, VIEW, or TRIGGER @4"},
      {"SELECT 1 FROM", "incomplete input, expected a name @13"},
      {"SELECT 'abc", "unrecognized token: \"'abc\" @7"},
      {"SELECT 1 ! 2", "unrecognized token: \"!\" @9"},
      {"SELECT 1; x", "ok"},  // only the first statement is parsed
      {"BEGIN COMMIT", "near \"COMMIT\": syntax error @6"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.sql), c.expected) << c.sql;
}

TEST(Frame, SqlLengthLimitCountsTheRestOfTheText) {
  Limits limits;
  limits.set(Limit::SqlLength, 10);
  // The whole text counts, not just the first statement: 18 bytes exceed the limit of 10, although
  // "SELECT 1" takes only 8.
  EXPECT_EQ(error_of("SELECT 1; SELECT 2", limits), "SQL statement length exceeded @0");
  EXPECT_EQ(error_of("SELECT 1", limits), "ok");
  // From a later offset only the rest counts, and the error names that offset.
  auto late = parse_next_statement("SELECT 1; SELECT 2", 9, limits);
  // From offset 9 there are 9 bytes left, which fits the limit. From offset 3 there are 15, which
  // does not.
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->statement.kind(), ParsedStatement::Kind::Select);
  auto early = parse_next_statement("SELECT 1; SELECT 2", 3, limits);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().span(), Span::at(3));
  // An offset past the end is an empty statement at the end.
  auto past = parse_next_statement("SELECT 1", 50, limits);
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(past->statement.kind(), ParsedStatement::Kind::Empty);
  EXPECT_EQ(past->next, 8U);
  EXPECT_EQ(past->span, Span::at(8));
}

// nested(2) gives "SELECT ((1))".
std::string nested(int depth) { return "SELECT " + std::string(depth, '(') + "1" + std::string(depth, ')'); }

TEST(Frame, DepthGuard) {
  // Find how deep a parenthesised expression may go under a small limit, then
  // check that one more pair fails at the token where the limit was passed.
  Limits limits;
  limits.set(Limit::ParserDepth, 20);
  int deepest = -1;
  // Stops at the first depth that fails, leaving the last one that passed in deepest. It stays at
  // -1 if even the text without parentheses is refused.
  for (int d = 0; d < 40; ++d) {
    if (!parse_next_statement(nested(d), 0, limits)) break;
    deepest = d;
  }
  ASSERT_GE(deepest, 1);
  // A depth below 20 also shows that the loop ended on a failure and not by running out at 40, so
  // deepest + 1 is known to fail.
  ASSERT_LT(deepest, 20);
  auto failure = parse_next_statement(nested(deepest + 1), 0, limits);
  ASSERT_FALSE(failure.has_value());
  EXPECT_EQ(failure.error().message(), "parser stack depth exceeded");
  // The error marks a point, an empty span, that lies inside the text.
  EXPECT_EQ(failure.error().span().start, failure.error().span().end);
  EXPECT_LT(failure.error().span().start, nested(deepest + 1).size());
  // The limit is read at each parse: raising it lets the same text through.
  limits.set(Limit::ParserDepth, 21);
  EXPECT_TRUE(parse_next_statement(nested(deepest + 1), 0, limits).has_value());
  // The dispatcher counts as the first level: with a limit of 1 nothing nests.
  limits.set(Limit::ParserDepth, 1);
  // An empty text needs no level beyond the dispatcher, while SELECT needs a second one.
  EXPECT_EQ(error_of("", limits), "ok");
  EXPECT_EQ(error_of("SELECT 1", limits), "parser stack depth exceeded @0");
}

TEST(Frame, DeepNestingFailsCleanlyUnderDefaultLimits) {
  testing::run_with_big_stack([] {
    const Limits limits;
    // Each shape nests through a different piece of grammar, and each is repeated 5000 times.
    // Prefix operators need no closing part, so their suffix is empty. The minus is followed by a
    // space because two in a row would start a comment.
    const struct {
      std::string prefix;
      std::string middle;
      std::string suffix;
    } shapes[] = {
        {"(", "1", ")"},
        {"- ", "1", ""},
        {"NOT ", "1", ""},
        {"(SELECT ", "1", ")"},
        {"CASE WHEN ", "1", " THEN 1 END"},
        {"f(", "1", ")"},
        {"x IN (", "1", ")"},
    };
    for (const auto& shape : shapes) {
      std::string sql = "SELECT ";
      for (int i = 0; i < 5000; ++i) sql += shape.prefix;
      sql += shape.middle;
      for (int i = 0; i < 5000; ++i) sql += shape.suffix;
      auto parsed = parse_next_statement(sql, 0, limits);
      ASSERT_FALSE(parsed.has_value()) << shape.prefix;
      const std::string message = parsed.error().message();
      // Which of the two depth limits is reached first depends on the shape, so either message
      // will do.
      EXPECT_TRUE(message == "parser stack depth exceeded" || message == "expression tree depth exceeded")
          << shape.prefix << ": " << message;
    }
    // Deeply parenthesised FROM lists hit the same guard.
    std::string from = "SELECT * FROM " + std::string(5000, '(') + "t" + std::string(5000, ')');
    auto parsed = parse_next_statement(from, 0, limits);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), "parser stack depth exceeded");
  });
}

// An expression has to fill the whole text: even a closing semicolon, which a statement may have,
// is an error here.
TEST(Frame, ParseExpression) {
  const Limits limits;
  auto sum = parser::parse_expression("1 + 2", limits);
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(sum->ast.expr(sum->root).kind(), Expr::Kind::Binary);
  const struct {
    std::string_view text;
    std::string_view message;
  } failures[] = {
      {"1 + 2 3", "near \"3\": syntax error"},
      {"", "incomplete input, expected an expression"},
      {"1;", "near \";\": syntax error"},
  };
  for (const auto& f : failures) {
    auto parsed = parser::parse_expression(f.text, limits);
    ASSERT_FALSE(parsed.has_value()) << f.text;
    EXPECT_EQ(parsed.error().message(), f.message) << f.text;
  }
  Limits none;
  // A bare "1" passes at the limit that refuses "SELECT 1", since no statement dispatcher takes up
  // a level; the parentheses need one more.
  none.set(Limit::ParserDepth, 1);
  auto shallow = parser::parse_expression("(1)", none);
  ASSERT_FALSE(shallow.has_value());
  EXPECT_EQ(shallow.error().message(), "parser stack depth exceeded");
  EXPECT_TRUE(parser::parse_expression("1", none).has_value());
}

TEST(Frame, Parameters) {
  const Limits limits;
  auto parsed = parse_next_statement("SELECT :a, ?3, ?, :a, ?70, $x", 0, limits);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  const ParameterMap& map = parsed->parameters;
  // The numbers run :a = 1, ?3 = 3, the bare ? = 4, :a again 1, ?70 = 70 and $x = 71. The count is
  // the highest number given out, not the number of different parameters, which is five.
  EXPECT_EQ(map.count, 71U);
  EXPECT_EQ(map.index_of(":a"), 1U);
  EXPECT_EQ(map.index_of("?3"), 3U);
  EXPECT_EQ(map.index_of("?70"), 70U);
  EXPECT_EQ(map.index_of("$x"), 71U);
  // A bare ? has a number but no name. That is why "?4" is not found either, although slot 4 is in
  // use.
  EXPECT_EQ(map.index_of("?"), std::nullopt);
  EXPECT_EQ(map.index_of("?4"), std::nullopt);
  EXPECT_EQ(map.index_of(":b"), std::nullopt);
  // ?3 comes last though it was written second: as in the map built by hand below, it is held as a
  // bit and not among the names, and the bits are listed after the names.
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {":a", 1}, {"?70", 70}, {"$x", 71}, {"?3", 3}};
  EXPECT_EQ(map.all_names(), expected);

  ParameterMap direct;
  direct.names = {{":a", 1}};
  // Bit n - 1 stands for ?n.
  direct.numbered = 1ULL << 2;  // ?3
  direct.count = 4;
  EXPECT_EQ(direct.all_names(), (std::vector<std::pair<std::string, std::uint32_t>>{{":a", 1}, {"?3", 3}}));
  // The digits are read as a number, so a leading zero makes no difference.
  EXPECT_EQ(direct.index_of("?03"), 3U);
}

TEST(Frame, TokenOperations) {
  const Limits limits;
  Parser p("\"Q\" . 'lit' 's' a.'b' .x", 0, limits);
  // Looking ahead scans lazily and past the end gives End at the text's length.
  EXPECT_EQ(p.peek_nth(1)->span, Span::make(4, 5));
  EXPECT_EQ(p.peek_nth(40)->kind, TokenKind::End);
  EXPECT_EQ(p.peek_nth(40)->span, Span::at(24));
  EXPECT_TRUE(*p.at_name());
  auto q = p.qualified_name();  // "Q" . 'lit': a string serves as the second name too
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(p.ast().text(*q->schema), "Q");
  EXPECT_EQ(p.ast().text(q->name), "lit");
  EXPECT_EQ(p.ast().name(q->name)->quote, Quote::Double);
  // The span covers only the last part of the name, 'lit' at 6 to 11, and leaves out the schema.
  EXPECT_EQ(q->span, Span::make(6, 11));
  EXPECT_FALSE(*p.at_name());  // a string literal is no name here
  auto lit = p.expect_name();  // but expect_name takes it, as a Double name
  ASSERT_TRUE(lit.has_value());
  EXPECT_EQ(p.ast().text(lit->name), "s");
  EXPECT_EQ(p.ast().name(lit->name)->quote, Quote::Double);
  auto a = p.qualified_name();  // a.'b'
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(p.ast().text(*a->schema), "a");
  EXPECT_EQ(p.ast().text(a->name), "b");
  EXPECT_TRUE(*p.peek_second_is_keyword(Keyword::Select) == false);
  // A failed expectation does not consume its token: two errors in a row name the same dot, which
  // expect_punct then takes.
  EXPECT_EQ(p.unexpected({"x"}).error().message(), "near \".\": syntax error");
  EXPECT_EQ(p.expect_keyword(Keyword::Select).error().message(), "near \".\": syntax error");
  EXPECT_TRUE(p.expect_punct(Punct::Dot).has_value());
  EXPECT_EQ(p.advance()->kind, TokenKind::Identifier);
  EXPECT_EQ(p.last_end(), 24U);
  // End is given but never consumed.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(p.advance()->kind, TokenKind::End);
  EXPECT_EQ(p.expect_name().error().message(), "incomplete input, expected a name");
  EXPECT_EQ(p.expect_punct(Punct::RParen).error().message(), "incomplete input, expected )");
  EXPECT_EQ(p.expect_keyword(Keyword::Table).error().message(), "incomplete input, expected TABLE");

  Parser q2("main.t, [x]", 0, limits);
  auto qn = q2.qualified_name();
  ASSERT_TRUE(qn.has_value());
  EXPECT_EQ(q2.ast().text(*qn->schema), "main");
  EXPECT_EQ(q2.ast().text(qn->name), "t");
  EXPECT_EQ(qn->span, Span::make(5, 6));

  // A token that cannot be scanned fails every operation that looks at it.
  Parser bad("a !", 0, limits);
  // The first token can be taken although the one after it cannot be scanned, because scanning
  // goes only as far as it is asked to.
  EXPECT_TRUE(bad.advance().has_value());
  EXPECT_EQ(bad.peek().error().message(), "unrecognized token: \"!\"");
  // The scan error takes the place of the syntax error that unexpected would otherwise report.
  EXPECT_EQ(bad.unexpected({"x"}).error().message(), "unrecognized token: \"!\"");
  EXPECT_EQ(bad.error_position(), Span::at(2));
}

TEST(Frame, CheckSubqueryGuard) {
  const Limits limits;
  Parser p("x", 0, limits);
  // The guard compares a SELECT count taken earlier with the present one. While the two are equal,
  // no subquery was met in between and the call passes.
  EXPECT_TRUE(p.forbid_check_subquery(p.selects(), Span::make(1, 2)).has_value());
  const auto before = p.selects();
  // Stands in for a SELECT parsed since the count was saved, which makes the same call fail with
  // the span it was given.
  p.count_select();
  auto refused = p.forbid_check_subquery(before, Span::make(1, 2));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "subqueries prohibited in CHECK constraints");
  EXPECT_EQ(refused.error().span(), Span::make(1, 2));
  p.set_check_subqueries_allowed(true);
  // With subqueries allowed, the same difference in counts passes, and check_subquery_seen reports
  // that there was one.
  EXPECT_TRUE(p.forbid_check_subquery(before, Span::make(1, 2)).has_value());
  EXPECT_TRUE(p.check_subquery_seen());
}

}  // namespace
}  // namespace qv::sql
