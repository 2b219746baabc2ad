#pragma once
// The bound INSERT (also REPLACE and INSERT OR <resolution>) with its upsert
// clauses.

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "sql/bound/bound.h"
#include "sql/bound/bound_write.h"
#include "sql/bound/bound_write_declarations.h"

namespace qv::sql {

// How one column of the target gets its value.
struct InsertValue {
  struct Source {
    std::uint64_t position = 0;  // in each source row
    friend bool operator==(const Source&, const Source&) = default;
  };
  struct Default {
    BoundExpr expr;  // the column's DEFAULT, or NULL
    friend bool operator==(const Default&, const Default&) = default;
  };
  struct Generated {
    BoundExpr expr;  // the generation expression
    friend bool operator==(const Generated&, const Generated&) = default;
  };
  enum class Kind : std::uint8_t { Source = 0, Default = 1, Generated = 2 };

  std::variant<Source, Default, Generated> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  friend bool operator==(const InsertValue&, const InsertValue&) = default;
};

// Where an INSERT's rows come from. (The parse tree's InsertSource is the
// written form; this is the bound one.)
struct BoundInsertSource {
  struct Rows {
    std::vector<BoundExprList> rows;  // a plain VALUES list, rows of equal length
    friend bool operator==(const Rows&, const Rows&) = default;
  };
  struct Select {
    Box<BoundSelect> select;
    friend bool operator==(const Select&, const Select&) = default;
  };
  enum class Kind : std::uint8_t { Rows = 0, Select = 1 };

  std::variant<Rows, Select> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  friend bool operator==(const BoundInsertSource&, const BoundInsertSource&) = default;
};

// Which uniqueness rule an ON CONFLICT clause handles.
struct ConflictTarget {
  struct Any {
    friend bool operator==(const Any&, const Any&) = default;
  };
  struct PrimaryKey {
    std::optional<std::uint64_t> index;  // in the table's indexes, when the match was an index
    friend bool operator==(const PrimaryKey&, const PrimaryKey&) = default;
  };
  struct Index {
    std::uint64_t index = 0;  // in the table's indexes
    friend bool operator==(const Index&, const Index&) = default;
  };
  enum class Kind : std::uint8_t { Any = 0, PrimaryKey = 1, Index = 2 };

  std::variant<Any, PrimaryKey, Index> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  friend bool operator==(const ConflictTarget&, const ConflictTarget&) = default;
};

// One ON CONFLICT clause.
struct BoundUpsert {
  ConflictTarget target;
  std::vector<BoundAssignment> assignments;  // by column position, stable
  std::vector<BoundTrigger> triggers;        // UPDATE triggers a DO UPDATE may fire
  OptionalExpr filter;                       // WHERE of DO UPDATE
  bool do_update = false;
  friend bool operator==(const BoundUpsert&, const BoundUpsert&);
};

struct BoundInsert {
  TableHandle table;
  std::uint64_t target = 0;  // the target's position among the statement's sources
  std::vector<InsertValue> columns;  // one per table column
  std::optional<InsertValue> rowid_value;
  std::optional<std::uint64_t> rowid_position;
  BoundInsertSource source;
  std::uint64_t width = 0;
  std::vector<BoundCheck> checks;
  std::vector<ColumnBoundExpr> not_null_defaults;
  std::vector<ColumnBoundExpr> virtual_generated;
  std::vector<BoundIndexExprs> index_exprs;
  std::vector<BoundUpsert> upserts;
  std::vector<BoundResultColumn> returning;
  std::vector<BoundTrigger> triggers;          // INSERT triggers, then foreign-key ones
  std::vector<BoundTrigger> replace_triggers;  // DELETE triggers REPLACE may fire
  std::uint32_t sequence_root = 0;  // root of the target database's sqlite_sequence; 0 when none
  ConflictResolution conflict;
  friend bool operator==(const BoundInsert& a, const BoundInsert& b);
};

}  // namespace qv::sql
