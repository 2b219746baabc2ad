/*
 * Gathers names and positions from the catalog view and the bound tree, and answers the planner's
 * questions about indexes, IN lookups and subqueries. The functions keep no state, and the lists
 * they return follow the order of their input. Finding IN terms is the longest path: each conjunct
 * is filtered by its form, its operand is matched to a column or rowid of one source, and the
 * survivors are returned with their values. The subquery tests for aggregates and windows all rest
 * on one recursive search of an expression.
 */
#include "sql/bound/bound_utilities.h"

#include <algorithm>
#include <limits>

#include "sql/bound/expr_sources.h"

namespace qv::sql {
namespace bind {

std::vector<std::string> index_names(const std::vector<TableHandle>& tables) {
  std::vector<std::string> out;
  for (const TableHandle& table : tables) {
    if (!table) continue;
    for (const IndexInfo& index : table->indexes) {
      if (!index.name.empty()) out.push_back(index.name);
    }
  }
  return out;
}

std::vector<std::string> indexes_using_collation(const std::vector<TableHandle>& tables,
                                                 std::string_view collation) {
  std::vector<std::string> out;
  for (const TableHandle& table : tables) {
    if (!table) continue;
    for (const IndexInfo& index : table->indexes) {
      // any_of stops at the first matching key column, so an index that uses the collation in two
      // columns is still listed once.
      const bool uses = std::any_of(index.columns.begin(), index.columns.end(), [&](const IndexColumnInfo& key) {
        return equals_ignoring_case(key.collation, collation);
      });
      if (uses) out.push_back(index.name);
    }
  }
  return out;
}

std::vector<std::string> result_column_names(const std::vector<BoundResultColumn>& columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const BoundResultColumn& column : columns) out.push_back(column.name);
  return out;
}

std::vector<std::string> assigned_column_names(const std::vector<BoundAssignment>& assignments,
                                               const TableInfo& table) {
  std::vector<std::string> out;
  for (const BoundAssignment& assignment : assignments) {
    // The rowid test comes first because such an assignment names no table column; the range test
    // then guards the subscript below.
    if (assignment.rowid || assignment.column >= table.columns.size()) continue;
    out.push_back(fold_name(table.columns[assignment.column].name));
  }
  return out;
}

std::vector<std::pair<std::string, ExprId>> result_aliases(const std::vector<ResultColumn>& columns,
                                                           const std::vector<Name>& names) {
  std::vector<std::pair<std::string, ExprId>> out;
  for (const ResultColumn& column : columns) {
    if (!column.alias) continue;
    const NameId id = *column.alias;
    // A name id out of range gives an empty alias instead of dropping the entry, so each aliased
    // column still yields one pair.
    out.emplace_back(id.index < names.size() ? names[id.index].text : std::string(), column.expr);
  }
  return out;
}

}  // namespace bind

namespace plan {

std::vector<std::uint64_t> offset_positions(std::uint64_t first, std::uint64_t end, std::uint64_t offset) {
  std::vector<std::uint64_t> out;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Comparing with kMax - offset detects overflow without performing it. With first 2, end 5 and
  // offset 10 the result is 12, 13, 14; a sum past the maximum becomes kMax. When first is not
  // below end the result is empty.
  for (std::uint64_t i = first; i < end; ++i) out.push_back(i > kMax - offset ? kMax : i + offset);
  return out;
}

namespace {

// The lookup target of an IN operand over the current source, or none.
std::optional<std::int64_t> lookup_target(const BoundExpr& operand, SourceId source, const TableInfo& table) {
  // The row identifier is reported as -1, which no column position can equal, and only when it
  // belongs to the source being looked up.
  if (const auto* rowid = operand.as<BoundExpr::Rowid>()) {
    if (rowid->source == source) return -1;
    return std::nullopt;
  }
  const auto* column = operand.as<BoundExpr::Column>();
  if (column == nullptr || column->source != source || column->column >= table.columns.size()) return std::nullopt;
  const ColumnInfo& info = table.columns[column->column];
  // Blob affinity and binary collation mean that values compare as they are. Under NOCASE, by
  // contrast, 'A' equals 'a', so a lookup by exact value could miss rows. Hidden columns are
  // accepted whatever their affinity or collation.
  const bool plain = info.affinity == Affinity::Blob &&
                     (info.collation.empty() || equals_ignoring_case(info.collation, "binary"));
  if (info.hidden || plain) return static_cast<std::int64_t>(column->column);
  return std::nullopt;
}

}  // namespace

// Makes at most one term per conjunct, and a conjunct that does not qualify is just passed over.
// Each term keeps a pointer to the caller's expression, so the conjuncts must outlive the result.
std::vector<InLookupTerm> in_lookup_terms(const std::vector<const BoundExpr*>& conjuncts,
                                          const std::vector<bool>& used, SourceId source, const TableInfo& table) {
  std::vector<InLookupTerm> out;
  for (std::size_t i = 0; i < conjuncts.size(); ++i) {
    // The used list may be shorter than the conjuncts; positions past its end count as unused.
    if ((i < used.size() && used[i]) || conjuncts[i] == nullptr) continue;
    const BoundExpr& conjunct = *conjuncts[i];
    const BoundExpr* operand = nullptr;
    BoundExprList values;
    if (const auto* subquery = conjunct.as<BoundExpr::Subquery>()) {
      if (subquery->kind != SubqueryKind::In || subquery->negated || !subquery->operand) continue;
      // A correlated subquery can give a different set of values for each outer row, so it cannot
      // serve as one fixed set of keys.
      if (subquery->block && !subquery->block->correlations.empty()) continue;
      operand = subquery->operand.get();
      // The whole IN expression becomes the single value, while a written list contributes one
      // value per item: x IN (1, 2, 3) gives three.
      values.push_back(conjunct);
    } else if (const auto* list = conjunct.as<BoundExpr::InList>()) {
      if (list->negated || list->list.empty() || !list->operand) continue;
      // Every item must read no source at all. In a IN (1, b) the item b depends on a row, so the
      // whole conjunct is refused, not just that item.
      const bool fixed = std::all_of(list->list.begin(), list->list.end(),
                                     [](const BoundExpr& item) { return bind::sources_used(item).empty(); });
      if (!fixed) continue;
      operand = list->operand.get();
      values = list->list;
    } else {
      continue;
    }
    const auto target = lookup_target(*operand, source, table);
    if (!target) continue;
    out.push_back(InLookupTerm{std::move(values), i, *target, &conjunct});
  }
  return out;
}

namespace {

bool leads_with(const IndexInfo& index, std::uint16_t column) {
  return !index.columns.empty() && index.columns.front().column == column;
}

}  // namespace

const IndexInfo* index_led_by(const std::vector<IndexInfo>& indexes, std::uint16_t column) {
  for (const IndexInfo& index : indexes) {
    // A partial index holds only the rows its condition admits, so it cannot stand in for the
    // whole table. Being second in an index is not enough either: an index on (b, a) does not
    // match column a.
    if (leads_with(index, column) && !index.partial_sql && !index.metric) return &index;
  }
  return nullptr;
}

const IndexInfo* vector_index_led_by(const std::vector<IndexInfo>& indexes, IndexMetric metric,
                                     std::uint16_t column) {
  for (const IndexInfo& index : indexes) {
    // Origin and metric must both match, so a vector index built for another metric is passed over
    // even if it leads with the column.
    if (index.origin == IndexOrigin::Module && index.metric == metric && leads_with(index, column)) return &index;
  }
  return nullptr;
}

// With rowid alias 0 and an index on column 2, slots 0 and 2 are covered but slots 0, 1 and 2 are
// not. An empty slot list is covered by any index.
bool index_covers_slots(const std::vector<std::uint16_t>& slots, const TableInfo& table, const IndexInfo& index) {
  return std::all_of(slots.begin(), slots.end(), [&](std::uint16_t slot) {
    if (table.rowid_alias == slot) return true;
    return std::any_of(index.columns.begin(), index.columns.end(),
                       [&](const IndexColumnInfo& key) { return key.column == slot; });
  });
}

// Searches depth first and stops at the first subquery found, so one nested deep inside a function
// argument is still seen.
bool holds_subquery(const BoundExpr& expr) {
  if (expr.as<BoundExpr::Subquery>() != nullptr) return true;
  for (const BoundExpr* child : expr.children()) {
    if (holds_subquery(*child)) return true;
  }
  return false;
}

namespace {

bool any_holds(const BoundExprList& list) { return std::any_of(list.begin(), list.end(), holds_subquery); }

bool terms_hold(const std::vector<BoundOrderTerm>& terms) {
  return std::any_of(terms.begin(), terms.end(), [](const BoundOrderTerm& term) { return holds_subquery(term.expr); });
}

}  // namespace

bool aggregates_hold_subquery(const std::vector<BoundAggregate>& aggregates) {
  return std::any_of(aggregates.begin(), aggregates.end(), [](const BoundAggregate& aggregate) {
    // The filter is optional, so its presence is tested before it is dereferenced; an aggregate
    // without arguments, filter or order terms contributes false.
    return any_holds(aggregate.arguments) || (aggregate.filter && holds_subquery(*aggregate.filter)) ||
           terms_hold(aggregate.order_by);
  });
}

bool windows_hold_subquery(const std::vector<BoundWindow>& windows) {
  return std::any_of(windows.begin(), windows.end(), [](const BoundWindow& window) {
    return any_holds(window.arguments) || (window.filter && holds_subquery(*window.filter)) ||
           any_holds(window.partition_by) || terms_hold(window.order_by);
  });
}

}  // namespace plan
}  // namespace qv::sql
