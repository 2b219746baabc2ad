// Primary expressions: literals, names, parameters with their numbering,
// prefix operators, parenthesized forms, EXISTS, CASE, CAST, RAISE and calls.

#include "sql/parser/grammar_support.h"

namespace qv::sql {
namespace {

using grammar::through_last;

// These three keywords decide, right after an opening parenthesis, between a subquery and an
// expression.
bool is_query_start(const Token& t) {
  return t.is_keyword(Keyword::Select) || t.is_keyword(Keyword::With) || t.is_keyword(Keyword::Values);
}

// Value of a run of digits with `_` separators, saturating at the 32-bit maximum.
std::uint32_t digits_value(std::string_view digits) {
  // The value is at most 4294967295 before each step, so ten times it plus a digit cannot overflow
  // 64 bits. "1_000" gives 1000, and "4294967296" stops at 4294967295.
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') continue;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<std::uint32_t>(value);
}

// The empty case is false so that a lone `$` is not taken for a numbered parameter.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Holding at the maximum matters: wrapping to 0 would pass the limit check and hand out an invalid
// number.
std::uint32_t bump(std::uint32_t count) { return count == UINT32_MAX ? count : count + 1; }

// `params.count` holds the highest number used so far, not how many parameters were seen, and it
// is shared by the whole parse. `?, ?5, ?, :a, :a` is numbered 1, 5, 6, 7, 7.
ParseResult<ExprId> parse_parameter(Parser& p, const Token& t) {
  const std::string_view text = p.token_text(t);
  const std::int64_t raw_limit = grammar::limit_of(p, Limit::VariableNumber);
  // A negative limit becomes 0, which refuses every parameter. Cast directly to unsigned, it would
  // become a huge limit.
  const std::uint64_t limit = raw_limit < 0 ? 0 : static_cast<std::uint64_t>(raw_limit);
  ParameterMap& params = p.parameters();
  auto too_many = [&]() { return parse_fail(ParseError::limit_exceeded(limit_text::kVariableNumber, t.span)); };
  QV_TRY_VOID(p.advance());

  if (text == "?") {
    // The next number follows the highest one, and the count is stored only once the limit check
    // has passed.
    const std::uint32_t n = bump(params.count);
    if (n > limit) return too_many();
    params.count = n;
    return p.ast().add_expr(Expr::Parameter{n, std::nullopt}, t.span);
  }
  if (text.front() == '?') {
    // An explicit number may skip ahead or go back. After `?5`, a `?2` leaves the count at 5,
    // because of the maximum taken below.
    const std::uint32_t n = digits_value(text.substr(1));
    if (n == 0 || n > limit) {
      return parse_fail(ParseError::message(
          "variable number must be between ?1 and ?" + std::to_string(limit), t.span));
    }
    params.count = std::max(params.count, n);
    // Numbers 1 to 64 are recorded as bits, ?1 in bit 0 and ?64 in bit 63. Larger ones would shift
    // past the word, so they go into the name list, once per spelling.
    if (n <= 64) {
      params.numbered |= std::uint64_t{1} << (n - 1);
    } else if (!params.index_of(text)) {
      params.names.emplace_back(std::string(text), n);
    }
    return p.ast().add_expr(Expr::Parameter{n, std::nullopt}, t.span);
  }
  const NameId name = p.ast().intern_bytes(text, Quote::Bare, t.span);
  // `$` followed by digits takes its number from the text but, unlike `?3`, also keeps its name.
  // If `$3` comes first, the count becomes 3 and a following `?` gets 4.
  if (text.front() == '$' && all_digits(text.substr(1))) {
    const std::uint32_t n = digits_value(text.substr(1));
    if (n == 0 || n > limit) return too_many();
    params.count = std::max(params.count, n);
    bool known = false;
    for (const auto& entry : params.names) known = known || entry.first == text;
    if (!known) params.names.emplace_back(std::string(text), n);
    return p.ast().add_expr(Expr::Parameter{n, name}, t.span);
  }
  std::uint32_t n;
  // A name seen before reuses its number and leaves the count alone, so all uses of `:a` share one
  // binding.
  if (auto found = params.index_of(text)) {
    n = *found;
  } else {
    n = bump(params.count);
    if (n > limit) return too_many();
    params.count = n;
    params.names.emplace_back(std::string(text), n);
  }
  return p.ast().add_expr(Expr::Parameter{n, name}, t.span);
}

ParseResult<ExprId> parse_string(Parser& p, const Token& t) {
  const std::int64_t limit = grammar::limit_of(p, Limit::Length);
  const std::int64_t n = t.span.end - t.span.start;
  auto too_big = [&]() { return parse_fail(ParseError::limit_exceeded(limit_text::kTooBig, t.span)); };
  // The token includes its two quotes, and each doubled quote inside stands for one byte, so (n -
  // 1) / 2 is the least the content can hold. For n = 10 that is 4, which a limit of 3 refuses
  // before any copy is made. The exact size is checked after decoding.
  if ((n - 1) / 2 > limit) return too_big();
  QV_TRY_VOID(p.advance());
  std::string content = lexer::string_text(p.text(), t).into_string();
  if (static_cast<std::int64_t>(content.size()) > limit) return too_big();
  return p.ast().add_expr(Literal::with_bytes(Literal::Kind::String, std::move(content)), t.span);
}

ParseResult<ExprId> parse_blob(Parser& p, const Token& t) {
  const std::int64_t limit = grammar::limit_of(p, Limit::Length);
  const std::int64_t n = t.span.end - t.span.start;
  auto too_big = [&]() { return parse_fail(ParseError::limit_exceeded(limit_text::kTooBig, t.span)); };
  // Three bytes go to the X and the quotes, and two hex digits make one byte: x'0102' has n = 7
  // and gives 2 bytes.
  if ((n - 3) / 2 > limit) return too_big();
  QV_TRY_VOID(p.advance());
  std::string bytes;
  lexer::append_blob_bytes(p.text(), t, bytes);
  if (static_cast<std::int64_t>(bytes.size()) > limit) return too_big();
  return p.ast().add_expr(Literal::with_bytes(Literal::Kind::Blob, std::move(bytes)), t.span);
}

// The steps after a parenthesised form's inner part are functions of their
// own (never inlined), so that the frame on the recursive path stays small.

[[gnu::noinline]] ParseResult<ExprId> finish_subquery(Parser& p, std::uint32_t start) {
  // The caller has consumed the opening parenthesis, and `start` is its position, so the span
  // covers both parentheses.
  QV_TRY(SelectId select, p.parse_select());
  QV_TRY_VOID(p.expect_punct(Punct::RParen));
  return p.ast().add_expr(Expr::Subquery{select}, through_last(p, start));
}

// A row value: the items after the first one and the closing parenthesis.
[[gnu::noinline]] ParseResult<ExprId> finish_row(Parser& p, ExprId first, std::uint32_t start) {
  std::vector<ExprId> items{first};
  // The comma is already consumed, so at least one more item is required: `(1,)` fails, and a row
  // value has two items or more.
  QV_TRY(auto rest, grammar::expr_list(p));
  items.insert(items.end(), rest.begin(), rest.end());
  QV_TRY_VOID(p.expect_punct(Punct::RParen));
  return p.ast().add_expr(Expr::RowValue{std::move(items)}, through_last(p, start));
}

// The parentheses leave no node of their own: the result is a copy of the
// inner node spanning them, at the same depth.
[[gnu::noinline]] ExprId copy_spanning(Parser& p, ExprId inner, std::uint32_t start) {
  // The node is copied to a local before the add, so the new node does not depend on a reference
  // into storage that may grow. The original node remains in the AST.
  Expr copy = p.ast().expr(inner);
  return p.ast().add_expr(std::move(copy), through_last(p, start));
}

ParseResult<ExprId> parse_parenthesized(Parser& p) {
  QV_TRY(Token open, p.expect_punct(Punct::LParen));
  const std::uint32_t start = open.span.start;
  QV_TRY(Token t, p.peek());
  // The query test has to come before parse_expr, which would otherwise be handed the SELECT, WITH
  // or VALUES keyword.
  if (is_query_start(t)) return finish_subquery(p, start);
  QV_TRY(ExprId first, p.parse_expr());
  QV_TRY(bool row, p.accept_punct(Punct::Comma));
  if (row) return finish_row(p, first, start);
  QV_TRY_VOID(p.expect_punct(Punct::RParen));
  return copy_spanning(p, first, start);
}

bool is_true_or_false(std::string_view text) {
  return grammar::equals_ignore_case(text, "true") || grammar::equals_ignore_case(text, "false");
}

// A name in expression position: a call when `(` follows, else a column.
ParseResult<ExprId> parse_named(Parser& p) {
  // Index 0 is the current token, so 1 is the one after the name. Nothing is consumed here, and
  // the chosen member reads the name itself.
  QV_TRY(Token after, p.peek_nth(1));
  if (after.is(Punct::LParen)) return p.parse_function_call();
  return p.parse_column_ref();
}

// FILTER (WHERE ...) and OVER after a call's arguments.
[[gnu::noinline]] ParseResult<ExprId> finish_call(Parser& p, Expr::Function call, std::uint32_t start) {
  QV_TRY(Token next, p.peek());
  // FILTER counts as a clause only when `(` follows. Otherwise it stays unread, so that the caller
  // can still take it as something else, such as an alias.
  if (next.is_keyword(Keyword::Filter)) {
    QV_TRY(Token after, p.peek_nth(1));
    if (after.is(Punct::LParen)) {
      QV_TRY_VOID(p.advance());
      QV_TRY_VOID(p.advance());
      QV_TRY_VOID(p.expect_keyword(Keyword::Where));
      QV_TRY(ExprId filter, p.parse_expr());
      QV_TRY_VOID(p.expect_punct(Punct::RParen));
      call.filter = filter;
    }
  }
  // OVER is tested after FILTER, so the two clauses are accepted only in that order. Unlike
  // FILTER, it is consumed without a look at the next token.
  QV_TRY(bool over, p.accept_keyword(Keyword::Over));
  if (over) {
    QV_TRY(WindowId window, p.parse_window());
    call.over = window;
  }
  return p.ast().add_expr(std::move(call), through_last(p, start));
}

}  // namespace

// Chooses a form from the current token, which is peeked and not consumed. Branches that hand over
// to another member leave the token for that member to read, while those that build a node here
// must advance first.
ParseResult<ExprId> Parser::parse_primary() {
  QV_TRY(Token t, peek());
  switch (t.kind) {
    case TokenKind::String:
      return parse_string(*this, t);
    case TokenKind::Blob:
      return parse_blob(*this, t);
    case TokenKind::Integer:
    case TokenKind::Float: {
      QV_TRY_VOID(advance());
      const auto kind = t.kind == TokenKind::Integer ? Literal::Kind::Integer : Literal::Kind::Float;
      // The number is stored as its source text, with no conversion or range check at this point.
      return ast().add_expr(Literal::with_bytes(kind, std::string(token_text(t))), t.span);
    }
    case TokenKind::Parameter:
      return parse_parameter(*this, t);
    case TokenKind::Punct:
      switch (static_cast<Punct>(t.code)) {
        case Punct::LParen: return parse_parenthesized(*this);
        case Punct::Minus: return parse_unary(UnaryOp::Negate);
        case Punct::Plus: return parse_unary(UnaryOp::Identity);
        case Punct::BitNot: return parse_unary(UnaryOp::BitNot);
        case Punct::Star: {
          QV_TRY_VOID(advance());
          return ast().add_expr(Expr::Star{}, t.span);
        }
        default: return unexpected({"an expression"});
      }
    case TokenKind::End:
      return unexpected({"an expression"});
    case TokenKind::Keyword:
      switch (t.keyword().id()) {
        case Keyword::Case: return parse_case();
        case Keyword::Cast: return parse_cast();
        case Keyword::Raise: return parse_raise();
        case Keyword::CurrentDate:
        case Keyword::CurrentTime:
        case Keyword::CurrentTimestamp: {
          QV_TRY_VOID(advance());
          const auto kind = t.is_keyword(Keyword::CurrentDate)   ? Literal::Kind::CurrentDate
                            : t.is_keyword(Keyword::CurrentTime) ? Literal::Kind::CurrentTime
                                                                 : Literal::Kind::CurrentTimestamp;
          return ast().add_expr(Literal::of_kind(kind), t.span);
        }
        case Keyword::Null: {
          QV_TRY_VOID(advance());
          return ast().add_expr(Literal::null(), t.span);
        }
        case Keyword::Exists: {
          QV_TRY_VOID(advance());
          QV_TRY_VOID(expect_punct(Punct::LParen));
          QV_TRY(SelectId select, parse_select());
          QV_TRY_VOID(expect_punct(Punct::RParen));
          return ast().add_expr(Expr::Exists{false, select}, through_last(*this, t.span.start));
        }
        case Keyword::Not: {
          QV_TRY_VOID(advance());
          // The operand is read at the NOT level, where comparisons bind tighter, so `NOT a = b`
          // is NOT (a = b).
          QV_TRY(ExprId operand, parse_expr_from(parser::kLevelNot));
          return ast().add_expr(Expr::Unary{UnaryOp::Not, operand}, through_last(*this, t.span.start));
        }
        case Keyword::Like:
        case Keyword::Glob:
        case Keyword::Regexp:
        case Keyword::Match: {
          QV_TRY(Token after, peek_nth(1));
          // These operator words are also function names: `like(a, b)` is a call even when the
          // keyword may not serve as a plain name. Without a parenthesis, the word must be allowed
          // as a name.
          if (after.is(Punct::LParen) || t.keyword().may_be_name()) return parse_named(*this);
          return unexpected({"an expression"});
        }
        default:
          if (t.keyword().may_be_name()) return parse_named(*this);
          return unexpected({"an expression"});
      }
    case TokenKind::Identifier: {
      // Only the unquoted words are booleans, so "true" in quotes remains a name. A following dot
      // or parenthesis also keeps it a name, as in `true.x` or `true(1)`.
      if (t.quote == Quote::Bare && is_true_or_false(token_text(t))) {
        QV_TRY(Token after, peek_nth(1));
        if (!after.is(Punct::Dot) && !after.is(Punct::LParen)) {
          QV_TRY_VOID(advance());
          // The text is already known to be one of the two words, so its length tells them apart:
          // 4 for true, 5 for false.
          return ast().add_expr(Literal::of_boolean(token_text(t).size() == 4), t.span);
        }
      }
      return parse_named(*this);
    }
  }
  // Each case above returns, so this is reached only for a token kind the switch does not list.
  return unexpected({"an expression"});
}

// The meaning of the first name depends on how many follow: `a` is a column, `a.b` a table and
// column, `a.b.c` a schema, table and column. A star may stand in for the name after a dot.
ParseResult<ExprId> Parser::parse_column_ref() {
  QV_TRY(NameToken first, expect_name());
  QV_TRY(bool dot, accept_punct(Punct::Dot));
  if (!dot) return ast().add_expr(Expr::Column{std::nullopt, std::nullopt, first.name}, first.span);
  QV_TRY(bool star, accept_punct(Punct::Star));
  if (star) return ast().add_expr(Expr::Star{first.name}, through_last(*this, first.span.start));
  QV_TRY(NameToken second, expect_name());
  QV_TRY(bool dot2, accept_punct(Punct::Dot));
  if (!dot2) {
    return ast().add_expr(Expr::Column{std::nullopt, first.name, second.name}, through_last(*this, first.span.start));
  }
  QV_TRY(bool star2, accept_punct(Punct::Star));
  if (star2) return ast().add_expr(Expr::Star{second.name}, through_last(*this, first.span.start));
  QV_TRY(NameToken third, expect_name());
  return ast().add_expr(Expr::Column{first.name, second.name, third.name}, through_last(*this, first.span.start));
}

// The caller has only peeked at the operator, so it is consumed here and its start opens the span.
// The operand is read at the tightest level, so `-a || b` negates a alone.
ParseResult<ExprId> Parser::parse_unary(UnaryOp op) {
  QV_TRY(Token t, advance());
  QV_TRY(ExprId operand, parse_expr_from(parser::kLevelPrefix));
  return ast().add_expr(Expr::Unary{op, operand}, through_last(*this, t.span.start));
}

ParseResult<ExprId> Parser::parse_case() {
  QV_TRY(Token start, expect_keyword(Keyword::Case));
  Expr::Case node;
  // Anything other than WHEN after CASE is the operand that the branches are compared with. It
  // stays unset in the form with conditions.
  QV_TRY(bool when_first, at_keyword(Keyword::When));
  if (!when_first) {
    QV_TRY(ExprId operand, parse_expr());
    node.operand = operand;
  }
  while (true) {
    QV_TRY(bool when, accept_keyword(Keyword::When));
    if (!when) break;
    QV_TRY(ExprId condition, parse_expr());
    QV_TRY_VOID(expect_keyword(Keyword::Then));
    QV_TRY(ExprId result, parse_expr());
    node.branches.emplace_back(condition, result);
  }
  // At least one branch is required, so `CASE x END` fails here with WHEN as the expected word.
  if (node.branches.empty()) return unexpected({"WHEN"});
  QV_TRY(bool has_else, accept_keyword(Keyword::Else));
  if (has_else) {
    QV_TRY(ExprId otherwise, parse_expr());
    node.otherwise = otherwise;
  }
  QV_TRY_VOID(expect_keyword(Keyword::End));
  return ast().add_expr(std::move(node), through_last(*this, start.span.start));
}

ParseResult<ExprId> Parser::parse_cast() {
  QV_TRY(Token start, expect_keyword(Keyword::Cast));
  QV_TRY_VOID(expect_punct(Punct::LParen));
  QV_TRY(ExprId operand, parse_expr());
  QV_TRY_VOID(expect_keyword(Keyword::As));
  QV_TRY(Token t, peek());
  NameId declared;
  // The type may be left out, as in `CAST(x AS )`. The name then gets a zero-width span at the
  // closing parenthesis.
  if (t.is(Punct::RParen)) {
    declared = ast().intern_bytes("", Quote::Bare, Span::at(t.span.start));
  } else {
    QV_TRY(declared, parse_type_name());
  }
  QV_TRY_VOID(expect_punct(Punct::RParen));
  return ast().add_expr(Expr::Cast{operand, declared}, through_last(*this, start.span.start));
}

ParseResult<ExprId> Parser::parse_raise() {
  QV_TRY(Token start, expect_keyword(Keyword::Raise));
  QV_TRY_VOID(expect_punct(Punct::LParen));
  // IGNORE stands alone and gets no message. The other three actions must be followed by a comma
  // and a message, which can be any expression.
  QV_TRY(bool ignore, accept_keyword(Keyword::Ignore));
  if (ignore) {
    QV_TRY_VOID(expect_punct(Punct::RParen));
    return ast().add_expr(Expr::Raise{RaiseAction::Ignore, std::nullopt}, through_last(*this, start.span.start));
  }
  RaiseAction action;
  QV_TRY(Token t, peek());
  if (t.is_keyword(Keyword::Rollback)) {
    action = RaiseAction::Rollback;
  } else if (t.is_keyword(Keyword::Abort)) {
    action = RaiseAction::Abort;
  } else if (t.is_keyword(Keyword::Fail)) {
    action = RaiseAction::Fail;
  } else {
    return unexpected({"IGNORE", "ROLLBACK", "ABORT", "FAIL"});
  }
  QV_TRY_VOID(advance());
  QV_TRY_VOID(expect_punct(Punct::Comma));
  QV_TRY(ExprId message, parse_expr());
  QV_TRY_VOID(expect_punct(Punct::RParen));
  return ast().add_expr(Expr::Raise{action, message}, through_last(*this, start.span.start));
}

ParseResult<ExprId> Parser::parse_function_call() {
  QV_TRY(Token t, peek());
  NameToken name;
  // The same test that lets a keyword be a name applies here. LIKE, GLOB and REGEXP are let
  // through separately, and their text is interned directly and not read through expect_name.
  if (t.kind == TokenKind::Identifier || (t.kind == TokenKind::Keyword && t.keyword().may_be_name())) {
    QV_TRY(name, expect_name());
  } else if (t.is_keyword(Keyword::Like) || t.is_keyword(Keyword::Glob) || t.is_keyword(Keyword::Regexp)) {
    QV_TRY_VOID(advance());
    name = NameToken{ast().intern_bytes(token_text(t), Quote::Bare, t.span), t.span};
  } else {
    return unexpected({"a function name"});
  }
  QV_TRY_VOID(expect_punct(Punct::LParen));

  Expr::Function call;
  call.name = name.name;
  QV_TRY(Token first, peek());
  if (first.is(Punct::Star)) {
    // `f(*)` leaves the arguments unset, which keeps it distinct from `f()`, where an empty list
    // is set below. The star is consumed before the check, so an error points at the token after
    // it.
    QV_TRY(Token after, peek_nth(1));
    QV_TRY_VOID(advance());
    if (!after.is(Punct::RParen)) return unexpected({"`)`"});
  } else if (first.is(Punct::RParen)) {
    call.arguments.emplace();
  } else {
    QV_TRY(bool distinct, accept_keyword(Keyword::Distinct));
    if (distinct) {
      call.distinct = true;
    } else {
      // ALL is the default, so it is accepted and leaves no trace in the node. DISTINCT and ALL
      // cannot be combined.
      QV_TRY_VOID(accept_keyword(Keyword::All));
    }
    QV_TRY(auto args, grammar::expr_list(*this));
    // The count is checked once the whole list is read, and the error points at the function's
    // name. ORDER BY terms are not counted.
    if (static_cast<std::int64_t>(args.size()) > grammar::limit_of(*this, Limit::FunctionArg)) {
      return parse_fail(ParseError::limit_exceeded(limit_text::kFunctionArguments, name.span));
    }
    call.arguments = std::move(args);
    QV_TRY(bool order, accept_keyword(Keyword::Order));
    if (order) {
      QV_TRY_VOID(expect_keyword(Keyword::By));
      QV_TRY(call.order_by, parse_order_by());
    }
  }
  QV_TRY_VOID(expect_punct(Punct::RParen));
  // The start of the name is passed on, so the final span runs from the name through any FILTER
  // and OVER clause.
  return finish_call(*this, std::move(call), name.span.start);
}

}  // namespace qv::sql
