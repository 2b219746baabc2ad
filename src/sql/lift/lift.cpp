#include "sql/lift/lift.h"
#include "sql/lift/literals.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sql/bind_rules.h"
#include "sql/lexer.h"
#include "value/fpdecode.h"

namespace qv::sql::lift {
namespace {

// The spans of the lifted literals: as many as a first statement may lift
// are kept in place, more (a whole text's rows) on the heap.
class SpanList {
 public:
  void push(Span span) {
    if (size_ < kInPlace) [[likely]] {
      starts_[size_] = span.start;
      ends_[size_] = span.end;
      ++size_;
      return;
    }
    push_more(span);
  }
  Span operator[](std::size_t i) const { return i < kInPlace ? Span{starts_[i], ends_[i]} : more_[i - kInPlace]; }
  std::size_t size() const { return size_; }
  void clear() {
    more_.clear();
    size_ = 0;
  }

 private:
  static constexpr std::size_t kInPlace = kMaxLiftedValues + 1;
  // Past the spans kept in place: out of line, so that the common push inlines.
  [[gnu::noinline]] void push_more(Span span) {
    more_.push_back(span);
    ++size_;
  }
  // Only the first size_ entries are ever written or read: left unset, they cost nothing to make.
  std::uint32_t starts_[kInPlace];
  std::uint32_t ends_[kInPlace];
  std::vector<Span> more_;
  std::size_t size_ = 0;
};

// What the rows have lifted so far: the values and the spans they replace.
struct Lifting {
  explicit Lifting(std::vector<LiftedValue>& into) : values(into) {}

  std::vector<LiftedValue>& values;
  SpanList spans;
  bool failed = false;

  template <class T, class... Args>
  void add(std::uint32_t start, std::uint32_t end, Args&&... args) {
    spans.push(Span{start, end});
    values.emplace_back(std::in_place_type<T>, std::forward<Args>(args)...);
  }
};

// The value of a plain decimal literal of at most 18 digits; none for any other text.
std::optional<std::int64_t> small_decimal(std::string_view digits) {
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The value of a real literal whose digits were read: `significand` the
// decimal value of its `digits` digits (wrapped past 18 of them), `exponent`
// minus the count of those after the point. One with few enough digits that
// all of them count is made here with the same steps as the general reader;
// any other goes to it.
double real_of_digits(std::string_view text, std::uint64_t significand, int exponent, std::size_t digits) {
  if (digits == 0 || digits > 18) return bind::real_literal_value(text);
  if (significand == 0) return 0.0;
  // Trailing zeros of the significand only make the exponent more negative.
  while (exponent < 0 && significand % 10 == 0) {
    significand /= 10;
    ++exponent;
  }
  return fpdecode::scale_decimal(significand, exponent);
}

// The value of a real literal: one of plain digits around a point is read
// here, any other by the general reader.
double real_value(std::string_view text) {
  std::uint64_t significand = 0;
  int exponent = 0;
  bool point = false;
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      significand = significand * 10 + static_cast<std::uint64_t>(c - '0');
      exponent -= point ? 1 : 0;
      ++digits;
    } else {
      return bind::real_literal_value(text);
    }
  }
  return real_of_digits(text, significand, exponent, digits);
}

bool is_blank_byte(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }
bool is_digit_byte(unsigned char c) { return c >= '0' && c <= '9'; }

// The tokens of the rows. The common ones (blanks, the punctuation of rows,
// plain decimal integers and reals, strings without a doubled quote) are read
// here; at any other byte the lexer reads the token, so the tokens are
// exactly the lexer's.
class RowTokens {
 public:
  RowTokens(std::string_view sql, std::size_t position) : sql_(sql), pos_(position) {}

  // The next token into `out`; false on a text the lexer refuses.
  bool next(Token& out) {
    const std::size_t n = sql_.size();
    while (pos_ < n && is_blank(byte(pos_))) ++pos_;
    if (pos_ >= n) return set(out, n, n, TokenKind::End);
    const std::size_t p = pos_;
    switch (byte(p)) {
      case '(': return punct(out, p, Punct::LParen);
      case ')': return punct(out, p, Punct::RParen);
      case ',': return punct(out, p, Punct::Comma);
      case ';': return punct(out, p, Punct::Semicolon);
      case '-':
        if (byte(p + 1) != '-' && byte(p + 1) != '>') return punct(out, p, Punct::Minus);
        break;
      case '\'': {
        const std::size_t close = sql_.find('\'', p + 1);
        if (close != std::string_view::npos && byte(close + 1) != '\'') return set(out, p, close + 1, TokenKind::String);
        break;
      }
      default:
        if (is_digit(byte(p))) {
          std::size_t i = digits_from(p);
          TokenKind kind = TokenKind::Integer;
          if (byte(i) == '.') {
            i = digits_from(i + 1);
            kind = TokenKind::Float;
          }
          if (!lexer::is_name_byte(byte(i)) && byte(i) != '.') return set(out, p, i, kind);
        }
        break;
    }
    Lexer lexer = Lexer::at(sql_, p);
    auto read = lexer.next_token();
    if (!read) return false;
    pos_ = lexer.position();
    out = *read;
    return true;
  }

 private:
  static bool is_blank(unsigned char c) { return is_blank_byte(c); }
  static bool is_digit(unsigned char c) { return is_digit_byte(c); }
  unsigned char byte(std::size_t i) const { return i < sql_.size() ? static_cast<unsigned char>(sql_[i]) : 0; }
  std::size_t digits_from(std::size_t i) const {
    while (is_digit(byte(i))) ++i;
    return i;
  }
  bool set(Token& out, std::size_t start, std::size_t end, TokenKind kind, std::uint8_t code = 0) {
    pos_ = end;
    out.span = Span::make(start, end);
    out.kind = kind;
    out.code = code;
    out.quote = Quote::Bare;
    return true;
  }
  bool punct(Token& out, std::size_t p, Punct code) {
    return set(out, p, p + 1, TokenKind::Punct, static_cast<std::uint8_t>(code));
  }

  std::string_view sql_;
  std::size_t pos_;
};

// Lifts the value made of the `count` tokens at `first` (one or two) when it
// is a literal that lifts; answers whether it did.
bool lift_value(std::string_view sql, const Token* first, std::size_t count, Lifting& lifting) {
  auto text_of = [&](const Token& token) { return sql.substr(token.span.start, token.span.end - token.span.start); };
  if (count == 1 && first->kind == TokenKind::String) {
    const std::string_view quoted = text_of(*first);
    const std::string_view inner = quoted.size() < 2 ? std::string_view{} : quoted.substr(1, quoted.size() - 2);
    if (inner.find('\'') == std::string_view::npos) {
      if (inner.size() > kMaxLiftedText) return false;
      lifting.add<std::string>(first->span.start, first->span.end, inner);
      return true;
    }
    std::string content = lexer::string_text(sql, *first).into_string();
    if (content.size() > kMaxLiftedText) return false;
    lifting.add<std::string>(first->span.start, first->span.end, std::move(content));
    return true;
  }
  const bool negative = count == 2 && first->is(Punct::Minus);
  if (count != 1 && !negative) return false;
  const Token& number = first[count - 1];
  if (number.kind == TokenKind::Integer) {
    const std::string_view digits = text_of(number);
    if (const auto value = small_decimal(digits)) {
      lifting.add<std::int64_t>(first->span.start, number.span.end, negative ? -*value : *value);
      return true;
    }
    const std::string text = (negative ? "-" : "") + std::string(digits);
    auto converted = bind::integer_literal_value(text, Span{});
    if (!converted) {
      lifting.failed = true;
      return false;
    }
    if (const auto* integer = converted->as<BoundExpr::Integer>()) {
      lifting.add<std::int64_t>(first->span.start, number.span.end, integer->value);
    } else if (const auto* real = converted->as<BoundExpr::Real>()) {
      lifting.add<double>(first->span.start, number.span.end, real->value);
    } else {
      lifting.failed = true;
      return false;
    }
    return true;
  }
  if (number.kind == TokenKind::Float) {
    const double real = real_value(text_of(number));
    lifting.add<double>(first->span.start, number.span.end, negative ? -real : real);
    return true;
  }
  return false;
}

// How much of the text the lifting reads: all of it as one statement, or
// its first statement, which ends at the semicolon after its rows.
enum class Reach : std::uint8_t { Whole, First };

// The end of the INSERT's head (INSERT or REPLACE, then anything up to
// VALUES outside parentheses, VALUES included); none when the text has none.
// A text that starts with the bytes of a head read before, its VALUES not
// run on into a longer word, has that head: its tokens are not read again.
std::optional<std::uint32_t> head_end(std::string_view sql, std::string_view known_head) {
  if (!known_head.empty() && sql.starts_with(known_head) &&
      (sql.size() == known_head.size() || !lexer::is_name_byte(static_cast<unsigned char>(sql[known_head.size()]))))
    return static_cast<std::uint32_t>(known_head.size());
  Lexer lexer = Lexer::at(sql, 0);
  auto next = [&]() -> std::optional<Token> {
    auto token = lexer.next_token();
    if (!token || token->kind == TokenKind::Parameter) return std::nullopt;
    return *token;
  };
  auto first = next();
  if (!first || (!first->is_keyword(Keyword::Insert) && !first->is_keyword(Keyword::Replace))) return std::nullopt;
  for (std::int64_t depth = 0;;) {
    auto token = next();
    // A semicolon before VALUES ends the statement there: its VALUES belong to another.
    if (!token || token->is_end() || token->is(Punct::Semicolon)) return std::nullopt;
    if (token->is(Punct::LParen)) ++depth;
    if (token->is(Punct::RParen)) {
      if (depth == 0) return std::nullopt;
      --depth;
    }
    if (depth == 0 && token->is_keyword(Keyword::Values)) return token->span.end;
  }
}

// The rows of an INSERT as the scan found them.
struct Rows {
  std::uint32_t head = 0;         // the end of VALUES
  std::size_t statement_end = 0;  // the end of the statement read, its semicolon included
  std::size_t count = 0;
  std::size_t width = 0;
  bool uniform = true;  // every row has `width` values, all lifted
};

// The one row of plain literals that ends a first statement, read byte by
// byte from `from`: "(", values separated by ",", ")", then the text's end
// or a semicolon, blanks between any two. A value is a decimal integer of
// at most 18 digits or a real of digits around a point, either right after
// a "-", or a string without a doubled quote. Lifts what the token scan
// lifts from such a row, with the same spans and statement end; false at
// any other byte, `lifting` (given empty) then emptied again for the token
// scan to read the row.
bool scan_plain_row(std::string_view sql, std::uint32_t from, Lifting& lifting, Rows& rows) {
  const std::size_t n = sql.size();
  auto byte = [&](std::size_t i) { return i < n ? static_cast<unsigned char>(sql[i]) : 0; };
  std::size_t p = from;
  auto skip_blanks = [&] {
    while (p < n && is_blank_byte(byte(p))) ++p;
  };
  auto refuse = [&] {
    lifting.values.clear();
    lifting.spans.clear();
    return false;
  };
  skip_blanks();
  if (byte(p) != '(') return false;
  ++p;
  for (;;) {
    skip_blanks();
    const std::size_t start = p;
    if (byte(p) == '\'') {
      const std::size_t close = sql.find('\'', p + 1);
      if (close == std::string_view::npos || byte(close + 1) == '\'' || close - p - 1 > kMaxLiftedText)
        return refuse();
      lifting.add<std::string>(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(close + 1),
                               std::string_view(sql.data() + p + 1, close - p - 1));
      p = close + 1;
    } else {
      const bool negative = byte(p) == '-';
      if (negative) ++p;
      const std::size_t number = p;
      std::uint64_t significand = 0;
      std::size_t digits = 0;
      int exponent = 0;
      auto read_digits = [&](int step) {
        for (; is_digit_byte(byte(p)); ++p, ++digits, exponent += step)
          significand = significand * 10 + static_cast<std::uint64_t>(byte(p) - '0');
      };
      read_digits(0);
      if (digits == 0) return refuse();
      const bool real = byte(p) == '.';
      if (real) {
        ++p;
        read_digits(-1);
      }
      if (lexer::is_name_byte(byte(p)) || byte(p) == '.') return refuse();
      const auto begin = static_cast<std::uint32_t>(start);
      const auto end = static_cast<std::uint32_t>(p);
      if (real) {
        const double value =
            real_of_digits(std::string_view(sql.data() + number, p - number), significand, exponent, digits);
        lifting.add<double>(begin, end, negative ? -value : value);
      } else {
        if (digits > 18) return refuse();
        const auto value = static_cast<std::int64_t>(significand);
        lifting.add<std::int64_t>(begin, end, negative ? -value : value);
      }
    }
    if (lifting.values.size() > kMaxLiftedValues) return refuse();
    skip_blanks();
    if (byte(p) == ')') break;
    if (byte(p) != ',') return refuse();
    ++p;
  }
  ++p;
  skip_blanks();
  if (p < n && byte(p) != ';') return refuse();
  rows.statement_end = p < n ? p + 1 : n;
  rows.count = 1;
  rows.width = lifting.values.size();
  return true;
}

// Reads the rows of the text's (first) INSERT, lifting their literals into
// `lifting`; false when the text does not fit.
bool scan_rows(std::string_view sql, Reach reach, std::string_view known_head, Lifting& lifting, Rows& rows) {
  const std::optional<std::uint32_t> head = head_end(sql, known_head);
  if (!head) return false;
  const std::uint32_t values_end = *head;
  rows.head = values_end;

  // Rows, read as the rest of the tokens come: "(" values ")" separated by
  // ",", an optional final ";". Every token must be neither a parameter nor
  // illegal. A value is lifted from its first two tokens (a literal, or "-"
  // and a number); longer values stay.
  enum class At { RowStart, InRow, AfterRow, AfterSemicolon };
  At at = At::RowStart;
  // A first statement is rewritten in place only with at most kMaxLiftedValues
  // values; the script after it is no measure of its size.
  const std::size_t estimate = (sql.size() - values_end) / 4 + 1;
  lifting.values.reserve(reach == Reach::First ? std::min(estimate, kMaxLiftedValues + 1) : estimate);
  // The common first statement, one row of plain literals, is read without tokens.
  if (reach == Reach::First && scan_plain_row(sql, values_end, lifting, rows)) return true;
  std::size_t values = 0;
  std::size_t lifted = 0;
  std::int64_t depth = 0;
  Token value[2];
  std::size_t value_tokens = 0;
  auto finish_value = [&] {
    ++values;
    if (value_tokens <= 2 && lift_value(sql, value, value_tokens, lifting)) ++lifted;
    value_tokens = 0;
    return !lifting.failed && (reach == Reach::Whole || lifting.values.size() <= kMaxLiftedValues);
  };
  RowTokens row_tokens(sql, values_end);
  rows.statement_end = sql.size();
  Token token;
  for (;;) {
    if (!row_tokens.next(token) || token.kind == TokenKind::Parameter) return false;
    if (token.is_end()) return at == At::AfterRow || at == At::AfterSemicolon;
    if (reach == Reach::First && at == At::AfterRow && token.is(Punct::Semicolon)) {
      rows.statement_end = token.span.end;
      return true;
    }
    switch (at) {
      case At::RowStart:
        if (!token.is(Punct::LParen)) return false;
        at = At::InRow;
        depth = 1;
        values = lifted = value_tokens = 0;
        break;
      case At::InRow:
        // A semicolon inside a row ends a statement that cannot parse.
        if (token.is(Punct::Semicolon)) return false;
        if (token.is(Punct::RParen) && depth == 1) {
          if (!finish_value()) return false;
          if (rows.count++ == 0) rows.width = values;
          rows.uniform = rows.uniform && values == rows.width && lifted == rows.width;
          at = At::AfterRow;
        } else if (depth == 1 && token.is(Punct::Comma)) {
          if (!finish_value()) return false;
        } else {
          if (token.is(Punct::LParen)) ++depth;
          if (token.is(Punct::RParen)) --depth;
          if (value_tokens < 2) value[value_tokens] = token;
          ++value_tokens;
        }
        break;
      case At::AfterRow:
        if (token.is(Punct::Comma)) {
          at = At::RowStart;
        } else if (token.is(Punct::Semicolon)) {
          at = At::AfterSemicolon;
        } else {
          return false;
        }
        break;
      case At::AfterSemicolon:
        return false;
    }
  }
}

// The decimal digits of n (1 <= n <= 999).
std::size_t digits_of(std::size_t n) { return n < 10 ? 1 : n < 100 ? 2 : 3; }

// Copies the `n` bytes at `from` to `at` and answers the end of the copy.
// The runs between literals are mostly a few bytes (", ", ")"): those are
// moved as two words, or byte by byte, that overlap as needed, which costs
// less than a call.
[[gnu::always_inline]] inline char* copy_run(const char* from, std::size_t n, char* at) {
  if (n >= 16) {
    std::memcpy(at, from, n);
  } else if (n >= 8) {
    std::memcpy(at, from, 8);
    std::memcpy(at + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(at, from, 4);
    std::memcpy(at + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    at[0] = from[0];
    at[n / 2] = from[n / 2];
    at[n - 1] = from[n - 1];
  }
  return at + n;
}

// `statement` with each lifted span replaced by ?1, ?2, ..., written over `text`.
void write_rewritten(std::string_view statement, const SpanList& spans, std::string& text) {
  const std::size_t count = spans.size();
  std::size_t size = statement.size();
  for (std::size_t k = 0; k < count; ++k) size = size - (spans[k].end - spans[k].start) + 1 + digits_of(k + 1);
  text.resize_and_overwrite(size, [&](char* out, std::size_t) {
    std::size_t copied = 0;
    char* at = out;
    for (std::size_t k = 0; k < count; ++k) {
      const Span span = spans[k];
      at = copy_run(statement.data() + copied, span.start - copied, at);
      *at++ = '?';
      const std::size_t number = k + 1;
      if (number >= 100) *at++ = static_cast<char>('0' + number / 100);
      if (number >= 10) *at++ = static_cast<char>('0' + number / 10 % 10);
      *at++ = static_cast<char>('0' + number % 10);
      copied = span.end;
    }
    at = copy_run(statement.data() + copied, statement.size() - copied, at);
    return static_cast<std::size_t>(at - out);
  });
}

}  // namespace

std::optional<LiftedValue> literal_value(std::string_view sql, const Token* first, std::size_t count) {
  std::vector<LiftedValue> one;
  Lifting lifting(one);
  if (!lift_value(sql, first, count, lifting)) return std::nullopt;
  return std::move(one.front());
}

std::string rewritten_text(std::string_view statement, std::span<const Span> spans) {
  SpanList list;
  for (const Span& span : spans) list.push(span);
  std::string text;
  write_rewritten(statement, list, text);
  return text;
}

std::optional<Lifted> lift_insert_literals(std::string_view sql) {
  std::vector<LiftedValue> values;
  Lifting lifting(values);
  Rows rows;
  if (!scan_rows(sql, Reach::Whole, {}, lifting, rows)) return std::nullopt;
  if (rows.count >= 2 && rows.width >= 1 && rows.width <= kMaxLiftedValues && rows.uniform) {
    BatchedRows batched;
    batched.width = rows.width;
    batched.text = std::string(sql.substr(0, rows.head)) + " (";
    for (std::size_t k = 1; k <= rows.width; ++k) batched.text += (k > 1 ? ", ?" : "?") + std::to_string(k);
    batched.text += ")";
    batched.values = std::move(values);
    return batched;
  }
  if (values.empty() || values.size() > kMaxLiftedValues) return std::nullopt;
  Rewritten rewritten;
  write_rewritten(sql.substr(0, rows.statement_end), lifting.spans, rewritten.text);
  rewritten.values = std::move(values);
  return rewritten;
}

bool lift_first_insert_into(std::string_view script, std::string_view known_head, FirstStatement& out) {
  out.rewritten.values.clear();
  Lifting lifting(out.rewritten.values);
  Rows rows;
  if (!scan_rows(script, Reach::First, known_head, lifting, rows)) return false;
  const std::size_t count = out.rewritten.values.size();
  if (count == 0 || count > kMaxLiftedValues) return false;
  write_rewritten(std::string_view(script.data(), rows.statement_end), lifting.spans, out.rewritten.text);
  out.next = rows.statement_end;
  out.head = rows.head;
  return true;
}

std::optional<FirstStatement> lift_first_insert(std::string_view script, std::string_view known_head) {
  FirstStatement first;
  if (!lift_first_insert_into(script, known_head, first)) return std::nullopt;
  return first;
}

}  // namespace qv::sql::lift
