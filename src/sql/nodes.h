#pragma once
// Node records of the parse tree: expressions, SELECT statements and their
// cores, FROM items and window definitions. They live in the lists of an Ast
// and refer to each other by id, never by pointer; names are always NameIds.
//
// Every variant record holds a std::variant whose alternatives are declared
// in the order of the variant codes, so `kind()` (the variant's index) is the
// code. Every record copies deeply (plain value semantics) and compares field
// by field in declaration order (defaulted operator==).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <type_traits>
#include <variant>
#include <vector>

#include "sql/ast_ids.h"
#include "sql/operators.h"
#include "sql/token.h"

namespace qv::sql {

// ---- literals ------------------------------------------------------------

// The value of a literal; numbers stay the text written in the statement.
struct Literal {
  enum class Kind : std::uint8_t {
    Null = 0,
    Boolean = 1,
    Integer = 2,    // bytes: the text as written
    Float = 3,      // bytes: the text as written
    String = 4,     // bytes: the content, doubled quotes undone
    Blob = 5,       // bytes: the decoded bytes
    CurrentDate = 6,
    CurrentTime = 7,
    CurrentTimestamp = 8,
  };
  Kind kind = Kind::Null;
  bool boolean = false;  // Boolean only
  std::string bytes;     // Integer, Float, String, Blob only

  static Literal null() { return Literal{}; }
  static Literal of_boolean(bool value) { return Literal{Kind::Boolean, value, {}}; }
  static Literal with_bytes(Kind kind, std::string bytes) { return Literal{kind, false, std::move(bytes)}; }
  static Literal of_kind(Kind kind) { return Literal{kind, false, {}}; }

  // Compares the variant, then its payload (the flag of Boolean, the bytes of
  // the four byte-carrying variants).
  friend bool operator==(const Literal& a, const Literal& b);
};

// ---- small enumerations --------------------------------------------------

enum class PatternOp : std::uint8_t { Like = 0, Glob = 1, Regexp = 2, Match = 3 };
enum class RaiseAction : std::uint8_t { Ignore = 0, Rollback = 1, Abort = 2, Fail = 3 };
enum class SortOrder : std::uint8_t { Ascending = 0, Descending = 1 };
enum class NullsOrder : std::uint8_t { First = 0, Last = 1 };
enum class CompoundOperator : std::uint8_t { Union = 0, UnionAll = 1, Intersect = 2, Except = 3 };
enum class JoinOperator : std::uint8_t { Comma = 0, Inner = 1, Cross = 2, Left = 3, Right = 4, Full = 5 };
enum class FrameUnit : std::uint8_t { Rows = 0, Range = 1, Groups = 2 };
enum class FrameExclude : std::uint8_t { NoOthers = 0, CurrentRow = 1, Group = 2, Ties = 3 };

// One ORDER BY term.
struct OrderTerm {
  ExprId expr;
  SortOrder order = SortOrder::Ascending;
  std::optional<NullsOrder> nulls;  // absent when NULLS FIRST/LAST is not written
  friend bool operator==(const OrderTerm&, const OrderTerm&) = default;
};

// ---- IN right-hand side --------------------------------------------------

struct InRhs {
  struct List {
    std::vector<ExprId> items;
    friend bool operator==(const List&, const List&) = default;
  };
  struct Select {
    SelectId select;
    friend bool operator==(const Select&, const Select&) = default;
  };
  struct Table {
    std::optional<NameId> database;
    NameId table;
    std::optional<std::vector<ExprId>> arguments;
    friend bool operator==(const Table&, const Table&) = default;
  };
  enum class Kind : std::uint8_t { List = 0, Select = 1, Table = 2 };

  std::variant<List, Select, Table> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  friend bool operator==(const InRhs&, const InRhs&) = default;
};

// ---- expressions ---------------------------------------------------------

struct Expr {
  struct Parameter {
    std::uint32_t index = 0;     // the parameter's number
    std::optional<NameId> name;  // the name of a named parameter
    friend bool operator==(const Parameter&, const Parameter&) = default;
  };
  struct Column {
    std::optional<NameId> database;
    std::optional<NameId> table;
    NameId column;
    friend bool operator==(const Column&, const Column&) = default;
  };
  struct Star {
    std::optional<NameId> table;
    friend bool operator==(const Star&, const Star&) = default;
  };
  struct Unary {
    UnaryOp op = UnaryOp::Negate;
    ExprId operand;
    friend bool operator==(const Unary&, const Unary&) = default;
  };
  struct Binary {
    BinaryOp op = BinaryOp::Or;
    ExprId left;
    ExprId right;
    friend bool operator==(const Binary&, const Binary&) = default;
  };
  struct Collate {
    ExprId operand;
    NameId collation;
    friend bool operator==(const Collate&, const Collate&) = default;
  };
  struct Cast {
    ExprId operand;
    NameId declared;  // the type name as written
    friend bool operator==(const Cast&, const Cast&) = default;
  };
  struct Pattern {
    bool negated = false;
    PatternOp op = PatternOp::Like;
    ExprId operand;
    ExprId pattern;
    std::optional<ExprId> escape;
    friend bool operator==(const Pattern&, const Pattern&) = default;
  };
  struct Between {
    bool negated = false;
    ExprId operand;
    ExprId low;
    ExprId high;
    friend bool operator==(const Between&, const Between&) = default;
  };
  struct In {
    bool negated = false;
    ExprId operand;
    InRhs rhs;
    friend bool operator==(const In&, const In&) = default;
  };
  struct IsNull {
    bool negated = false;  // true for NOT NULL / NOTNULL / IS NOT NULL
    ExprId operand;
    friend bool operator==(const IsNull&, const IsNull&) = default;
  };
  struct Is {
    bool negated = false;
    bool distinct_from = false;  // the IS [NOT] DISTINCT FROM form
    ExprId left;
    ExprId right;
    friend bool operator==(const Is&, const Is&) = default;
  };
  struct Case {
    std::optional<ExprId> operand;
    std::vector<std::pair<ExprId, ExprId>> branches;  // (condition, result)
    std::optional<ExprId> otherwise;                  // ELSE
    friend bool operator==(const Case&, const Case&) = default;
  };
  struct Function {
    NameId name;
    bool distinct = false;
    // Absent for a star argument (count(*)); present and empty for f().
    std::optional<std::vector<ExprId>> arguments;
    std::vector<OrderTerm> order_by;  // ORDER BY inside the call
    std::optional<ExprId> filter;     // FILTER (WHERE ...)
    std::optional<WindowId> over;
    friend bool operator==(const Function&, const Function&) = default;
  };
  struct Exists {
    bool negated = false;
    SelectId select;
    friend bool operator==(const Exists&, const Exists&) = default;
  };
  struct Subquery {
    SelectId select;  // a scalar subquery
    friend bool operator==(const Subquery&, const Subquery&) = default;
  };
  struct RowValue {
    std::vector<ExprId> items;
    friend bool operator==(const RowValue&, const RowValue&) = default;
  };
  struct Raise {
    RaiseAction action = RaiseAction::Ignore;
    std::optional<ExprId> message;
    friend bool operator==(const Raise&, const Raise&) = default;
  };

  enum class Kind : std::uint8_t {
    Literal = 0, Parameter = 1, Column = 2, Star = 3, Unary = 4, Binary = 5, Collate = 6,
    Cast = 7, Pattern = 8, Between = 9, In = 10, IsNull = 11, Is = 12, Case = 13,
    Function = 14, Exists = 15, Subquery = 16, RowValue = 17, Raise = 18,
  };
  using Node = std::variant<sql::Literal, Parameter, Column, Star, Unary, Binary, Collate, Cast, Pattern,
                            Between, In, IsNull, Is, Case, Function, Exists, Subquery, RowValue, Raise>;

  Node node;

  Expr() = default;
  template <class T>
    requires std::is_constructible_v<Node, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Expr>)
  Expr(T&& alternative) : node(std::forward<T>(alternative)) {}  // NOLINT: implicit from an alternative

  Kind kind() const { return static_cast<Kind>(node.index()); }
  template <class T>
  const T* as() const { return std::get_if<T>(&node); }
  template <class T>
  T* as() { return std::get_if<T>(&node); }

  friend bool operator==(const Expr&, const Expr&) = default;
};

// ---- SELECT --------------------------------------------------------------

struct CommonTableExpr {
  NameId name;
  std::vector<NameId> columns;        // empty when no column list is written
  std::optional<bool> materialized;   // true MATERIALIZED, false NOT MATERIALIZED
  SelectId select;
  friend bool operator==(const CommonTableExpr&, const CommonTableExpr&) = default;
};

struct With {
  bool recursive = false;
  std::vector<CommonTableExpr> ctes;
  bool empty() const { return !recursive && ctes.empty(); }
  friend bool operator==(const With&, const With&) = default;
};

struct ResultColumn {
  ExprId expr;  // a bare or qualified star is a Star expression
  std::optional<NameId> alias;
  bool alias_was_explicit = false;  // introduced by AS
  Span span;
  friend bool operator==(const ResultColumn&, const ResultColumn&) = default;
};

struct Select {
  With with;
  SelectCoreId first;
  std::vector<std::pair<CompoundOperator, SelectCoreId>> compounds;
  std::vector<OrderTerm> order_by;
  std::optional<ExprId> limit;
  std::optional<ExprId> offset;
  Span span;
  // True only for the SELECT the parser makes to stand for a parenthesized
  // join in a FROM clause.
  bool nested_from = false;
  friend bool operator==(const Select&, const Select&) = default;
};

struct SelectBody {
  struct Values {
    std::vector<std::vector<ExprId>> rows;
    friend bool operator==(const Values&, const Values&) = default;
  };
  struct Select {
    bool distinct = false;
    bool all = false;
    std::vector<ResultColumn> columns;
    std::vector<FromTermId> from;
    std::optional<ExprId> filter;  // WHERE
    std::vector<ExprId> group_by;
    std::optional<ExprId> having;
    std::vector<std::pair<NameId, WindowId>> windows;  // the WINDOW clause
    friend bool operator==(const Select&, const Select&) = default;
  };

  std::variant<Values, Select> value;

  bool is_values() const { return value.index() == 0; }
  friend bool operator==(const SelectBody&, const SelectBody&) = default;
};

struct SelectCore {
  SelectBody body;
  Span span;
  friend bool operator==(const SelectCore&, const SelectCore&) = default;
};

// ---- FROM ----------------------------------------------------------------

struct IndexHint {
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct NotIndexed {
    friend bool operator==(const NotIndexed&, const NotIndexed&) = default;
  };
  struct IndexedBy {
    NameId index;
    friend bool operator==(const IndexedBy&, const IndexedBy&) = default;
  };
  enum class Kind : std::uint8_t { None = 0, NotIndexed = 1, IndexedBy = 2 };

  std::variant<None, NotIndexed, IndexedBy> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  friend bool operator==(const IndexHint&, const IndexHint&) = default;
};

struct JoinConstraint {
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct On {
    ExprId expr;
    friend bool operator==(const On&, const On&) = default;
  };
  struct Using {
    std::vector<NameId> columns;
    friend bool operator==(const Using&, const Using&) = default;
  };
  enum class Kind : std::uint8_t { None = 0, On = 1, Using = 2 };

  std::variant<None, On, Using> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  friend bool operator==(const JoinConstraint&, const JoinConstraint&) = default;
};

struct FromSource {
  struct Table {
    std::optional<NameId> database;
    NameId name;
    std::optional<std::vector<ExprId>> arguments;  // a table-valued function call
    IndexHint indexed_by;
    friend bool operator==(const Table&, const Table&) = default;
  };
  struct Subquery {
    SelectId select;
    friend bool operator==(const Subquery&, const Subquery&) = default;
  };
  struct Join {
    std::vector<FromTermId> items;  // the items of a parenthesized join
    friend bool operator==(const Join&, const Join&) = default;
  };
  enum class Kind : std::uint8_t { Table = 0, Subquery = 1, Join = 2 };

  std::variant<Table, Subquery, Join> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  friend bool operator==(const FromSource&, const FromSource&) = default;
};

struct FromTerm {
  FromSource source;
  std::optional<NameId> alias;
  JoinOperator join = JoinOperator::Comma;  // how this item joins the ones before
  bool natural = false;
  JoinConstraint constraint;
  Span span;
  friend bool operator==(const FromTerm&, const FromTerm&) = default;
};

// ---- windows -------------------------------------------------------------

struct FrameBound {
  struct UnboundedPreceding {
    friend bool operator==(const UnboundedPreceding&, const UnboundedPreceding&) = default;
  };
  struct Preceding {
    ExprId expr;
    friend bool operator==(const Preceding&, const Preceding&) = default;
  };
  struct CurrentRow {
    friend bool operator==(const CurrentRow&, const CurrentRow&) = default;
  };
  struct Following {
    ExprId expr;
    friend bool operator==(const Following&, const Following&) = default;
  };
  struct UnboundedFollowing {
    friend bool operator==(const UnboundedFollowing&, const UnboundedFollowing&) = default;
  };
  enum class Kind : std::uint8_t {
    UnboundedPreceding = 0, Preceding = 1, CurrentRow = 2, Following = 3, UnboundedFollowing = 4,
  };

  std::variant<UnboundedPreceding, Preceding, CurrentRow, Following, UnboundedFollowing> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  friend bool operator==(const FrameBound&, const FrameBound&) = default;
};

struct Window {
  std::optional<NameId> base;  // the named window this one starts from
  std::vector<ExprId> partition_by;
  std::vector<OrderTerm> order_by;
  std::optional<FrameUnit> unit;  // absent when no frame is written
  std::optional<FrameBound> start;
  std::optional<FrameBound> end;
  FrameExclude exclude = FrameExclude::NoOthers;
  Span span;
  bool bare_name = false;  // OVER name, without parentheses
  friend bool operator==(const Window&, const Window&) = default;
};

// ---- names of the enumerations, for debugging renderings -------------------

// The name of an enumeration value from its table in code order; empty for a
// value outside the table.
template <std::size_t N, class E>
constexpr std::string_view enum_name(const std::array<std::string_view, N>& names, E value) {
  const auto code = static_cast<std::size_t>(value);
  return code < N ? names[code] : std::string_view{};
}

std::string_view name_of(Literal::Kind kind);
std::string_view name_of(Expr::Kind kind);
std::string_view name_of(PatternOp op);
std::string_view name_of(RaiseAction action);
std::string_view name_of(SortOrder order);
std::string_view name_of(NullsOrder order);
std::string_view name_of(CompoundOperator op);
std::string_view name_of(JoinOperator op);
std::string_view name_of(FrameUnit unit);
std::string_view name_of(FrameExclude exclude);
std::string_view name_of(InRhs::Kind kind);
std::string_view name_of(IndexHint::Kind kind);
std::string_view name_of(JoinConstraint::Kind kind);
std::string_view name_of(FromSource::Kind kind);
std::string_view name_of(FrameBound::Kind kind);
inline std::string_view name_of(UnaryOp op) { return unary_op_name(op); }
inline std::string_view name_of(BinaryOp op) { return binary_op_name(op); }

}  // namespace qv::sql
