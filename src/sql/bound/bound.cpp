/*
 * Compares bound trees field by field, mutually recursing through expressions, sources and
 * selects, and looks up whether an expression is directly a vector column.
 */
#include "sql/bound/bound.h"

#include <bit>

namespace qv::sql {

// A NaN equals a NaN with the same bits, while 0.0 and -0.0 differ, the reverse of the built-in
// comparison on doubles.
bool operator==(const BoundExpr::Real& a, const BoundExpr::Real& b) {
  return std::bit_cast<std::uint64_t>(a.value) == std::bit_cast<std::uint64_t>(b.value);
}

bool operator==(const BoundExpr::Subquery& a, const BoundExpr::Subquery& b) {
  return a.id == b.id && a.kind == b.kind && a.negated == b.negated && a.operand == b.operand &&
         a.block == b.block && a.affinity == b.affinity && a.collation == b.collation;
}

bool operator==(const BoundExpr& a, const BoundExpr& b) { return a.node == b.node; }

bool operator==(const BoundExpr::Case& a, const BoundExpr::Case& b) = default;

bool operator==(const BoundSource::Subquery& a, const BoundSource::Subquery& b) { return a.select == b.select; }

bool operator==(const BoundSource::Recursive& a, const BoundSource::Recursive& b) { return a.body == b.body; }

bool operator==(const BoundSource& a, const BoundSource& b) {
  // Two null handles or one shared handle match without reading the table; a null against a
  // non-null handle is unequal and never dereferenced.
  const bool same_table = a.table == b.table || (a.table && b.table && *a.table == *b.table);
  return a.id == b.id && a.rows == b.rows && same_table && a.alias == b.alias && a.join == b.join &&
         a.constraint == b.constraint && a.suppressed == b.suppressed && a.index_exprs == b.index_exprs &&
         a.written_schema == b.written_schema && a.derived == b.derived && a.index_hint == b.index_hint;
}

bool operator==(const BoundSelect& a, const BoundSelect& b) = default;
bool operator==(const CompoundArm& a, const CompoundArm& b) = default;
bool operator==(const RecursiveBody& a, const RecursiveBody& b) = default;

// Only a bare Column qualifies: one wrapped in Collate or Cast gives false.
bool is_vector_column_operand(const std::vector<BoundSource>& sources, const BoundExpr& expr) {
  const auto* column = expr.as<BoundExpr::Column>();
  if (column == nullptr) return false;
  for (const auto& source : sources) {
    if (source.id != column->source || !source.table) continue;
    // The first source with this id and a table decides; the size check comes first so an
    // out-of-range column number gives false.
    return column->column < source.table->columns.size() && source.table->columns[column->column].is_vector();
  }
  return false;
}

}  // namespace qv::sql
