#include "sql/lift/where_literals.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/lexer.h"
#include "sql/lift/literals.h"
#include "sql/token.h"

namespace qv::sql::lift {
namespace {

bool is_bare_name(const Token& t) { return t.kind == TokenKind::Identifier && t.quote == Quote::Bare; }

bool is_comparison(const Token& t) {
  return t.is(Punct::Eq) || t.is(Punct::Ne) || t.is(Punct::Lt) || t.is(Punct::Le) || t.is(Punct::Gt) ||
         t.is(Punct::Ge);
}

// Whether the token at `at` may stand right before a whole term of the
// WHERE clause: WHERE, AND, OR, or a NOT that itself stands so (after
// IS, a NOT is part of the operator).
bool opens_term(const std::vector<Token>& tokens, std::size_t at) {
  while (tokens[at].is_keyword(Keyword::Not) && at > 0) --at;
  const Token& t = tokens[at];
  return t.is_keyword(Keyword::Where) || t.is_keyword(Keyword::And) || t.is_keyword(Keyword::Or);
}

// A token that may stand right after a whole term of the WHERE clause.
bool closes_term(const Token& t) {
  return t.is_keyword(Keyword::And) || t.is_keyword(Keyword::Or) || t.is(Punct::RParen) || t.is(Punct::Semicolon) ||
         t.is_end() || t.is_keyword(Keyword::Order) || t.is_keyword(Keyword::Group) || t.is_keyword(Keyword::Limit);
}

// A token that may stand right after a whole SET value.
bool closes_set_value(const Token& t) {
  return t.is(Punct::Comma) || t.is_keyword(Keyword::Where) || t.is(Punct::Semicolon) || t.is_end() ||
         t.is_keyword(Keyword::Order) || t.is_keyword(Keyword::Limit);
}

// A keyword whose statement is never lifted: a subquery, a common table,
// a compound, rows returned, a CASE or a BETWEEN (whose AND is no term's).
bool refuses_text(const Token& t) {
  return t.is_keyword(Keyword::With) || t.is_keyword(Keyword::Union) || t.is_keyword(Keyword::Intersect) ||
         t.is_keyword(Keyword::Except) || t.is_keyword(Keyword::Returning) || t.is_keyword(Keyword::Values) ||
         t.is_keyword(Keyword::Case) || t.is_keyword(Keyword::Between);
}

// The number of tokens of the literal at `i`: a number or a string (1), or
// "-" and a number (2); 0 for anything else.
std::size_t literal_tokens(const std::vector<Token>& tokens, std::size_t i) {
  const Token& t = tokens[i];
  if (t.kind == TokenKind::String || t.kind == TokenKind::Integer || t.kind == TokenKind::Float) return 1;
  if (t.is(Punct::Minus) && i + 1 < tokens.size() &&
      (tokens[i + 1].kind == TokenKind::Integer || tokens[i + 1].kind == TokenKind::Float))
    return 2;
  return 0;
}

// The first token of the column name ending at `last` (a bare name, or two
// or three joined by dots); none when no column name ends there.
std::optional<std::size_t> column_start(const std::vector<Token>& tokens, std::size_t last) {
  if (!is_bare_name(tokens[last])) return std::nullopt;
  std::size_t start = last;
  for (int parts = 1; parts < 3 && start >= 2 && tokens[start - 1].is(Punct::Dot) && is_bare_name(tokens[start - 2]);
       ++parts)
    start -= 2;
  return start;
}

// The token after the column name starting at `first`; none when none starts there.
std::optional<std::size_t> column_end(const std::vector<Token>& tokens, std::size_t first) {
  if (!is_bare_name(tokens[first])) return std::nullopt;
  std::size_t end = first + 1;
  for (int parts = 1; parts < 3 && end + 1 < tokens.size() && tokens[end].is(Punct::Dot) && is_bare_name(tokens[end + 1]);
       ++parts)
    end += 2;
  return end;
}

// One open parenthesis: whether it groups terms of the WHERE clause, and
// how many literals were lifted when it opened.
struct Open {
  bool groups = false;
  std::size_t lifted_before = 0;
};

}  // namespace

std::optional<Rewritten> lift_where_literals(std::string_view sql) {
  std::vector<Token> tokens;
  tokens.reserve(32);
  for (Lexer lexer = Lexer::at(sql, 0);;) {
    auto token = lexer.next_token();
    if (!token || token->kind == TokenKind::Parameter || refuses_text(*token)) return std::nullopt;
    // A SELECT anywhere but at the head is a subquery.
    if (token->is_keyword(Keyword::Select) && !tokens.empty()) return std::nullopt;
    // Only blanks and comments may follow a semicolon.
    if (!tokens.empty() && tokens.back().is(Punct::Semicolon) && !token->is_end()) return std::nullopt;
    tokens.push_back(*token);
    if (token->is_end()) break;
  }
  const Token& head = tokens.front();
  const bool update = head.is_keyword(Keyword::Update);
  if (!update && !head.is_keyword(Keyword::Select) && !head.is_keyword(Keyword::Delete)) return std::nullopt;
  // An UPDATE ... FROM reads tables beside its own.
  if (update)
    for (const Token& t : tokens)
      if (t.is_keyword(Keyword::From)) return std::nullopt;

  Rewritten out;
  std::vector<Span> spans;
  std::vector<Open> opens;
  bool in_where = false;
  bool in_set = false;
  // Whether the token at `at` is the parenthesis of the group open now
  // (with NOTs after it), a group of terms.
  auto starts_group = [&](std::size_t at) {
    while (tokens[at].is_keyword(Keyword::Not) && at > 0) --at;
    return !opens.empty() && opens.back().groups && tokens[at].is(Punct::LParen);
  };
  // What may stand before a whole term here: a term's keyword, or the group's own parenthesis.
  auto starts_term_after = [&](std::size_t at) { return opens_term(tokens, at) || starts_group(at); };
  auto lift = [&](std::size_t i, std::size_t count) {
    std::optional<LiftedValue> value = literal_value(sql, &tokens[i], count);
    if (!value) return false;
    out.values.push_back(std::move(*value));
    spans.push_back(Span{tokens[i].span.start, tokens[i + count - 1].span.end});
    return true;
  };
  for (std::size_t i = 1; i + 1 < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (opens.empty()) {
      if (t.is_keyword(Keyword::Where)) {
        in_where = true;
        in_set = false;
        continue;
      }
      if (t.is_keyword(Keyword::Set) && update) in_set = true;
      if (t.is_keyword(Keyword::Group) || t.is_keyword(Keyword::Order) || t.is_keyword(Keyword::Limit) ||
          t.is_keyword(Keyword::Having) || t.is_keyword(Keyword::Window))
        in_where = in_set = false;
    }
    if (t.is(Punct::LParen)) {
      // A group of terms opens where a term may start; any other parenthesis
      // holds a call's arguments, a list or an operand.
      const bool groups =
          in_where && (opens.empty() || opens.back().groups) && (opens_term(tokens, i - 1) || starts_group(i - 1));
      opens.push_back(Open{groups, out.values.size()});
      continue;
    }
    if (t.is(Punct::RParen)) {
      if (opens.empty()) return std::nullopt;
      const Open open = opens.back();
      opens.pop_back();
      // A group holding a lifted literal must itself be a whole term.
      if (open.groups && out.values.size() > open.lifted_before && !closes_term(tokens[i + 1])) return std::nullopt;
      continue;
    }
    const std::size_t count = literal_tokens(tokens, i);
    if (count == 0) continue;
    const std::size_t after = i + count;
    if (in_set && opens.empty()) {
      if (i >= 3 && tokens[i - 1].is(Punct::Eq) && is_bare_name(tokens[i - 2]) &&
          (tokens[i - 3].is_keyword(Keyword::Set) || tokens[i - 3].is(Punct::Comma)) &&
          closes_set_value(tokens[after])) {
        if (!lift(i, count)) return std::nullopt;
        i = after - 1;
      }
      continue;
    }
    const bool in_term = in_where && (opens.empty() || opens.back().groups);
    if (!in_term) continue;
    bool whole = false;
    // column <op> literal
    if (i >= 2 && is_comparison(tokens[i - 1]) && closes_term(tokens[after])) {
      const std::optional<std::size_t> start = column_start(tokens, i - 2);
      whole = start && *start >= 1 && starts_term_after(*start - 1);
    }
    // literal <op> column
    if (!whole && starts_term_after(i - 1) && after + 1 < tokens.size() && is_comparison(tokens[after])) {
      const std::optional<std::size_t> end = column_end(tokens, after + 1);
      whole = end && *end < tokens.size() && closes_term(tokens[*end]);
    }
    if (!whole) continue;
    if (!lift(i, count)) return std::nullopt;
    if (out.values.size() > kMaxLiftedValues) return std::nullopt;
    i = after - 1;
  }
  if (out.values.empty() || !opens.empty()) return std::nullopt;
  // Two equal literals make equal terms, which the planner may take as one
  // (an OR of equalities seeks each value once): as parameters they differ.
  for (std::size_t k = 0; k < out.values.size(); ++k)
    for (std::size_t j = 0; j < k; ++j)
      if (out.values[j] == out.values[k]) return std::nullopt;

  out.text = rewritten_text(sql, spans);
  return out;
}

}  // namespace qv::sql::lift
