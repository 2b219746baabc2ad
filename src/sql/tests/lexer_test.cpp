/*
 * Checks the SQL lexer from outside. Most texts go through `lex`, which turns a token stream into
 * strings so that a whole stream, or its first failure, compares as one list; the other tests
 * drive a Lexer by hand where spans, positions or repeated calls matter. A token holds a span and
 * not its text, so the calls that give text back take the same SQL string again. Unquoting, blob
 * bytes, line and column, and the text shown for an illegal token are checked with tables of
 * inputs and results.
 */
#include "sql/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::sql {
namespace {

// Renders the tokens of a text as "Kind:text" (punctuation as "P<code>:text",
// keywords as "K<code>", quoted identifiers with their quote) up to End, or
// "error <kind> @<offset>" for the first failure.
std::vector<std::string> lex(std::string_view sql) {
  std::vector<std::string> out;
  Lexer lexer = Lexer::at(sql, 0);
  // The bound turns a lexer that stops advancing into a test failure instead of a hang. A text
  // must reach End within 1000 calls, so it may hold at most 999 tokens.
  for (int guard = 0; guard < 1000; ++guard) {
    auto token = lexer.next_token();
    if (!token) {
      // Tokens read before the failure stay in the list: "x 'abc" gives Identifier:x and then the
      // error at byte 2.
      out.push_back("error " + std::string(lex_error_kind_name(token.error().kind)) + " @" +
                    std::to_string(token.error().offset));
      return out;
    }
    // End adds nothing, so blank text gives an empty list. An unclosed block comment does too: in
    // the token stream it counts as blanks up to the end and not as an error.
    if (token->kind == TokenKind::End) return out;
    std::string text(token->text(sql));
    switch (token->kind) {
      case TokenKind::Punct: out.push_back("P" + std::to_string(token->code) + ":" + text); break;
      // The spelling is left out, so select and SeLeCt both give K123.
      case TokenKind::Keyword: out.push_back("K" + std::to_string(token->code)); break;
      case TokenKind::Identifier:
        // A quoted name is labelled by its quote and a bare one by the word Identifier, so the
        // table can tell "a" from a.
        out.push_back(std::string(token->quote == Quote::Bare ? "Identifier" : quote_name(token->quote)) + ":" + text);
        break;
      // Strings, blobs, numbers and parameters show their raw text, with quotes and prefixes still
      // on.
      default: out.push_back(std::string(token_kind_name(token->kind)) + ":" + text); break;
    }
  }
  ADD_FAILURE() << "lexer did not reach the end of " << sql;
  return out;
}

using V = std::vector<std::string>;

// `sql` views a string literal, which outlives the table; the tokens are owned strings.
struct Case {
  std::string_view sql;
  V tokens;
};

// In blobs, a missing closing quote outranks bad digits: x'0a is unterminated, x'0' is malformed.
// The x must touch the quote and stand alone, so "x 'ab'" and "xx'ab'" give a name and a string.
// In parameters, a parenthesised suffix belongs to $ names but not to : names, and an unclosed one
// runs to the end of the text. "$a::b" stops after $a, and the colon at 2 fails because no name
// follows it directly.
TEST(Lexer, TokensAndFailures) {
  // A number followed by name bytes fails as a whole (12abc), but a second dot starts a new
  // number: 1.2.3 is 1.2 and .3. An underscore must stand between two digits, so 1_, 1__0 and 1._5
  // fail. After ? it ends the parameter instead, so ?1_ is ?1 and the name _.
  const Case cases[] = {
      // Whitespace and comments only.
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"-- only a comment", {}},
      {"/* unclosed comment", {}},
      {"/*/ still inside */ 1", {"Integer:1"}},
      {"1 -- tail\n2 /* a */ 3", {"Integer:1", "Integer:2", "Integer:3"}},
      // Quotes.
      {"\"a\"\"b\" `c``d` [e\"f] 'g''h'", {"Double:\"a\"\"b\"", "Backtick:`c``d`", "Bracket:[e\"f]", "String:'g''h'"}},
      {"[abc", {"error UnterminatedQuote @0"}},
      {"x 'abc", {"Identifier:x", "error UnterminatedQuote @2"}},
      {"\"abc", {"error UnterminatedQuote @0"}},
      {"`abc", {"error UnterminatedQuote @0"}},
      // Blobs.
      {"X'AbCd'", {"Blob:X'AbCd'"}},
      {"x''", {"Blob:x''"}},
      {"x'0'", {"error MalformedBlob @0"}},
      {"x'0g'", {"error MalformedBlob @0"}},
      {"x'0a", {"error UnterminatedQuote @0"}},
      {"x'", {"error UnterminatedQuote @0"}},
      {"x 'ab'", {"Identifier:x", "String:'ab'"}},
      {"xx'ab'", {"Identifier:xx", "String:'ab'"}},
      // Numbers.
      {"0x1_F 0XaB", {"Integer:0x1_F", "Integer:0XaB"}},
      {"0x", {"error MalformedNumber @0"}},
      {"0x_1", {"error MalformedNumber @0"}},
      {"0x1g", {"error MalformedNumber @0"}},
      {"0x1_", {"error MalformedNumber @0"}},
      {"1_000 12", {"Integer:1_000", "Integer:12"}},
      {"1. .5 1.e5 2E+3 1.5e-1_0", {"Float:1.", "Float:.5", "Float:1.e5", "Float:2E+3", "Float:1.5e-1_0"}},
      {"1e", {"error MalformedNumber @0"}},
      {"1e+", {"error MalformedNumber @0"}},
      {"12abc", {"error MalformedNumber @0"}},
      {"1_", {"error MalformedNumber @0"}},
      {"1__0", {"error MalformedNumber @0"}},
      {"1._5", {"error MalformedNumber @0"}},
      {"1.2.3", {"Float:1.2", "Float:.3"}},
      {"1+2", {"Integer:1", "P5:+", "Integer:2"}},
      {"a.b .x", {"Identifier:a", "P4:.", "Identifier:b", "P4:.", "Identifier:x"}},
      // Parameters.
      {"? ?12 ?1_2", {"Parameter:?", "Parameter:?12", "Parameter:?1_2"}},
      {"?_1", {"Parameter:?", "Identifier:_1"}},
      {"?1_", {"Parameter:?1", "Identifier:_"}},
      {": x", {"error MalformedParameter @0"}},
      {"@", {"error MalformedParameter @0"}},
      {":a(b)", {"Parameter::a", "P0:(", "Identifier:b", "P1:)"}},
      {"$a(b) $(x y) $a(c", {"Parameter:$a(b)", "Parameter:$(x y)", "Parameter:$a(c"}},
      {"$a::b", {"Parameter:$a", "error MalformedParameter @2"}},
      {"@a$b :1", {"Parameter:@a$b", "Parameter::1"}},
      // Punctuation.
      {"!", {"error UnrecognisedByte @0"}},
      {"a # b", {"Identifier:a", "error UnrecognisedByte @2"}},
      {"== = != <>", {"P10:==", "P10:=", "P11:!=", "P11:<>"}},
      {"a<-b", {"Identifier:a", "P12:<", "P6:-", "Identifier:b"}},
      {"x<=>y", {"Identifier:x", "P25:<=>", "Identifier:y"}},
      {"<-> <=> <#> <+> <~> <%>", {"P24:<->", "P25:<=>", "P26:<#>", "P27:<+>", "P28:<~>", "P29:<%>"}},
      {"<#", {"P12:<", "error UnrecognisedByte @1"}},
      {"<= >= << >> -> ->> || | & ~ % / * ; ,",
       {"P13:<=", "P15:>=", "P16:<<", "P17:>>", "P22:->", "P23:->>", "P21:||", "P19:|", "P18:&", "P20:~", "P9:%",
        "P8:/", "P7:*", "P3:;", "P2:,"}},
      // Words.
      {"select SeLeCt", {"K123", "K123"}},
      {"a$b \xCE\xB1\xCE\xB2\xCE\xB3 _x", {"Identifier:a$b", "Identifier:\xCE\xB1\xCE\xB2\xCE\xB3", "Identifier:_x"}},
      {"true FALSE", {"Identifier:true", "Identifier:FALSE"}},
  };
  for (const Case& c : cases) {
    // EXPECT lets the loop go on, so one run reports all the texts that differ.
    EXPECT_EQ(lex(c.sql), c.tokens) << "text: " << c.sql;
  }
}

// Asking again after the end or after a failure gives the same answer and does not move the lexer.
TEST(Lexer, EndAndFailuresRepeat) {
  {
    Lexer lexer = Lexer::at("  1 ", 0);
    ASSERT_TRUE(lexer.next_token().has_value());
    for (int i = 0; i < 3; ++i) {
      auto end = lexer.next_token();
      ASSERT_TRUE(end.has_value());
      EXPECT_EQ(end->kind, TokenKind::End);
      // The text has four bytes and the trailing blank is passed, so End is the empty span at 4.
      EXPECT_EQ(end->span, Span::at(4));
    }
  }
  {
    Lexer lexer = Lexer::at("a  !b", 0);
    ASSERT_TRUE(lexer.next_token().has_value());
    for (int i = 0; i < 2; ++i) {
      auto failure = lexer.next_token();
      ASSERT_FALSE(failure.has_value());
      EXPECT_EQ(failure.error(), (LexError{LexErrorKind::UnrecognisedByte, 3}));
      EXPECT_EQ(lexer.position(), 3U);  // the blanks before it are passed
    }
  }
  // A lexer may start anywhere; an offset past the end is clamped.
  Lexer late = Lexer::at("SELECT 1", 7);
  // Spans count from the start of the text and not from the starting offset: the 1 lies at 7 to 8.
  EXPECT_EQ(late.next_token()->span, Span::make(7, 8));
  Lexer past = Lexer::at("abc", 99);
  EXPECT_EQ(past.next_token()->span, Span::at(3));
}

TEST(Lexer, TokenAttributes) {
  const std::string_view sql = "\"q\" [b] from";
  Lexer lexer = Lexer::at(sql, 0);
  // The three results are read unchecked, which holds because this text has three well-formed
  // tokens.
  const Token dq = *lexer.next_token();
  const Token br = *lexer.next_token();
  const Token kw = *lexer.next_token();
  EXPECT_EQ(dq.quote, Quote::Double);
  EXPECT_EQ(br.quote, Quote::Bracket);
  EXPECT_EQ(kw.kind, TokenKind::Keyword);
  EXPECT_EQ(kw.keyword(), Keyword::From);
  EXPECT_EQ(kw.quote, Quote::Bare);
  EXPECT_TRUE(dq.may_serve_as_name());
  EXPECT_FALSE(kw.may_serve_as_name());
  // Keyword and punctuation codes share the `code` field, and a keyword must not pass for
  // punctuation.
  EXPECT_FALSE(kw.is(Punct::LParen));
  // A span outside the text reads as empty.
  EXPECT_EQ((Token{Span::make(5, 2), TokenKind::Identifier, 0, Quote::Bare}.text(sql)), "");
  // An end of 99 over a 12-byte text empties the result; it is not cut to the text, as a starting
  // offset is.
  EXPECT_EQ((Token{Span::make(0, 99), TokenKind::Identifier, 0, Quote::Bare}.text(sql)), "");
}

// Every byte value either continues a bare word or ends it, as is_name_byte says.
TEST(Lexer, WordsEndAtTheFirstNonNameByte) {
  // The counter is wider than a byte, since an unsigned char would wrap before 256 and never end
  // the loop.
  for (unsigned b = 0; b < 256; ++b) {
    const auto c = static_cast<unsigned char>(b);
    const bool name = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '$' || c >= 0x80;
    EXPECT_EQ(lexer::is_name_byte(c), name) << "byte " << b;
    // The byte sits between ab and cd: a name byte makes one word of five bytes, any other cuts it
    // at two. Byte 0 is covered as well, because it is appended as a char and not read from a C
    // string.
    const std::string sql = std::string("ab") + static_cast<char>(c) + "cd";
    Lexer lexer = Lexer::at(sql, 0);
    const auto token = lexer.next_token();
    ASSERT_TRUE(token.has_value()) << "byte " << b;
    EXPECT_EQ(token->kind, TokenKind::Identifier) << "byte " << b;
    EXPECT_EQ(token->span, Span::make(0, name ? 5 : 2)) << "byte " << b;
  }
}

TEST(Lexer, SpansSaturate) {
  // Cut to 32 bits, 0x1'0000'0005 would be 5 and the span would look empty; it stops at the
  // largest value instead.
  EXPECT_EQ(Span::make(5, 0x1'0000'0005ULL), (Span{5, 0xFFFFFFFFU}));
  EXPECT_EQ(Span::at(0xFFFFFFFFULL), (Span{0xFFFFFFFFU, 0xFFFFFFFFU}));
  // `to` takes the smaller start and the larger end, so the order of the two spans does not matter
  // here.
  EXPECT_EQ(Span::make(4, 6).to(Span::make(2, 5)), Span::make(2, 6));
}

TEST(Lexer, Unquoting) {
  struct UnquoteCase {
    std::string_view text;
    char quote;
    std::string_view expected;
    // True when a new string had to be built. A quote inside is enough: 'a'b' is owned although
    // nothing in it is undoubled.
    bool owned;
  };
  const UnquoteCase cases[] = {
      {"'abc'", '\'', "abc", false}, {"'it''s'", '\'', "it's", true}, {"\"a\"\"\"", '"', "a\"", true},
      {"'a'b'", '\'', "a'b", true},  // a lone quote inside stays
      {"'", '\'', "", false},        {"", '\'', "", false},           {"''", '\'', "", false},
  };
  for (const auto& c : cases) {
    // A single quote mark and an empty text are shorter than a pair of quotes and must give an
    // empty view.
    auto result = lexer::unquote(c.text, c.quote);
    EXPECT_EQ(result.view(), c.expected) << c.text;
    EXPECT_EQ(result.is_owned(), c.owned) << c.text;
  }

  const std::string_view sql = "\"a\"\"b\" `c``d` [x\"\"y] plain SELECT 'it''s' x'0aFF' 7";
  Lexer lx = Lexer::at(sql, 0);
  std::vector<Token> tokens;
  for (auto t = lx.next_token(); t && t->kind != TokenKind::End; t = lx.next_token()) tokens.push_back(*t);
  // The loop above also stops at a failure, so the count has to hold before tokens are indexed.
  ASSERT_EQ(tokens.size(), 8U);
  EXPECT_EQ(lexer::identifier_text(sql, tokens[0]).view(), "a\"b");
  EXPECT_EQ(lexer::identifier_text(sql, tokens[1]).view(), "c`d");
  EXPECT_EQ(lexer::identifier_text(sql, tokens[2]).view(), "x\"\"y");  // nothing undoubled in brackets
  EXPECT_EQ(lexer::identifier_text(sql, tokens[3]).view(), "plain");
  EXPECT_EQ(lexer::identifier_text(sql, tokens[4]).view(), "SELECT");
  EXPECT_EQ(lexer::string_text(sql, tokens[5]).view(), "it's");
  EXPECT_EQ(lexer::identifier_text(sql, tokens[7]).view(), "7");  // other kinds: raw text
  EXPECT_EQ(lexer::blob_bytes(sql, tokens[6]), (std::vector<std::uint8_t>{0x0A, 0xFF}));
}

TEST(Lexer, LineAndColumn) {
  const std::string_view sql = "ab\ncd\n\nx";
  const struct {
    std::uint64_t offset;
    lexer::LineColumn expected;
  } cases[] = {{0, {1, 1}}, {2, {1, 3}}, {3, {2, 1}}, {6, {3, 1}}, {7, {4, 1}}, {8, {4, 2}}, {1000, {4, 2}}};
  for (const auto& c : cases) EXPECT_EQ(lexer::line_and_column(sql, c.offset), c.expected) << c.offset;
}

// How far the text reaches depends on the kind. An open quote, comment or blob runs to the end, a
// closed blob to its quote, and a bad number over the name bytes that follow, which is why 1e+
// shows 1e. An offset past the end gives an empty text.
TEST(Lexer, IllegalTokenText) {
  const struct {
    std::string_view sql;
    std::uint64_t offset;
    LexErrorKind kind;
    std::string_view expected;
  } cases[] = {
      {"abc 'def", 4, LexErrorKind::UnterminatedQuote, "'def"},
      {"a /* b", 2, LexErrorKind::UnterminatedComment, "/* b"},
      {"a ! b", 2, LexErrorKind::UnrecognisedByte, "!"},
      {"a :", 2, LexErrorKind::MalformedParameter, ":"},
      {"x'0g1' + 1", 0, LexErrorKind::MalformedBlob, "x'0g1'"},
      {"x'012", 0, LexErrorKind::MalformedBlob, "x'012"},
      {"12abc+1", 0, LexErrorKind::MalformedNumber, "12abc"},
      {"1.5e3x_y z", 0, LexErrorKind::MalformedNumber, "1.5e3x_y"},
      {"0x1g2 ", 0, LexErrorKind::MalformedNumber, "0x1g2"},
      {"1e+", 0, LexErrorKind::MalformedNumber, "1e"},
      {"abc", 10, LexErrorKind::UnrecognisedByte, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lexer::illegal_token_text(c.sql, c.offset, c.kind), c.expected) << c.sql;
  }
}

TEST(Lexer, SameTokenKind) {
  const std::string_view sql = "a \"a\" b SELECT select FROM 'x' 'y' ( ) 1 2.0";
  Lexer lx = Lexer::at(sql, 0);
  std::vector<Token> t;
  for (auto tok = lx.next_token(); tok && tok->kind != TokenKind::End; tok = lx.next_token()) t.push_back(*tok);
  // The indices below rely on these twelve tokens, counted in the order of the text.
  ASSERT_EQ(t.size(), 12U);
  EXPECT_TRUE(same_token_kind(t[0], t[2]));    // bare identifiers, text ignored
  EXPECT_FALSE(same_token_kind(t[0], t[1]));   // different quote
  EXPECT_TRUE(same_token_kind(t[3], t[4]));    // same keyword
  EXPECT_FALSE(same_token_kind(t[3], t[5]));   // different keyword
  EXPECT_TRUE(same_token_kind(t[6], t[7]));    // literals by kind alone
  EXPECT_FALSE(same_token_kind(t[8], t[9]));   // different punctuation
  EXPECT_FALSE(same_token_kind(t[10], t[11])); // integer and float
}

}  // namespace
}  // namespace qv::sql
