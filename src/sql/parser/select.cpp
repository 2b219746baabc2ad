// SELECT statements: WITH, cores and VALUES, compound arms, ORDER BY, LIMIT,
// result columns, aliases and the WINDOW clause.

#include "sql/parser/grammar_support.h"

namespace qv::sql {
namespace {

using grammar::here;
using grammar::up_to_here;

// Gives an empty optional, with nothing consumed, when the next token is none of the three
// keywords; select_body takes that as the end of the compound. ALL is looked for only once UNION
// has been read, so UNION ALL gives UnionAll and UNION SELECT gives Union with SELECT still
// unread.
ParseResult<std::optional<CompoundOperator>> compound_operator(Parser& p) {
  using Op = std::optional<CompoundOperator>;
  QV_TRY(bool union_, p.accept_keyword(Keyword::Union));
  if (union_) {
    QV_TRY(bool all, p.accept_keyword(Keyword::All));
    return Op(all ? CompoundOperator::UnionAll : CompoundOperator::Union);
  }
  QV_TRY(bool intersect, p.accept_keyword(Keyword::Intersect));
  if (intersect) return Op(CompoundOperator::Intersect);
  QV_TRY(bool except, p.accept_keyword(Keyword::Except));
  if (except) return Op(CompoundOperator::Except);
  return Op();
}

std::string_view operator_text(CompoundOperator op) {
  switch (op) {
    case CompoundOperator::Union: return "UNION";
    case CompoundOperator::UnionAll: return "UNION ALL";
    case CompoundOperator::Intersect: return "INTERSECT";
    case CompoundOperator::Except: return "EXCEPT";
  }
  // Every case above returns, so this serves only a value the switch does not list and keeps the
  // function from running off its end.
  return "UNION";
}

// Each pass of the loop reads the tail of the arm parsed last (ORDER BY, LIMIT) and then looks for
// an operator. Only that next token tells whether the arm was the final one, so the tail is read
// first and attached to the whole select when no operator follows.
ParseResult<SelectId> select_body(Parser& p) {
  p.count_select();
  const std::uint32_t start = here(p);
  Select select;
  QV_TRY(select.with, p.parse_with());
  // Looked at before parse_select_core consumes the keyword, since the returned id alone does not
  // say which kind of core was read.
  QV_TRY(bool values, p.at_keyword(Keyword::Values));
  QV_TRY(select.first, p.parse_select_core());

  // An ORDER BY or LIMIT written on an arm that an operator follows, reported
  // once the whole compound has been read.
  std::optional<std::pair<std::string_view, std::string_view>> misplaced;
  const std::int64_t arm_limit = grammar::limit_of(p, Limit::CompoundSelect);
  while (true) {
    QV_TRY(Token t, p.peek());
    // Here `values` describes the latest arm only. VALUES (1) ORDER BY 1 stops here, while VALUES
    // (1) UNION SELECT 2 ORDER BY 1 passes, because the second arm has reset the flag.
    if (values && (t.is_keyword(Keyword::Order) || t.is_keyword(Keyword::Limit))) {
      return p.unexpected({"the end of the statement"});
    }
    std::vector<OrderTerm> order_by;
    bool has_order = false;
    if (t.is_keyword(Keyword::Order)) {
      QV_TRY_VOID(p.advance());
      QV_TRY_VOID(p.expect_keyword(Keyword::By));
      QV_TRY(order_by, p.parse_order_by());
      has_order = true;
    }
    // The keyword is noted before parse_limit consumes it; the flag is needed below if an operator
    // turns out to follow.
    QV_TRY(Token limit_token, p.peek());
    const bool has_limit = limit_token.is_keyword(Keyword::Limit);
    QV_TRY(parser::LimitOffset limit, p.parse_limit());

    QV_TRY(const auto op, compound_operator(p));
    if (!op) {
      select.order_by = std::move(order_by);
      select.limit = limit.limit;
      select.offset = limit.offset;
      break;
    }
    // A later misplacement overwrites an earlier one, and ORDER BY wins over LIMIT on the same
    // arm. SELECT 1 ORDER BY 1 UNION SELECT 2 LIMIT 1 EXCEPT SELECT 3 therefore reports LIMIT
    // before EXCEPT. A syntax error in a later arm returns at once and hides this message. Both
    // views point at string literals, so they outlive the pass.
    if (has_order || has_limit) misplaced.emplace(has_order ? "ORDER BY" : "LIMIT", operator_text(*op));
    // A failure to read the token after the operator is returned here, ahead of any limit error.
    QV_TRY_VOID(p.peek());
    if (static_cast<std::int64_t>(select.compounds.size()) >= arm_limit) {
      return parse_fail(ParseError::limit_exceeded(limit_text::kCompoundTerms, p.error_position()));
    }
    // Must be refreshed for every arm, before its core is parsed, or the ORDER BY and LIMIT test
    // at the top of the loop would judge the wrong arm.
    QV_TRY(values, p.at_keyword(Keyword::Values));
    QV_TRY(SelectCoreId core, p.parse_select_core());
    select.compounds.emplace_back(*op, core);
  }
  if (misplaced) {
    return parse_fail(ParseError::message(std::string(misplaced->first) + " clause should come after " +
                                              std::string(misplaced->second) + " not before",
                                          Span{}));
  }
  select.span = up_to_here(p, start);
  return p.ast().add_select(std::move(select));
}

}  // namespace

ParseResult<ParsedStatement> Parser::parse_select_statement() {
  QV_TRY(SelectId select, parse_select());
  return ParsedStatement(ParsedStatement::Select{select});
}

// Nested selects, such as the CTE bodies in parse_with, must come back through here and not call
// select_body directly, so that each level enters guarded again.
ParseResult<SelectId> Parser::parse_select() {
  return guarded([&]() { return select_body(*this); });
}

// Callers may call this unconditionally: without the keyword it consumes nothing and returns an
// empty With. CTE names are stored as read, with no check for duplicates here.
ParseResult<With> Parser::parse_with() {
  With with;
  QV_TRY(bool present, accept_keyword(Keyword::With));
  if (!present) return with;
  QV_TRY(with.recursive, accept_keyword(Keyword::Recursive));
  while (true) {
    CommonTableExpr cte;
    QV_TRY(NameToken name, expect_name());
    cte.name = name.name;
    QV_TRY(Token t, peek());
    if (t.is(Punct::LParen)) {
      // Decides from the token after the parenthesis, with neither consumed, whether a column list
      // starts. In WITH a (SELECT 1) it does not, so the parenthesis stays unread and the error is
      // the missing AS, not a bad column name.
      QV_TRY(Token after, peek_nth(1));
      const bool list = !after.is(Punct::RParen) && !after.is_keyword(Keyword::Select) &&
                        !after.is_keyword(Keyword::Values) && !after.is_keyword(Keyword::With);
      if (list) {
        QV_TRY_VOID(advance());
        QV_TRY(cte.columns, grammar::name_list(*this));
        QV_TRY_VOID(expect_punct(Punct::RParen));
      }
    }
    QV_TRY_VOID(expect_keyword(Keyword::As));
    QV_TRY(bool materialized, accept_keyword(Keyword::Materialized));
    if (materialized) {
      cte.materialized = true;
    } else {
      QV_TRY(bool is_not, at_keyword(Keyword::Not));
      if (is_not) {
        // NOT is consumed only when MATERIALIZED follows, hence the two advances. Otherwise it
        // stays in place and the expected opening parenthesis fails on it. With no hint at all,
        // cte.materialized keeps its initial value.
        QV_TRY(bool not_materialized, peek_second_is_keyword(Keyword::Materialized));
        if (not_materialized) {
          QV_TRY_VOID(advance());
          QV_TRY_VOID(advance());
          cte.materialized = false;
        }
      }
    }
    QV_TRY_VOID(expect_punct(Punct::LParen));
    QV_TRY(cte.select, parse_select());
    QV_TRY_VOID(expect_punct(Punct::RParen));
    with.ctes.push_back(std::move(cte));
    QV_TRY(bool more, accept_punct(Punct::Comma));
    if (!more) break;
  }
  return with;
}

// Stops before ORDER BY, LIMIT and compound operators, which belong to select_body. The clauses
// are tried once each in a fixed order, so one written out of order is left unread for the caller
// to meet.
ParseResult<SelectCoreId> Parser::parse_select_core() {
  const std::uint32_t start = here(*this);
  QV_TRY(bool values, accept_keyword(Keyword::Values));
  if (values) {
    SelectBody::Values body;
    do {
      QV_TRY_VOID(expect_punct(Punct::LParen));
      // Rows are stored as written; their widths are not compared with each other here.
      QV_TRY(auto row, grammar::expr_list(*this));
      QV_TRY_VOID(expect_punct(Punct::RParen));
      body.rows.push_back(std::move(row));
      QV_TRY(bool more, accept_punct(Punct::Comma));
      if (!more) break;
    } while (true);
    return ast().add_core(SelectCore{SelectBody{std::move(body)}, up_to_here(*this, start)});
  }

  QV_TRY_VOID(expect_keyword(Keyword::Select));
  SelectBody::Select body;
  QV_TRY(body.distinct, accept_keyword(Keyword::Distinct));
  if (!body.distinct) {
    QV_TRY(body.all, accept_keyword(Keyword::All));
  }
  QV_TRY(body.columns, parse_result_columns());
  QV_TRY(bool from, accept_keyword(Keyword::From));
  if (from) {
    QV_TRY(body.from, parse_from());
  }
  QV_TRY(bool where, accept_keyword(Keyword::Where));
  if (where) {
    QV_TRY(ExprId filter, parse_expr());
    body.filter = filter;
  }
  QV_TRY(bool group, accept_keyword(Keyword::Group));
  if (group) {
    QV_TRY_VOID(expect_keyword(Keyword::By));
    QV_TRY(body.group_by, grammar::expr_list(*this));
  }
  // Tested independently of GROUP BY, so a HAVING without one is accepted at this stage.
  QV_TRY(bool having, accept_keyword(Keyword::Having));
  if (having) {
    QV_TRY(ExprId h, parse_expr());
    body.having = h;
  }
  QV_TRY(body.windows, parse_window_clause());
  return ast().add_core(SelectCore{SelectBody{std::move(body)}, up_to_here(*this, start)});
}

ParseResult<std::vector<ResultColumn>> Parser::parse_result_columns() {
  // The storage of an earlier statement's list when the arena kept one, else
  // one allocation for the common short lists.
  std::vector<ResultColumn> columns = ast().take_result_columns();
  columns.reserve(4);
  const std::int64_t limit = grammar::limit_of(*this, Limit::Column);
  while (true) {
    const std::uint32_t start = here(*this);
    ResultColumn column;
    QV_TRY(column.expr, parse_expr());
    // A star takes no alias. A word after it stays unread, and the list ends there unless a comma
    // comes next.
    if (ast().expr(column.expr).kind() != Expr::Kind::Star) {
      QV_TRY(parser::Alias alias, parse_alias());
      column.alias = alias.name;
      column.alias_was_explicit = alias.explicit_as;
    }
    column.span = up_to_here(*this, start);
    columns.push_back(column);
    // Tested after the push, so exactly `limit` columns are allowed: with a limit of 2 the third
    // column makes the size 3 and fails, with the error placed at that column's start.
    if (static_cast<std::int64_t>(columns.size()) > limit) {
      return parse_fail(ParseError::limit_exceeded(limit_text::kResultColumns, Span::at(start)));
    }
    QV_TRY(bool more, accept_punct(Punct::Comma));
    if (!more) break;
  }
  return columns;
}

// The flag in the result tells a name given with AS from a bare one. A default Alias, with nothing
// consumed, means there was none.
ParseResult<parser::Alias> Parser::parse_alias() {
  QV_TRY(bool as, accept_keyword(Keyword::As));
  if (as) {
    QV_TRY(NameToken name, expect_name());
    return parser::Alias{name.name, true};
  }
  QV_TRY(Token t, peek());
  // Without AS the next token may equally start the next clause, so only identifiers, strings and
  // keywords that may fall back to names count. WINDOW is held out so that SELECT 1 WINDOW w AS
  // (...) reaches parse_window_clause. After AS this filter does not apply and expect_name
  // decides.
  const bool name_like = t.kind == TokenKind::Identifier || t.kind == TokenKind::String ||
                         (t.kind == TokenKind::Keyword && t.keyword().may_fall_back() &&
                          !t.is_keyword(Keyword::Window));
  if (!name_like) return parser::Alias{};
  QV_TRY(NameToken name, expect_name());
  return parser::Alias{name.name, false};
}

// Starts after ORDER BY, which the callers (select_body and parse_window) have already consumed.
// At least one term is required. ASC leaves the term's order at its default, exactly as writing
// nothing does, and nulls changes only when NULLS is written.
ParseResult<std::vector<OrderTerm>> Parser::parse_order_by() {
  std::vector<OrderTerm> terms;
  while (true) {
    OrderTerm term;
    QV_TRY(term.expr, parse_expr());
    QV_TRY(bool asc, accept_keyword(Keyword::Asc));
    if (!asc) {
      QV_TRY(bool desc, accept_keyword(Keyword::Desc));
      if (desc) term.order = SortOrder::Descending;
    }
    QV_TRY(bool nulls, accept_keyword(Keyword::Nulls));
    if (nulls) {
      QV_TRY(bool first, accept_keyword(Keyword::First));
      if (!first) QV_TRY_VOID(expect_keyword(Keyword::Last));
      term.nulls = first ? NullsOrder::First : NullsOrder::Last;
    }
    terms.push_back(term);
    QV_TRY(bool more, accept_punct(Punct::Comma));
    if (!more) break;
  }
  return terms;
}

// Both expressions are unset when there is no LIMIT. A lone OFFSET is not recognised, since the
// keyword is looked for only after a LIMIT expression.
ParseResult<parser::LimitOffset> Parser::parse_limit() {
  parser::LimitOffset out;
  QV_TRY(bool limit, accept_keyword(Keyword::Limit));
  if (!limit) return out;
  QV_TRY(ExprId a, parse_expr());
  QV_TRY(bool offset, accept_keyword(Keyword::Offset));
  if (offset) {
    QV_TRY(ExprId b, parse_expr());
    out.limit = a;
    out.offset = b;
    return out;
  }
  // In the comma form the first expression is the offset: LIMIT 10, 5 and LIMIT 5 OFFSET 10 both
  // give limit 5 and offset 10.
  QV_TRY(bool comma, accept_punct(Punct::Comma));
  if (comma) {
    QV_TRY(ExprId b, parse_expr());
    out.limit = b;
    out.offset = a;
    return out;
  }
  out.limit = a;
  return out;
}

// Pairs keep the written order, and a repeated name is kept as a second entry, not rejected here.
ParseResult<std::vector<std::pair<NameId, WindowId>>> Parser::parse_window_clause() {
  std::vector<std::pair<NameId, WindowId>> windows;
  QV_TRY(bool present, accept_keyword(Keyword::Window));
  if (!present) return windows;
  while (true) {
    QV_TRY(NameToken name, expect_name());
    QV_TRY_VOID(expect_keyword(Keyword::As));
    QV_TRY(WindowId window, parse_window());
    windows.emplace_back(name.name, window);
    QV_TRY(bool more, accept_punct(Punct::Comma));
    if (!more) break;
  }
  return windows;
}

}  // namespace qv::sql
