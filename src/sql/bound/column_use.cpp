/*
 * Collects which columns, slots, rowid and module functions of one source a select reads.
 * select_reads walks the select's own expressions and its compound arms; each expression records
 * itself and its children, and a correlated subquery leads back into select_reads. Everything
 * gathers in one ColumnUse passed down by reference. Derived tables and recursive bodies are not
 * followed column by column: one that is correlated with the source marks every column as read.
 */
#include "sql/bound/column_use.h"

#include <algorithm>
#include <cstddef>

#include "sql/bound/bound_walk.h"
#include "sql/bound/expr_children.h"

namespace qv::sql {
namespace {

// Room a select's columns of one source usually fit in, taken at the first column.
constexpr std::size_t kUsualColumns = 8;

// The list must already be ascending and free of duplicates, since the binary search depends on
// it. Adding 3 to 1, 4 gives 1, 3, 4; adding 4 again changes nothing.
template <class T>
void insert_sorted(std::vector<T>& list, T value) {
  const auto at = std::lower_bound(list.begin(), list.end(), value);
  if (at != list.end() && *at == value) return;
  if (list.empty()) {
    list.reserve(kUsualColumns);
    list.push_back(value);
    return;
  }
  list.insert(at, value);
}

bool lists(const std::vector<SourceId>& correlations, SourceId source) {
  return std::find(correlations.begin(), correlations.end(), source) != correlations.end();
}

// Whether a source of the select (a derived table or a recursive body) is
// correlated with `source`.
bool derived_table_reads(const BoundSelect& select, SourceId source) {
  for (const BoundSource& from : select.sources) {
    if (const auto* sub = std::get_if<BoundSource::Subquery>(&from.rows)) {
      if (sub->select && lists(sub->select->correlations, source)) return true;
    } else if (const auto* recursive = std::get_if<BoundSource::Recursive>(&from.rows)) {
      if (!recursive->body) continue;
      for (const auto* arms : {&recursive->body->seeds, &recursive->body->steps}) {
        for (const CompoundArm& arm : *arms) {
          if (lists(arm.select.correlations, source)) return true;
        }
      }
    }
  }
  return false;
}

void select_reads(const BoundSelect& select, SourceId source, ColumnUse& use) {
  for_each_own_expression(select, [&](const BoundExpr& expr) { expr.columns_read(source, use); });
  // Only the correlation is known at this point, not the columns behind it, so the answer has to
  // widen to the whole row.
  if (derived_table_reads(select, source)) use.every_column = true;
  for (const CompoundArm& arm : select.compounds) select_reads(arm.select, source, use);
}

bool has_partial_index(const BoundSelect& select, SourceId source) {
  for (const BoundSource& from : select.sources) {
    // The first source with this id and a table decides; a source without a table counts as having
    // no partial index.
    if (from.id != source || !from.table) continue;
    return std::any_of(from.table->indexes.begin(), from.table->indexes.end(),
                       [](const IndexInfo& index) { return index.partial_sql.has_value(); });
  }
  return false;
}

}  // namespace

// The two lists are sorted separately, so equal positions in them need not belong to the same
// column.
void ColumnUse::add_column(ColumnNumber column, std::uint16_t slot) {
  insert_sorted(columns, column);
  insert_sorted(slots, slot);
}

void BoundExpr::columns_read(SourceId source, ColumnUse& use) const {
  const BoundExpr& expr = *this;
  if (const auto* column = expr.as<BoundExpr::Column>()) {
    if (column->source == source) use.add_column(column->column, column->slot);
  } else if (const auto* rowid = expr.as<BoundExpr::Rowid>()) {
    if (rowid->source == source) use.rowid = true;
  } else if (const auto* call = expr.as<BoundExpr::Function>()) {
    // This function applied to a column of the source needs the row's position too, so the rowid
    // is marked besides the column that the walk over the children adds.
    if (call->func == ScalarFunction::Offset && !call->arguments.empty()) {
      const auto* argument = call->arguments.front().as<BoundExpr::Column>();
      if (argument != nullptr && argument->source == source) use.rowid = true;
    }
  } else if (const auto* module = expr.as<BoundExpr::VirtualFunction>()) {
    // Unlike columns, these entries are not merged: a call that appears twice is listed twice.
    if (module->source == source) use.functions.push_back({module->name, module->arguments});
  } else if (const auto* subquery = expr.as<BoundExpr::Subquery>()) {
    // A subquery not listed as correlated with the source is skipped whole, so its correlations
    // must be complete or reads inside it would be missed.
    if (subquery->block && lists(subquery->block->correlations, source)) {
      select_reads(*subquery->block, source, use);
    }
  }
  visit_children(expr, [&](const BoundExpr* child) { child->columns_read(source, use); });
}

ColumnUse BoundSelect::columns_read(SourceId source) const {
  const BoundSelect& select = *this;
  ColumnUse use;
  select_reads(select, source, use);
  if (select.filter && has_partial_index(select, source)) {
    // Everything but the WHERE clause: the select without it.
    ColumnUse outside;
    // A second pass tells the columns needed outside WHERE. For SELECT a FROM t WHERE b = 1, with
    // a as column 0 and b as 1, `columns` is 0, 1 and `outside_where` is 0. The filter is
    // recognized by its address, so an equal expression elsewhere in the select still counts.
    for_each_own_expression(select, [&](const BoundExpr& expr) {
      if (&expr != select.filter.get()) expr.columns_read(source, outside);
    });
    if (derived_table_reads(select, source)) outside.every_column = true;
    // Compound arms are counted in full, their own WHERE clauses included; only this select's
    // filter is left out.
    for (const CompoundArm& arm : select.compounds) select_reads(arm.select, source, outside);
    use.outside_where = std::move(outside.columns);
    if (outside.every_column) use.every_column = true;
  }
  return use;
}

}  // namespace qv::sql
