/*
 * Renders a ParseError as text and converts it into the engine error. The visitor picks the
 * wording by payload type, and to_db_error takes its text from message(), so both read the same.
 * SQL bytes quoted by syntax() or lex_failure() pass through lossy_utf8 first, which keeps the
 * finished message valid UTF-8 even when the statement is not.
 */
#include "sql/parse_error.h"

#include "base/utf8.h"
#include "sql/lexer.h"

namespace qv::sql {

bool is_valid_utf8(std::string_view bytes) { return utf8::well_formed(bytes); }

std::string lossy_utf8(std::string_view bytes) { return utf8::repair(bytes); }

ParseError ParseError::syntax(std::string_view near_bytes, Span span) {
  return ParseError(Syntax{lossy_utf8(near_bytes)}, span);
}

namespace {

std::string_view lex_message(LexErrorKind kind) {
  switch (kind) {
    case LexErrorKind::UnterminatedQuote: return "unrecognized token: unterminated quoted name";
    case LexErrorKind::UnterminatedComment: return "unrecognized token: unterminated comment";
    case LexErrorKind::UnrecognisedByte: return "unrecognized token";
    case LexErrorKind::MalformedBlob: return "unrecognized token: malformed blob literal";
    case LexErrorKind::MalformedNumber: return "unrecognized token: malformed numeric literal";
    case LexErrorKind::MalformedParameter: return "unrecognized token: malformed parameter";
  }
  return "unrecognized token";
}

// Limit texts that are whole sentences and are shown without " exceeded".
bool is_sentence(std::string_view what) {
  return what == limit_text::kTooBig || what == limit_text::kResultColumns || what == limit_text::kCompoundTerms ||
         what == limit_text::kFunctionArguments;
}

// std::visit needs an overload for every Payload alternative, so an alternative added without one
// here does not compile.
struct MessageVisitor {
  std::string operator()(const ParseError::Lex& e) const { return std::string(lex_message(e.kind)); }
  std::string operator()(const ParseError::Syntax& e) const { return "near \"" + e.near + "\": syntax error"; }
  std::string operator()(const ParseError::Incomplete& e) const {
    std::string out = "incomplete input";
    const std::size_t n = e.expected.size();
    if (n == 0) return out;
    out += ", expected ";
    if (n == 1) {
      out += e.expected[0];
    } else if (n == 2) {
      out.append(e.expected[0]).append(" or ").append(e.expected[1]);
    } else {
      // With three or more texts the last is left for the line after the loop: A, B and C give
      // "incomplete input, expected A, B, or C".
      for (std::size_t i = 0; i + 1 < n; ++i) {
        if (i > 0) out += ", ";
        out += e.expected[i];
      }
      out.append(", or ").append(e.expected[n - 1]);
    }
    return out;
  }
  std::string operator()(const ParseError::Unsupported& e) const { return "unsupported: " + std::string(e.feature); }
  std::string operator()(const ParseError::Message& e) const { return e.text; }
  std::string operator()(const ParseError::UnsupportedDetail& e) const { return e.text; }
  std::string operator()(const ParseError::LimitExceeded& e) const {
    // kTooBig stays "string or blob too big", while kExprDepth becomes "expression tree depth
    // exceeded".
    if (is_sentence(e.what)) return std::string(e.what);
    return std::string(e.what) + " exceeded";
  }
};

}  // namespace

std::string ParseError::message() const { return std::visit(MessageVisitor{}, payload()); }

DbError ParseError::to_db_error() && {
  const auto* limit = as<LimitExceeded>();
  // as() gives null for the other payloads, hence the null test first. Only kTooBig has its own
  // code; the remaining limits report kError. Inside this initializer code:: still means the
  // namespace, because lookup before :: ignores variables.
  const std::int32_t code = limit != nullptr && limit->what == limit_text::kTooBig ? code::kTooBig : code::kError;
  DbError error = DbError::with_text(code, message());
  error.context_mut().in_statement_text = true;
  if (const auto at = offset()) return std::move(error).with_sql_offset(*at);
  return error;
}

namespace diagnostic {

ParseError lex_failure(std::string_view sql, std::uint32_t offset, LexErrorKind kind) {
  // The kind survives in a Lex payload here; the other kinds become plain Message text and can no
  // longer be told apart through as<Lex>().
  if (kind == LexErrorKind::UnterminatedComment) return ParseError::lex(kind, Span::at(offset));
  std::string text = "unrecognized token: \"";
  text += lossy_utf8(lexer::illegal_token_text(sql, offset, kind));
  text += '"';
  return ParseError::message(std::move(text), Span::at(offset));
}

}  // namespace diagnostic
}  // namespace qv::sql
