#pragma once
// Small list builders, searches and tests over the catalog view and the bound
// tree. The plan ones serve the planner (index choice, keyed IN lookups,
// subquery checks) and the executor's joins; the bind ones are list builders
// for the statement binders, which only their tests call so far. Each is one
// pass over one list; the order of what they give is part of their contract.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/ast.h"
#include "sql/bound/bound.h"
#include "sql/bound/bound_write.h"
#include "sql/bound/schema_info.h"

namespace qv::sql {
namespace bind {

// The name (as written) of every index of every table, tables in order and
// each table's indexes in order; unnamed indexes are skipped.
std::vector<std::string> index_names(const std::vector<TableHandle>& tables);
// The indexes with a key column whose collation is `collation` (any ASCII
// case), each once, in the same order.
std::vector<std::string> indexes_using_collation(const std::vector<TableHandle>& tables, std::string_view collation);
std::vector<std::string> result_column_names(const std::vector<BoundResultColumn>& columns);
// The folded column name of each assignment; rowid assignments and positions
// past the table's columns add nothing.
std::vector<std::string> assigned_column_names(const std::vector<BoundAssignment>& assignments,
                                               const TableInfo& table);
// (alias, expression) of each result column that carries an alias.
std::vector<std::pair<std::string, ExprId>> result_aliases(const std::vector<ResultColumn>& columns,
                                                           const std::vector<Name>& names);

}  // namespace bind

namespace plan {

// first+offset, first+1+offset, ... end-1+offset, each sum saturating.
std::vector<std::uint64_t> offset_positions(std::uint64_t first, std::uint64_t end, std::uint64_t offset);

// A WHERE conjunct that can drive a keyed lookup of one source by a set of values.
struct InLookupTerm {
  BoundExprList values;  // the IN subquery itself, or copies of the list's items
  std::size_t position = 0;  // of the conjunct
  std::int64_t target = -1;  // column position; -1 for the row identifier
  const BoundExpr* conjunct = nullptr;
};
std::vector<InLookupTerm> in_lookup_terms(const std::vector<const BoundExpr*>& conjuncts,
                                          const std::vector<bool>& used, SourceId source, const TableInfo& table);

// The first index led by the column that is neither partial nor a vector index.
const IndexInfo* index_led_by(const std::vector<IndexInfo>& indexes, std::uint16_t column);
// The first vector index of that metric led by the column.
const IndexInfo* vector_index_led_by(const std::vector<IndexInfo>& indexes, IndexMetric metric,
                                     std::uint16_t column);
// Every slot is the table's rowid alias or a key column of the index.
bool index_covers_slots(const std::vector<std::uint16_t>& slots, const TableInfo& table, const IndexInfo& index);

// Whether the expression is a Subquery or has one among its children (subquery blocks are not searched).
bool holds_subquery(const BoundExpr& expr);
bool aggregates_hold_subquery(const std::vector<BoundAggregate>& aggregates);
bool windows_hold_subquery(const std::vector<BoundWindow>& windows);

}  // namespace plan
}  // namespace qv::sql
