/*
 * Checks how a ParseError is worded, where it points, and what it becomes when it leaves the
 * parser. Named constructors build an error from its details and a Span, message() words it, and
 * to_db_error() turns it into a DbError that must keep the same message and offset.
 * ParseError::lex knows the kind of a lexer failure alone, while diagnostic::lex_failure also
 * takes the SQL and can quote the offending text. Bytes that are not UTF-8 reach the messages as
 * U+FFFD, a replacement the last test checks by itself.
 */
#include "sql/parse_error.h"

#include <gtest/gtest.h>

namespace qv::sql {
namespace {

// The list of expected things is worded by its length: none leaves the bare "incomplete input",
// two are joined by "or", and four take commas with a final "or". unsupported_detail shows its
// sentence alone, without the feature name or the "unsupported:" prefix.
TEST(ParseError, Messages) {
  // One span serves all the cases, since message() does not mention the position.
  const Span s = Span::make(3, 4);
  const struct {
    ParseError error;
    std::string_view message;
  } cases[] = {
      {ParseError::lex(LexErrorKind::UnterminatedQuote, s), "unrecognized token: unterminated quoted name"},
      {ParseError::lex(LexErrorKind::UnterminatedComment, s), "unrecognized token: unterminated comment"},
      {ParseError::lex(LexErrorKind::UnrecognisedByte, s), "unrecognized token"},
      {ParseError::lex(LexErrorKind::MalformedBlob, s), "unrecognized token: malformed blob literal"},
      {ParseError::lex(LexErrorKind::MalformedNumber, s), "unrecognized token: malformed numeric literal"},
      {ParseError::lex(LexErrorKind::MalformedParameter, s), "unrecognized token: malformed parameter"},
      {ParseError::syntax("'b'", s), "near \"'b'\": syntax error"},
      {ParseError::syntax("a\xFF", s), "near \"a\xEF\xBF\xBD\": syntax error"},
      {ParseError::incomplete({}, s), "incomplete input"},
      {ParseError::incomplete({"a name"}, s), "incomplete input, expected a name"},
      {ParseError::incomplete({"TABLE", "INDEX"}, s), "incomplete input, expected TABLE or INDEX"},
      {ParseError::incomplete({"TABLE", "INDEX", "VIEW", "TRIGGER"}, s),
       "incomplete input, expected TABLE, INDEX, VIEW, or TRIGGER"},
      {ParseError::unsupported("window chaining", s), "unsupported: window chaining"},
      {ParseError::message("no such column: x", s), "no such column: x"},
      {ParseError::unsupported_detail("a sentence of its own", "feature", s), "a sentence of its own"},
      {ParseError::limit_exceeded(limit_text::kParserDepth, s), "parser stack depth exceeded"},
      {ParseError::limit_exceeded(limit_text::kSqlLength, s), "SQL statement length exceeded"},
      {ParseError::limit_exceeded(limit_text::kVariableNumber, s), "variable number exceeded"},
      {ParseError::limit_exceeded(limit_text::kTooBig, s), "string or blob too big"},
      {ParseError::limit_exceeded(limit_text::kResultColumns, s), "too many columns in result set"},
      {ParseError::limit_exceeded(limit_text::kCompoundTerms, s), "too many terms in compound SELECT"},
      {ParseError::limit_exceeded(limit_text::kFunctionArguments, s), "too many function arguments"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(ParseError, ConvertsToTheEngineError) {
  const struct {
    ParseError error;
    // The code depends on which limit was hit: kTooBig has a code of its own, while the parser
    // depth gives the general kError.
    std::int32_t code;
    // A start of 0 does not by itself mean that there is no position: the span (0, 6) of SELECT
    // gives offset 0.
    std::optional<std::uint32_t> offset;
    std::string_view text;
  } cases[] = {
      {ParseError::limit_exceeded(limit_text::kTooBig, Span::make(7, 9)), code::kTooBig, 7,
       "string or blob too big (at SQL byte 7)"},
      {ParseError::limit_exceeded(limit_text::kParserDepth, Span::at(12)), code::kError, 12,
       "parser stack depth exceeded (at SQL byte 12)"},
      {ParseError::syntax("2", Span::make(9, 10)), code::kError, 9, "near \"2\": syntax error (at SQL byte 9)"},
      {ParseError::syntax("SELECT", Span::make(0, 6)), code::kError, 0,
       "near \"SELECT\": syntax error (at SQL byte 0)"},
      // An error without a position has the span (0, 0) and no offset.
      {ParseError::message("no query solution", Span{}), code::kError, std::nullopt, "no query solution"},
      {ParseError::unsupported("nested EXPLAIN", Span{}), code::kError, std::nullopt, "unsupported: nested EXPLAIN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.offset(), c.offset) << c.text;
    // The conversion is called on an rvalue and may use the error up. A copy goes in, because
    // c.error is const and is read again below.
    ParseError copy = c.error;
    const DbError db = std::move(copy).to_db_error();
    EXPECT_EQ(db.extended_code, c.code);
    EXPECT_EQ(db.message(), c.error.message());
    // Both a missing context and a context without an offset read as no offset here.
    const std::optional<std::uint32_t> offset = db.context_ptr() ? db.context_ptr()->sql_offset : std::nullopt;
    EXPECT_EQ(offset, c.offset) << c.text;
    // to_string adds the byte position to the message when there is one, and gives the message
    // alone otherwise.
    EXPECT_EQ(db.to_string(), c.text);
  }
}

TEST(ParseError, LexFailures) {
  const struct {
    std::string_view sql;
    std::uint32_t offset;
    LexErrorKind kind;
    std::string_view message;
  } cases[] = {
      {"abc 'def", 4, LexErrorKind::UnterminatedQuote, "unrecognized token: \"'def\""},
      {"SELECT #", 7, LexErrorKind::UnrecognisedByte, "unrecognized token: \"#\""},
      {"SELECT 12ab", 7, LexErrorKind::MalformedNumber, "unrecognized token: \"12ab\""},
      {"SELECT x'zz'", 7, LexErrorKind::MalformedBlob, "unrecognized token: \"x'zz'\""},
      {"SELECT '\xFF", 7, LexErrorKind::UnterminatedQuote, "unrecognized token: \"'\xEF\xBF\xBD\""},
      {"/* x", 0, LexErrorKind::UnterminatedComment, "unrecognized token: unterminated comment"},
  };
  for (const auto& c : cases) {
    // The quoted text depends on the kind of failure: 12ab is shown whole, an open quote up to the
    // end of the SQL. An unterminated comment keeps its fixed wording and is not quoted.
    const ParseError e = diagnostic::lex_failure(c.sql, c.offset, c.kind);
    EXPECT_EQ(e.message(), c.message) << c.sql;
    // The span marks the point where the token starts, not the extent of the quoted text.
    EXPECT_EQ(e.span(), Span::at(c.offset));
  }
  EXPECT_EQ(diagnostic::lex_failure("/* x", 0, LexErrorKind::UnterminatedComment).kind(), ParseError::Kind::Lex);
  EXPECT_EQ(ParseError::from(LexError{LexErrorKind::MalformedBlob, 5}),
            ParseError::lex(LexErrorKind::MalformedBlob, Span::at(5)));
}

TEST(ParseError, LossyUtf8) {
  // A cut but valid beginning such as E2 82 becomes one replacement. In ED A0 80 the second byte
  // may not follow ED, so no valid beginning is longer than a byte and each of the three is
  // replaced separately; F4 90 80 80 gives four in the same way. The literal before b is split
  // because b would otherwise be read as part of the hex escape.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},            // a cut sequence is one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are not UTF-8
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

}  // namespace
}  // namespace qv::sql
