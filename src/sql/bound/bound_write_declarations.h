#pragma once
// What a write carries besides its rows: the triggers it fires, bound into
// the statement (each with its WHEN and its body statements), and the stored
// expressions of the target that an UPDATE recomputes or checks.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/bound/bound.h"
#include "sql/bound/bound_write.h"
#include "sql/bound/schema_info.h"

namespace qv::sql {

struct BoundInsert;
struct BoundUpdate;
struct BoundDelete;

// One statement of a fired trigger's body.
struct BoundTriggerStep {
  enum class Kind : std::uint8_t { Insert = 0, Update = 1, Delete = 2, Select = 3 };
  std::variant<Box<BoundInsert>, Box<BoundUpdate>, Box<BoundDelete>, Box<BoundSelect>> node;

  Kind kind() const { return static_cast<Kind>(node.index()); }
  const BoundInsert* insert() const;
  const BoundUpdate* update() const;
  const BoundDelete* del() const;
  const BoundSelect* select() const;
  BoundSelect* select();

  friend bool operator==(const BoundTriggerStep& a, const BoundTriggerStep& b);
};

// One trigger a write fires, bound against the written table.
struct BoundTrigger {
  std::string name;   // as declared
  std::string table;  // folded name of the table the trigger is on
  std::vector<BoundTriggerStep> steps;
  OptionalExpr when;
  bool foreign_key = false;       // made from a foreign-key enforcement entry
  bool self_referencing = false;  // that entry's parent is its own child
  // Under recursive_triggers: the trigger fires again inside its own
  // program; its steps are the enclosing firing's, found when it runs.
  bool reentry = false;
  TriggerTime time = TriggerTime::Before;

  friend bool operator==(const BoundTrigger& a, const BoundTrigger& b);
};

// The stored expressions an UPDATE needs for its target.
struct BoundWriteDeclarations {
  std::vector<BoundAssignment> stored_generated;  // recomputed STORED generated columns
  std::vector<BoundCheck> checks;
  std::vector<ColumnBoundExpr> not_null_defaults;  // DEFAULTs of NOT NULL columns, for REPLACE
  std::vector<BoundIndexExprs> index_exprs;
  std::vector<ColumnBoundExpr> virtual_generated;  // virtual generated columns to type-check

  friend bool operator==(const BoundWriteDeclarations&, const BoundWriteDeclarations&) = default;
};

}  // namespace qv::sql
