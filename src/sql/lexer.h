#pragma once
// The SQL lexer: cuts a text into tokens on demand, one forward pass over
// bytes, never decoding UTF-8 and never allocating.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/token.h"

namespace qv::sql {

class Lexer {
 public:
  // A lexer over `text` at `offset`, clamped to the text's length.
  static Lexer at(std::string_view text, std::uint64_t offset);

  // The next token, or the failure of the token that starts here. After a
  // failure the position stays at the failing token (whitespace and comments
  // before it passed), so asking again reports the same failure; at the end
  // the End token comes back every time.
  std::expected<Token, LexError> next_token();

  std::uint32_t position() const { return static_cast<std::uint32_t>(pos_); }
  std::string_view text() const { return text_; }

 private:
  Lexer(std::string_view text, std::size_t pos) : text_(text), pos_(pos) {}
  void skip_space_and_comments();
  std::expected<Token, LexError> scan_quoted(std::size_t p, char close, TokenKind kind, Quote quote);
  std::expected<Token, LexError> scan_bracket(std::size_t p);
  std::expected<Token, LexError> scan_question(std::size_t p);
  std::expected<Token, LexError> scan_named_parameter(std::size_t p);
  std::expected<Token, LexError> scan_word(std::size_t p);
  std::expected<Token, LexError> scan_number(std::size_t p);
  std::expected<Token, LexError> scan_punct(std::size_t p);
  Token finish(std::size_t start, std::size_t end, TokenKind kind, std::uint8_t code, Quote quote);

  std::string_view text_;
  std::size_t pos_;
};

namespace lexer {

// Bytes that are name bytes: letters, digits, underscore, dollar and every
// byte of 0x80 or more.
bool is_name_byte(unsigned char byte);

// Text that is either borrowed from its source or owned when unquoting had to
// remove escapes.
class MaybeOwned {
 public:
  explicit MaybeOwned(std::string_view borrowed) : value_(borrowed) {}
  explicit MaybeOwned(std::string owned) : value_(std::move(owned)) {}
  std::string_view view() const {
    if (auto* s = std::get_if<std::string>(&value_)) return *s;
    return std::get<std::string_view>(value_);
  }
  bool is_owned() const { return std::holds_alternative<std::string>(value_); }
  std::string into_string() && {
    if (auto* s = std::get_if<std::string>(&value_)) return std::move(*s);
    return std::string(std::get<std::string_view>(value_));
  }
  friend bool operator==(const MaybeOwned& a, std::string_view b) { return a.view() == b; }

 private:
  std::variant<std::string_view, std::string> value_;
};

// Drops the first and last byte (a text shorter than two gives empty text) and
// turns every doubled quote byte inside into one; borrows when nothing needed
// undoubling.
MaybeOwned unquote(std::string_view text, char quote);
// The content of a String token.
MaybeOwned string_text(std::string_view sql, const Token& token);
// The name an Identifier or Keyword token stands for (quotes removed); any
// other kind gives its raw text.
MaybeOwned identifier_text(std::string_view sql, const Token& token);
// The bytes of a Blob token, high nibble first.
std::vector<std::uint8_t> blob_bytes(std::string_view sql, const Token& token);
// Appends the bytes of a Blob token to `out` (no allocation when it has room).
void append_blob_bytes(std::string_view sql, const Token& token, std::string& out);

struct LineColumn {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  friend constexpr bool operator==(const LineColumn&, const LineColumn&) = default;
};
// 1-based line and byte column of an offset (clamped to the text's length).
LineColumn line_and_column(std::string_view sql, std::uint64_t offset);

// The part of the text a lexer failure quotes.
std::string_view illegal_token_text(std::string_view sql, std::uint64_t offset, LexErrorKind kind);

}  // namespace lexer
}  // namespace qv::sql
