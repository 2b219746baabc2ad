/*
 * Gives the texts and names of token codes, reads a token's text and compares tokens by their
 * classification. The tables are indexed by enumerator value, so their order has to follow the
 * enums in the header; a code past the end yields an empty view. Token text is a view into the SQL
 * passed in and lives no longer than that text.
 */
#include "sql/token.h"

#include <array>

namespace qv::sql {

std::string_view punct_text(Punct punct) {
  // Code 25, CosineDistance, picks <=>. A forgotten entry would still compile: later texts would
  // shift by one and the last would be empty.
  static constexpr std::array<std::string_view, kPunctCount> kTexts = {
      "(", ")", ",", ";", ".", "+", "-", "*", "/", "%", "=", "!=", "<", "<=", ">",
      ">=", "<<", ">>", "&", "|", "~", "||", "->", "->>", "<->", "<=>", "<#>", "<+>", "<~>", "<%>"};
  const auto code = static_cast<std::uint8_t>(punct);
  return code < kPunctCount ? kTexts[code] : std::string_view{};
}

bool Token::may_serve_as_name() const {
  if (kind == TokenKind::Identifier) return true;
  // The range check comes before keyword(), which casts the code without testing it.
  return kind == TokenKind::Keyword && code < Keyword::kCount && keyword().may_be_name();
}

std::string_view Token::text(std::string_view sql) const {
  // A reversed span is refused first, as its length would wrap around. An end equal to the size is
  // allowed, so the End token reads as empty.
  if (span.start > span.end || span.end > sql.size()) return {};
  return sql.substr(span.start, span.end - span.start);
}

bool same_token_kind(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenKind::Keyword: return a.code == b.code && a.quote == b.quote;
    case TokenKind::Identifier: return a.quote == b.quote;
    case TokenKind::Punct: return a.code == b.code;
    default: return true;
  }
}

std::string_view token_kind_name(TokenKind kind) {
  static constexpr std::array<std::string_view, 9> kNames = {"Identifier", "Keyword", "String", "Blob", "Integer",
                                                             "Float", "Parameter", "Punct", "End"};
  const auto code = static_cast<std::uint8_t>(kind);
  return code < kNames.size() ? kNames[code] : std::string_view{};
}

std::string_view quote_name(Quote quote) {
  static constexpr std::array<std::string_view, 4> kNames = {"Bare", "Double", "Bracket", "Backtick"};
  const auto code = static_cast<std::uint8_t>(quote);
  return code < kNames.size() ? kNames[code] : std::string_view{};
}

std::string_view lex_error_kind_name(LexErrorKind kind) {
  static constexpr std::array<std::string_view, 6> kNames = {"UnterminatedQuote", "UnterminatedComment",
                                                             "UnrecognisedByte",  "MalformedBlob",
                                                             "MalformedNumber",   "MalformedParameter"};
  const auto code = static_cast<std::uint8_t>(kind);
  return code < kNames.size() ? kNames[code] : std::string_view{};
}

}  // namespace qv::sql
