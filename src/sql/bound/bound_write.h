#pragma once
// What the bound INSERT, UPDATE and DELETE share: the effective conflict
// resolution, bound CHECK constraints, bound column assignments, and the
// texts of the uniqueness failures the executor reports while it writes.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/bound/bound.h"
#include "sql/bound/schema_info.h"
#include "sql/parse_error.h"
#include "sql/statement.h"

namespace qv::sql {

// ROLLBACK, ABORT, FAIL, IGNORE, REPLACE, or none.
using ConflictResolution = std::optional<ConflictAction>;

// One CHECK constraint of the written table, bound against the target source.
struct BoundCheck {
  std::optional<std::string> name;
  BoundExpr expr;
  friend bool operator==(const BoundCheck&, const BoundCheck&) = default;
};

// One written column (or the rowid) and the value it gets.
struct BoundAssignment {
  BoundExpr value;
  std::uint16_t column = 0;  // position in the table's columns
  bool rowid = false;        // the rowid is written
  friend bool operator==(const BoundAssignment&, const BoundAssignment&) = default;
};

// A bound expression paired with the position of the column it belongs to.
using ColumnBoundExpr = std::pair<BoundExpr, std::uint16_t>;

namespace dml {

inline constexpr std::uint32_t kConstraintPrimaryKey = 1555;
inline constexpr std::uint32_t kConstraintUnique = 2067;
inline constexpr std::uint32_t kConstraintRowid = 2579;

// The extended code and text of a new or changed row colliding on the rowid or
// the primary key of `table`.
std::pair<std::uint32_t, std::string> rowid_message(const TableInfo& table);
// The text of a collision in `index` of `table` (the caller picks the code).
std::string unique_message(const TableInfo& table, const IndexInfo& index);
// Refuses an UPDATE of a view that no INSTEAD OF UPDATE trigger covers;
// `assigned` holds the folded names of the written columns. Passes for
// anything but a view.
ParseResult<void> check_view_update(const TableInfo& target, const std::vector<std::string>& assigned);
// Gives the rows that feed a view's INSTEAD OF triggers the statement's
// ORDER BY, LIMIT and OFFSET, replacing what the select had.
void apply_order_and_limit(BoundSelect& select, const std::vector<BoundOrderTerm>& order_by,
                           const OptionalExpr& limit, const OptionalExpr& offset);

}  // namespace dml
}  // namespace qv::sql
