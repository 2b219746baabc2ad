#pragma once
// The single error type of the lexer, the parser and the binder: what went
// wrong, with the byte span of the SQL text it concerns. `message` renders it in
// SQLite's wording; `to_db_error` converts it into the engine error.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"  // QV_TRY and QV_TRY_VOID work with ParseResult too
#include "sql/token.h"

namespace qv::sql {

class ParseError {
 public:
  struct Lex {
    LexErrorKind kind = LexErrorKind::UnrecognisedByte;
    friend bool operator==(const Lex&, const Lex&) = default;
  };
  struct Syntax {
    std::string near;  // the offending token's text
    friend bool operator==(const Syntax&, const Syntax&) = default;
  };
  struct Incomplete {
    std::vector<std::string_view> expected;  // static texts
    friend bool operator==(const Incomplete&, const Incomplete&) = default;
  };
  struct Unsupported {
    std::string_view feature;  // static text
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  struct Message {
    std::string text;
    friend bool operator==(const Message&, const Message&) = default;
  };
  struct UnsupportedDetail {
    std::string text;
    std::string_view feature;  // static text
    friend bool operator==(const UnsupportedDetail&, const UnsupportedDetail&) = default;
  };
  struct LimitExceeded {
    std::string_view what;  // static text naming the limit
    friend bool operator==(const LimitExceeded&, const LimitExceeded&) = default;
  };
  enum class Kind : std::uint8_t {
    Lex = 0, Syntax = 1, Incomplete = 2, Unsupported = 3, Message = 4, UnsupportedDetail = 5, LimitExceeded = 6,
  };
  using Payload = std::variant<Lex, Syntax, Incomplete, Unsupported, Message, UnsupportedDetail, LimitExceeded>;

  ParseError(Payload payload, Span span) : payload_(std::make_unique<Payload>(std::move(payload))), span_(span) {}
  ParseError(const ParseError& other) : payload_(std::make_unique<Payload>(other.payload())), span_(other.span_) {}
  ParseError& operator=(const ParseError& other) {
    if (this != &other) *this = ParseError(other);
    return *this;
  }
  ParseError(ParseError&&) noexcept = default;
  ParseError& operator=(ParseError&&) noexcept = default;
  ~ParseError() = default;

  // Builders. Texts taken as string_view from SQL bytes are made valid UTF-8
  // (invalid sequences become U+FFFD); the static ones are kept as given.
  static ParseError lex(LexErrorKind kind, Span span) { return ParseError(Lex{kind}, span); }
  static ParseError syntax(std::string_view near_bytes, Span span);
  static ParseError incomplete(std::vector<std::string_view> expected, Span span) {
    return ParseError(Incomplete{std::move(expected)}, span);
  }
  static ParseError unsupported(std::string_view feature, Span span) { return ParseError(Unsupported{feature}, span); }
  static ParseError message(std::string text, Span span) { return ParseError(Message{std::move(text)}, span); }
  static ParseError unsupported_detail(std::string text, std::string_view feature, Span span) {
    return ParseError(UnsupportedDetail{std::move(text), feature}, span);
  }
  static ParseError limit_exceeded(std::string_view what, Span span) { return ParseError(LimitExceeded{what}, span); }
  // A LexError becomes Lex with the empty span at its offset.
  static ParseError from(LexError error) { return lex(error.kind, Span::at(error.offset)); }

  Kind kind() const { return static_cast<Kind>(payload().index()); }
  // A moved-from error reads as the default Lex error.
  const Payload& payload() const { return payload_ ? *payload_ : kMovedFrom; }
  template <class T>
  const T* as() const { return std::get_if<T>(&payload()); }
  Span span() const { return span_; }
  void set_span(Span span) { span_ = span; }
  // The byte offset of the SQL text the error points at: the span's start, or
  // none for an error without a position (its span is (0, 0)).
  std::optional<std::uint32_t> offset() const {
    if (span_.is_none()) return std::nullopt;
    return span_.start;
  }

  // The message in SQLite's wording.
  std::string message() const;
  // The engine error: SQLITE_TOOBIG for "string or blob too big", SQLITE_ERROR
  // otherwise; the message as its text and offset() as its SQL offset.
  DbError to_db_error() &&;

  friend bool operator==(const ParseError& a, const ParseError& b) {
    return a.payload() == b.payload() && a.span_ == b.span_;
  }

 private:
  static const Payload kMovedFrom;
  // On the heap, so that a ParseResult is two words and an id: the parser and
  // the binder hold one per nesting level on the stack.
  std::unique_ptr<Payload> payload_;
  Span span_;
};

inline const ParseError::Payload ParseError::kMovedFrom{};

template <class T>
using ParseResult = std::expected<T, ParseError>;

inline std::unexpected<ParseError> parse_fail(ParseError error) { return std::unexpected<ParseError>(std::move(error)); }

// Makes bytes valid UTF-8, replacing every invalid sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Whether bytes are well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The texts the parser's limit checks put into LimitExceeded.
namespace limit_text {
inline constexpr std::string_view kSqlLength = "SQL statement length";
inline constexpr std::string_view kParserDepth = "parser stack depth";
inline constexpr std::string_view kExprDepth = "expression tree depth";
inline constexpr std::string_view kDistinctIdentifiers = "distinct identifiers";
inline constexpr std::string_view kTooBig = "string or blob too big";
inline constexpr std::string_view kVariableNumber = "variable number";
inline constexpr std::string_view kFunctionArguments = "too many function arguments";
inline constexpr std::string_view kCompoundTerms = "too many terms in compound SELECT";
inline constexpr std::string_view kResultColumns = "too many columns in result set";
}  // namespace limit_text

namespace diagnostic {
// The error the parser reports for a lexer failure: Lex for an unterminated
// comment, otherwise Message "unrecognized token: \"X\"" with X the illegal
// token text; the empty span at the offset either way.
ParseError lex_failure(std::string_view sql, std::uint32_t offset, LexErrorKind kind);
}  // namespace diagnostic

}  // namespace qv::sql
