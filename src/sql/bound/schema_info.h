#pragma once
// The schema descriptions the SQL side shares: one table, view, virtual table
// or synthesized source (`TableInfo`) with its columns, indexes, triggers,
// foreign keys and CHECK constraints. The binder reads them through a
// CatalogView; bound FROM sources keep them through a shared handle, so the
// planner, the executor and the engine see the same descriptions.
//
// Conventions of every description:
// - names and SQL texts are UTF-8 bytes as written; `folded` is the ASCII
//   lower-case copy, and lookups compare folded names byte for byte;
// - an optional text is absent or present, and absent is not empty;
// - a column number is the column's position in `TableInfo::columns`.
// A TableInfo is built whole and never changed once shared. Every type here
// copies deeply and compares field by field in declaration order.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/ast.h"
#include "sql/statement.h"
#include "value/affinity.h"

namespace qv::sql {

// ConflictAction (Rollback 0 ... Replace 4), ForeignKeyAction (SetNull 0 ...
// NoAction 4) and TriggerTime (Before 0, After 1, InsteadOf 2) are the
// parse tree's enumerations; optional ones use std::optional.

enum class TableKind : std::uint8_t { Table = 0, View = 1, Virtual = 2, Subquery = 3 };
enum class IndexOrigin : std::uint8_t { Created = 0, Unique = 1, PrimaryKey = 2, Module = 3 };
enum class IndexMetric : std::uint8_t { Cosine = 0, L2 = 1 };

inline constexpr std::string_view name_of(TableKind kind) {
  constexpr std::array<std::string_view, 4> kNames = {"Table", "View", "Virtual", "Subquery"};
  return enum_name(kNames, kind);
}
inline constexpr std::string_view name_of(IndexOrigin origin) {
  constexpr std::array<std::string_view, 4> kNames = {"Created", "Unique", "PrimaryKey", "Module"};
  return enum_name(kNames, origin);
}
inline constexpr std::string_view name_of(IndexMetric metric) {
  constexpr std::array<std::string_view, 2> kNames = {"Cosine", "L2"};
  return enum_name(kNames, metric);
}

using ColumnNumber = std::uint16_t;

struct ColumnInfo {
  std::string name;
  std::string folded;
  std::string declared_type;  // as written; empty when none
  Affinity affinity = Affinity::Blob;
  std::string collation;      // the COLLATE name as written; empty when the column declares none
  bool not_null = false;
  std::optional<ConflictAction> not_null_conflict;
  std::optional<ConflictAction> primary_key_conflict;
  std::optional<std::string> default_sql;
  // Position inside the PRIMARY KEY, from 1, in the order the key lists its
  // columns; absent when the column is not part of the key.
  std::optional<std::uint16_t> primary_key_position;
  bool hidden = false;        // a HIDDEN column of a virtual table
  bool generated = false;
  bool stored = false;        // a STORED generated column; a generated column that is not stored is virtual
  std::optional<std::string> generated_sql;

  // A column with the name, its folded copy and the declared type (affinity from it).
  static ColumnInfo named(std::string_view name, std::string_view declared_type = {});

  // A stored column: not generated, or generated and STORED.
  bool is_stored() const { return !generated || stored; }
  // The declared type begins with "vector" (any case) and ends there or goes
  // on with a byte that is neither an ASCII letter nor a digit.
  bool is_vector() const;
  // n of VECTOR(n); none for any other declared type.
  std::optional<std::uint64_t> vector_dimensions() const;

  friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};

struct IndexColumnInfo {
  std::optional<ColumnNumber> column;
  std::optional<std::string> expr_sql;  // the stored text of an expression key
  std::string collation;                // as written; empty when none
  bool descending = false;
  bool declared_descending = false;     // DESC was written

  // The column number of a key that is a plain column.
  std::optional<ColumnNumber> plain_column() const;
  // None for a plain key; otherwise the quoted name of its column when it has
  // one within the table, else the expression text.
  std::optional<std::string> computed_text(const struct TableInfo& table) const;

  friend bool operator==(const IndexColumnInfo&, const IndexColumnInfo&) = default;
};

struct IndexInfo {
  std::string name;
  std::string folded;
  std::uint32_t root = 0;
  bool unique = false;
  std::vector<IndexColumnInfo> columns;  // the key, in order
  std::optional<std::string> partial_sql;
  IndexOrigin origin = IndexOrigin::Created;
  std::optional<ConflictAction> conflict;
  std::vector<std::int64_t> prefix_rows;  // ANALYZE estimates, one per key prefix
  std::optional<std::uint64_t> analysed_rows;
  std::optional<IndexMetric> metric;      // vector indexes only

  friend bool operator==(const IndexInfo&, const IndexInfo&) = default;
};

namespace catalog_view {

// The event a stored trigger fires on. Not the parse tree's TriggerEvent: the
// order differs (Insert first) and UPDATE OF holds names, not name ids.
struct TriggerEvent {
  struct Insert {
    friend bool operator==(const Insert&, const Insert&) = default;
  };
  struct Delete {
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  struct Update {
    std::vector<std::string> columns;  // UPDATE OF; empty when the clause is absent
    friend bool operator==(const Update&, const Update&) = default;
  };
  enum class Kind : std::uint8_t { Insert = 0, Delete = 1, Update = 2 };

  std::variant<Insert, Delete, Update> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  static TriggerEvent insert() { return {Insert{}}; }
  static TriggerEvent del() { return {Delete{}}; }
  static TriggerEvent update(std::vector<std::string> columns = {}) { return {Update{std::move(columns)}}; }
  friend bool operator==(const TriggerEvent&, const TriggerEvent&) = default;
};

// The name in double quotes, every double quote inside doubled.
std::string quoted_name(std::string_view name);

}  // namespace catalog_view

struct TriggerInfo {
  std::string name;
  std::string folded;
  TriggerTime time = TriggerTime::Before;
  catalog_view::TriggerEvent event;
  Ast ast;                               // the parsed CREATE TRIGGER
  std::optional<ExprId> when;            // in `ast`
  std::vector<ParsedStatement> body;     // the trigger's statements, nodes in `ast`
  std::optional<std::string> table_database;

  // Whether the trigger fires for a statement of `event` that changes the
  // named columns: an UPDATE OF trigger only when one of its names is among them.
  bool fires_for(const catalog_view::TriggerEvent& event, const std::vector<std::string>& changed) const;

  friend bool operator==(const TriggerInfo&, const TriggerInfo&) = default;
};

struct ForeignKeyInfo {
  std::uint32_t id = 0;
  std::vector<ColumnNumber> columns;       // child columns
  std::string parent;
  std::string parent_folded;
  std::vector<std::string> parent_columns; // empty: the parent's primary key
  ForeignKeyAction on_delete = ForeignKeyAction::NoAction;
  ForeignKeyAction on_update = ForeignKeyAction::NoAction;
  std::string match_clause;                // empty when none
  bool deferrable = false;
  bool initially_deferred = false;
  bool cyclic = false;

  friend bool operator==(const ForeignKeyInfo&, const ForeignKeyInfo&) = default;
};

// An enforcement entry generated for a foreign key.
struct ForeignKeyTrigger {
  bool is_check = false;
  bool deferred = false;
  std::optional<TriggerInfo> trigger;
  std::string fault;
  bool self_referencing = false;

  friend bool operator==(const ForeignKeyTrigger&, const ForeignKeyTrigger&) = default;
};

struct CheckInfo {
  std::optional<std::string> name;
  std::string expr_sql;
  std::optional<ConflictAction> conflict;

  friend bool operator==(const CheckInfo&, const CheckInfo&) = default;
};

struct ModuleRef {
  std::string name;
  std::string folded;
  std::vector<std::string> arguments;  // of CREATE VIRTUAL TABLE

  friend bool operator==(const ModuleRef&, const ModuleRef&) = default;
};

struct ViewBody {
  Ast ast;                           // the parsed CREATE VIEW
  SelectId select;                   // its SELECT in `ast`
  std::vector<std::string> columns;  // the view's column list; empty when none

  friend bool operator==(const ViewBody&, const ViewBody&) = default;
};

struct TableInfo {
  std::string name;
  std::string folded;
  std::uint64_t database = 0;  // 0 main, 1 temp, 2 and up attached
  std::uint32_t root = 0;      // 0 for synthesized sources
  std::vector<ColumnInfo> columns;
  std::optional<ColumnNumber> rowid_alias;  // the INTEGER PRIMARY KEY column
  bool without_rowid = false;
  bool strict = false;
  bool autoincrement = false;
  TableKind kind = TableKind::Table;
  std::string create_sql;      // empty for synthesized sources
  std::vector<IndexInfo> indexes;
  std::optional<ViewBody> view;
  std::vector<TriggerInfo> triggers;
  std::optional<std::uint64_t> analysed_rows;
  std::vector<ForeignKeyTrigger> foreign_key_triggers;
  std::vector<ForeignKeyInfo> foreign_keys;
  std::vector<CheckInfo> checks;
  std::optional<ModuleRef> module;  // virtual tables

  // The description of a subquery, view or common-table-expression source.
  static TableInfo subquery(std::string_view name, std::uint64_t database, std::vector<ColumnInfo> columns);
  // The description of an eponymous virtual table (database main).
  static TableInfo eponymous(std::string_view name, std::vector<ColumnInfo> columns, ModuleRef module,
                             bool without_rowid);

  // The first column whose folded name equals `folded`.
  std::optional<ColumnNumber> column_position(std::string_view folded) const;
  // Whether a folded name means the rowid: "rowid", "oid" or "_rowid_" not
  // taken by a column, in a table that has a rowid.
  bool is_rowid_name(std::string_view folded) const;
  // The key columns ordered by their position in the key.
  std::vector<ColumnNumber> primary_key() const;
  // The column numbers in the order the stored record holds them.
  std::vector<ColumnNumber> record_order() const;
  // A column's position in the stored record; none for a virtual generated
  // column or a number outside the table.
  std::optional<std::uint16_t> record_slot(ColumnNumber column) const;

  friend bool operator==(const TableInfo&, const TableInfo&) = default;
};

// A shared, immutable table description. Copying a handle shares the table.
using TableHandle = std::shared_ptr<const TableInfo>;

// The ASCII lower-case copy of a name.
std::string fold_name(std::string_view name);
// ASCII case-insensitive equality.
bool equals_ignoring_case(std::string_view a, std::string_view b);

}  // namespace qv::sql
