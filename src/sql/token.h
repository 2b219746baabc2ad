#pragma once
// Tokens of SQL text: byte spans plus a few classification bytes. The text of
// a token is always read back from the SQL text through its span.

#include <cstdint>
#include <limits>
#include <string_view>

#include "sql/keyword.h"

namespace qv::sql {

// A byte range of the SQL text; offsets saturate at the 32-bit maximum. The
// span (0, 0) stands for no position.
struct Span {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  static constexpr std::uint32_t saturate(std::uint64_t offset) {
    return offset >= std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                : static_cast<std::uint32_t>(offset);
  }
  static constexpr Span make(std::uint64_t start, std::uint64_t end) { return Span{saturate(start), saturate(end)}; }
  // The empty span at one offset.
  static constexpr Span at(std::uint64_t offset) { return make(offset, offset); }
  // The smallest span covering both.
  constexpr Span to(Span other) const {
    return Span{start < other.start ? start : other.start, end > other.end ? end : other.end};
  }
  constexpr bool is_none() const { return start == 0 && end == 0; }

  friend constexpr bool operator==(const Span&, const Span&) = default;
};

enum class TokenKind : std::uint8_t {
  Identifier = 0,  // a bare word that is no keyword, or a quoted identifier
  Keyword = 1,     // a bare word that is one of the keywords
  String = 2,      // '...' with its quotes
  Blob = 3,        // x'..' with prefix and quotes
  Integer = 4,
  Float = 5,
  Parameter = 6,   // ?, ?NNN, :name, @name, $name
  Punct = 7,
  End = 8,         // empty span at the text's length
};

// How an identifier (and every interned name) was quoted.
enum class Quote : std::uint8_t {
  Bare = 0,
  Double = 1,    // "..."
  Bracket = 2,   // [...]
  Backtick = 3,  // `...`
};

enum class Punct : std::uint8_t {
  LParen = 0,          // (
  RParen = 1,          // )
  Comma = 2,           // ,
  Semicolon = 3,       // ;
  Dot = 4,             // .
  Plus = 5,            // +
  Minus = 6,           // -
  Star = 7,            // *
  Slash = 8,           // /
  Percent = 9,         // %
  Eq = 10,             // = or ==
  Ne = 11,             // != or <>
  Lt = 12,             // <
  Le = 13,             // <=
  Gt = 14,             // >
  Ge = 15,             // >=
  ShiftLeft = 16,      // <<
  ShiftRight = 17,     // >>
  BitAnd = 18,         // &
  BitOr = 19,          // |
  BitNot = 20,         // ~
  Concat = 21,         // ||
  Arrow = 22,          // ->
  DoubleArrow = 23,    // ->>
  L2Distance = 24,     // <->
  CosineDistance = 25, // <=>
  InnerProduct = 26,   // <#>
  L1Distance = 27,     // <+>
  Hamming = 28,        // <~>
  Jaccard = 29,        // <%>
};
inline constexpr std::uint8_t kPunctCount = 30;

// The characters of a punctuation code ("(", "<=>"); "=" and "!=" for the
// codes that have two spellings.
std::string_view punct_text(Punct punct);

struct Token {
  Span span;
  TokenKind kind = TokenKind::End;
  std::uint8_t code = 0;        // Keyword code for Keyword, Punct code for Punct
  Quote quote = Quote::Bare;    // meaningful for Identifier (Bare for keywords)

  // True for a Punct token with that code (tests punctuation only).
  constexpr bool is(Punct punct) const { return kind == TokenKind::Punct && code == static_cast<std::uint8_t>(punct); }
  constexpr bool is_keyword(Keyword keyword) const { return kind == TokenKind::Keyword && code == keyword.code(); }
  constexpr bool is_end() const { return kind == TokenKind::End; }
  // The keyword of a Keyword token.
  Keyword keyword() const { return Keyword(static_cast<Keyword::Id>(code)); }
  // An Identifier of any quoting, or a Keyword for which Keyword::may_be_name
  // holds; a string literal does not count.
  bool may_serve_as_name() const;
  // The token's bytes in `sql`; empty when the span lies outside the text.
  std::string_view text(std::string_view sql) const;
};

// Two token kinds are equal when they are the same kind and, for keywords,
// carry the same code; identifiers and keywords also the same quote;
// punctuation the same code. Literals, parameters and the end compare by kind
// alone; text and span never take part.
bool same_token_kind(const Token& a, const Token& b);

enum class LexErrorKind : std::uint8_t {
  UnterminatedQuote = 0,
  UnterminatedComment = 1,  // never reported by the lexer itself
  UnrecognisedByte = 2,
  MalformedBlob = 3,
  MalformedNumber = 4,
  MalformedParameter = 5,
};

struct LexError {
  LexErrorKind kind = LexErrorKind::UnrecognisedByte;
  std::uint32_t offset = 0;  // first byte of the failing token
  friend constexpr bool operator==(const LexError&, const LexError&) = default;
};

std::string_view token_kind_name(TokenKind kind);
std::string_view quote_name(Quote quote);
std::string_view lex_error_kind_name(LexErrorKind kind);

}  // namespace qv::sql
