#pragma once
// The best-index question put to a virtual-table module: which constraints
// of the query are usable, which ORDER BY the engine would like delivered,
// and, filled in by the module, which constraints it takes as filter
// arguments (in which order, and whether it enforces them fully), its index
// number and text, its cost and row estimates and whether its rows come out
// in the wanted order. Plain owned values, copied and compared field by field.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::sql::vtab {

enum class ConstraintOp : std::uint8_t {
  Eq = 0, Gt = 1, Le = 2, Lt = 3, Ge = 4, Match = 5, Like = 6, Glob = 7, Regexp = 8, Ne = 9, IsNot = 10,
  IsNotNull = 11, IsNull = 12, Is = 13,
};

// One candidate condition on the virtual table.
struct IndexConstraint {
  std::int32_t column = 0;  // -1: the rowid
  ConstraintOp op = ConstraintOp::Eq;
  bool usable = false;      // its other side can be evaluated in this plan
  friend bool operator==(const IndexConstraint&, const IndexConstraint&) = default;
};

// One ORDER BY term the engine would like delivered.
struct IndexOrderTerm {
  std::int32_t column = 0;
  bool desc = false;
  friend bool operator==(const IndexOrderTerm&, const IndexOrderTerm&) = default;
};

// The module's use of one constraint.
struct ConstraintUsage {
  std::uint64_t argument = 0;  // 0: not taken; else the position among the filter arguments, from 1
  bool omit = false;           // the module enforces it fully
  friend bool operator==(const ConstraintUsage&, const ConstraintUsage&) = default;
};

struct IndexQuery {
  static constexpr double kDefaultCost = 5e98;
  static constexpr std::int64_t kDefaultRows = 25;

  std::vector<IndexConstraint> constraints;
  std::vector<IndexOrderTerm> order_by;
  std::vector<ConstraintUsage> usage;  // one per constraint
  std::int32_t index_number = 0;
  std::string index_string;
  double estimated_cost = kDefaultCost;
  std::int64_t estimated_rows = kDefaultRows;
  bool order_by_consumed = false;

  IndexQuery() = default;
  // The question with every usage entry (0, false) and the module's answers at their defaults.
  IndexQuery(std::vector<IndexConstraint> constraints, std::vector<IndexOrderTerm> order_by);

  // Takes constraint `i` as the next filter argument: its position is one
  // more than the largest given so far (1 for the first), saturating. An
  // index past the end stores nothing; the position is returned either way.
  std::uint64_t use_constraint(std::size_t i, bool omit);
  // The taken constraints' indices, ordered by their argument positions.
  std::vector<std::size_t> argument_order() const;

  // Costs compare by their bits, so a question equals its copy.
  friend bool operator==(const IndexQuery& a, const IndexQuery& b);
};

}  // namespace qv::sql::vtab
