#include "sql/lift/lift.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "sql/bind_rules.h"
#include "sql/lexer.h"

namespace qv::sql::lift {
namespace {

// What the rows have lifted so far: the values and the spans they replace.
struct Lifting {
  std::vector<LiftedValue> values;
  std::vector<Span> spans;
  bool failed = false;

  void add(std::uint32_t start, std::uint32_t end, LiftedValue value) {
    spans.push_back(Span{start, end});
    values.push_back(std::move(value));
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
  static bool is_blank(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }
  static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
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
    std::string content = lexer::string_text(sql, *first).into_string();
    if (content.size() > kMaxLiftedText) return false;
    lifting.add(first->span.start, first->span.end, std::move(content));
    return true;
  }
  const bool negative = count == 2 && first->is(Punct::Minus);
  if (count != 1 && !negative) return false;
  const Token& number = first[count - 1];
  if (number.kind == TokenKind::Integer) {
    const std::string_view digits = text_of(number);
    if (const auto value = small_decimal(digits)) {
      lifting.add(first->span.start, number.span.end, negative ? -*value : *value);
      return true;
    }
    const std::string text = (negative ? "-" : "") + std::string(digits);
    auto converted = bind::integer_literal_value(text, Span{});
    if (!converted) {
      lifting.failed = true;
      return false;
    }
    if (const auto* integer = converted->as<BoundExpr::Integer>()) {
      lifting.add(first->span.start, number.span.end, integer->value);
    } else if (const auto* real = converted->as<BoundExpr::Real>()) {
      lifting.add(first->span.start, number.span.end, real->value);
    } else {
      lifting.failed = true;
      return false;
    }
    return true;
  }
  if (number.kind == TokenKind::Float) {
    const double real = bind::real_literal_value(text_of(number));
    lifting.add(first->span.start, number.span.end, negative ? -real : real);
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

// The lifting of the text's (first) INSERT; `rest_start` is set to where the
// text after it starts, `head_size` to the length of its head. A first
// statement is only ever rewritten in place.
std::optional<Lifted> lift_rows(std::string_view sql, Reach reach, std::string_view known_head,
                                std::size_t& rest_start, std::size_t& head_size) {
  const std::optional<std::uint32_t> head = head_end(sql, known_head);
  if (!head) return std::nullopt;
  const std::uint32_t values_end = *head;
  head_size = values_end;

  // Rows, read as the rest of the tokens come: "(" values ")" separated by
  // ",", an optional final ";". Every token must be neither a parameter nor
  // illegal. A value is lifted from its first two tokens (a literal, or "-"
  // and a number); longer values stay.
  enum class At { RowStart, InRow, AfterRow, AfterSemicolon };
  At at = At::RowStart;
  Lifting lifting;
  // A first statement is rewritten in place only with at most kMaxLiftedValues
  // values; the script after it is no measure of its size.
  const std::size_t estimate = (sql.size() - values_end) / 4 + 1;
  const std::size_t room = reach == Reach::First ? std::min(estimate, kMaxLiftedValues + 1) : estimate;
  lifting.values.reserve(room);
  lifting.spans.reserve(room);
  std::size_t rows = 0;
  std::size_t width = 0;
  bool uniform = true;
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
  std::size_t statement_end = sql.size();
  Token token;
  for (;;) {
    if (!row_tokens.next(token) || token.kind == TokenKind::Parameter) return std::nullopt;
    if (token.is_end()) {
      if (at == At::AfterRow || at == At::AfterSemicolon) break;
      return std::nullopt;
    }
    if (reach == Reach::First && at == At::AfterRow && token.is(Punct::Semicolon)) {
      statement_end = token.span.end;
      break;
    }
    switch (at) {
      case At::RowStart:
        if (!token.is(Punct::LParen)) return std::nullopt;
        at = At::InRow;
        depth = 1;
        values = lifted = value_tokens = 0;
        break;
      case At::InRow:
        // A semicolon inside a row ends a statement that cannot parse.
        if (token.is(Punct::Semicolon)) return std::nullopt;
        if (token.is(Punct::RParen) && depth == 1) {
          if (!finish_value()) return std::nullopt;
          if (rows++ == 0) width = values;
          uniform = uniform && values == width && lifted == width;
          at = At::AfterRow;
        } else if (depth == 1 && token.is(Punct::Comma)) {
          if (!finish_value()) return std::nullopt;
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
          return std::nullopt;
        }
        break;
      case At::AfterSemicolon:
        return std::nullopt;
    }
  }

  rest_start = statement_end;
  const std::string_view statement = sql.substr(0, statement_end);
  if (reach == Reach::Whole && rows >= 2 && width >= 1 && width <= kMaxLiftedValues && uniform) {
    BatchedRows batched;
    batched.width = width;
    batched.text = std::string(sql.substr(0, values_end)) + " (";
    for (std::size_t k = 1; k <= width; ++k) batched.text += (k > 1 ? ", ?" : "?") + std::to_string(k);
    batched.text += ")";
    batched.values = std::move(lifting.values);
    return batched;
  }
  const std::size_t count = lifting.values.size();
  if (count == 0 || count > kMaxLiftedValues) return std::nullopt;
  Rewritten rewritten;
  rewritten.text.reserve(statement.size() + 2 * count);
  std::size_t copied = 0;
  char number[4];
  for (std::size_t k = 0; k < count; ++k) {
    rewritten.text.append(statement.substr(copied, lifting.spans[k].start - copied));
    const auto written = std::to_chars(number, number + sizeof number, k + 1);
    rewritten.text += '?';
    rewritten.text.append(number, written.ptr);
    copied = lifting.spans[k].end;
  }
  rewritten.text.append(statement.substr(copied));
  rewritten.values = std::move(lifting.values);
  return rewritten;
}

}  // namespace

std::optional<Lifted> lift_insert_literals(std::string_view sql) {
  std::size_t next = 0;
  std::size_t head = 0;
  return lift_rows(sql, Reach::Whole, {}, next, head);
}

std::optional<FirstStatement> lift_first_insert(std::string_view script, std::string_view known_head) {
  std::size_t next = 0;
  std::size_t head = 0;
  std::optional<Lifted> lifted = lift_rows(script, Reach::First, known_head, next, head);
  auto* rewritten = lifted ? std::get_if<Rewritten>(&*lifted) : nullptr;
  if (!rewritten) return std::nullopt;
  return FirstStatement{std::move(*rewritten), next, head};
}

}  // namespace qv::sql::lift
