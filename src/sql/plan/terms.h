#pragma once
// The term analysis every access path shares: which source a term compares,
// under which operator and with which value, whether that value may be used
// at the source's place in the join order, and whether a comparison's
// collation is the one an index key is ordered by.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sql/bound/bound.h"
#include "sql/plan/physical_plan.h"

namespace qv::sql::plan {

// One byte per term of a pool: set once an access path answers the term.
using Consumed = std::vector<std::uint8_t>;

// Where the source being planned stands: its id, its position in the join
// order and the ids of the select's sources in that order.
struct Placement {
  SourceId id = 0;
  std::size_t position = 0;
  const std::vector<SourceId>* order = nullptr;

  bool outermost() const { return position == 0; }
  // Whether `source` is one of the select's sources.
  bool in_select(SourceId source) const;
  // Whether `source` stands before this source in the join order.
  bool before(SourceId source) const;
  // An equality value may read sources before this one, or none of the select's.
  bool equality_value_fits(const BoundExpr& value) const;
  // A range bound, IN value or row-value comparison value reads no source of the select.
  bool constant_value_fits(const BoundExpr& value) const;
};

// The sources an expression reads: its Column, Rowid and Generated
// references, and the outer sources its subqueries are correlated with
// (their rows must be there before the expression can be evaluated); each
// once, in first-seen order.
std::vector<SourceId> sources_read(const BoundExpr& expr);

bool is_comparison(BinaryOp op);  // =, <>, <, <=, >, >=
BinaryOp mirror(BinaryOp op);     // < and >, <= and >= swap
bool is_null_literal(const BoundExpr& expr);

// One side of a comparison term: the operator as seen from the column (or
// rowid), the other operand, and the comparison itself.
struct TermComparison {
  BinaryOp op = BinaryOp::Equal;
  const BoundExpr* value = nullptr;
  const BoundExpr::Compare* compare = nullptr;
  // The comparison applies no affinity, so the value is used as it is.
  bool raw() const { return !compare->affinity.has_value(); }
};

// The term compares column `column` of `source` (either side, neither
// operand NULL) and the comparison's affinity suits the column's: TEXT needs
// a TEXT column, a numeric affinity a column that is neither BLOB nor TEXT.
std::optional<TermComparison> column_term(SourceId source, ColumnNumber column, const BoundExpr& term);
// The term compares the rowid of `source` (either side, neither operand NULL).
std::optional<TermComparison> rowid_term(SourceId source, const BoundExpr& term);

// Whether a comparison under `collation` follows an index key declared with
// the collation name `key` (as written; empty means BINARY). A name that is
// neither built in nor the comparison's own registered collation matches
// nothing: such an index is ordered by a comparator the planner cannot see.
bool collation_matches(Collation collation, std::string_view key);
// The built-in collation of a key name; none for any other name.
std::optional<Collation> builtin_key_collation(std::string_view key);

// Which bound a range comparison (<, <=, > or >=, as seen from the column)
// fills on a key column stored ascending or descending, and its kind.
struct RangeSlot {
  bool upper = false;
  SeekBound::Kind kind = SeekBound::Kind::AtLeast;
};
RangeSlot range_slot(BinaryOp op, bool descending);

// The arms of a nested OR, flattened left to right (copies); any other
// expression is one arm.
BoundExprList or_arms(const BoundExpr& expr);

}  // namespace qv::sql::plan
