#include "sql/lift/lift.h"

#include <utility>

#include "sql/bind_rules.h"
#include "sql/lexer.h"

namespace qv::sql::lift {
namespace {

struct Literal {
  std::uint32_t start = 0;  // of the "-" for a signed number
  std::uint32_t end = 0;
  LiftedValue value;
};

struct Row {
  std::size_t values = 0;
  std::size_t lifted = 0;
};

void add_literal(std::vector<Literal>& literals, std::uint32_t start, std::uint32_t end, LiftedValue value) {
  Literal literal;
  literal.start = start;
  literal.end = end;
  literal.value = std::move(value);
  literals.push_back(std::move(literal));
}

enum class Conversion { Lifted, Kept, Failed };

// Whether the run of tokens of one value is a literal that lifts.
Conversion convert(std::string_view sql, const std::vector<Token>& value, std::vector<Literal>& literals) {
  auto text_of = [&](const Token& token) { return sql.substr(token.span.start, token.span.end - token.span.start); };
  if (value.size() == 1 && value[0].kind == TokenKind::String) {
    std::string content = lexer::string_text(sql, value[0]).into_string();
    if (content.size() > kMaxLiftedText) return Conversion::Kept;
    add_literal(literals, value[0].span.start, value[0].span.end, std::move(content));
    return Conversion::Lifted;
  }
  const bool signed_number = value.size() == 2 && value[0].is(Punct::Minus);
  if (value.size() != 1 && !signed_number) return Conversion::Kept;
  const Token& number = value.back();
  if (number.kind == TokenKind::Integer) {
    const std::string text = (signed_number ? "-" : "") + std::string(text_of(number));
    auto converted = bind::integer_literal_value(text, Span{});
    if (!converted) return Conversion::Failed;
    LiftedValue lifted;
    if (const auto* integer = converted->as<BoundExpr::Integer>()) {
      lifted = integer->value;
    } else if (const auto* real = converted->as<BoundExpr::Real>()) {
      lifted = real->value;
    } else {
      return Conversion::Failed;
    }
    add_literal(literals, value.front().span.start, number.span.end, std::move(lifted));
    return Conversion::Lifted;
  }
  if (number.kind == TokenKind::Float) {
    const double real = bind::real_literal_value(text_of(number));
    add_literal(literals, value.front().span.start, number.span.end, signed_number ? -real : real);
    return Conversion::Lifted;
  }
  return Conversion::Kept;
}

}  // namespace

std::optional<Lifted> lift_insert_literals(std::string_view sql) {
  Lexer lexer = Lexer::at(sql, 0);
  auto next = [&]() -> std::optional<Token> {
    auto token = lexer.next_token();
    if (!token || token->kind == TokenKind::Parameter) return std::nullopt;
    return *token;
  };

  // Head: INSERT or REPLACE, then anything up to VALUES outside parentheses.
  auto first = next();
  if (!first || (!first->is_keyword(Keyword::Insert) && !first->is_keyword(Keyword::Replace))) return std::nullopt;
  std::uint32_t values_end = 0;
  for (std::int64_t depth = 0;;) {
    auto token = next();
    if (!token || token->is_end()) return std::nullopt;
    if (token->is(Punct::LParen)) ++depth;
    if (token->is(Punct::RParen)) {
      if (depth == 0) return std::nullopt;
      --depth;
    }
    if (depth == 0 && token->is_keyword(Keyword::Values)) {
      values_end = token->span.end;
      break;
    }
  }

  // Rest: every token to the end, none of them a parameter or illegal.
  std::vector<Token> rest;
  for (;;) {
    auto token = next();
    if (!token) return std::nullopt;
    if (token->is_end()) break;
    rest.push_back(*token);
  }

  // Rows: "(" values ")" separated by ",", an optional final ";".
  std::vector<Row> rows;
  std::vector<Literal> literals;
  std::size_t i = 0;
  for (;;) {
    if (i >= rest.size() || !rest[i].is(Punct::LParen)) return std::nullopt;
    ++i;
    Row row;
    std::vector<Token> value;
    std::int64_t depth = 1;
    bool closed = false;
    auto finish_value = [&]() -> bool {
      ++row.values;
      const Conversion conversion = convert(sql, value, literals);
      if (conversion == Conversion::Failed) return false;
      if (conversion == Conversion::Lifted) ++row.lifted;
      value.clear();
      return true;
    };
    for (; i < rest.size(); ++i) {
      const Token& token = rest[i];
      if (token.is(Punct::LParen)) ++depth;
      if (token.is(Punct::RParen) && --depth == 0) {
        if (!finish_value()) return std::nullopt;
        closed = true;
        ++i;
        break;
      }
      if (depth == 1 && token.is(Punct::Comma)) {
        if (!finish_value()) return std::nullopt;
        continue;
      }
      value.push_back(token);
    }
    if (!closed) return std::nullopt;
    rows.push_back(row);
    if (i == rest.size()) break;
    if (rest[i].is(Punct::Semicolon) && i + 1 == rest.size()) break;
    if (!rest[i].is(Punct::Comma) || i + 1 == rest.size()) return std::nullopt;
    ++i;
  }

  const std::size_t width = rows.front().values;
  bool uniform = rows.size() >= 2 && width >= 1 && width <= kMaxLiftedValues;
  for (const Row& row : rows) uniform = uniform && row.values == width && row.lifted == width;
  std::vector<LiftedValue> values;
  values.reserve(literals.size());
  for (Literal& literal : literals) values.push_back(std::move(literal.value));
  if (uniform) {
    BatchedRows batched;
    batched.width = width;
    batched.text = std::string(sql.substr(0, values_end)) + " (";
    for (std::size_t k = 1; k <= width; ++k) batched.text += (k > 1 ? ", ?" : "?") + std::to_string(k);
    batched.text += ")";
    batched.values = std::move(values);
    return batched;
  }
  if (literals.empty() || literals.size() > kMaxLiftedValues) return std::nullopt;
  Rewritten rewritten;
  std::size_t at = 0;
  for (std::size_t k = 0; k < literals.size(); ++k) {
    rewritten.text.append(sql.substr(at, literals[k].start - at));
    rewritten.text += "?" + std::to_string(k + 1);
    at = literals[k].end;
  }
  rewritten.text.append(sql.substr(at));
  rewritten.values = std::move(values);
  return rewritten;
}

}  // namespace qv::sql::lift
