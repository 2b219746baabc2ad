/*
 * Splits SQL text into tokens on demand and recovers values from them afterwards. A call to
 * next_token skips blanks and comments, then chooses a scanner by the first byte; the scanner
 * either finishes a token, which moves the position past it, or returns an error with the position
 * on the first byte of the bad token, so that another call reports the same error. Tokens carry a
 * span, a kind and a code rather than text, so the helpers at the end must be given the same SQL
 * text that was scanned. Those helpers strip quotes, decode blobs, and find the line, column and
 * offending text for error messages.
 */
#include "sql/lexer.h"

#include <algorithm>
#include <array>
#include <limits>

namespace qv::sql {
namespace {

// Tab, line feed, vertical tab, form feed, carriage return and space, independent of the locale.
constexpr bool is_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Lets the scanners look ahead without a bounds check. A NUL byte in the text also reads as 0, so
// a result of 0 does not prove that the text has ended.
unsigned char byte_at(std::string_view text, std::size_t i) {
  return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
}

// Where a run of digits (of the given class) starting at `i` ends. An
// underscore is taken only between two digits, and never as the run's first
// byte when `underscore_first_ok` is false.
template <class Pred>
std::size_t digit_run(std::string_view text, std::size_t i, bool underscore_first_ok, Pred digit) {
  const std::size_t begin = i;
  while (i < text.size()) {
    const unsigned char c = byte_at(text, i);
    if (digit(c)) {
      ++i;
    } else if (c == '_' && (i > begin || underscore_first_ok) && i > 0 && digit(byte_at(text, i - 1)) &&
               i + 1 < text.size() && digit(byte_at(text, i + 1))) {
      // "1_000" is taken whole, while "1__0" stops after the 1 because the byte after the
      // underscore is not a digit. The leftover underscore then makes scan_number reject the
      // number.
      ++i;
    } else {
      break;
    }
  }
  return i;
}

// How the number rule reads a number at `p`, without judging it.
struct NumberExtent {
  // One past the last byte that belongs to the number.
  std::size_t end = 0;
  bool hex = false;
  bool is_float = false;
  // Underscores are not counted, so 0x1_F has two; zero means a bare 0x prefix.
  std::size_t hex_digits = 0;
};

NumberExtent number_extent(std::string_view text, std::size_t p) {
  NumberExtent out;
  const unsigned char c1 = byte_at(text, p + 1);
  if (byte_at(text, p) == '0' && (c1 == 'x' || c1 == 'X') && p + 1 < text.size()) {
    out.hex = true;
    const std::size_t start = p + 2;
    out.end = digit_run(text, start, false, is_hex);
    for (std::size_t i = start; i < out.end; ++i) out.hex_digits += is_hex(byte_at(text, i)) ? 1 : 0;
    return out;
  }
  // Integer part: an underscore is never the first byte of the number.
  std::size_t i = digit_run(text, p, false, is_digit);
  // The digits before and after the dot may each be missing: ".5" starts with an empty run and
  // "1." ends with one, and both are floats.
  if (byte_at(text, i) == '.' && i < text.size()) {
    out.is_float = true;
    ++i;
    // Never an underscore right after the dot.
    i = digit_run(text, i, false, is_digit);
  }
  const unsigned char e = byte_at(text, i);
  if ((e == 'e' || e == 'E') && i < text.size()) {
    std::size_t j = i + 1;
    const unsigned char sign = byte_at(text, j);
    if ((sign == '+' || sign == '-') && j < text.size()) ++j;
    // The exponent is taken only if a digit follows the optional sign. In "1e+" the end stays
    // after the 1, and scan_number then rejects the number because 'e' is a name byte.
    if (j < text.size() && is_digit(byte_at(text, j))) {
      i = digit_run(text, j, false, is_digit);
      out.is_float = true;
    }
  }
  out.end = i;
  return out;
}

// One flag per byte value, so the scan of a word tests each byte with one load.
constexpr std::array<bool, 256> kNameBytes = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up cover all parts of a multi-byte UTF-8 character, so non-ASCII names are
    // never cut inside a character.
    table[c] = is_letter(b) || is_digit(b) || b == '_' || b == '$' || b >= 0x80;
  }
  return table;
}();

// The inlined form of lexer::is_name_byte used by the scans here.
inline bool name_byte(unsigned char c) { return kNameBytes[c]; }

}  // namespace

namespace lexer {
bool is_name_byte(unsigned char c) { return name_byte(c); }
}  // namespace lexer

Lexer Lexer::at(std::string_view text, std::uint64_t offset) {
  // Clamped as a 64-bit value before narrowing, so a huge offset lands at the end of the text
  // instead of wrapping where size_t is smaller.
  return Lexer(text, static_cast<std::size_t>(std::min<std::uint64_t>(offset, text.size())));
}

void Lexer::skip_space_and_comments() {
  const std::size_t n = text_.size();
  while (pos_ < n) {
    const unsigned char c = byte_at(text_, pos_);
    if (is_space(c)) {
      ++pos_;
    } else if (c == '-' && byte_at(text_, pos_ + 1) == '-' && pos_ + 1 < n) {
      const std::size_t nl = text_.find('\n', pos_ + 2);
      pos_ = nl == std::string_view::npos ? n : nl + 1;
    } else if (c == '/' && byte_at(text_, pos_ + 1) == '*' && pos_ + 1 < n) {
      const std::size_t close = text_.find("*/", pos_ + 2);
      pos_ = close == std::string_view::npos ? n : close + 2;
    } else {
      break;
    }
  }
}

Token Lexer::finish(std::size_t start, std::size_t end, TokenKind kind, std::uint8_t code, Quote quote) {
  // The step that consumes a token: the next scan starts at its end.
  pos_ = end;
  return Token{Span::make(start, end), kind, code, quote};
}

std::expected<Token, LexError> Lexer::next_token() {
  skip_space_and_comments();
  const std::size_t n = text_.size();
  const std::size_t p = pos_;
  // The position stays at the end, so further calls keep returning End.
  if (p >= n) return Token{Span::at(n), TokenKind::End, 0, Quote::Bare};
  const unsigned char b = byte_at(text_, p);
  switch (b) {
    case '"':
      return scan_quoted(p, '"', TokenKind::Identifier, Quote::Double);
    case '`':
      return scan_quoted(p, '`', TokenKind::Identifier, Quote::Backtick);
    case '\'':
      return scan_quoted(p, '\'', TokenKind::String, Quote::Bare);
    case '[':
      return scan_bracket(p);
    case '?':
      return scan_question(p);
    case ':':
    // These must be caught before the word test: '$' is a name byte inside a word, but at the
    // start of a token it opens a parameter.
    case '@':
    case '$':
      return scan_named_parameter(p);
    default:
      break;
  }
  // A dot starts a number only when a digit follows: ".5" is a number, ".x" is a Dot and a word.
  if (is_digit(b) || (b == '.' && is_digit(byte_at(text_, p + 1)) && p + 1 < n)) return scan_number(p);
  if (is_letter(b) || b == '_' || b >= 0x80) return scan_word(p);
  return scan_punct(p);
}

std::expected<Token, LexError> Lexer::scan_quoted(std::size_t p, char close, TokenKind kind, Quote quote) {
  const std::size_t n = text_.size();
  std::size_t i = p + 1;
  while (i < n) {
    if (text_[i] == close) {
      // A doubled closing quote stands for one quote inside the text. In 'it''s' the pair at bytes
      // 3 and 4 is stepped over and the token ends after byte 6. The span keeps both outer quotes
      // and the doubling; unquote removes them later.
      if (i + 1 < n && text_[i + 1] == close) {
        i += 2;
        continue;
      }
      return finish(p, i + 1, kind, 0, quote);
    }
    ++i;
  }
  pos_ = p;
  return std::unexpected(LexError{LexErrorKind::UnterminatedQuote, Span::saturate(p)});
}

std::expected<Token, LexError> Lexer::scan_bracket(std::size_t p) {
  // Brackets have no doubling: the first ] closes the name. "[a]]" gives the name a and then an
  // unrecognised byte.
  const std::size_t close = text_.find(']', p + 1);
  if (close == std::string_view::npos) {
    pos_ = p;
    return std::unexpected(LexError{LexErrorKind::UnterminatedQuote, Span::saturate(p)});
  }
  return finish(p, close + 1, TokenKind::Identifier, 0, Quote::Bracket);
}

std::expected<Token, LexError> Lexer::scan_question(std::size_t p) {
  // The question mark, then digits; an underscore only between two digits and
  // never right after the question mark.
  const std::size_t end = digit_run(text_, p + 1, false, is_digit);
  // A lone ? is a complete parameter. Unlike a number, "?1a" is not rejected: it gives ?1 and then
  // the word a.
  return finish(p, end, TokenKind::Parameter, 0, Quote::Bare);
}

std::expected<Token, LexError> Lexer::scan_named_parameter(std::size_t p) {
  const std::size_t n = text_.size();
  std::size_t i = p + 1;
  while (i < n && name_byte(byte_at(text_, i))) ++i;
  const bool has_name = i > p + 1;
  // Tested before the missing-name check, so "$(x)" is accepted. The form runs through the first
  // closing parenthesis, or to the end of the text if there is none; nesting is not tracked.
  if (text_[p] == '$' && i < n && text_[i] == '(') {
    const std::size_t close = text_.find(')', i + 1);
    return finish(p, close == std::string_view::npos ? n : close + 1, TokenKind::Parameter, 0, Quote::Bare);
  }
  if (!has_name) {
    pos_ = p;
    return std::unexpected(LexError{LexErrorKind::MalformedParameter, Span::saturate(p)});
  }
  return finish(p, i, TokenKind::Parameter, 0, Quote::Bare);
}

std::expected<Token, LexError> Lexer::scan_word(std::size_t p) {
  const std::size_t n = text_.size();
  std::size_t i = p;
  while (i < n && name_byte(byte_at(text_, i))) ++i;
  // A blob needs the word to be exactly one x directly followed by a quote; "ax'41'" is a word and
  // then a string.
  if (i == p + 1 && (text_[p] == 'x' || text_[p] == 'X') && i < n && text_[i] == '\'') {
    std::size_t j = i + 1;
    while (j < n && is_hex(byte_at(text_, j))) ++j;
    pos_ = p;
    // Must come before text_[j] is read. Running out of text after hex digits alone counts as
    // unterminated; a non-hex byte met earlier makes the blob malformed, even with no closing
    // quote.
    if (j >= n) return std::unexpected(LexError{LexErrorKind::UnterminatedQuote, Span::saturate(p)});
    // j - i - 1 is the number of hex digits: for x'4142' it is 6 - 1 - 1 = 4. Zero is even, so x''
    // is a valid empty blob.
    if (text_[j] != '\'' || ((j - i - 1) % 2) != 0) {
      return std::unexpected(LexError{LexErrorKind::MalformedBlob, Span::saturate(p)});
    }
    return finish(p, j + 1, TokenKind::Blob, 0, Quote::Bare);
  }
  // Quoted names never reach this lookup, so "select" in double quotes remains an identifier.
  if (auto kw = keyword::lookup(text_.substr(p, i - p))) {
    return finish(p, i, TokenKind::Keyword, kw->code(), Quote::Bare);
  }
  return finish(p, i, TokenKind::Identifier, 0, Quote::Bare);
}

std::expected<Token, LexError> Lexer::scan_number(std::size_t p) {
  const NumberExtent ext = number_extent(text_, p);
  const auto malformed = [&]() -> std::expected<Token, LexError> {
    pos_ = p;
    return std::unexpected(LexError{LexErrorKind::MalformedNumber, Span::saturate(p)});
  };
  if (ext.hex && ext.hex_digits == 0) return malformed();
  // A number may not run straight into a name byte, so "12abc" is one malformed number and not a
  // number followed by a word.
  if (ext.end < text_.size() && name_byte(byte_at(text_, ext.end))) return malformed();
  return finish(p, ext.end, ext.is_float ? TokenKind::Float : TokenKind::Integer, 0, Quote::Bare);
}

std::expected<Token, LexError> Lexer::scan_punct(std::size_t p) {
  const std::size_t n = text_.size();
  const auto at = [&](std::size_t k) -> unsigned char { return p + k < n ? byte_at(text_, p + k) : 0; };
  const auto tok = [&](std::size_t len, Punct code) -> std::expected<Token, LexError> {
    return finish(p, p + len, TokenKind::Punct, static_cast<std::uint8_t>(code), Quote::Bare);
  };
  switch (at(0)) {
    case '(': return tok(1, Punct::LParen);
    case ')': return tok(1, Punct::RParen);
    case ',': return tok(1, Punct::Comma);
    case ';': return tok(1, Punct::Semicolon);
    case '.': return tok(1, Punct::Dot);
    case '+': return tok(1, Punct::Plus);
    case '-':
      // Longest match first, so that ->> is not split into -> and >. A double dash never gets
      // here, since it was skipped as a comment.
      if (at(1) == '>') return at(2) == '>' ? tok(3, Punct::DoubleArrow) : tok(2, Punct::Arrow);
      return tok(1, Punct::Minus);
    case '*': return tok(1, Punct::Star);
    case '/': return tok(1, Punct::Slash);
    case '%': return tok(1, Punct::Percent);
    case '=': return at(1) == '=' ? tok(2, Punct::Eq) : tok(1, Punct::Eq);
    case '!':
      if (at(1) == '=') return tok(2, Punct::Ne);
      // A lone ! is no operator and goes to the error below.
      break;
    case '<':
      // The three-byte operators are tried first; otherwise <=> would be read as <= and >. A
      // different middle byte leaves just the inner switch and falls to the shorter forms, so
      // "<>>" gives <> and then >.
      if (at(2) == '>') {
        switch (at(1)) {
          case '-': return tok(3, Punct::L2Distance);
          case '=': return tok(3, Punct::CosineDistance);
          case '#': return tok(3, Punct::InnerProduct);
          case '+': return tok(3, Punct::L1Distance);
          case '~': return tok(3, Punct::Hamming);
          case '%': return tok(3, Punct::Jaccard);
          default: break;
        }
      }
      if (at(1) == '=') return tok(2, Punct::Le);
      if (at(1) == '>') return tok(2, Punct::Ne);
      if (at(1) == '<') return tok(2, Punct::ShiftLeft);
      return tok(1, Punct::Lt);
    case '>':
      if (at(1) == '=') return tok(2, Punct::Ge);
      if (at(1) == '>') return tok(2, Punct::ShiftRight);
      return tok(1, Punct::Gt);
    case '&': return tok(1, Punct::BitAnd);
    case '|': return at(1) == '|' ? tok(2, Punct::Concat) : tok(1, Punct::BitOr);
    case '~': return tok(1, Punct::BitNot);
    default: break;
  }
  pos_ = p;
  return std::unexpected(LexError{LexErrorKind::UnrecognisedByte, Span::saturate(p)});
}

namespace lexer {

MaybeOwned unquote(std::string_view text, char quote) {
  if (text.size() < 2) return MaybeOwned(std::string_view{});
  // Drops the first and last byte without looking at them, so the caller must pass text that still
  // has its delimiters.
  const std::string_view inner = text.substr(1, text.size() - 2);
  if (inner.find(quote) == std::string_view::npos) return MaybeOwned(inner);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    // Keeps the first quote of a pair and skips the second, so it''s becomes it's.
    if (inner[i] == quote && i + 1 < inner.size() && inner[i + 1] == quote) ++i;
  }
  return MaybeOwned(std::move(out));
}

MaybeOwned string_text(std::string_view sql, const Token& token) { return unquote(token.text(sql), '\''); }

MaybeOwned identifier_text(std::string_view sql, const Token& token) {
  const std::string_view raw = token.text(sql);
  // Other kinds, such as a keyword used as a name, give their source text unchanged, with no case
  // folding.
  if (token.kind != TokenKind::Identifier) return MaybeOwned(raw);
  switch (token.quote) {
    case Quote::Double: return unquote(raw, '"');
    case Quote::Backtick: return unquote(raw, '`');
    case Quote::Bracket: return MaybeOwned(raw.size() < 2 ? std::string_view{} : raw.substr(1, raw.size() - 2));
    case Quote::Bare: break;
  }
  return MaybeOwned(raw);
}

namespace {
unsigned nibble(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}
}  // namespace

// Appends to what the string already holds. The token must be a blob as scan_word builds it,
// because nibble turns a non-hex byte into 0 instead of reporting it.
void append_blob_bytes(std::string_view sql, const Token& token, std::string& out) {
  const std::string_view raw = token.text(sql);
  // Guards the subtraction below, which would wrap for text shorter than x and two quotes.
  if (raw.size() < 3) return;
  const std::string_view digits = raw.substr(2, raw.size() - 3);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    const auto hi = nibble(static_cast<unsigned char>(digits[i]));
    const auto lo = nibble(static_cast<unsigned char>(digits[i + 1]));
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
}

std::vector<std::uint8_t> blob_bytes(std::string_view sql, const Token& token) {
  std::string bytes;
  append_blob_bytes(sql, token, bytes);
  // Converting a negative char to uint8_t wraps modulo 256, so byte 0xFF arrives as 255 even where
  // char is signed.
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

LineColumn line_and_column(std::string_view sql, std::uint64_t offset) {
  const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(offset, sql.size()));
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (sql[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t column = static_cast<std::uint64_t>(end - line_start) + 1;
  // Values too large for 32 bits stick at the maximum instead of wrapping to a small number.
  return LineColumn{static_cast<std::uint32_t>(std::min(line, kMax)), static_cast<std::uint32_t>(std::min(column, kMax))};
}

std::string_view illegal_token_text(std::string_view sql, std::uint64_t offset, LexErrorKind kind) {
  const std::size_t p = static_cast<std::size_t>(std::min<std::uint64_t>(offset, sql.size()));
  const std::string_view rest = sql.substr(p);
  switch (kind) {
    case LexErrorKind::UnterminatedQuote:
    case LexErrorKind::UnterminatedComment:
      return rest;
    case LexErrorKind::UnrecognisedByte:
    case LexErrorKind::MalformedParameter:
      return rest.substr(0, 1);
    case LexErrorKind::MalformedBlob: {
      // x, the quote, the hex digits and everything through the next quote.
      const std::size_t close = rest.size() > 2 ? rest.find('\'', 2) : std::string_view::npos;
      // The search began after the opening quote, so "x'4g', 1" yields x'4g'; with no later quote
      // the rest of the text is shown.
      return close == std::string_view::npos ? rest : rest.substr(0, close + 1);
    }
    case LexErrorKind::MalformedNumber: {
      // Uses the same reading as scan_number and then adds the name bytes that caused the
      // rejection, so "12abc+1" yields 12abc.
      std::size_t end = number_extent(sql, p).end;
      while (end < sql.size() && name_byte(byte_at(sql, end))) ++end;
      return sql.substr(p, end - p);
    }
  }
  return {};
}

}  // namespace lexer
}  // namespace qv::sql
