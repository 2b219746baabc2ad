/*
 * Walks a bound tree and hands each expression it reaches to the visitor. rewrite_expr and
 * rewrite_select call each other: an expression leads into the select of its subquery, and a
 * select leads back to the expressions in its clauses. The entry points for writes feed their own
 * expression lists into the same pair. No state is kept between calls apart from what the visitor
 * itself captures.
 */
#include "sql/rewrite/rewrite.h"

namespace qv::sql::rewrite {
namespace {

void visit_optional(OptionalExpr& expr, const Visitor& visitor) {
  if (expr) rewrite_expr(*expr, visitor);
}

void visit_list(BoundExprList& list, const Visitor& visitor) {
  for (BoundExpr& expr : list) rewrite_expr(expr, visitor);
}

void visit_terms(std::vector<BoundOrderTerm>& terms, const Visitor& visitor) {
  for (BoundOrderTerm& term : terms) rewrite_expr(term.expr, visitor);
}

void visit_columns(std::vector<BoundResultColumn>& columns, const Visitor& visitor) {
  for (BoundResultColumn& column : columns) rewrite_expr(column.expr, visitor);
}

// A plain table has only its join constraint to visit; a derived table and both halves of a
// recursive one contain whole selects.
void visit_source(BoundSource& source, const Visitor& visitor) {
  visit_optional(source.constraint, visitor);
  if (auto* subquery = std::get_if<BoundSource::Subquery>(&source.rows)) {
    if (subquery->select) rewrite_select(*subquery->select, visitor);
  } else if (auto* recursive = std::get_if<BoundSource::Recursive>(&source.rows)) {
    if (recursive->body) {
      for (CompoundArm& seed : recursive->body->seeds) rewrite_select(seed.select, visitor);
      for (CompoundArm& step : recursive->body->steps) rewrite_select(step.select, visitor);
    }
  }
}

void visit_frame_bound(BoundWindow::FrameBound& bound, const Visitor& visitor) {
  // Only these two kinds of bound are measured by an offset expression.
  if (bound.kind == BoundWindow::FrameBound::Kind::Preceding || bound.kind == BoundWindow::FrameBound::Kind::Following) {
    visit_optional(bound.offset, visitor);
  }
}

}  // namespace

// Whatever the visitor puts in place is walked next. A visitor that wraps a node, e into f(e),
// therefore meets e again one level down and must recognise it, or the walk never ends. The
// recursion goes as deep as the expression is nested.
void rewrite_expr(BoundExpr& expr, const Visitor& visitor) {
  visitor(expr);
  for (BoundExpr* child : expr.children_mut()) rewrite_expr(*child, visitor);
  // The kind is asked after the visitor has run, because the node may have become a subquery or
  // stopped being one.
  if (auto* subquery = expr.as<BoundExpr::Subquery>()) {
    if (subquery->block) rewrite_select(*subquery->block, visitor);
  }
}

void rewrite_select(BoundSelect& select, const Visitor& visitor) {
  for (BoundSource& source : select.sources) visit_source(source, visitor);
  visit_optional(select.filter, visitor);
  visit_list(select.group_by, visitor);
  visit_optional(select.having, visitor);
  visit_columns(select.columns, visitor);
  visit_terms(select.order_by, visitor);
  visit_optional(select.limit, visitor);
  visit_optional(select.offset, visitor);
  // Aggregates and windows keep their arguments, filters and orderings in lists of their own
  // beside the result columns, so visiting the columns alone would miss them.
  for (BoundAggregate& aggregate : select.aggregates) {
    visit_list(aggregate.arguments, visitor);
    visit_optional(aggregate.filter, visitor);
    visit_terms(aggregate.order_by, visitor);
  }
  for (BoundExprList& row : select.values) visit_list(row, visitor);
  // Each compound arm is a full select and goes through the same steps, its own sources included.
  for (CompoundArm& arm : select.compounds) rewrite_select(arm.select, visitor);
  for (BoundWindow& window : select.windows) {
    visit_list(window.arguments, visitor);
    visit_optional(window.filter, visitor);
    visit_list(window.partition_by, visitor);
    visit_terms(window.order_by, visitor);
    visit_frame_bound(window.start, visitor);
    visit_frame_bound(window.end, visitor);
  }
}

void rewrite_insert(BoundInsert& insert, const Visitor& visitor) {
  // Of the ways a column gets its value, a default and a generated value are the two visited for
  // an expression; others are passed over.
  auto visit_value = [&](InsertValue& value) {
    if (auto* given = std::get_if<InsertValue::Default>(&value.value)) rewrite_expr(given->expr, visitor);
    if (auto* generated = std::get_if<InsertValue::Generated>(&value.value)) rewrite_expr(generated->expr, visitor);
  };
  for (InsertValue& value : insert.columns) visit_value(value);
  if (insert.rowid_value) visit_value(*insert.rowid_value);
  if (auto* select = std::get_if<BoundInsertSource::Select>(&insert.source.value)) {
    if (select->select) rewrite_select(*select->select, visitor);
  } else if (auto* rows = std::get_if<BoundInsertSource::Rows>(&insert.source.value)) {
    for (BoundExprList& row : rows->rows) visit_list(row, visitor);
  }
  for (BoundCheck& check : insert.checks) rewrite_expr(check.expr, visitor);
  // An upsert's triggers are not entered here. A caller that needs them walks them itself, as
  // walk_insert in correlated_in.cpp does.
  for (BoundUpsert& upsert : insert.upserts) {
    for (BoundAssignment& assignment : upsert.assignments) rewrite_expr(assignment.value, visitor);
    visit_optional(upsert.filter, visitor);
  }
  visit_columns(insert.returning, visitor);
}

void rewrite_update(BoundUpdate& update, const Visitor& visitor) {
  for (BoundAssignment& assignment : update.assignments) rewrite_expr(assignment.value, visitor);
  for (BoundSource& source : update.from) visit_source(source, visitor);
  visit_optional(update.filter, visitor);
  for (BoundCheck& check : update.checks) rewrite_expr(check.expr, visitor);
  visit_columns(update.returning, visitor);
  visit_terms(update.order_by, visitor);
  visit_optional(update.limit, visitor);
  visit_optional(update.offset, visitor);
  // The select is optional and comes last, after the expressions the update holds directly.
  if (update.select) rewrite_select(*update.select, visitor);
}

void rewrite_delete(BoundDelete& del, const Visitor& visitor) {
  visit_optional(del.filter, visitor);
  visit_columns(del.returning, visitor);
  visit_terms(del.order_by, visitor);
  visit_optional(del.limit, visitor);
  visit_optional(del.offset, visitor);
  if (del.select) rewrite_select(*del.select, visitor);
}

}  // namespace qv::sql::rewrite
