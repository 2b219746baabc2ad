// MATCH query parsing: precedence and associativity, phrases, prefixes, NEAR
// groups, column filters, the phrase order and every error text; nesting
// bounds and long operator chains.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ext/fts5/query.h"

namespace qv::vtab::fts5::expr {
namespace {

// Writes a phrase in a compact notation the tests compare as text: filter, then ^, then terms
// joined by + with * after a prefix term. With column 0 filtered, an initial phrase of a and
// prefix b gives {0}:^a+b*.
std::string render(const Phrase& p) {
  std::string out;
  // An empty column list is printed only when negated, so an unfiltered phrase stays bare while a
  // negated empty filter still shows up as a mismatch.
  if (!p.filter.columns.empty()) {
    out += p.filter.negated ? "-{" : "{";
    for (std::size_t i = 0; i < p.filter.columns.size(); ++i) out += (i ? " " : "") + std::to_string(p.filter.columns[i]);
    out += "}:";
  } else if (p.filter.negated) {
    out += "-{}:";
  }
  if (p.initial) out += "^";
  for (std::size_t i = 0; i < p.terms.size(); ++i) out += (i ? "+" : "") + p.terms[i].text + (p.terms[i].prefix ? "*" : "");
  return out;
}

// Spells out each operator with its operands in order, so precedence and associativity are visible
// in the string. It recurses once per tree level and is therefore kept to small trees; the long
// chains further down are never rendered.
std::string render(const QueryNode& n) {
  switch (n.kind) {
    case QueryNode::Kind::Phrase: return render(n.phrases[0]);
    case QueryNode::Kind::Near: {
      std::string out = "NEAR(";
      // Each phrase prints its own filter, which shows that a filter written before the group is
      // copied to every phrase inside it.
      for (std::size_t i = 0; i < n.phrases.size(); ++i) out += (i ? " " : "") + render(n.phrases[i]);
      return out + "," + std::to_string(n.distance) + ")";
    }
    case QueryNode::Kind::And: return "AND(" + render(*n.left) + ", " + render(*n.right) + ")";
    case QueryNode::Kind::Or: return "OR(" + render(*n.left) + ", " + render(*n.right) + ")";
    case QueryNode::Kind::Not: return "NOT(" + render(*n.left) + ", " + render(*n.right) + ")";
  }
  return {};
}

// Positions in this list are the numbers printed inside braces: Title is 0 and Body is 1. The
// capitals matter, since queries spell the names as title, TITLE and body and must still find
// them.
const std::vector<std::string> kColumns{"Title", "Body"};

// The tokenizer for an empty spec is built once and shared by all calls; one for a given spec
// lives only until this call returns, so callers look at nothing but the resulting Query.
Result<Query> parse(std::string_view text, std::string_view spec = "") {
  static auto tokenizer = tokenize::Tokenizer::named(tokenize::parse_tokenize_value(""));
  auto other = tokenize::Tokenizer::named(tokenize::parse_tokenize_value(spec));
  return Query::parse(text, spec.empty() ? *tokenizer : *other, kColumns);
}

TEST(Fts5Query, Trees) {
  // Some less obvious rows: a filter covers only the next phrase or parenthesis, so title : x y
  // leaves y unfiltered. Listed columns keep their order and repeats, as in {1 0 1}. A NEAR
  // distance of 4294967295 is kept, but 99999999999 falls back to the default 10. Phrases without
  // terms drop out, so a NOT "" is just a.
  const struct {
    std::string_view text;
    std::string_view tree;
  } kCases[] = {
      {"a OR b OR c", "OR(OR(a, b), c)"},
      {"a NOT b NOT c", "NOT(NOT(a, b), c)"},
      {"a OR b c", "OR(a, AND(b, c))"},
      {"a b NOT c", "NOT(AND(a, b), c)"}, {"a NOT b c", "NOT(a, AND(b, c))"},  // implicit AND binds tightest
      {"a AND b or c", "AND(a, AND(AND(b, or), c))"},  // operators are upper case
      {"(a OR b) AND c", "AND(OR(a, b), c)"},
      {"\"OR\" near", "AND(or, near)"},
      {"a + b", "a+b"}, {"a+b", "a+b"}, {"\"a b\"", "a+b"}, {"a\xC2\xA0" "b", "a+b"},  // a no-break space is part of a bare word
      {"a *", "a*"}, {"a * b", "AND(a*, b)"},
      {"\"hello wor\"*", "hello+wor*"},
      {"^a b", "AND(^a, b)"},
      {"a + \"...\" + b", "a+b"}, {"a + \"\" + b", "a+b"},
      {"\"ab\"cd", "AND(ab, cd)"}, {"a_b\x1A", "a+b"},
      {"\"it's\" \"it\"\"s\"", "AND(it+s, it+s)"},
      {"NEAR(a b)", "NEAR(a b,10)"},
      {"NEAR(a b, 3)", "NEAR(a b,3)"},
      {"NEAR(a b, 007)", "NEAR(a b,7)"},
      {"NEAR(a \"\" b)", "NEAR(a b,10)"},
      {"NEAR(a b, 99999999999)", "NEAR(a b,10)"},
      {"NEAR(a b, 4294967295)", "NEAR(a b,4294967295)"},
      {"a \"\"", "a"}, {"\"\" OR a", "a"}, {"a NOT \"\"", "a"}, {"x\0y", "x"},
      {"NEAR a", "AND(near, a)"},
      {"a + NEAR", "a+near"},
      {"title : x", "{0}:x"}, {"TITLE:x", "{0}:x"},
      {"title : (x OR y)", "OR({0}:x, {0}:y)"},
      {"title : x y", "AND({0}:x, y)"},
            {"-{title} : x", "-{0}:x"},
      {"\"body\" : x", "{1}:x"},
      {"{body title body}: NEAR(x y, 2)", "NEAR({1 0 1}:x {1 0 1}:y,2)"},
      {"Café", "cafe"},
  };
  for (const auto& c : kCases) {
    auto q = parse(c.text);
    // The streamed text is evaluated only when the assertion fails, so error() is never asked of a
    // successful result.
    ASSERT_TRUE(q.has_value()) << c.text << ": " << q.error().to_string();
    EXPECT_EQ(render(q->tree()), c.tree) << c.text;
  }
}

// Phrases are listed in the order of the query text, whatever the shape of the tree, and those of
// a NEAR group count one by one.
TEST(Fts5Query, PhraseNumbersRunLeftToRight) {
  auto q = parse("(a OR NEAR(b c)) NOT d");
  ASSERT_TRUE(q.has_value());
  std::vector<std::string> texts;
  for (const Phrase& p : q->phrases()) texts.push_back(render(p));
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(Fts5Query, Errors) {
  // An empty token stands for the end of the text: a OR fails near "" because its right operand
  // never comes.
  const auto near = [](std::string_view token) { return "fts5: syntax error near \"" + std::string(token) + "\""; };
  const struct {
    std::string_view text;
    std::string message;
  } kCases[] = {
      {"", near("")}, {"  \t", near("")}, {"NOT a", near("NOT")}, {"a AND NOT b", near("NOT")},
      {"a OR", near("")}, {"a AND", near("")}, {"^", near("")}, {"^^a", near("^")},
      {"a ... b", near(".")}, {"e.g.", near(".")}, {"NEAR(a AND b)", near("AND")}, {"-'x'", near("'")},
      {"title :", near("")}, {"a )", near(")")}, {"a , b", near(",")}, {"a + ", near("")},
      {"(a , b)", near(",")}, {"(a", near("")}, {"()", near(")")},
      {"'single'", near("'")}, {"'abc", near("'")}, {"don't", near("'")}, {"a#b", near("#")},
      {"\"abc", "unterminated string"},
      {"NEAR()", near(")")}, {"NEAR(a b", near("")}, {"NEAR(a b, 3", near("")}, {"NEAR(a b, 3 4)", near("4")},
      {"NEAR(a b,)", near(")")}, {"NEAR(^a b)", near("^")}, {"near(a b)", near("near")}, {"a (b)", near("a")},
      {"NEAR(a b, x)", "expected integer, got \"x\""}, {"NEAR(a b, \"2\")", "expected integer, got \"\"2\"\""},
      {"-body", near("")}, {"{title} x", near("x")}, {"{} : x", near("}")},
      {"title:title:x", near(":")}, {"(a OR b) c", near("c")}, {"title:(a) b", near("b")}, {"{title body} : body : x", near(":")},
      {"-nosuch", "no such column: nosuch"}, {"x:y", "no such column: x"}, {"a-b", "no such column: b"},
      {"{title 'body'} : x", near("'")}, {"{title", near("")},
  };
  // Column names are looked up before the missing colon is noticed: -nosuch reports the unknown
  // column, while -body, a known one, fails at the end of the text.
  for (const auto& c : kCases) {
    auto q = parse(c.text);
    ASSERT_FALSE(q.has_value()) << c.text;
    EXPECT_EQ(q.error().extended_code, 1) << c.text;
    EXPECT_EQ(q.error().message(), c.message) << c.text;
    EXPECT_EQ(q.error().detail(), c.message) << c.text;
  }
}

// Phrases without terms match nothing: alone, under an explicit AND, on the
// left of a NOT, or as the only phrases of a NEAR group.
TEST(Fts5Query, QueriesOfPhrasesWithoutTermsMatchNothing) {
  for (std::string_view text : {"\"\"", "\"+\"", "\"\" AND a", "a AND (\"\")", "\"\" NOT a", "NEAR(\"\")",
                                "title:\"\"", "^\"\"", "\"\"*", "(\"\" OR \"\") AND a", "a b AND \"\""}) {
    auto q = parse(text);
    ASSERT_TRUE(q.has_value()) << text << ": " << q.error().to_string();
    EXPECT_TRUE(q->matches_nothing()) << text;
    // Terms on the other side go too: "" AND a keeps no phrase for a, although a itself parsed.
    EXPECT_TRUE(q->phrases().empty()) << text;
  }
}

TEST(Fts5Query, ColumnFilterAdmits) {
  // An empty list admits every column, negated or not. Otherwise negation flips membership: {1}
  // rejects 0 and admits 1, negated {1} does the opposite, and a repeated column changes nothing.
  EXPECT_TRUE((ColumnFilter{{}, false}).admits(3));
  EXPECT_TRUE((ColumnFilter{{}, true}).admits(3));
  EXPECT_TRUE((ColumnFilter{{1, 1}, false}).admits(1));
  EXPECT_FALSE((ColumnFilter{{1}, false}).admits(0));
  EXPECT_FALSE((ColumnFilter{{1}, true}).admits(1));
  EXPECT_TRUE((ColumnFilter{{1}, true}).admits(0));
}

TEST(Fts5Query, NestingBoundAndLongChains) {
  // Exactly kMaxNesting parentheses must parse and one more must fail, which pins the bound from
  // both sides.
  const auto nested = [](std::size_t depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); };
  EXPECT_TRUE(parse(nested(kMaxNesting)).has_value());
  auto deep = parse(nested(kMaxNesting + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "fts5: parser stack overflow");
  std::string filters;
  // A filter takes a level of its own besides its parenthesis. Were the bound 10, this would write
  // 6 pairs: 6 parentheses alone would fit, but 12 levels do not. The parentheses stay open, so
  // the overflow has to be reported before the end of the text is reached.
  for (std::size_t i = 0; i <= kMaxNesting / 2; ++i) filters += "title:(";
  EXPECT_EQ(parse(filters + "x").error().message(), "fts5: parser stack overflow");
  // Long chains parse, list their phrases and free without deep recursion.
  for (std::string_view op : {" OR ", " ", " NOT "}) {
    std::string text = "a";
    // One a and 100,000 b make the 100,001 phrases expected below. The operators group to the
    // left, so the tree is about as deep as the chain is long, and q is freed at the end of each
    // round.
    for (int i = 0; i < 100'000; ++i) text.append(op).append("b");
    auto q = parse(text);
    ASSERT_TRUE(q.has_value()) << op;
    EXPECT_EQ(q->phrases().size(), 100'001u);
  }
}

TEST(Fts5Query, TokenizerShapesTerms) {
  // The quotes are needed because a bare dot is a syntax error. Inside them the tokenizer decides:
  // unicode61 splits at the dot into two terms, and with the dot as a token character it stays
  // one.
  auto q = parse("\"x.y\"", "unicode61");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(render(q->tree()), "x+y");
  auto kept = parse("\"x.y\"", "unicode61 tokenchars .");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(render(kept->tree()), "x.y");
  // The prefix mark survives stemming and applies to the stem, so running* becomes run*.
  auto stemmed = parse("running*", "porter");
  ASSERT_TRUE(stemmed.has_value());
  EXPECT_EQ(render(stemmed->tree()), "run*");
}

}  // namespace
}  // namespace qv::vtab::fts5::expr
