#pragma once
// The bound directive: every statement kind other than SELECT, INSERT, UPDATE
// and DELETE. A directive names its objects by text and by database position
// and carries the verdicts of binding; the engine re-reads the statement text
// for the definitions it stores (from `name_offset` on), so no syntax travels
// here. Database positions index the catalog view's database list (0 main,
// then temp, then attached databases).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/bound/bound.h"

namespace qv::sql {

enum class BeginBehaviour : std::uint8_t { Deferred = 0, Immediate = 1, Exclusive = 2 };
enum class DropKind : std::uint8_t { Table = 0, Index = 1, View = 2, Trigger = 3 };

// One key term of a CREATE INDEX, in term order.
struct IndexKeyColumn {
  // Folded COLLATE name when written; else the column's declared collation
  // (empty when none) for a column term, "binary" for an expression term.
  std::string collation;
  std::optional<std::string> expr_sql;   // an expression term's source text; absent for a column term
  std::optional<std::uint16_t> column;   // a column term's position
  bool descending = false;               // DESC was written
  friend bool operator==(const IndexKeyColumn&, const IndexKeyColumn&) = default;
};

// One WITH ( name = value ) item of a vector index, in written order.
struct IndexSetting {
  std::string key;    // the canonical setting name
  std::string value;  // trimmed, surrounding quote characters stripped
  friend bool operator==(const IndexSetting&, const IndexSetting&) = default;
};

// The value of a PRAGMA: a bound expression, a name given as the value, or none.
struct PragmaArgument {
  struct Expr {
    BoundExpr expr;
    friend bool operator==(const Expr&, const Expr&) = default;
  };
  struct Name {
    std::string text;  // as written
    friend bool operator==(const Name&, const Name&) = default;
  };
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  enum class Kind : std::uint8_t { Expr = 0, Name = 1, None = 2 };

  std::variant<Expr, Name, None> value{None{}};

  Kind kind() const { return static_cast<Kind>(value.index()); }
  friend bool operator==(const PragmaArgument&, const PragmaArgument&) = default;
};

// What an ALTER TABLE does, checked against the catalog.
struct BoundAlterAction {
  struct RenameTo {
    std::string new_name;  // as written
    friend bool operator==(const RenameTo&, const RenameTo&) = default;
  };
  struct RenameColumn {
    std::string old_name;  // the column's declared name
    std::string new_name;  // as written
    bool new_name_quoted = false;
    friend bool operator==(const RenameColumn&, const RenameColumn&) = default;
  };
  // The four verdicts the engine turns into its refusals, and the byte range
  // of the column definition's text.
  struct AddColumn {
    bool references_with_default = false;
    bool not_null_without_default = false;
    bool non_constant_default = false;
    bool stored_generated = false;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    friend bool operator==(const AddColumn&, const AddColumn&) = default;
  };
  // An ADD COLUMN that fails when it runs, with this message.
  struct AddColumnError {
    std::string message;
    friend bool operator==(const AddColumnError&, const AddColumnError&) = default;
  };
  struct DropColumn {
    std::string name;  // the column's declared name
    std::uint16_t position = 0;
    friend bool operator==(const DropColumn&, const DropColumn&) = default;
  };
  struct SetNotNull {
    std::string name;
    std::uint16_t position = 0;
    std::uint32_t start = 0;  // the SET NOT NULL clause's byte range
    std::uint32_t end = 0;
    friend bool operator==(const SetNotNull&, const SetNotNull&) = default;
  };
  struct DropNotNull {
    std::string name;
    std::uint16_t position = 0;
    friend bool operator==(const DropNotNull&, const DropNotNull&) = default;
  };
  struct AddCheck {
    std::optional<std::string> name;  // as written
    std::uint32_t check_start = 0;    // the CHECK expression's span
    std::uint32_t check_end = 0;
    std::uint32_t start = 0;          // the constraint's byte range
    std::uint32_t end = 0;
    friend bool operator==(const AddCheck&, const AddCheck&) = default;
  };
  struct DropConstraint {
    std::string name;  // as written
    friend bool operator==(const DropConstraint&, const DropConstraint&) = default;
  };
  enum class Kind : std::uint8_t {
    RenameTo = 0, RenameColumn = 1, AddColumn = 2, AddColumnError = 3, DropColumn = 4, SetNotNull = 5,
    DropNotNull = 6, AddCheck = 7, DropConstraint = 8,
  };

  std::variant<RenameTo, RenameColumn, AddColumn, AddColumnError, DropColumn, SetNotNull, DropNotNull, AddCheck,
               DropConstraint>
      value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  friend bool operator==(const BoundAlterAction&, const BoundAlterAction&) = default;
};

struct BoundDirective {
  struct Begin {
    BeginBehaviour behaviour = BeginBehaviour::Deferred;
    friend bool operator==(const Begin&, const Begin&) = default;
  };
  // COMMIT and END.
  struct Commit {
    friend bool operator==(const Commit&, const Commit&) = default;
  };
  struct Rollback {
    std::optional<std::string> savepoint;  // ROLLBACK TO; absent for a plain ROLLBACK
    friend bool operator==(const Rollback&, const Rollback&) = default;
  };
  struct Savepoint {
    std::string name;
    friend bool operator==(const Savepoint&, const Savepoint&) = default;
  };
  struct Release {
    std::string name;
    friend bool operator==(const Release&, const Release&) = default;
  };
  // CREATE TABLE with a column list. `exists`: the table is there and IF NOT
  // EXISTS was written, so running it does nothing. `deferred_error`: a
  // failure that running it reports (a generated-column loop).
  struct CreateTable {
    std::string name;
    std::optional<std::string> deferred_error;
    std::uint64_t database = 0;
    std::uint32_t name_offset = 0;
    bool if_not_exists = false;
    bool exists = false;
    friend bool operator==(const CreateTable&, const CreateTable&) = default;
  };
  struct CreateTableAs {
    std::string name;
    std::string create_sql;  // the CREATE TABLE the new table is stored under
    std::string select_sql;  // the query's own text
    std::uint64_t database = 0;
    bool if_not_exists = false;
    bool exists = false;
    friend bool operator==(const CreateTableAs&, const CreateTableAs&) = default;
  };
  struct CreateVirtualTable {
    std::string name;
    std::string module;  // as written
    std::vector<std::string> arguments;
    std::uint64_t database = 0;
    std::uint32_t name_offset = 0;
    bool if_not_exists = false;
    bool exists = false;
    friend bool operator==(const CreateVirtualTable&, const CreateVirtualTable&) = default;
  };
  struct AlterTable {
    std::string table;  // the table's declared name
    BoundAlterAction action;
    std::uint64_t database = 0;  // the table's database
    friend bool operator==(const AlterTable&, const AlterTable&) = default;
  };
  struct Reindex {
    std::vector<std::string> indexes;  // declared names of the indexes to rebuild
    std::uint64_t database = 0;
    friend bool operator==(const Reindex&, const Reindex&) = default;
  };
  // At most one of the two INTO forms is present.
  struct Vacuum {
    std::optional<std::string> into_literal;  // INTO a text literal: its value
    std::optional<std::string> into_text;     // INTO another expression: its source text
    std::uint64_t database = 0;
    friend bool operator==(const Vacuum&, const Vacuum&) = default;
  };
  struct Attach {
    std::string file;
    std::string schema;
    std::optional<std::string> key;
    friend bool operator==(const Attach&, const Attach&) = default;
  };
  struct Detach {
    std::string schema;
    friend bool operator==(const Detach&, const Detach&) = default;
  };
  struct Analyze {
    std::optional<std::string> target;  // declared name of the table or index
    std::uint64_t database = 0;
    bool all_databases = false;
    friend bool operator==(const Analyze&, const Analyze&) = default;
  };
  struct CreateView {
    std::string name;
    std::uint64_t database = 0;
    std::uint32_t name_offset = 0;
    bool if_not_exists = false;
    bool exists = false;
    friend bool operator==(const CreateView&, const CreateView&) = default;
  };
  struct CreateTrigger {
    std::string name;
    std::string table;  // the table's declared name
    std::uint64_t database = 0;
    std::uint32_t name_offset = 0;
    bool exists = false;
    friend bool operator==(const CreateTrigger&, const CreateTrigger&) = default;
  };
  struct CreateIndex {
    std::string name;
    std::string table;  // the table's declared name
    std::vector<IndexKeyColumn> columns;
    std::vector<IndexSetting> settings;
    std::optional<std::string> module;  // folded; absent without USING
    std::uint64_t database = 0;
    std::uint32_t name_offset = 0;
    std::uint32_t table_root = 0;
    bool unique = false;
    bool if_not_exists = false;
    bool exists = false;
    friend bool operator==(const CreateIndex&, const CreateIndex&) = default;
  };
  // `found` false: IF EXISTS was written and there is nothing to drop.
  struct Drop {
    std::string name;
    std::vector<std::uint32_t> index_roots;
    std::uint64_t database = 0;
    std::uint32_t root = 0;
    bool if_exists = false;
    bool found = false;
    DropKind kind = DropKind::Table;
    friend bool operator==(const Drop&, const Drop&) = default;
  };
  struct Pragma {
    std::optional<std::uint64_t> database;  // present when the name is schema-qualified
    std::string name;                       // folded
    PragmaArgument argument;
    friend bool operator==(const Pragma&, const Pragma&) = default;
  };

  enum class Kind : std::uint8_t {
    Begin = 0, Commit = 1, Rollback = 2, Savepoint = 3, Release = 4, CreateTable = 5, CreateTableAs = 6,
    CreateVirtualTable = 7, AlterTable = 8, Reindex = 9, Vacuum = 10, Attach = 11, Detach = 12, Analyze = 13,
    CreateView = 14, CreateTrigger = 15, CreateIndex = 16, Drop = 17, Pragma = 18,
  };

  std::variant<Begin, Commit, Rollback, Savepoint, Release, CreateTable, CreateTableAs, CreateVirtualTable,
               AlterTable, Reindex, Vacuum, Attach, Detach, Analyze, CreateView, CreateTrigger, CreateIndex, Drop,
               Pragma>
      value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  template <class T>
  const T* as() const { return std::get_if<T>(&value); }

  friend bool operator==(const BoundDirective&, const BoundDirective&) = default;
};

}  // namespace qv::sql
