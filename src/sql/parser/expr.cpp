// The expression parser: precedence climbing over the eleven binding levels,
// the postfix and keyword operators, and the guards that bound one statement's
// work (recursion depth, expression-tree depth, distinct names).

#include <array>

#include "sql/parser/grammar_support.h"

namespace qv::sql {
namespace {

using grammar::through_last;
using parser::kLevelAnd;
using parser::kLevelBits;
using parser::kLevelCollate;
using parser::kLevelCompare;
using parser::kLevelEquality;
using parser::kLevelNot;
using parser::kLevelOr;

// Level and operator of each infix punctuation code; level 0 marks a code that
// is no infix operator.
struct InfixEntry {
  // The value 0 is what make_infix_table leaves for every code it does not set, and
  // parse_operators ends the expression on it.
  std::uint8_t level = 0;
  // BinaryOp::Or is only a filler here: no entry of the table sets it, and it is not read while
  // level is 0.
  BinaryOp op = BinaryOp::Or;
};

// The table is indexed by a token's punctuation code, so looking up an operator is one array read.
// A code that gets no set call, such as that of a parenthesis, keeps the default entry and ends an
// expression. A new infix operator needs a call here with its level and its BinaryOp.
constexpr std::array<InfixEntry, kPunctCount> make_infix_table() {
  std::array<InfixEntry, kPunctCount> t{};
  auto set = [&t](Punct p, int level, BinaryOp op) {
    t[static_cast<std::size_t>(p)] = InfixEntry{static_cast<std::uint8_t>(level), op};
  };
  set(Punct::Plus, parser::kLevelAdd, BinaryOp::Add);
  set(Punct::Minus, parser::kLevelAdd, BinaryOp::Subtract);
  set(Punct::Star, parser::kLevelMultiply, BinaryOp::Multiply);
  set(Punct::Slash, parser::kLevelMultiply, BinaryOp::Divide);
  set(Punct::Percent, parser::kLevelMultiply, BinaryOp::Modulo);
  set(Punct::Eq, kLevelEquality, BinaryOp::Equal);
  set(Punct::Ne, kLevelEquality, BinaryOp::NotEqual);
  set(Punct::Lt, kLevelCompare, BinaryOp::Less);
  set(Punct::Le, kLevelCompare, BinaryOp::LessEqual);
  set(Punct::Gt, kLevelCompare, BinaryOp::Greater);
  set(Punct::Ge, kLevelCompare, BinaryOp::GreaterEqual);
  set(Punct::ShiftLeft, kLevelBits, BinaryOp::ShiftLeft);
  set(Punct::ShiftRight, kLevelBits, BinaryOp::ShiftRight);
  set(Punct::BitAnd, kLevelBits, BinaryOp::BitAnd);
  set(Punct::BitOr, kLevelBits, BinaryOp::BitOr);
  set(Punct::Concat, parser::kLevelConcat, BinaryOp::Concat);
  set(Punct::Arrow, parser::kLevelConcat, BinaryOp::Extract);
  set(Punct::DoubleArrow, parser::kLevelConcat, BinaryOp::ExtractText);
  set(Punct::L2Distance, kLevelBits, BinaryOp::L2Distance);
  set(Punct::CosineDistance, kLevelBits, BinaryOp::CosineDistance);
  set(Punct::InnerProduct, kLevelBits, BinaryOp::NegativeInnerProduct);
  set(Punct::L1Distance, kLevelBits, BinaryOp::L1Distance);
  set(Punct::Hamming, kLevelBits, BinaryOp::HammingDistance);
  set(Punct::Jaccard, kLevelBits, BinaryOp::JaccardDistance);
  return t;
}

constexpr auto kInfix = make_infix_table();

// The expression-depth and distinct-name limits, checked after every operand.
ParseResult<void> check_tree_limits(Parser& p) {
  // The comparison below is strict, so a tree exactly as deep as the limit still passes.
  const std::int64_t depth_limit = grammar::limit_of(p, Limit::ExprDepth);
  if (static_cast<std::int64_t>(p.ast().max_expr_depth()) > depth_limit) {
    return parse_fail(ParseError::limit_exceeded(limit_text::kExprDepth, p.error_position()));
  }
  const std::int64_t columns = grammar::limit_of(p, Limit::Column);
  std::int64_t names_limit;
  // The name limit is 64 times the column limit: 100 columns allow 6400 names. A product that
  // overflows is pinned to the end of the range on its own side, so a huge column limit stays huge
  // and a very negative one stays negative.
  if (__builtin_mul_overflow(columns, std::int64_t{64}, &names_limit)) {
    names_limit = columns < 0 ? INT64_MIN : INT64_MAX;
  }
  const auto names = static_cast<std::uint64_t>(p.ast().name_count());
  // The sign is tested before the cast, because a negative limit turned unsigned would become a
  // huge number and let every count through.
  if (names_limit < 0 || names > static_cast<std::uint64_t>(names_limit)) {
    return parse_fail(ParseError::limit_exceeded(limit_text::kDistinctIdentifiers, p.error_position()));
  }
  return {};
}

// Right operands in this file are parsed through this wrapper, which spends one level of the
// parser's depth for each nested call. Calling parse_binary directly would recurse without
// counting.
ParseResult<ExprId> guarded_binary(Parser& p, int level) {
  return p.guarded([&]() { return p.parse_binary(level); });
}

// The new node's span starts at its left operand, not at its operator, so the node for a + b
// begins at a. Call it after the node's last token has been consumed.
ExprId add_from(Parser& p, Expr node, ExprId left) {
  const Span span = through_last(p, p.ast().expr_span(left).start);
  return p.ast().add_expr(std::move(node), span);
}

// Besides naming the operator, this answers whether a token is one at all: parse_operators uses
// the empty result to decide what a NOT belongs to.
std::optional<PatternOp> pattern_op(const Token& t) {
  if (t.kind != TokenKind::Keyword) return std::nullopt;
  switch (t.keyword().id()) {
    case Keyword::Like: return PatternOp::Like;
    case Keyword::Glob: return PatternOp::Glob;
    case Keyword::Regexp: return PatternOp::Regexp;
    case Keyword::Match: return PatternOp::Match;
    default: return std::nullopt;
  }
}

// Whether the token is an operator that binds tighter than IS: one that
// continues an operand of IS.
bool binds_tighter_than_is(const Token& t) {
  // The code is checked against the table size before it is used as an index. The test is strict,
  // so an equality operator does not count: x IS NULL = 1 is (x IS NULL) = 1, while x IS NULL < 1
  // is x IS (NULL < 1).
  if (t.kind == TokenKind::Punct) return t.code < kPunctCount && kInfix[t.code].level > kLevelEquality;
  return t.is_keyword(Keyword::Collate);
}

// Expects IS as the current token, not yet consumed. The NOT is taken before the rest is examined,
// so the negated flag serves the NULL test, the plain comparison and DISTINCT FROM alike.
ParseResult<ExprId> is_tail(Parser& p, ExprId left) {
  QV_TRY_VOID(p.expect_keyword(Keyword::Is));
  QV_TRY(bool negated, p.accept_keyword(Keyword::Not));
  // IS [NOT] NULL tests for NULL, unless an operator that binds tighter than
  // IS follows: then NULL begins the right operand (x IS NULL + 1 is
  // x IS (NULL + 1)).
  QV_TRY(Token t, p.peek());
  if (t.is_keyword(Keyword::Null)) {
    // NULL is still unread at this point, so the token after it is the second one ahead. If the
    // test below fails, NULL stays in place and is parsed as the start of the right operand.
    QV_TRY(Token after, p.peek_nth(1));
    if (!binds_tighter_than_is(after)) {
      QV_TRY_VOID(p.advance());
      return add_from(p, Expr::IsNull{negated, left}, left);
    }
  }
  // The two flags are stored side by side and not combined here: x IS NOT DISTINCT FROM y gives
  // negated and distinct_from both true.
  QV_TRY(bool distinct_from, p.accept_keyword(Keyword::Distinct));
  if (distinct_from) QV_TRY_VOID(p.expect_keyword(Keyword::From));
  // The right operand starts one level above equality, which leaves a following equality operator
  // to the caller's loop: a IS b = c becomes (a IS b) = c.
  QV_TRY(ExprId right, guarded_binary(p, kLevelCompare));
  return add_from(p, Expr::Is{negated, distinct_from, left, right}, left);
}

// The lower bound takes the equality operators too (x BETWEEN 0 = 0 AND 2), as
// nothing before its AND can end the BETWEEN; the upper bound stops at them.
ParseResult<ExprId> between_tail(Parser& p, ExprId left, bool negated) {
  QV_TRY_VOID(p.expect_keyword(Keyword::Between));
  // AND binds looser than this level, so the operand stops in front of it and the AND is still
  // there to be expected below.
  QV_TRY(ExprId low, guarded_binary(p, kLevelEquality));
  QV_TRY(Token t, p.peek());
  if (t.is_keyword(Keyword::Or)) {
    // An OR does not end the lower bound: it runs on over the OR and takes
    // every AND after it, so the BETWEEN never finds its AND. Read on as far
    // as it runs and fail there.
    QV_TRY_VOID(p.guarded([&]() { return p.parse_operators(low, kLevelOr); }));
    return p.unexpected({"AND"});
  }
  QV_TRY_VOID(p.expect_keyword(Keyword::And));
  // In x BETWEEN 1 AND 2 AND y the upper bound is 2, and the second AND is left for the caller's
  // loop, which joins the whole BETWEEN with y.
  QV_TRY(ExprId high, guarded_binary(p, kLevelCompare));
  return add_from(p, Expr::Between{negated, left, low, high}, left);
}

// Expects the pattern keyword as the current token; a NOT before it has been consumed by the
// caller and arrives as negated.
ParseResult<ExprId> pattern_tail(Parser& p, ExprId left, bool negated) {
  QV_TRY(Token t, p.advance());
  // Both callers have already seen that this token is a pattern operator, so the fallback only
  // satisfies the optional.
  const PatternOp op = pattern_op(t).value_or(PatternOp::Like);
  QV_TRY(ExprId pattern, guarded_binary(p, kLevelCompare));
  std::optional<ExprId> escape;
  QV_TRY(bool has_escape, p.accept_keyword(Keyword::Escape));
  if (has_escape) {
    // The escape operand is read at the same level as the pattern, so in a LIKE b ESCAPE c = d the
    // comparison applies to the whole LIKE.
    QV_TRY(ExprId e, guarded_binary(p, kLevelCompare));
    escape = e;
  }
  return add_from(p, Expr::Pattern{negated, op, left, pattern, escape}, left);
}

// The subquery `SELECT * FROM table(arguments)` that `x IN table` stands for.
SelectId table_in_subquery(Parser& p, const QualifiedName& name, std::optional<std::vector<ExprId>> arguments,
                           Span span) {
  // Nothing is parsed here. The nodes are added from the inside out, because each one refers to
  // its parts by the ids the arena has already given them, and they all carry the span of the
  // table reference.
  Ast& ast = p.ast();
  FromTerm term;
  term.source.value = FromSource::Table{name.schema, name.name, std::move(arguments), IndexHint{}};
  term.span = span;
  const FromTermId term_id = ast.add_from_term(std::move(term));
  const ExprId star = ast.add_expr(Expr::Star{}, span);
  SelectBody::Select body;
  body.columns.push_back(ResultColumn{star, std::nullopt, false, span});
  body.from.push_back(term_id);
  const SelectCoreId core = ast.add_core(SelectCore{SelectBody{std::move(body)}, span});
  Select select;
  select.first = core;
  select.span = span;
  return ast.add_select(std::move(select));
}

// IN forms: x IN (list), x IN (SELECT ...) and x IN table(arguments). Each is
// a function of its own, so that the frame on the recursive path stays small.

[[gnu::noinline]] ParseResult<ExprId> in_list(Parser& p, ExprId left, bool negated) {
  // in_tail has consumed the opening parenthesis and handled the empty list, so at least one
  // expression must follow.
  QV_TRY(auto items, grammar::expr_list(p));
  QV_TRY_VOID(p.expect_punct(Punct::RParen));
  // x IN ((SELECT ...)): a list of one subquery is that subquery's rows, as in SQLite.
  if (items.size() == 1) {
    // The pointer leads into the arena that add_from adds to, so the select id is copied into the
    // new node before that call. With a second item, as in x IN ((SELECT a), 1), the list stays a
    // list.
    if (const auto* only = p.ast().expr(items[0]).as<Expr::Subquery>())
      return add_from(p, Expr::In{negated, left, InRhs{InRhs::Select{only->select}}}, left);
  }
  return add_from(p, Expr::In{negated, left, InRhs{InRhs::List{std::move(items)}}}, left);
}

// The opening parenthesis is gone but SELECT, WITH or VALUES has only been peeked at, so
// parse_select starts on its own first keyword.
[[gnu::noinline]] ParseResult<ExprId> in_select(Parser& p, ExprId left, bool negated) {
  QV_TRY(SelectId select, p.parse_select());
  QV_TRY_VOID(p.expect_punct(Punct::RParen));
  return add_from(p, Expr::In{negated, left, InRhs{InRhs::Select{select}}}, left);
}

[[gnu::noinline]] ParseResult<ExprId> in_table(Parser& p, ExprId left, bool negated) {
  // The first token is kept for its start offset, because the span of a qualified name covers only
  // its last part: for main.t the table reference must start at main.
  QV_TRY(Token first, p.peek());
  QV_TRY(QualifiedName name, p.qualified_name());
  std::optional<std::vector<ExprId>> arguments;
  QV_TRY(bool call, p.accept_punct(Punct::LParen));
  if (call) {
    std::vector<ExprId> args;
    // Empty parentheses are told apart from none: x IN t() stores an empty argument list, while x
    // IN t leaves the optional unset.
    QV_TRY(bool empty, p.accept_punct(Punct::RParen));
    if (!empty) {
      QV_TRY(args, grammar::expr_list(p));
      QV_TRY_VOID(p.expect_punct(Punct::RParen));
    }
    arguments = std::move(args);
  }
  const SelectId select = table_in_subquery(p, name, std::move(arguments), through_last(p, first.span.start));
  return add_from(p, Expr::In{negated, left, InRhs{InRhs::Select{select}}}, left);
}

// Chooses the form from one token after the optional parenthesis. In x IN ((SELECT a)) that token
// is another parenthesis, so the case goes to in_list, which unwraps it.
ParseResult<ExprId> in_tail(Parser& p, ExprId left, bool negated) {
  QV_TRY_VOID(p.expect_keyword(Keyword::In));
  QV_TRY(bool paren, p.accept_punct(Punct::LParen));
  if (!paren) return in_table(p, left, negated);
  QV_TRY(Token t, p.peek());
  // An empty list is accepted and becomes an In node without items.
  if (t.is(Punct::RParen)) {
    QV_TRY_VOID(p.advance());
    return add_from(p, Expr::In{negated, left, InRhs{InRhs::List{}}}, left);
  }
  if (t.is_keyword(Keyword::Select) || t.is_keyword(Keyword::With) || t.is_keyword(Keyword::Values)) {
    return in_select(p, left, negated);
  }
  return in_list(p, left, negated);
}

}  // namespace

ParseResult<ExprId> Parser::parse_expr() { return guarded_binary(*this, parser::kLevelAny); }

ParseResult<ExprId> Parser::parse_expr_from(int level) { return guarded_binary(*this, level); }

// This function does not raise the depth itself. Callers enter it through guarded_binary, apart
// from parse_expression, which sets the depth by hand.
ParseResult<ExprId> Parser::parse_binary(int level) {
  QV_TRY(ExprId left, parse_primary());
  return parse_operators(left, level);
}

// At the top of each pass left is the tree of all that has been read so far. A pass either takes
// one operator with its operands and wraps left in a new node, or returns left with the current
// token unread, so that an outer call at a looser level can take it.
ParseResult<ExprId> Parser::parse_operators(ExprId left, int level) {
  QV_TRY_VOID(check_tree_limits(*this));
  while (true) {
    QV_TRY(Token t, peek());
    std::optional<ExprId> built;
    if (t.kind == TokenKind::Punct) {
      const InfixEntry entry = t.code < kPunctCount ? kInfix[t.code] : InfixEntry{};
      // Level 0 is tested apart from the requested level, so a comma or a closing parenthesis ends
      // the expression whatever level the caller asked for.
      if (entry.level == 0 || entry.level < level) return left;
      QV_TRY_VOID(advance());
      // One level higher makes equal operators group to the left: in 1 - 2 - 3 the right operand
      // is just 2, and the next pass builds (1 - 2) - 3. In 1 + 2 * 3 the operand takes the
      // tighter product first.
      QV_TRY(ExprId right, guarded_binary(*this, entry.level + 1));
      built = add_from(*this, Expr::Binary{entry.op, left, right}, left);
    } else if (t.kind != TokenKind::Keyword) {
      return left;
    } else if (t.is_keyword(Keyword::Or) && level <= kLevelOr) {
      QV_TRY_VOID(advance());
      // The operand takes in any AND but stops at the next OR: a OR b AND c is a OR (b AND c).
      QV_TRY(ExprId right, guarded_binary(*this, kLevelAnd));
      built = add_from(*this, Expr::Binary{BinaryOp::Or, left, right}, left);
    } else if (t.is_keyword(Keyword::And) && level <= kLevelAnd) {
      QV_TRY_VOID(advance());
      QV_TRY(ExprId right, guarded_binary(*this, kLevelNot));
      built = add_from(*this, Expr::Binary{BinaryOp::And, left, right}, left);
    } else if (t.is_keyword(Keyword::Collate) && level <= kLevelCollate) {
      // COLLATE is followed by a name and not an expression, so this branch makes no recursive
      // call.
      QV_TRY_VOID(advance());
      QV_TRY(NameToken name, expect_name());
      built = add_from(*this, Expr::Collate{left, name.name}, left);
    } else if (level <= kLevelEquality) {
      // The remaining keyword operators share the level of equality, so one level test covers the
      // whole switch.
      switch (t.keyword().id()) {
        case Keyword::Is: {
          QV_TRY(built, is_tail(*this, left));
          break;
        }
        case Keyword::Isnull:
        case Keyword::Notnull: {
          QV_TRY_VOID(advance());
          // The token was copied before advance, so it still tells NOTNULL from ISNULL. Neither
          // form has a right operand.
          built = add_from(*this, Expr::IsNull{t.is_keyword(Keyword::Notnull), left}, left);
          break;
        }
        case Keyword::Not: {
          // NOT continues the operand only together with the keyword after it, so that keyword is
          // examined before anything is consumed. If it does not fit, NOT stays unread for the
          // caller.
          QV_TRY(Token after, peek_nth(1));
          if (pattern_op(after)) {
            // Only NOT is consumed here, because the tail functions expect to start on their own
            // keyword.
            QV_TRY_VOID(advance());
            QV_TRY(built, pattern_tail(*this, left, true));
          } else if (after.is_keyword(Keyword::In)) {
            QV_TRY_VOID(advance());
            QV_TRY(built, in_tail(*this, left, true));
          } else if (after.is_keyword(Keyword::Null)) {
            QV_TRY_VOID(advance());
            QV_TRY_VOID(advance());
            built = add_from(*this, Expr::IsNull{true, left}, left);
          } else if (after.is_keyword(Keyword::Between)) {
            QV_TRY_VOID(advance());
            QV_TRY(built, between_tail(*this, left, true));
          } else {
            return left;
          }
          break;
        }
        case Keyword::Between: {
          QV_TRY(built, between_tail(*this, left, false));
          break;
        }
        case Keyword::In: {
          QV_TRY(built, in_tail(*this, left, false));
          break;
        }
        case Keyword::Like:
        case Keyword::Glob:
        case Keyword::Regexp:
        case Keyword::Match: {
          QV_TRY(built, pattern_tail(*this, left, false));
          break;
        }
        default:
          return left;
      }
    } else {
      return left;
    }
    left = *built;
    // Checking after every new node matters for long chains: a + b + c + d deepens the tree by a
    // level on each pass without any deeper recursion, so the parser depth guard would not notice
    // it.
    QV_TRY_VOID(check_tree_limits(*this));
  }
}

ParseResult<ExprId> Parser::parse_pragma_value() {
  QV_TRY(Token t, peek());
  if (t.kind == TokenKind::Identifier || t.kind == TokenKind::Keyword) {
    QV_TRY(Token after, peek_nth(1));
    if (!after.is(Punct::LParen)) {
      QV_TRY_VOID(advance());
      // The qualified call is needed because the local variable text already hides the member
      // function of that name.
      std::string text = lexer::identifier_text(this->text(), t).into_string();
      return ast().add_expr(Literal::with_bytes(Literal::Kind::String, std::move(text)), t.span);
    }
  }
  return parse_expr();
}

}  // namespace qv::sql
