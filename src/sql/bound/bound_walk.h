#pragma once
// Read-only walks over the expressions a bound select holds at its own level.

#include <vector>

#include "sql/bound/bound.h"

namespace qv::sql {

// Calls `visit` with every top-level expression of the select itself: the ON
// conditions of its sources, WHERE, GROUP BY, HAVING, the result columns,
// ORDER BY, LIMIT, OFFSET, the arguments, FILTER and ORDER BY terms of its
// aggregates, the VALUES rows, and the arguments, FILTER, partitions, ORDER
// BY terms and frame offsets of its windows. Children are the caller's to
// walk; subquery sources and compound arms are not entered. A template, so
// that the visit is a direct call: a statement's preparation walks its
// select several times.
template <class Visit>
void for_each_own_expression(const BoundSelect& select, Visit&& visit) {
  auto optional = [&](const OptionalExpr& expr) {
    if (expr) visit(*expr);
  };
  auto list = [&](const BoundExprList& exprs) {
    for (const BoundExpr& expr : exprs) visit(expr);
  };
  auto terms = [&](const std::vector<BoundOrderTerm>& order) {
    for (const BoundOrderTerm& term : order) visit(term.expr);
  };
  auto frame = [&](const BoundWindow::FrameBound& bound) {
    if (bound.kind == BoundWindow::FrameBound::Kind::Preceding ||
        bound.kind == BoundWindow::FrameBound::Kind::Following) {
      optional(bound.offset);
    }
  };
  for (const BoundSource& source : select.sources) optional(source.constraint);
  optional(select.filter);
  list(select.group_by);
  optional(select.having);
  for (const BoundResultColumn& column : select.columns) visit(column.expr);
  terms(select.order_by);
  optional(select.limit);
  optional(select.offset);
  for (const BoundAggregate& aggregate : select.aggregates) {
    list(aggregate.arguments);
    optional(aggregate.filter);
    terms(aggregate.order_by);
  }
  for (const BoundExprList& row : select.values) list(row);
  for (const BoundWindow& window : select.windows) {
    list(window.arguments);
    optional(window.filter);
    list(window.partition_by);
    terms(window.order_by);
    frame(window.start);
    frame(window.end);
  }
}

}  // namespace qv::sql
