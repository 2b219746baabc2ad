// SELECT statements: the WITH clause, the cores and compound arms, ORDER BY,
// LIMIT and OFFSET; one select core with its VALUES rows, FROM, WHERE,
// result columns, GROUP BY and HAVING.

#include <algorithm>

#include "sql/bind/binding.h"
#include "sql/bound/column_names.h"
#include "sql/bind/level.h"
#include "sql/plan/hint.h"

namespace qv::sql {
namespace {

// NULL counts as smaller than every other value, so it comes first in ascending order and last in
// descending order unless the term says otherwise.
NullsOrder default_nulls(const OrderTerm& term) {
  if (term.nulls) return *term.nulls;
  return term.order == SortOrder::Descending ? NullsOrder::Last : NullsOrder::First;
}

// Looks at the first select and then at each compound arm, since a hint in any of them can leave
// the whole query without a plan.
std::optional<ParseError> unanswerable_hint(const BoundSelect& select) {
  if (plan::hint::unanswerable_index_hint(select)) return ParseError::message("no query solution", Span{});
  for (const auto& arm : select.compounds) {
    if (plan::hint::unanswerable_index_hint(arm.select)) return ParseError::message("no query solution", Span{});
  }
  return std::nullopt;
}

// A bound ordering term: the expression with its collation, direction and NULLS placement.
BoundOrderTerm order_term(BoundExpr expr, const OrderTerm& term) {
  BoundOrderTerm bound;
  // Must be read before the next line moves the expression away. A term without a collation of its
  // own sorts as BINARY.
  bound.collation = expr.collation().value_or(Collation::Binary);
  bound.expr = std::move(expr);
  bound.order = term.order;
  bound.nulls = default_nulls(term);
  return bound;
}

}  // namespace

// Splits a term into what it sorts or groups by and the collation written around it, so that 2
// COLLATE NOCASE is still recognised as the position 2. One outer layer is removed; a term without
// COLLATE comes back unchanged with no collation.
ParseResult<std::pair<ExprId, std::optional<Collation>>> Binding::strip_collate(ExprId id) {
  const auto* collate = ast_->expr(id).as<Expr::Collate>();
  if (collate == nullptr) return std::pair<ExprId, std::optional<Collation>>{id, std::nullopt};
  const std::string_view name = ast_->text(collate->collation);
  const auto collation = bind::collation_by_name(collations, name);
  if (!collation) return parse_fail(bind::no_such_collation_error(name));
  return std::pair<ExprId, std::optional<Collation>>{collate->operand, *collation};
}

// Binds each term as an ordinary expression. Result positions and result aliases have no special
// meaning here, unlike in bind_select_order_by.
ParseResult<std::vector<BoundOrderTerm>> Binding::bind_order_by(const std::vector<OrderTerm>& terms) {
  std::vector<BoundOrderTerm> out;
  out.reserve(terms.size());
  for (const OrderTerm& term : terms) {
    QV_TRY(auto expr, bind_expr(term.expr));
    out.push_back(order_term(std::move(expr), term));
  }
  return out;
}

ParseResult<std::vector<BoundOrderTerm>> Binding::bind_select_order_by(const std::vector<OrderTerm>& terms,
                                                                       const std::vector<ResultColumn>& written,
                                                                       const std::vector<BoundResultColumn>& columns) {
  // The aliases an ORDER BY name may mean, with their result positions.
  std::vector<std::pair<std::string, std::size_t>> aliases;
  // A star expands to several result columns, so the index of a written column no longer equals
  // its result position. In SELECT *, b AS x over a three-column table, x is written at index 1
  // but stands at position 3, and must be found by name.
  const bool has_star = std::any_of(written.begin(), written.end(), [&](const ResultColumn& c) {
    return ast_->expr(c.expr).kind() == Expr::Kind::Star;
  });
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (!written[i].alias) continue;
    std::string folded(ast_->folded(*written[i].alias));
    std::size_t position = i;
    if (has_star) {
      const auto at = std::find_if(columns.begin(), columns.end(),
                                   [&](const BoundResultColumn& c) { return equals_ignoring_case(c.name, folded); });
      if (at == columns.end()) continue;
      position = static_cast<std::size_t>(at - columns.begin());
    }
    // The alias is recorded only if its position exists among the bound columns, which lets the
    // lookups below index without another test.
    if (position < columns.size()) aliases.emplace_back(std::move(folded), position);
  }

  std::vector<BoundOrderTerm> out;
  // Each term is tried as a result position, then as an alias, and only then as an expression over
  // the sources. An alias therefore hides a source column of the same name.
  for (std::size_t k = 0; k < terms.size(); ++k) {
    const OrderTerm& term = terms[k];
    QV_TRY(auto stripped, strip_collate(term.expr));
    const auto [inner, collation] = stripped;
    BoundExpr expr;
    const bind::TermNumber number = bind::integer_term_value(*ast_, inner);
    const auto* column = ast_->expr(inner).as<Expr::Column>();
    std::optional<std::size_t> alias_position;
    // Only an unqualified name can mean an alias; t.x always goes to bind_expr.
    if (column != nullptr && !column->table && !column->database) {
      const std::string_view folded = ast_->folded(column->column);
      for (const auto& [alias, position] : aliases) {
        // Aliases were gathered in written order and the search stops at the first match, so of
        // two equal aliases the earlier one wins.
        if (alias == folded) {
          alias_position = position;
          break;
        }
      }
    }
    if (number.fits) {
      // Positions count from 1. With three result columns, ORDER BY 0 and ORDER BY 4 are refused
      // and ORDER BY 3 takes columns[2].
      if (number.value == 0 || number.value > columns.size()) {
        return parse_fail(bind::order_by_range_error(k + 1, columns.size(), Span{}));
      }
      expr = columns[number.value - 1].expr;
    } else if (alias_position) {
      expr = columns[*alias_position].expr;
    } else {
      QV_TRY(expr, bind_expr(inner));
    }
    // The collation removed by strip_collate goes back on here, around whatever the term turned
    // out to mean, so an explicit COLLATE overrides the result column's own.
    if (collation) expr = bind::collate_expr(std::move(expr), *collation);
    out.push_back(order_term(std::move(expr), term));
  }
  return out;
}

// The terms of a compound sort its combined rows, so each must come down to a result column
// position. Unlike a simple select, there is no fallback to binding an arbitrary expression.
ParseResult<std::vector<BoundOrderTerm>> Binding::bind_compound_order_by(
    const std::vector<OrderTerm>& terms, const BoundSelect& first,
    const std::vector<CompoundArm>& arms) {
  const std::size_t width = first.columns.size();
  std::vector<BoundOrderTerm> out;
  for (std::size_t k = 0; k < terms.size(); ++k) {
    const OrderTerm& term = terms[k];
    QV_TRY(auto stripped, strip_collate(term.expr));
    const auto [inner, collation] = stripped;
    std::optional<std::size_t> position;
    const bind::TermNumber number = bind::integer_term_value(*ast_, inner);
    if (number.fits) {
      if (number.value == 0 || number.value > width) {
        return parse_fail(bind::order_by_range_error(k + 1, width, ast_->expr_span(term.expr)));
      }
      position = number.value - 1;
    } else if (const auto* column = ast_->expr(inner).as<Expr::Column>();
               column != nullptr && !column->table && !column->database) {
      const std::string_view name = ast_->folded(column->column);
      auto find_in = [&](const BoundSelect& select) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < select.columns.size(); ++i) {
          if (equals_ignoring_case(select.columns[i].name, name)) return i;
        }
        return std::nullopt;
      };
      // The first select is searched before the arms, and the search ends at the first match. In
      // SELECT a FROM t UNION SELECT b FROM u ORDER BY b, the first select has no b, the arm has
      // it at 0, and the term sorts by position 0.
      position = find_in(first);
      for (std::size_t a = 0; !position && a < arms.size(); ++a) position = find_in(arms[a].select);
    } else if (column != nullptr && column->table) {
      // A qualified column names the result column that reads it in some arm.
      const std::string_view table = ast_->folded(*column->table);
      const std::string_view name = ast_->folded(column->column);
      auto find_in = [&](const BoundSelect& select) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < select.columns.size(); ++i) {
          const auto* ref = select.columns[i].expr.as<BoundExpr::Column>();
          // Only a result column that is a plain column reference can match a qualified name; a
          // computed one such as t.a + 1 is skipped.
          if (ref == nullptr) continue;
          for (const BoundSource& source : select.sources) {
            // The source must be the one the result column reads and must also carry the written
            // alias, so the same column name in another table does not match.
            if (source.id != ref->source || !source.table || !equals_ignoring_case(source.alias, table)) continue;
            if (ref->column < source.table->columns.size() && source.table->columns[ref->column].folded == name)
              return i;
          }
        }
        return std::nullopt;
      };
      position = find_in(first);
      for (std::size_t a = 0; !position && a < arms.size(); ++a) position = find_in(arms[a].select);
    }
    // Expressions such as a + 1 end up here too, because they are neither a number nor a name.
    if (!position) {
      return parse_fail(ParseError::message(
          bind::ordinal(k + 1) + " ORDER BY term does not match any column in the result set", Span{}));
    }
    // The collation is taken from the first place that has one: the COLLATE on the term, the
    // column in the first select, then the same column in each arm in order. BINARY is used when
    // none of them gives any.
    std::optional<Collation> chosen = collation;
    auto column_collation = [&](const BoundSelect& select) -> std::optional<Collation> {
      if (*position >= select.columns.size()) return std::nullopt;
      const BoundExpr& e = select.columns[*position].expr;
      // A collation written in the result expression goes before one the expression merely has,
      // for example from its column.
      if (auto explicit_one = e.explicit_collation()) return explicit_one;
      return e.collation();
    };
    if (!chosen) chosen = column_collation(first);
    for (std::size_t a = 0; !chosen && a < arms.size(); ++a) chosen = column_collation(arms[a].select);
    BoundOrderTerm bound;
    // The term reads the finished row by position, because after combining the arms there is no
    // single source to read from.
    bound.expr = BoundExpr::SorterColumn{static_cast<std::uint16_t>(*position)};
    bound.collation = chosen.value_or(Collation::Binary);
    bound.order = term.order;
    bound.nulls = default_nulls(term);
    out.push_back(std::move(bound));
  }
  return out;
}

ParseResult<BoundSelect> Binding::bind_core(SelectCoreId id) {
  if (id.index >= ast_->cores().size()) return parse_fail(ParseError::unsupported("missing select core", Span{}));
  const SelectCore& core = ast_->core(id);
  BoundSelect bound;
  // Serials start at 1, so core 0 gets serial 1. The largest index is kept as it is, since adding
  // one would wrap it to 0.
  bound.serial = id.index == UINT32_MAX ? UINT32_MAX : id.index + 1;

  if (const auto* values = std::get_if<SelectBody::Values>(&core.body.value)) {
    for (const auto& row : values->rows) {
      BoundExprList bound_row;
      for (ExprId e : row) {
        QV_TRY(auto expr, bind_expr(e));
        bound_row.push_back(std::move(expr));
      }
      // Comparing with the row before is enough: if each row is as wide as the previous one, all
      // are equally wide.
      if (!bound.values.empty() && bound_row.size() != bound.values.back().size()) {
        return parse_fail(bind::values_arity_error());
      }
      bound.values.push_back(std::move(bound_row));
    }
    // The result columns read the rows by position and get generated names. VALUES (1, 2), (3, 4)
    // has width 2 and gives column1 and column2.
    const std::size_t width = bound.values.empty() ? 0 : bound.values.front().size();
    for (std::size_t k = 0; k < width; ++k) {
      BoundResultColumn column;
      column.expr = BoundExpr::SorterColumn{static_cast<std::uint16_t>(k)};
      column.name = "column" + std::to_string(k + 1);
      bound.columns.push_back(std::move(column));
    }
    return bound;
  }

  const auto& body = std::get<SelectBody::Select>(core.body.value);
  bound.distinct = body.distinct;
  // Named windows are registered before any expression of this core is bound, so a result column
  // can refer to one although the WINDOW clause is written later.
  QV_TRY_VOID(register_named_windows(body.windows));

  // FROM comes before the other clauses because their names resolve against the sources it adds.
  for (FromTermId term : body.from) QV_TRY_VOID(bind_from_term(term));
  if (!body.from.empty()) QV_TRY_VOID(bind_from_clause(body.from));

  // Table-valued-function arguments: on a source joined by LEFT, RIGHT or
  // FULL JOIN, or followed by a RIGHT or FULL JOIN, they join the source's
  // own ON constraint (they choose the function's rows, so they never filter
  // the rows an outer join adds); otherwise the WHERE clause.
  // (The scope is copied only when there are such arguments to place.)
  const std::vector<SourceId> scope =
      lists.pending_constraints.empty() || lists.scopes.empty() ? std::vector<SourceId>{} : lists.scopes.back();
  // In t LEFT JOIN f(t.a) the function's own join is LEFT, so its arguments stay with it. In f(1)
  // RIGHT JOIN t they stay because a later source is joined by RIGHT. A LEFT JOIN that merely
  // follows the function does not count, as it adds no rows in which the function's columns are
  // NULL.
  auto keeps_own_arguments = [&](SourceId id) {
    const auto at = std::find(scope.begin(), scope.end(), id);
    if (at == scope.end()) return false;
    const auto outer = [&](SourceId s) {
      const JoinKind join = lists.sources[s].join;
      return join == JoinKind::Right || join == JoinKind::Full;
    };
    const JoinKind own = lists.sources[id].join;
    return own == JoinKind::Left || outer(id) || std::any_of(at + 1, scope.end(), outer);
  };
  // Takes the whole list and sorts each entry into one of three places: the ON constraint of its
  // source, this select's WHERE, or the list left for the enclosing select.
  std::vector<BoundExpr> constraints = std::exchange(lists.pending_constraints, {});
  std::vector<BoundExpr> remaining;
  // The arguments of a function of an enclosing select, bound before this
  // select (a subquery of that select's FROM), wait for that select.
  std::vector<BoundExpr> enclosing;
  for (BoundExpr& constraint : constraints) {
    // The source is recognised from a comparison with a column on its left side. Entries of
    // another shape have no known source and go to the WHERE clause.
    const auto* compare = constraint.as<BoundExpr::Compare>();
    const auto* column = compare != nullptr ? compare->left->as<BoundExpr::Column>() : nullptr;
    if (column != nullptr && std::find(scope.begin(), scope.end(), column->source) == scope.end()) {
      enclosing.push_back(std::move(constraint));
      continue;
    }
    if (column != nullptr && column->source < lists.sources.size() && keeps_own_arguments(column->source)) {
      OptionalExpr& on = lists.sources[column->source].constraint;
      // An ON constraint already present is kept as the left side of the AND, so neither condition
      // replaces the other.
      on = on ? box(BoundExpr{BoundExpr::And{std::move(on), box(std::move(constraint))}}) : box(std::move(constraint));
      continue;
    }
    remaining.push_back(std::move(constraint));
  }
  // Put back before WHERE and the result columns are bound, so the entries of the enclosing select
  // are still there when it resumes.
  lists.pending_constraints = std::move(enclosing);

  if (body.filter) {
    auto where = bind_where(body, *body.filter);
    if (!where) {
      // Names are resolved in the result columns before the WHERE: of a
      // name missing from both, the result columns' is the one reported.
      if (where.error().message().starts_with("no such column")) {
        // The result columns are bound here only to find the better error, under the same
        // permissions they get in their normal turn below. The select fails whatever this attempt
        // gives.
        aggregates_allowed = true;
        windows_allowed = true;
        auto columns = bind_result_columns(body.columns);
        windows_allowed = false;
        if (!columns && columns.error().message().starts_with("no such column"))
          return parse_fail(std::move(columns.error()));
      }
      return parse_fail(reword_aggregate_misuse(std::move(where.error()), body.columns, body.group_by.size()));
    }
    bound.filter = box(std::move(*where));
    // Runs before the table-valued-function arguments are added, so it works on the written WHERE
    // clause alone.
    QV_TRY_VOID(lift_match_under_or(*bound.filter));
  }
  // The remaining arguments are joined to the filter with AND, or become the filter when no WHERE
  // is written.
  for (BoundExpr& constraint : remaining) {
    bound.filter = bound.filter ? box(BoundExpr{BoundExpr::And{std::move(bound.filter), box(std::move(constraint))}})
                                : box(std::move(constraint));
  }

  // Result columns are the first clause where this core turns on both aggregates and window
  // functions. Windows are switched off again before the error test, so the flag is not left on
  // after a failure.
  aggregates_allowed = true;
  windows_allowed = true;
  auto columns = bind_result_columns(body.columns);
  windows_allowed = false;
  if (!columns) return parse_fail(std::move(columns.error()));
  bound.columns = std::move(*columns);

  // The noted aggregate can be judged only now, after the result columns have filled the aggregate
  // list. It is an error if the select has neither GROUP BY nor an aggregate of its own; otherwise
  // the note is dropped.
  if (deferred_aggregate) {
    auto note = std::exchange(deferred_aggregate, std::nullopt);
    if (body.group_by.empty() && lists.aggregates.empty()) {
      misuse_reported = true;
      return parse_fail(ParseError::message("misuse of aggregate function " + note->first + "()", note->second));
    }
  }
  // Taken before HAVING is bound, so that having_check sees how many aggregates came from
  // elsewhere and does not count those HAVING adds.
  const std::size_t aggregates_before_having = lists.aggregates.size();

  // Result names are recorded only when GROUP BY, HAVING or an ordered select could refer to them.
  // Columns without a name are left out.
  if (!body.group_by.empty() || body.having || select_is_ordered) {
    for (const BoundResultColumn& column : bound.columns) {
      if (!column.name.empty()) lists.named_results.emplace_back(fold_name(column.name), column.expr);
    }
  }

  // Aggregates are refused inside GROUP BY terms and allowed again for HAVING, because groups must
  // be formed before anything can be aggregated over them.
  aggregates_allowed = false;
  binding_group_by = true;
  for (std::size_t n = 0; n < body.group_by.size(); ++n) {
    QV_TRY(auto stripped, strip_collate(body.group_by[n]));
    const auto [inner, collation] = stripped;
    const bind::TermNumber number = bind::integer_term_value(*ast_, inner);
    if (number.fits) {
      if (number.value == 0 || number.value > bound.columns.size()) {
        binding_group_by = false;
        return parse_fail(ParseError::message(bind::ordinal(n + 1) +
                                                  " GROUP BY term out of range - should be between 1 and " +
                                                  std::to_string(bound.columns.size()),
                                              Span{}));
      }
      // GROUP BY 2 groups by a copy of the second result column's expression, with any COLLATE
      // written after the number put back around it.
      BoundExpr term = bound.columns[number.value - 1].expr;
      if (collation) term = bind::collate_expr(std::move(term), *collation);
      bound.group_by.push_back(std::move(term));
      continue;
    }
    // Binds the term as written, not the stripped one, so its COLLATE stays part of the expression
    // and needs no second step.
    auto term = bind_expr(body.group_by[n]);
    if (!term) {
      binding_group_by = false;
      return parse_fail(std::move(term.error()));
    }
    bound.group_by.push_back(std::move(*term));
  }
  binding_group_by = false;
  aggregates_allowed = true;

  if (body.having) {
    QV_TRY(auto having, bind_expr(*body.having));
    bound.having = box(std::move(having));
  }
  // Called even when there is no HAVING, as the presence of the clause is one of the things it is
  // told.
  if (auto failure = bind::having_check(body.having.has_value(), body.group_by.size(), aggregates_before_having)) {
    return parse_fail(std::move(*failure));
  }
  return bound;
}

// Binds a whole query in one of two ways. A simple select keeps one level open for its core, ORDER
// BY, LIMIT and OFFSET, so these still see its sources. A compound closes a level for each core
// and then binds the trailing clauses against the combined result.
ParseResult<BoundSelect> Binding::bind_query(SelectId id) {
  const Select& select = ast_->select(id);
  QV_TRY(const bool pushed, bind_with_clause(select.with));
  // The WITH entry must come off the stack on every way out, including the many early error
  // returns, so a destructor does it. Nothing is popped when bind_with_clause pushed nothing.
  struct PopWith {
    Binding& binder;
    bool pushed;
    ~PopWith() {
      if (pushed && !binder.lists.with_stack.empty()) binder.lists.with_stack.pop_back();
    }
  } pop_with{*this, pushed};

  if (select.compounds.size() > kMaxCompoundArms) {
    return parse_fail(ParseError::limit_exceeded(limit_text::kCompoundTerms, select.span));
  }

  BoundSelect bound;
  if (select.compounds.empty()) {
    bind::SavedLevel saved = bind::open_level(*this);
    // A LIMIT or OFFSET without ORDER BY also sets this, so result names are recorded in bind_core
    // for such a select as well.
    select_is_ordered = !select.order_by.empty() || select.limit || select.offset;
    // The steps sit in a lambda so that an early error return leaves only the lambda; the level
    // opened above is then still closed below.
    auto bind_all = [&]() -> ParseResult<BoundSelect> {
      QV_TRY(auto core, bind_core(select.first));
      if (!select.order_by.empty()) {
        // A VALUES core has no select body. It then has no written aliases to offer, and its terms
        // are matched by position or bound as expressions.
        const auto* body = std::get_if<SelectBody::Select>(&ast_->core(select.first).body.value);
        static const std::vector<ResultColumn> kNone;
        const bool plain = body == nullptr || (body->group_by.empty() && !body->having);
        windows_allowed = true;
        // Tested after the core is bound, when its aggregates are already in the list; it holds
        // only without GROUP BY, HAVING and aggregates.
        colon_form = plain && lists.aggregates.empty();
        auto order = bind_select_order_by(select.order_by, body ? body->columns : kNone, core.columns);
        windows_allowed = false;
        colon_form = false;
        if (!order) return parse_fail(std::move(order.error()));
        core.order_by = std::move(*order);
      }
      // LIMIT and OFFSET are bound with aggregates refused, since they hold for the whole result
      // and not for a row or group.
      aggregates_allowed = false;
      if (select.limit) {
        QV_TRY(auto limit, bind_expr(*select.limit));
        core.limit = box(std::move(limit));
      }
      if (select.offset) {
        QV_TRY(auto offset, bind_expr(*select.offset));
        core.offset = box(std::move(offset));
      }
      return core;
    };
    auto result = bind_all();
    // The level's lists are taken off the binder first, because close_level uses the saved state
    // to return the binder to the enclosing level.
    bind::LevelLists collected = bind::take_level_lists(*this);
    // Aggregates of this level that its subqueries used: the pseudo-source stays here.
    auto outer = take_outer_aggregates(saved.depth);
    // The pseudo-source belongs to this select. Left in the list, it would make the select look
    // correlated with an enclosing one.
    if (outer) std::erase(collected.correlations, outer->source);
    const std::vector<SourceId> ids = bind::close_level(*this, std::move(saved), collected.correlations);
    // The result is tested only after the level is closed, so a failed select leaves no open scope
    // behind.
    if (!result) return result;
    bound = std::move(*result);
    bound.aggregates = std::move(collected.aggregates);
    bound.windows = std::move(collected.windows);
    bound.correlations = std::move(collected.correlations);
    bound.sources = bind::take_sources(*this, ids);
    if (outer) {
      // Comes last because it rewrites the assembled select and so needs its aggregates,
      // correlations and sources in place.
      QV_TRY(bound, hoist_outer_aggregates(std::move(bound), std::move(*outer)));
    }
  } else {
    QV_TRY(bound, bind_core_in_level(select.first));
    // The first core sets the width that every arm must match, and the error names the operator in
    // front of the arm that does not.
    const std::size_t width = column_names::result_width(bound);
    for (const auto& [op, core] : select.compounds) {
      QV_TRY(auto arm, bind_core_in_level(core));
      if (column_names::result_width(arm) != width) return parse_fail(bind::compound_arity_error(op));
      // The compound depends on every outer source that any of its cores uses. Sources are added
      // once: {1} from the first core and {1, 2} from an arm give {1, 2}.
      for (SourceId c : arm.correlations) {
        if (std::find(bound.correlations.begin(), bound.correlations.end(), c) == bound.correlations.end()) {
          bound.correlations.push_back(c);
        }
      }
      bound.compounds.push_back(CompoundArm{op, std::move(arm)});
    }
    // All arms must be bound by now, because a term may match a column name that only a later arm
    // has.
    if (!select.order_by.empty()) {
      QV_TRY(bound.order_by, bind_compound_order_by(select.order_by, bound, bound.compounds));
    }
    // Aggregates are refused while LIMIT and OFFSET are bound. The former value is put back before
    // the error is looked at, so a failure does not change it for the enclosing select.
    const bool allowed = std::exchange(aggregates_allowed, false);
    auto limits = [&]() -> ParseResult<void> {
      if (select.limit) {
        QV_TRY(auto limit, bind_expr(*select.limit));
        bound.limit = box(std::move(limit));
      }
      if (select.offset) {
        QV_TRY(auto offset, bind_expr(*select.offset));
        bound.offset = box(std::move(offset));
      }
      return {};
    }();
    aggregates_allowed = allowed;
    if (!limits) return parse_fail(std::move(limits.error()));
  }
  // Both paths meet here, after sources and arms are in place, so the hints are tested on the
  // complete query.
  if (auto failure = unanswerable_hint(bound)) return parse_fail(std::move(*failure));
  return bound;
}

}  // namespace qv::sql
