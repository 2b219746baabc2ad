#pragma once
// What an expression or a select reads of one FROM source: the planner uses
// it to decide whether an index entry covers a statement, the executor to
// decide which columns a scan must decode.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/bound/bound.h"

namespace qv::sql {

struct ColumnUse {
  // A function of the source's virtual-table module called per row.
  struct ModuleCall {
    std::string name;
    BoundExprList arguments;
    friend bool operator==(const ModuleCall&, const ModuleCall&) = default;
  };

  std::vector<std::uint16_t> slots;     // stored positions of the columns read, ascending, each once
  std::vector<ColumnNumber> columns;    // the same columns by table column number, ascending
  std::vector<ModuleCall> functions;
  bool rowid = false;                   // the rowid is read (also through sqlite_offset())
  bool every_column = false;            // every column must be taken as read
  // For a source whose table has a partial index, when the select has a
  // WHERE clause: the columns read outside that WHERE clause, ascending.
  std::optional<std::vector<ColumnNumber>> outside_where;

  void add_column(ColumnNumber column, std::uint16_t slot);

  friend bool operator==(const ColumnUse&, const ColumnUse&) = default;
};

// BoundExpr::columns_read adds to a use what an expression reads of one
// source, children included: a Column's slot, the rowid mark for a Rowid or a
// sqlite_offset() of a column, a module function, and what a subquery that
// lists the source among its correlations reads of it.
//
// BoundSelect::columns_read gives what every expression of a select (and of
// its compound arms) reads of one source; a derived table that lists the
// source among its correlations makes every column read.

}  // namespace qv::sql
