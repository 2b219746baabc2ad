#pragma once
// The bound tree: what the binder makes of one statement once every name is
// resolved. A column is a (source id, column number) pair, a function a
// one-byte code, a collation and an affinity resolved values. The planner, the
// executor and the engine read this tree and never look at names again.
//
// The tree owns all its nodes: boxed children and selects are single heap
// allocations, lists own their elements, and the only shared parts are the
// TableInfo handles of sources. Every type copies deeply through its copy
// constructor (a copied source shares its TableInfo handle) and compares
// structurally through operator== (same variants, equal fields throughout;
// real literals compare by their bits, so a tree always equals its copy).
// Destroying a tree frees what it owns and lowers the counts of the shared
// TableInfo handles it holds.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sql/ast_ids.h"
#include "sql/bound/schema_info.h"
#include "sql/functions/aggregate_function.h"
#include "sql/functions/datetime_function.h"
#include "sql/functions/json_function.h"
#include "sql/functions/math_function.h"
#include "sql/functions/scalar_function.h"
#include "sql/functions/window_function.h"
#include "sql/nodes.h"
#include "sql/operators.h"
#include "value/affinity.h"
#include "value/collation.h"

namespace qv::sql {

// A source's position in the binder's statement-wide source list.
using SourceId = std::uint64_t;
// Pseudo-sources of Column and Rowid: the row an upsert proposes (`excluded`),
// and a trigger's OLD and NEW rows.
inline constexpr SourceId kExcludedSource = UINT64_MAX;
inline constexpr SourceId kOldSource = UINT64_MAX - 1;
inline constexpr SourceId kNewSource = UINT64_MAX - 2;

// The id `number_subqueries` gives shared subquery sources starts here.
inline constexpr std::uint64_t kSharedSelectBase = std::uint64_t{1} << 20;

// SortOrder, NullsOrder, PatternOp, RaiseAction, FrameUnit and FrameExclude
// are the parse tree's enumerations, with the same codes.
using JoinKind = JoinOperator;    // Comma 0, Inner 1, Cross 2, Left 3, Right 4, Full 5
using CompoundOp = CompoundOperator;  // Union 0, UnionAll 1, Intersect 2, Except 3

enum class SubqueryKind : std::uint8_t { Exists = 0, Scalar = 1, In = 2 };

// The affinity (or none) and collation one comparison is evaluated under.
struct ComparisonRules {
  std::optional<Affinity> affinity;
  Collation collation;
  friend bool operator==(const ComparisonRules&, const ComparisonRules&) = default;
};

struct BoundSelect;
struct ColumnUse;  // sql/bound/column_use.h
struct RecursiveBody;
struct CompoundArm;

// Whether T is one of the variant's alternatives (decided by name alone, so
// it never asks whether a recursive type is constructible from itself).
template <class T, class Variant>
inline constexpr bool kIsAlternative = false;
template <class T, class... Ts>
inline constexpr bool kIsAlternative<T, std::variant<Ts...>> = (std::is_same_v<T, Ts> || ...);

struct BoundExpr;
// An owned child that may be absent (empty box).
using OptionalExpr = Box<BoundExpr>;
using BoundExprList = std::vector<BoundExpr>;

struct BoundExpr {
  struct Null {
    friend bool operator==(const Null&, const Null&) = default;
  };
  struct Integer {
    std::int64_t value = 0;
    friend bool operator==(const Integer&, const Integer&) = default;
  };
  struct Real {
    double value = 0;
    friend bool operator==(const Real& a, const Real& b);  // by bits
  };
  struct Text {
    std::string bytes;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Blob {
    std::string bytes;
    friend bool operator==(const Blob&, const Blob&) = default;
  };
  struct Parameter {
    std::uint32_t number = 0;
    friend bool operator==(const Parameter&, const Parameter&) = default;
  };
  struct Raise {
    RaiseAction action = RaiseAction::Ignore;
    std::optional<std::string> message;
    OptionalExpr computed;
    bool foreign_key = false;
    friend bool operator==(const Raise&, const Raise&) = default;
  };
  struct Column {
    SourceId source = 0;
    ColumnNumber column = 0;
    std::uint16_t slot = 0;  // the column's place in the stored record
    Affinity affinity = Affinity::Blob;
    Collation collation;
    friend bool operator==(const Column&, const Column&) = default;
  };
  struct Rowid {
    SourceId source = 0;
    friend bool operator==(const Rowid&, const Rowid&) = default;
  };
  struct External {
    std::string name;  // a registered scalar function
    BoundExprList arguments;
    friend bool operator==(const External&, const External&) = default;
  };
  struct VirtualFunction {
    SourceId source = 0;
    std::string name;
    BoundExprList arguments;
    friend bool operator==(const VirtualFunction&, const VirtualFunction&) = default;
  };
  struct Unary {
    UnaryOp op = UnaryOp::Negate;
    Box<BoundExpr> operand;
    friend bool operator==(const Unary&, const Unary&) = default;
  };
  struct Arithmetic {
    BinaryOp op = BinaryOp::Add;
    Box<BoundExpr> left;
    Box<BoundExpr> right;
    friend bool operator==(const Arithmetic&, const Arithmetic&) = default;
  };
  struct Compare {
    BinaryOp op = BinaryOp::Equal;
    Box<BoundExpr> left;
    Box<BoundExpr> right;
    std::optional<Affinity> affinity;
    Collation collation;
    friend bool operator==(const Compare&, const Compare&) = default;
  };
  struct And {
    Box<BoundExpr> left;
    Box<BoundExpr> right;
    friend bool operator==(const And&, const And&) = default;
  };
  struct Or {
    Box<BoundExpr> left;
    Box<BoundExpr> right;
    friend bool operator==(const Or&, const Or&) = default;
  };
  struct Not {
    Box<BoundExpr> operand;
    friend bool operator==(const Not&, const Not&) = default;
  };
  struct IsNull {
    bool negated = false;
    Box<BoundExpr> operand;
    friend bool operator==(const IsNull&, const IsNull&) = default;
  };
  struct Is {
    bool negated = false;
    Box<BoundExpr> left;
    Box<BoundExpr> right;
    std::optional<Affinity> affinity;
    Collation collation;
    friend bool operator==(const Is&, const Is&) = default;
  };
  struct Between {
    bool negated = false;
    Box<BoundExpr> operand;
    Box<BoundExpr> low;
    Box<BoundExpr> high;
    std::optional<Affinity> low_affinity;
    Collation low_collation;
    std::optional<Affinity> high_affinity;
    Collation high_collation;
    friend bool operator==(const Between&, const Between&) = default;
  };
  struct InList {
    bool negated = false;
    Box<BoundExpr> operand;
    BoundExprList list;
    std::optional<Affinity> affinity;
    Collation collation;
    friend bool operator==(const InList&, const InList&) = default;
  };
  struct Case {
    OptionalExpr operand;
    std::vector<std::pair<BoundExpr, BoundExpr>> branches;  // (WHEN, THEN)
    OptionalExpr otherwise;
    std::vector<ComparisonRules> comparisons;  // one per branch
    friend bool operator==(const Case&, const Case&);
  };
  struct Cast {
    Box<BoundExpr> operand;
    Affinity affinity = Affinity::Blob;
    friend bool operator==(const Cast&, const Cast&) = default;
  };
  struct Pattern {
    bool negated = false;
    PatternOp op = PatternOp::Like;
    Box<BoundExpr> operand;
    Box<BoundExpr> pattern;
    OptionalExpr escape;
    friend bool operator==(const Pattern&, const Pattern&) = default;
  };
  struct Time {
    DateTimeFunction func = DateTimeFunction::Date;
    BoundExprList arguments;
    friend bool operator==(const Time&, const Time&) = default;
  };
  struct Math {
    MathFunction func = MathFunction::Acos;
    BoundExprList arguments;
    friend bool operator==(const Math&, const Math&) = default;
  };
  struct Json {
    JsonFunction func = JsonFunction::Json;
    BoundExprList arguments;
    friend bool operator==(const Json&, const Json&) = default;
  };
  struct Function {
    ScalarFunction func = ScalarFunction::Abs;
    BoundExprList arguments;
    Collation collation;
    friend bool operator==(const Function&, const Function&) = default;
  };
  struct WindowRef {
    std::uint64_t slot = 0;  // in BoundSelect::windows of the owning level
    std::optional<Collation> collation;
    friend bool operator==(const WindowRef&, const WindowRef&) = default;
  };
  struct Aggregate {
    std::uint64_t slot = 0;  // in BoundSelect::aggregates of the owning level
    std::optional<Collation> collation;
    friend bool operator==(const Aggregate&, const Aggregate&) = default;
  };
  struct SorterColumn {
    std::uint16_t column = 0;  // position in the row the enclosing operator produces
    friend bool operator==(const SorterColumn&, const SorterColumn&) = default;
  };
  struct Subquery {
    std::uint64_t id = 0;
    SubqueryKind kind = SubqueryKind::Scalar;
    bool negated = false;
    OptionalExpr operand;  // the left side of IN
    Box<BoundSelect> block;
    std::optional<Affinity> affinity;
    Collation collation;
    friend bool operator==(const Subquery&, const Subquery&);
  };
  struct Collate {
    Box<BoundExpr> operand;
    Collation collation;
    friend bool operator==(const Collate&, const Collate&) = default;
  };
  struct Generated {
    SourceId source = 0;
    ColumnNumber column = 0;
    Box<BoundExpr> operand;  // the bound generation expression
    Box<BoundExpr> present;  // the source's row identity
    Affinity affinity = Affinity::Blob;
    Collation collation;
    friend bool operator==(const Generated&, const Generated&) = default;
  };

  enum class Kind : std::uint8_t {
    Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4, Parameter = 5, Raise = 6, Column = 7, Rowid = 8,
    External = 9, VirtualFunction = 10, Unary = 11, Arithmetic = 12, Compare = 13, And = 14, Or = 15, Not = 16,
    IsNull = 17, Is = 18, Between = 19, InList = 20, Case = 21, Cast = 22, Pattern = 23, Time = 24, Math = 25,
    Json = 26, Function = 27, WindowRef = 28, Aggregate = 29, SorterColumn = 30, Subquery = 31, Collate = 32,
    Generated = 33,
  };
  using Node = std::variant<Null, Integer, Real, Text, Blob, Parameter, Raise, Column, Rowid, External,
                            VirtualFunction, Unary, Arithmetic, Compare, And, Or, Not, IsNull, Is, Between, InList,
                            Case, Cast, Pattern, Time, Math, Json, Function, WindowRef, Aggregate, SorterColumn,
                            Subquery, Collate, Generated>;

  Node node;

  BoundExpr() = default;
  template <class T>
    requires kIsAlternative<std::remove_cvref_t<T>, Node>
  BoundExpr(T&& alternative) : node(std::forward<T>(alternative)) {}  // NOLINT: implicit from an alternative

  Kind kind() const { return static_cast<Kind>(node.index()); }
  template <class T>
  const T* as() const { return std::get_if<T>(&node); }
  template <class T>
  T* as() { return std::get_if<T>(&node); }

  // The direct children, in a fixed order: left before right; operand,
  // pattern, escape; operand, low, high; operand then the list; the CASE
  // operand, each WHEN and THEN, the ELSE; the arguments of calls; the
  // computed message of RAISE; a subquery's operand, never its block.
  std::vector<const BoundExpr*> children() const;
  std::vector<BoundExpr*> children_mut();
  // Calls `visit` with each direct child in the same order, building no list.
  void for_each_child(const std::function<void(const BoundExpr&)>& visit) const;
  // The affinity, through Collate; Integer for Rowid; a scalar subquery's
  // first result column (of its last arm); none for everything else.
  std::optional<Affinity> affinity() const;
  // Whether the value cannot depend on the current row (not: deterministic).
  bool is_constant() const;
  // Whether the expression or one of its children is a Parameter.
  bool contains_parameter() const;
  // Adds to `use` what the expression reads of `source` (sql/bound/column_use.h).
  void columns_read(SourceId source, ColumnUse& use) const;
  // The collation a COLLATE clause (or an aggregate's argument) fixes.
  std::optional<Collation> explicit_collation() const;
  // The implicit collation: a column's, followed through unary plus, CAST and
  // scalar subqueries, else the explicit one.
  std::optional<Collation> collation() const;

  // Defined out of line so that the recursive comparison is instantiated once.
  friend bool operator==(const BoundExpr& a, const BoundExpr& b);
};

struct BoundOrderTerm {
  BoundExpr expr;
  SortOrder order = SortOrder::Ascending;
  NullsOrder nulls = NullsOrder::First;
  Collation collation;
  friend bool operator==(const BoundOrderTerm&, const BoundOrderTerm&) = default;
};

struct BoundAggregate {
  AggregateFunction func = AggregateFunction::Count;  // External: a registered aggregate
  std::optional<std::string> external;                // its name
  bool distinct = false;
  BoundExprList arguments;
  bool star = false;  // written with *
  Collation collation;
  OptionalExpr filter;
  std::vector<BoundOrderTerm> order_by;
  friend bool operator==(const BoundAggregate&, const BoundAggregate&) = default;
};

struct BoundWindow {
  // Aggregate (0) with an aggregate code, or Plain (1) with a window code.
  using Call = std::variant<AggregateFunction, WindowFunction>;
  struct FrameBound {
    enum class Kind : std::uint8_t {
      UnboundedPreceding = 0, Preceding = 1, CurrentRow = 2, Following = 3, UnboundedFollowing = 4,
    };
    Kind kind = Kind::UnboundedPreceding;
    OptionalExpr offset;  // Preceding and Following only
    friend bool operator==(const FrameBound&, const FrameBound&) = default;
  };

  Call call = AggregateFunction::Count;
  bool distinct = false;
  Collation collation;
  BoundExprList arguments;
  bool star = false;
  OptionalExpr filter;
  BoundExprList partition_by;
  std::vector<BoundOrderTerm> order_by;
  FrameUnit unit = FrameUnit::Range;
  FrameBound start;
  FrameBound end;
  FrameExclude exclude = FrameExclude::NoOthers;
  friend bool operator==(const BoundWindow&, const BoundWindow&) = default;
};

// Where a result column comes from when it reads a table column directly.
struct ColumnOrigin {
  std::string database;
  std::string table;
  std::string column;
  friend bool operator==(const ColumnOrigin&, const ColumnOrigin&) = default;
};

struct BoundResultColumn {
  BoundExpr expr;
  std::string name;
  std::optional<ColumnOrigin> origin;
  std::string declared_type;  // empty when none
  std::optional<std::string> written;  // the expression as written
  friend bool operator==(const BoundResultColumn&, const BoundResultColumn&) = default;
};

// One per index of a source's table that has an expression key or a partial WHERE.
struct BoundIndexExprs {
  std::uint64_t position = 0;  // in the table's indexes
  OptionalExpr predicate;
  std::vector<OptionalExpr> keys;  // one per key column; empty for a plain column
  friend bool operator==(const BoundIndexExprs&, const BoundIndexExprs&) = default;
};

// How a derived source came about.
struct DerivedNote {
  bool anonymous = false;  // a subquery written without an alias
  bool view = false;
  bool cte = false;
  std::optional<bool> materialized;
  std::uint32_t uses = 0;  // references to the common table expression
  std::string name;
  bool pinned = false;
  friend bool operator==(const DerivedNote&, const DerivedNote&) = default;
};

struct BoundSource {
  // What the source reads: the table's rows, a subquery, a recursive common
  // table expression, or the working rows of the recursive CTE `cte`.
  struct Table {
    friend bool operator==(const Table&, const Table&) = default;
  };
  struct Subquery {
    Box<BoundSelect> select;
    friend bool operator==(const Subquery&, const Subquery&);
  };
  struct Recursive {
    Box<RecursiveBody> body;
    friend bool operator==(const Recursive&, const Recursive&);
  };
  struct RecursiveSelf {
    SourceId cte = 0;
    friend bool operator==(const RecursiveSelf&, const RecursiveSelf&) = default;
  };
  using Rows = std::variant<Table, Subquery, Recursive, RecursiveSelf>;
  enum class RowsKind : std::uint8_t { Table = 0, Subquery = 1, Recursive = 2, RecursiveSelf = 3 };

  struct IndexHint {
    struct Any {
      friend bool operator==(const Any&, const Any&) = default;
    };
    struct NotIndexed {
      friend bool operator==(const NotIndexed&, const NotIndexed&) = default;
    };
    struct Only {
      std::string index;  // as written
      friend bool operator==(const Only&, const Only&) = default;
    };
    std::variant<Any, NotIndexed, Only> value;
    friend bool operator==(const IndexHint&, const IndexHint&) = default;
  };

  SourceId id = 0;
  Rows rows;
  TableHandle table;  // shared; compared by content
  std::string alias;
  JoinKind join = JoinKind::Comma;
  OptionalExpr constraint;  // ON
  std::vector<ColumnNumber> suppressed;  // merged into an earlier source by USING or NATURAL
  std::vector<BoundIndexExprs> index_exprs;
  std::optional<std::string> written_schema;
  DerivedNote derived;
  IndexHint index_hint;

  RowsKind rows_kind() const { return static_cast<RowsKind>(rows.index()); }
  // The database name written before a write target, when there was one.
  std::optional<std::string> copy_written_schema() const;

  friend bool operator==(const BoundSource& a, const BoundSource& b);
};

struct BoundSelect {
  std::vector<BoundSource> sources;
  OptionalExpr filter;  // WHERE
  BoundExprList group_by;
  OptionalExpr having;
  std::vector<BoundResultColumn> columns;
  bool distinct = false;
  std::vector<BoundOrderTerm> order_by;  // of the whole compound
  OptionalExpr limit;
  OptionalExpr offset;
  std::vector<BoundAggregate> aggregates;
  std::vector<BoundExprList> values;  // VALUES rows
  std::vector<CompoundArm> compounds;  // arms after the first core
  std::vector<BoundWindow> windows;
  std::vector<SourceId> correlations;  // sources of enclosing levels read here
  std::optional<std::uint64_t> shared;
  std::uint32_t serial = 0;  // the select core it was bound from; 0 when synthesized

  // What the select reads of `source` (sql/bound/column_use.h).
  ColumnUse columns_read(SourceId source) const;

  friend bool operator==(const BoundSelect&, const BoundSelect&);
};

// One compound arm: the operator that joins it and its own select, held inline.
struct CompoundArm {
  CompoundOp op = CompoundOp::Union;
  BoundSelect select;
  friend bool operator==(const CompoundArm&, const CompoundArm&);
};

struct RecursiveBody {
  std::vector<CompoundArm> seeds;  // arms not naming the table; the first core first
  std::vector<CompoundArm> steps;  // arms that name it
  std::vector<BoundOrderTerm> order_by;
  OptionalExpr limit;
  OptionalExpr offset;
  friend bool operator==(const RecursiveBody&, const RecursiveBody&);
};

// Whether `expr` is a Column of a source in `sources` whose column is a vector column.
bool is_vector_column_operand(const std::vector<BoundSource>& sources, const BoundExpr& expr);

// Shorthands for building bound trees.
inline Box<BoundExpr> box(BoundExpr expr) { return Box<BoundExpr>(std::move(expr)); }

// The variant names, in code order; empty outside the enumeration.
inline constexpr std::string_view name_of(BoundExpr::Kind kind) {
  constexpr std::array<std::string_view, 34> kNames = {
      "Null",   "Integer",     "Real",    "Text",    "Blob",       "Parameter",    "Raise",  "Column",
      "Rowid",  "External",    "VirtualFunction", "Unary", "Arithmetic", "Compare", "And",   "Or",
      "Not",    "IsNull",      "Is",      "Between", "InList",     "Case",         "Cast",   "Pattern",
      "Time",   "Math",        "Json",    "Function", "WindowRef", "Aggregate",    "SorterColumn", "Subquery",
      "Collate", "Generated",
  };
  return enum_name(kNames, kind);
}
inline constexpr std::string_view name_of(SubqueryKind kind) {
  constexpr std::array<std::string_view, 3> kNames = {"Exists", "Scalar", "In"};
  return enum_name(kNames, kind);
}

}  // namespace qv::sql
