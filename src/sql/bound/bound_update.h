#pragma once
// The bound UPDATE and DELETE.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/bound/bound.h"
#include "sql/bound/bound_write.h"
#include "sql/bound/bound_write_declarations.h"

namespace qv::sql {

struct BoundUpdate {
  TableHandle table;
  std::uint64_t target = 0;  // the target's position among the statement's sources
  std::optional<std::string> written_schema;
  std::vector<BoundSource> from;  // the sources the FROM clause added, in scope order
  std::vector<BoundAssignment> assignments;  // columns by position, then the rowid
  std::vector<BoundAssignment> stored_generated;
  OptionalExpr filter;  // WHERE AND the FROM clause's join conditions
  std::vector<BoundCheck> checks;
  std::vector<ColumnBoundExpr> not_null_defaults;
  std::vector<ColumnBoundExpr> virtual_generated;
  std::vector<BoundIndexExprs> index_exprs;
  std::optional<BoundSource::IndexHint> index_hint;
  std::vector<BoundResultColumn> returning;
  std::vector<BoundOrderTerm> order_by;
  OptionalExpr limit;
  OptionalExpr offset;
  std::vector<BoundTrigger> triggers;          // UPDATE triggers, then foreign-key ones
  std::vector<BoundTrigger> replace_triggers;  // DELETE triggers REPLACE may fire
  Box<BoundSelect> select;  // a view target: the rows that feed its INSTEAD OF triggers
  ConflictResolution conflict;
  friend bool operator==(const BoundUpdate& a, const BoundUpdate& b);
};

struct BoundDelete {
  TableHandle table;
  std::uint64_t target = 0;
  std::optional<std::string> written_schema;
  std::vector<BoundIndexExprs> index_exprs;
  std::optional<BoundSource::IndexHint> index_hint;  // absent when the check was skipped
  OptionalExpr filter;
  std::vector<BoundResultColumn> returning;
  std::vector<BoundOrderTerm> order_by;
  OptionalExpr limit;
  OptionalExpr offset;
  std::vector<BoundTrigger> triggers;  // DELETE triggers, then foreign-key ones
  Box<BoundSelect> select;
  friend bool operator==(const BoundDelete& a, const BoundDelete& b);
};

}  // namespace qv::sql
