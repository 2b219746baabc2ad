// The FROM clause: items, join operators and constraints, table-valued calls,
// index hints, subqueries and parenthesised joins.

#include "sql/parser/grammar_support.h"

namespace qv::sql {
namespace {

using grammar::here;
using grammar::up_to_here;

// The token is only classified, not consumed. Plain `JOIN` and `INNER` share one result, which is
// why parse_from treats the word INNER as optional for that operator. An empty result is how
// parse_from learns that the list has ended.
std::optional<JoinOperator> join_operator_of(const Token& t) {
  if (t.kind != TokenKind::Keyword) return std::nullopt;
  switch (t.keyword().id()) {
    case Keyword::Join:
    case Keyword::Inner: return JoinOperator::Inner;
    case Keyword::Cross: return JoinOperator::Cross;
    case Keyword::Left: return JoinOperator::Left;
    case Keyword::Right: return JoinOperator::Right;
    case Keyword::Full: return JoinOperator::Full;
    default: return std::nullopt;
  }
}

}  // namespace

// Each item carries the operator written to its left, and the first carries Comma. `a, b LEFT JOIN
// c ON x` gives three ids with the operators Comma, Comma and Left, and the constraint sits on c.
ParseResult<std::vector<FromTermId>> Parser::parse_from() {
  std::vector<FromTermId> items = ast().take_from_list();  // an earlier statement's storage, when kept
  items.reserve(4);  // else one allocation for the common short lists
  QV_TRY(FromTermId first, parse_from_term(JoinOperator::Comma, false));
  // Peeking buffers the next token, so that error_position() gives that token's start and not the
  // lexer's position before the blanks.
  QV_TRY_VOID(peek());
  const Span at_constraint = error_position();
  // No join precedes the first item, so a constraint here is parsed only to be refused by name. A
  // malformed one reports its own error first.
  auto misplaced = parse_join_constraint();
  if (!misplaced) return std::unexpected(std::move(misplaced).error());
  const JoinConstraint::Kind misplaced_kind = misplaced->kind();
  if (misplaced_kind == JoinConstraint::Kind::On) {
    return parse_fail(ParseError::message("a JOIN clause is required before ON", at_constraint));
  }
  if (misplaced_kind == JoinConstraint::Kind::Using) {
    return parse_fail(ParseError::message("a JOIN clause is required before USING", at_constraint));
  }
  wrap_nested_join(first, true);
  items.push_back(first);

  while (true) {
    JoinOperator op = JoinOperator::Comma;
    bool natural = false;
    QV_TRY(bool comma, accept_punct(Punct::Comma));
    if (!comma) {
      QV_TRY(Token t, peek());
      natural = t.is_keyword(Keyword::Natural);
      // NATURAL alone does not decide: the token after it must be a join keyword. Otherwise the
      // loop ends with NATURAL still unread.
      Token decider = t;
      if (natural) {
        QV_TRY(decider, peek_nth(1));
      }
      const auto joined = join_operator_of(decider);
      if (!joined) break;
      op = *joined;
      if (natural) QV_TRY_VOID(advance());
      // For an inner join the current token may already be JOIN, so INNER is consumed only if
      // present. The other operators always have a word of their own to consume. OUTER may follow
      // LEFT, RIGHT or FULL, but `CROSS OUTER JOIN` fails where JOIN is expected.
      if (op == JoinOperator::Inner) {
        QV_TRY_VOID(accept_keyword(Keyword::Inner));
      } else {
        QV_TRY_VOID(advance());
        if (op != JoinOperator::Cross) QV_TRY_VOID(accept_keyword(Keyword::Outer));
      }
      QV_TRY_VOID(expect_keyword(Keyword::Join));
    }
    QV_TRY_VOID(peek());
    const Span at_item = error_position();
    QV_TRY(FromTermId item, parse_from_term(op, natural));
    // Wrapping changes the source of the stored term in place, so `item` remains the right id for
    // the constraint set below.
    wrap_nested_join(item, false);
    QV_TRY(JoinConstraint constraint, parse_join_constraint());
    if (natural && constraint.kind() != JoinConstraint::Kind::None) {
      return parse_fail(ParseError::unsupported("a NATURAL join may not have ON or USING", at_item));
    }
    ast().from_term_mut(item).constraint = std::move(constraint);
    items.push_back(item);
  }
  return items;
}

// The constraint is left at its default, since it comes after the term and parse_from attaches it.
ParseResult<FromTermId> Parser::parse_from_term(JoinOperator join, bool natural) {
  const std::uint32_t start = here(*this);
  FromTerm term;
  term.join = join;
  term.natural = natural;
  QV_TRY(bool paren, accept_punct(Punct::LParen));
  if (paren) {
    QV_TRY(Token t, peek());
    if (t.is_keyword(Keyword::Select) || t.is_keyword(Keyword::With) || t.is_keyword(Keyword::Values)) {
      QV_TRY(SelectId select, parse_select());
      term.source.value = FromSource::Subquery{select};
    } else {
      // A parenthesised list nests like an expression operand, so deep nesting
      // ends in the depth error rather than exhausting the stack.
      QV_TRY(auto inner, guarded([&]() { return parse_from(); }));
      term.source.value = FromSource::Join{std::move(inner)};
    }
    QV_TRY_VOID(expect_punct(Punct::RParen));
    QV_TRY(parser::Alias alias, parse_alias());
    term.alias = alias.name;
    // One source in parentheses is that source, under the alias after the
    // parenthesis when there is one.
    if (const auto* group = std::get_if<FromSource::Join>(&term.source.value); group && group->items.size() == 1) {
      const FromTerm& only = ast().from_term(group->items.front());
      if (!term.alias) term.alias = only.alias;
      // The inner term stays in the AST, so its source is copied. The assignment after it replaces
      // the variant that `group` points into, so `group` must not be used from then on.
      FromSource source = only.source;
      term.source = std::move(source);
    }
  } else {
    QV_TRY(QualifiedName name, qualified_name());
    FromSource::Table table;
    table.database = name.schema;
    table.name = name.name;
    QV_TRY(bool call, accept_punct(Punct::LParen));
    // Arguments are assigned only when a parenthesis follows the name: `f()` gets an empty list,
    // `f` is left without one.
    if (call) {
      std::vector<ExprId> args;
      QV_TRY(bool empty, accept_punct(Punct::RParen));
      if (!empty) {
        QV_TRY(args, grammar::expr_list(*this));
        QV_TRY_VOID(expect_punct(Punct::RParen));
      }
      table.arguments = std::move(args);
    }
    QV_TRY(parser::Alias alias, parse_alias());
    term.alias = alias.name;
    QV_TRY(Token t, peek());
    if (t.is_keyword(Keyword::Indexed)) {
      QV_TRY_VOID(advance());
      QV_TRY_VOID(expect_keyword(Keyword::By));
      QV_TRY(NameToken index, expect_name());
      table.indexed_by.value = IndexHint::IndexedBy{index.name};
    } else if (t.is_keyword(Keyword::Not)) {
      // The second token is checked before anything is consumed, so a NOT that does not begin NOT
      // INDEXED is left for the caller.
      QV_TRY(bool not_indexed, peek_second_is_keyword(Keyword::Indexed));
      if (not_indexed) {
        QV_TRY_VOID(advance());
        QV_TRY_VOID(advance());
        table.indexed_by.value = IndexHint::NotIndexed{};
      }
    }
    term.source.value = std::move(table);
  }
  term.span = up_to_here(*this, start);
  return ast().add_from_term(std::move(term));
}

// With neither keyword present no token is consumed and the default constraint comes back, which
// parse_from tests as kind None.
ParseResult<JoinConstraint> Parser::parse_join_constraint() {
  JoinConstraint constraint;
  QV_TRY(bool on, accept_keyword(Keyword::On));
  if (on) {
    QV_TRY(ExprId expr, parse_expr());
    // In `INSERT ... SELECT ... FROM a JOIN b ON CONFLICT DO NOTHING`, the upsert's ON is taken
    // for a join constraint and CONFLICT for its expression. The DO that follows gives this away.
    QV_TRY(bool do_follows, at_keyword(Keyword::Do));
    if (do_follows) return unexpected({"end of the FROM clause"});
    constraint.value = JoinConstraint::On{expr};
    return constraint;
  }
  QV_TRY(bool using_, accept_keyword(Keyword::Using));
  if (using_) {
    QV_TRY_VOID(expect_punct(Punct::LParen));
    QV_TRY(auto names, grammar::name_list(*this));
    QV_TRY_VOID(expect_punct(Punct::RParen));
    constraint.value = JoinConstraint::Using{std::move(names)};
  }
  return constraint;
}

// Turns a parenthesised group of two or more items into `(SELECT * FROM ...)`. A first item
// without an alias is exempt and stays a Join.
void Parser::wrap_nested_join(FromTermId id, bool first) {
  const FromTerm& term = ast().from_term(id);
  const auto* join = std::get_if<FromSource::Join>(&term.source.value);
  if (join == nullptr || join->items.size() < 2 || (first && !term.alias)) return;
  // The span and the item ids are copied out before new nodes are added, so nothing below depends
  // on `term` or `join` staying valid while the AST grows.
  const Span span = term.span;
  std::vector<FromTermId> inner = join->items;

  const ExprId star = ast().add_expr(Expr::Star{}, span);
  SelectBody::Select body;
  body.columns.push_back(ResultColumn{star, std::nullopt, false, span});
  body.from = std::move(inner);
  const SelectCoreId core = ast().add_core(SelectCore{SelectBody{std::move(body)}, span});
  Select select;
  select.first = core;
  select.span = span;
  select.nested_from = true;
  const SelectId select_id = ast().add_select(std::move(select));
  ast().from_term_mut(id).source.value = FromSource::Subquery{select_id};
}

}  // namespace qv::sql
