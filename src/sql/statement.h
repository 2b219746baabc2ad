/*
 * Describes one parsed SQL statement as plain data, with ParsedStatement at the top and a variant
 * inside it that holds the record for the statement's kind. The smaller choices, such as
 * constraints, ALTER actions and trigger events, follow the same pattern: empty or small nested
 * structs, a variant of them, and a kind() that casts the variant's index to an enum. The order of
 * the alternatives, the enum codes and the name tables in statement.cpp therefore have to agree.
 * Names and expressions are held as ids, so a record can be read only together with its Ast.
 */
#pragma once
// Statement records: what the parser returns for one statement, together with
// the Ast that holds its names and nodes. INSERT, UPDATE and DELETE records and
// an EXPLAIN's inner statement are owned through a Box, the rest inline; every
// id refers to the statement's arena. Variant alternatives are declared in the
// order of their codes; records copy deeply and compare field by field.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <type_traits>
#include <variant>
#include <vector>

#include "sql/ast_ids.h"
#include "sql/nodes.h"

namespace qv::sql {

// The numbers are positions in the name table of statement.cpp, as for the other enums here;
// inserting a value in the middle shifts the names after it.
enum class ConflictAction : std::uint8_t { Rollback = 0, Abort = 1, Fail = 2, Ignore = 3, Replace = 4 };
// Tells which clause the limited_at field of Update and Delete points at.
enum class LimitClause : std::uint8_t { OrderBy = 0, Limit = 1 };
// The default of a foreign key action is NoAction, which is not code 0, so the records that hold
// one initialise it explicitly.
enum class ForeignKeyAction : std::uint8_t { SetNull = 0, SetDefault = 1, Cascade = 2, Restrict = 3, NoAction = 4 };
enum class ObjectKind : std::uint8_t { Table = 0, Index = 1, View = 2, Trigger = 3 };
enum class TriggerTime : std::uint8_t { Before = 0, After = 1, InsteadOf = 2 };
enum class TransactionBehaviour : std::uint8_t { Deferred = 0, Immediate = 1, Exclusive = 2 };

// One column of an index, key or conflict target.
struct IndexedColumn {
  // An expression rather than a name, so an index can also be built on something like a + b.
  ExprId expr;
  std::optional<NameId> collation;
  SortOrder order = SortOrder::Ascending;
  // Stays empty when no NULLS FIRST or NULLS LAST is written, which keeps that case apart from
  // either choice.
  std::optional<NullsOrder> nulls;
  friend bool operator==(const IndexedColumn&, const IndexedColumn&) = default;
};

// One SET target: the column names (several for a row assignment) and the value.
using Assignment = std::pair<std::vector<NameId>, ExprId>;

// Where the rows of an INSERT come from. INSERT INTO t VALUES (1) and INSERT INTO t SELECT 1 both
// arrive as Select; only DEFAULT VALUES is a case of its own.
struct InsertSource {
  struct Select {
    SelectId select;  // the rows, also a VALUES list
    friend bool operator==(const Select&, const Select&) = default;
  };
  // Carries no data: being the active alternative is all it has to say.
  struct DefaultValues {
    friend bool operator==(const DefaultValues&, const DefaultValues&) = default;
  };
  enum class Kind : std::uint8_t { Select = 0, DefaultValues = 1 };

  std::variant<Select, DefaultValues> value;

  // The cast is right only while Kind lists the alternatives in the order of the variant. The
  // compiler does not check this.
  Kind kind() const { return static_cast<Kind>(value.index()); }
  friend bool operator==(const InsertSource&, const InsertSource&) = default;
};

// One ON CONFLICT clause of an INSERT.
struct Upsert {
  std::vector<IndexedColumn> target;  // empty when no conflict target is written
  // The WHERE that belongs to the conflict target, as opposed to `filter` below. In ON CONFLICT
  // (a) WHERE b > 0 DO UPDATE SET c = 1 WHERE d > 0 this is b > 0 and `filter` is d > 0.
  std::optional<ExprId> target_filter;
  std::vector<Assignment> assignments;
  bool do_update = false;  // DO UPDATE rather than DO NOTHING
  std::optional<ExprId> filter;  // WHERE of DO UPDATE
  friend bool operator==(const Upsert&, const Upsert&) = default;
};

// REPLACE INTO t has no record of its own: it is an Insert whose on_conflict is Replace.
struct Insert {
  With with;
  std::optional<ConflictAction> on_conflict;  // INSERT OR action; Replace for REPLACE
  std::optional<NameId> database;
  NameId table;
  std::optional<NameId> alias;
  // Empty when the statement writes no column list.
  std::vector<NameId> columns;
  InsertSource source;
  // A list, because one INSERT may carry several ON CONFLICT clauses.
  std::vector<Upsert> upserts;
  std::vector<ResultColumn> returning;
  friend bool operator==(const Insert&, const Insert&) = default;
};

// The table to change is a FROM term in the arena, whereas Insert spells out database, table and
// alias as fields.
struct Update {
  With with;
  std::optional<ConflictAction> on_conflict;
  FromTermId target;
  // SET a = 1, (b, c) = (2, 3) gives two entries, the first with one name and the second with two.
  std::vector<Assignment> assignments;
  std::vector<FromTermId> from;
  std::optional<ExprId> filter;
  std::vector<ResultColumn> returning;
  std::vector<OrderTerm> order_by;
  std::optional<ExprId> limit;
  std::optional<ExprId> offset;
  // The span takes part in the comparison below, so two updates that differ only in spacing may
  // compare unequal.
  std::optional<std::pair<LimitClause, Span>> limited_at;
  friend bool operator==(const Update&, const Update&) = default;
};

// Has the clauses of Update apart from the conflict action, the assignments and the FROM list.
struct Delete {
  With with;
  FromTermId target;
  std::optional<ExprId> filter;
  std::vector<ResultColumn> returning;
  std::vector<OrderTerm> order_by;
  std::optional<ExprId> limit;
  std::optional<ExprId> offset;
  std::optional<std::pair<LimitClause, Span>> limited_at;
  friend bool operator==(const Delete&, const Delete&) = default;
};

// One piece of what follows REFERENCES: an ON DELETE action, an ON UPDATE action or a MATCH name.
struct ForeignKeyClauseItem {
  struct OnDelete {
    ForeignKeyAction action = ForeignKeyAction::NoAction;
    friend bool operator==(const OnDelete&, const OnDelete&) = default;
  };
  struct OnUpdate {
    ForeignKeyAction action = ForeignKeyAction::NoAction;
    friend bool operator==(const OnUpdate&, const OnUpdate&) = default;
  };
  struct Match {
    NameId name;
    friend bool operator==(const Match&, const Match&) = default;
  };
  enum class Kind : std::uint8_t { OnDelete = 0, OnUpdate = 1, Match = 2 };

  std::variant<OnDelete, OnUpdate, Match> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  friend bool operator==(const ForeignKeyClauseItem&, const ForeignKeyClauseItem&) = default;
};

// Shared by the column form, REFERENCES after a column, and the table form, FOREIGN KEY (...)
// REFERENCES. The child columns are not part of it; they come from whichever record holds the
// clause.
struct ForeignKeyClause {
  NameId table;                 // the parent table
  std::vector<NameId> columns;  // the parent columns; empty when none are written
  // Kept as a list of items, so a repeated ON DELETE is still visible here and nothing in the
  // record settles which one counts.
  std::vector<ForeignKeyClauseItem> actions;
  std::optional<bool> deferrable;  // true DEFERRABLE, false NOT DEFERRABLE
  // False covers both INITIALLY IMMEDIATE and no INITIALLY words at all.
  bool initially_deferred = false;
  friend bool operator==(const ForeignKeyClause&, const ForeignKeyClause&) = default;
};

// A constraint written directly after a column. It does not name that column: the ColumnDef that
// holds it does.
struct ColumnConstraint {
  // Applies to the one column it follows, so a single sort order is enough. The table form below
  // keeps an order with each IndexedColumn instead.
  struct PrimaryKey {
    SortOrder order = SortOrder::Ascending;
    std::optional<ConflictAction> on_conflict;
    bool autoincrement = false;
    friend bool operator==(const PrimaryKey&, const PrimaryKey&) = default;
  };
  struct NotNull {
    std::optional<ConflictAction> on_conflict;
    friend bool operator==(const NotNull&, const NotNull&) = default;
  };
  // An explicit NULL after the column. It has no content, but is recorded so that the written
  // constraint is not lost.
  struct Null {
    friend bool operator==(const Null&, const Null&) = default;
  };
  struct Unique {
    std::optional<ConflictAction> on_conflict;
    friend bool operator==(const Unique&, const Unique&) = default;
  };
  struct Check {
    ExprId expr;
    friend bool operator==(const Check&, const Check&) = default;
  };
  struct Default {
    ExprId expr;
    friend bool operator==(const Default&, const Default&) = default;
  };
  struct Collate {
    NameId collation;
    friend bool operator==(const Collate&, const Collate&) = default;
  };
  struct References {
    ForeignKeyClause clause;
    friend bool operator==(const References&, const References&) = default;
  };
  struct Generated {
    ExprId expr;
    // False stands for a virtual column, computed when it is read instead of being kept in the
    // row.
    bool stored = false;
    bool bad_storage = false;  // the storage word after the expression was not accepted
    friend bool operator==(const Generated&, const Generated&) = default;
  };
  enum class Kind : std::uint8_t {
    PrimaryKey = 0, NotNull = 1, Null = 2, Unique = 3, Check = 4, Default = 5, Collate = 6,
    References = 7, Generated = 8,
  };

  std::variant<PrimaryKey, NotNull, Null, Unique, Check, Default, Collate, References, Generated> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  friend bool operator==(const ColumnConstraint&, const ColumnConstraint&) = default;
};

// A constraint written on its own in the column list of CREATE TABLE. Unlike the column form it
// has to name its columns, and its CHECK can carry a conflict action.
struct TableConstraint {
  struct PrimaryKey {
    std::vector<IndexedColumn> columns;
    std::optional<ConflictAction> on_conflict;
    bool autoincrement = false;
    friend bool operator==(const PrimaryKey&, const PrimaryKey&) = default;
  };
  struct Unique {
    std::vector<IndexedColumn> columns;
    std::optional<ConflictAction> on_conflict;
    friend bool operator==(const Unique&, const Unique&) = default;
  };
  struct Check {
    ExprId expr;
    std::optional<ConflictAction> on_conflict;
    friend bool operator==(const Check&, const Check&) = default;
  };
  // columns are the child columns in this table; the parent table and its columns are inside the
  // clause.
  struct ForeignKey {
    std::vector<NameId> columns;
    ForeignKeyClause clause;
    friend bool operator==(const ForeignKey&, const ForeignKey&) = default;
  };
  enum class Kind : std::uint8_t { PrimaryKey = 0, Unique = 1, Check = 2, ForeignKey = 3 };

  std::variant<PrimaryKey, Unique, Check, ForeignKey> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  friend bool operator==(const TableConstraint&, const TableConstraint&) = default;
};

// One column of CREATE TABLE or of ALTER TABLE ADD COLUMN. deferred_failure is a view and does not
// own its text, so that text has to outlive the record and each copy of it.
struct ColumnDef {
  NameId name;
  std::optional<std::string> declared_type;  // normalised text; absent when none is written
  // The first half of a pair is the name given with CONSTRAINT, if there is one. `a INT CONSTRAINT
  // c NOT NULL UNIQUE` gives (c, NotNull) and (none, Unique).
  std::vector<std::pair<std::optional<NameId>, ColumnConstraint>> constraints;
  Span span;
  // A failure found while parsing the column and reported later.
  std::optional<std::string_view> deferred_failure;
  friend bool operator==(const ColumnDef&, const ColumnDef&) = default;
};

// The two ways to give a table its shape: from the result of a SELECT, or by listing columns and
// constraints. The table options exist only in the second.
struct TableBody {
  struct AsSelect {
    SelectId select;
    friend bool operator==(const AsSelect&, const AsSelect&) = default;
  };
  struct Columns {
    std::vector<ColumnDef> columns;
    std::vector<std::pair<std::optional<NameId>, TableConstraint>> constraints;
    bool without_rowid = false;
    bool strict = false;
    friend bool operator==(const Columns&, const Columns&) = default;
  };

  std::variant<AsSelect, Columns> value;

  // Tests the position in the variant, so AsSelect has to remain the first alternative. A
  // default-constructed body also answers true.
  bool is_as_select() const { return value.index() == 0; }
  friend bool operator==(const TableBody&, const TableBody&) = default;
};

// The nested Delete, Insert and Update are mere event markers and hide the statement records of
// the same names inside this struct.
struct TriggerEvent {
  struct Delete {
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  struct Insert {
    friend bool operator==(const Insert&, const Insert&) = default;
  };
  struct Update {
    std::vector<NameId> columns;  // UPDATE OF; empty when none are written
    friend bool operator==(const Update&, const Update&) = default;
  };
  enum class Kind : std::uint8_t { Delete = 0, Insert = 1, Update = 2 };

  std::variant<Delete, Insert, Update> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  friend bool operator==(const TriggerEvent&, const TriggerEvent&) = default;
};

// The single change one ALTER TABLE makes; the table it applies to is named in
// ParsedStatement::AlterTable.
struct AlterAction {
  struct RenameTo {
    NameId name;
    friend bool operator==(const RenameTo&, const RenameTo&) = default;
  };
  struct RenameColumn {
    NameId from;
    NameId to;
    friend bool operator==(const RenameColumn&, const RenameColumn&) = default;
  };
  // Holds a complete ColumnDef, so the new column can have the same type and constraints as one in
  // CREATE TABLE.
  struct AddColumn {
    ColumnDef column;
    friend bool operator==(const AddColumn&, const AddColumn&) = default;
  };
  struct DropColumn {
    NameId column;
    friend bool operator==(const DropColumn&, const DropColumn&) = default;
  };
  struct SetNotNull {
    NameId column;
    // The offsets are compared along with the column, so the same change at another place in the
    // text is not equal.
    std::uint32_t start = 0;  // byte offsets of the SET NOT NULL clause
    std::uint32_t end = 0;
    friend bool operator==(const SetNotNull&, const SetNotNull&) = default;
  };
  struct DropNotNull {
    NameId column;
    friend bool operator==(const DropNotNull&, const DropNotNull&) = default;
  };
  struct AddCheck {
    // Empty for a CHECK without a CONSTRAINT name; DropConstraint, in contrast, always carries
    // one.
    std::optional<NameId> name;
    ExprId expr;
    std::uint32_t start = 0;  // byte offsets of the constraint's text
    std::uint32_t end = 0;
    friend bool operator==(const AddCheck&, const AddCheck&) = default;
  };
  struct DropConstraint {
    NameId name;
    friend bool operator==(const DropConstraint&, const DropConstraint&) = default;
  };
  enum class Kind : std::uint8_t {
    RenameTo = 0, RenameColumn = 1, AddColumn = 2, DropColumn = 3, SetNotNull = 4, DropNotNull = 5,
    AddCheck = 6, DropConstraint = 7,
  };

  std::variant<RenameTo, RenameColumn, AddColumn, DropColumn, SetNotNull, DropNotNull, AddCheck, DropConstraint>
      value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  friend bool operator==(const AlterAction&, const AlterAction&) = default;
};

struct PragmaValue {
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct Value {
    ExprId expr;
    friend bool operator==(const Value&, const Value&) = default;
  };
  struct Name {
    NameId name;
    friend bool operator==(const Name&, const Name&) = default;
  };
  enum class Kind : std::uint8_t { None = 0, Value = 1, Name = 2 };

  std::variant<None, Value, Name> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  friend bool operator==(const PragmaValue&, const PragmaValue&) = default;
};

// One statement of any kind. Copying it copies the boxed records as well, and the ids in the copy
// still refer to the same arena.
struct ParsedStatement {
  // The first alternative of Node, and thus what a default-constructed statement holds.
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  struct Select {
    SelectId select;  // also VALUES and WITH ... SELECT
    friend bool operator==(const Select&, const Select&) = default;
  };
  // Insert, Update and Delete are the alternatives Box<sql::Insert>,
  // Box<sql::Update> and Box<sql::Delete>.
  struct CreateTable {
    bool temporary = false;
    bool if_not_exists = false;
    // Absent when the name has no database prefix, which is not the same as naming the main
    // database. The other records with this field work alike.
    std::optional<NameId> database;
    NameId name;
    TableBody body;
    friend bool operator==(const CreateTable&, const CreateTable&) = default;
  };
  struct CreateIndex {
    bool unique = false;
    bool if_not_exists = false;
    std::optional<NameId> database;
    NameId name;
    NameId table;
    std::optional<NameId> using_method;  // the index method named after USING
    std::vector<IndexedColumn> columns;
    std::vector<std::string> settings;  // raw option texts of the WITH list
    std::optional<ExprId> filter;       // WHERE of a partial index
    friend bool operator==(const CreateIndex&, const CreateIndex&) = default;
  };
  struct CreateView {
    bool temporary = false;
    bool if_not_exists = false;
    std::optional<NameId> database;
    NameId name;
    std::vector<NameId> columns;
    SelectId select;
    friend bool operator==(const CreateView&, const CreateView&) = default;
  };
  struct CreateTrigger {
    bool temporary = false;
    bool if_not_exists = false;
    std::optional<NameId> database;
    NameId name;
    // Absent when neither BEFORE, AFTER nor INSTEAD OF is written; the record does not fill in a
    // default.
    std::optional<TriggerTime> time;
    TriggerEvent event;
    NameId table;
    std::optional<NameId> table_database;
    bool for_each_row = false;
    std::optional<ExprId> when;
    // The steps are whole statements. ParsedStatement is still incomplete at this point, which
    // std::vector permits for its element type.
    std::vector<ParsedStatement> body;
    friend bool operator==(const CreateTrigger&, const CreateTrigger&);
  };
  struct CreateVirtualTable {
    bool if_not_exists = false;
    std::optional<NameId> database;
    NameId name;
    NameId module;
    std::vector<std::string> arguments;  // raw module argument texts
    friend bool operator==(const CreateVirtualTable&, const CreateVirtualTable&) = default;
  };
  // One record serves DROP TABLE, INDEX, VIEW and TRIGGER; kind tells them apart.
  struct Drop {
    ObjectKind kind = ObjectKind::Table;
    bool if_exists = false;
    std::optional<NameId> database;
    NameId name;
    friend bool operator==(const Drop&, const Drop&) = default;
  };
  struct AlterTable {
    std::optional<NameId> database;
    NameId table;
    AlterAction action;
    friend bool operator==(const AlterTable&, const AlterTable&) = default;
  };
  struct Begin {
    // A plain BEGIN leaves this empty, so it can be told from a written BEGIN DEFERRED.
    std::optional<TransactionBehaviour> behaviour;
    friend bool operator==(const Begin&, const Begin&) = default;
  };
  struct Commit {
    friend bool operator==(const Commit&, const Commit&) = default;
  };
  struct Rollback {
    // Empty for a plain ROLLBACK, which ends the whole transaction. A reader has to check this
    // before treating the statement as the end of one.
    std::optional<NameId> savepoint;  // ROLLBACK TO a savepoint
    friend bool operator==(const Rollback&, const Rollback&) = default;
  };
  struct Savepoint {
    NameId name;
    friend bool operator==(const Savepoint&, const Savepoint&) = default;
  };
  struct Release {
    NameId name;
    friend bool operator==(const Release&, const Release&) = default;
  };
  struct Pragma {
    std::optional<NameId> database;
    NameId name;
    PragmaValue value;
    friend bool operator==(const Pragma&, const Pragma&) = default;
  };
  struct Attach {
    // The file and the schema name are expressions, so they have no fixed text until they are
    // evaluated.
    ExprId file;
    ExprId schema;
    std::optional<ExprId> key;
    friend bool operator==(const Attach&, const Attach&) = default;
  };
  struct Detach {
    ExprId schema;
    friend bool operator==(const Detach&, const Detach&) = default;
  };
  struct Vacuum {
    std::optional<NameId> database;
    std::optional<ExprId> into;  // VACUUM INTO a file
    friend bool operator==(const Vacuum&, const Vacuum&) = default;
  };
  // ANALYZE alone leaves both fields empty; ANALYZE main.t sets both.
  struct Analyze {
    std::optional<NameId> database;
    std::optional<NameId> name;
    friend bool operator==(const Analyze&, const Analyze&) = default;
  };
  struct Reindex {
    std::optional<NameId> database;
    std::optional<NameId> name;
    friend bool operator==(const Reindex&, const Reindex&) = default;
  };
  struct Explain {
    bool query_plan = false;  // EXPLAIN QUERY PLAN
    // Boxed because a type cannot contain itself by value.
    Box<ParsedStatement> inner;
    friend bool operator==(const Explain&, const Explain&);
  };

  // Has to list the kinds in the order of Node below, with Insert, Update and Delete at the places
  // of their boxes. A new kind needs an entry here, in Node and in the name table.
  enum class Kind : std::uint8_t {
    Empty = 0, Select = 1, Insert = 2, Update = 3, Delete = 4, CreateTable = 5, CreateIndex = 6,
    CreateView = 7, CreateTrigger = 8, CreateVirtualTable = 9, Drop = 10, AlterTable = 11, Begin = 12,
    Commit = 13, Rollback = 14, Savepoint = 15, Release = 16, Pragma = 17, Attach = 18, Detach = 19,
    Vacuum = 20, Analyze = 21, Reindex = 22, Explain = 23,
  };
  using Node = std::variant<Empty, Select, Box<sql::Insert>, Box<sql::Update>, Box<sql::Delete>, CreateTable,
                            CreateIndex, CreateView, CreateTrigger, CreateVirtualTable, Drop, AlterTable, Begin,
                            Commit, Rollback, Savepoint, Release, Pragma, Attach, Detach, Vacuum, Analyze, Reindex,
                            Explain>;

  Node node;

  ParsedStatement() = default;
  // Lets a parser function return an alternative directly, such as Commit{}. Excluding
  // ParsedStatement itself keeps this template from competing with the copy constructor when a
  // non-const statement is copied.
  template <class T>
    requires std::is_constructible_v<Node, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, ParsedStatement>)
  ParsedStatement(T&& alternative) : node(std::forward<T>(alternative)) {}  // NOLINT: implicit from an alternative
  // Takes the bare record by value and moves it into a box, so callers need not know that these
  // three are boxed.
  ParsedStatement(sql::Insert insert) : node(Box<sql::Insert>(std::move(insert))) {}  // NOLINT
  ParsedStatement(sql::Update update) : node(Box<sql::Update>(std::move(update))) {}  // NOLINT
  ParsedStatement(sql::Delete del) : node(Box<sql::Delete>(std::move(del))) {}        // NOLINT

  Kind kind() const { return static_cast<Kind>(node.index()); }
  // T has to be the alternative exactly as Node lists it. For an INSERT that is Box<sql::Insert>,
  // and as<sql::Insert>() does not compile; insert() below saves the detour.
  template <class T>
  const T* as() const { return std::get_if<T>(&node); }
  template <class T>
  T* as() { return std::get_if<T>(&node); }
  // The boxed records, or null for another kind.
  const sql::Insert* insert() const;
  const sql::Update* update() const;
  const sql::Delete* del() const;

  friend bool operator==(const ParsedStatement&, const ParsedStatement&);
};

// The names are those of the enumerators, not SQL text: CreateTable, not CREATE TABLE.
std::string_view name_of(ParsedStatement::Kind kind);
std::string_view name_of(ConflictAction action);
std::string_view name_of(LimitClause clause);
std::string_view name_of(ForeignKeyAction action);
std::string_view name_of(ObjectKind kind);
std::string_view name_of(TriggerTime time);
std::string_view name_of(TransactionBehaviour behaviour);
std::string_view name_of(InsertSource::Kind kind);
std::string_view name_of(ForeignKeyClauseItem::Kind kind);
std::string_view name_of(ColumnConstraint::Kind kind);
std::string_view name_of(TableConstraint::Kind kind);
std::string_view name_of(TriggerEvent::Kind kind);
std::string_view name_of(AlterAction::Kind kind);
std::string_view name_of(PragmaValue::Kind kind);

}  // namespace qv::sql
