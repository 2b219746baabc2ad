#pragma once
// The executor's lowered expressions and their compiled evaluators. An
// ExprTree has every column resolved to a position in the rows it will see
// and everything fixed for one run folded in; compile turns it into a tree of
// Eval nodes, picking integer-only nodes where the column kinds prove the
// operands integer. Kinds: 0 integer (or NULL), 1 real, 2 text, 3 anything.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "exec/batch.h"
#include "exec/params.h"
#include "scalar/user_function_body.h"
#include "sql/ast_ids.h"
#include "sql/bound/bound.h"
#include "sql/functions/datetime_function.h"
#include "sql/functions/json_function.h"
#include "sql/functions/math_function.h"
#include "sql/functions/scalar_function.h"
#include "sql/operators.h"
#include "value/affinity.h"
#include "value/collation.h"
#include "value/value.h"

namespace qv::exec::expr::tree {

using ::qv::expr::tree::AggregateBody;
using ::qv::expr::tree::ScalarBody;

enum class ArithOp : std::uint8_t { Add = 0, Subtract = 1, Multiply = 2 };
enum class CompareOp : std::uint8_t { Equal = 0, NotEqual = 1, Less = 2, LessEqual = 3, Greater = 4, GreaterEqual = 5 };
enum class PatternKind : std::uint8_t { Like = 0, Glob = 1 };

struct ExprTree;
using Child = sql::Box<ExprTree>;
using TreeList = std::vector<ExprTree>;

struct ComparisonEntry {
  std::optional<Affinity> affinity;
  Collation collation;
};

struct ExprTree {
  struct Column {
    std::uint64_t position = 0;
  };
  struct RowOffset {
    std::shared_ptr<const std::vector<std::pair<std::int64_t, std::int64_t>>> directory;
    Child rowid;
  };
  struct Literal {
    OwnedDatum datum;
  };
  struct Parameter {
    physical::params::SharedSlots slots;
    std::uint32_t number = 0;
  };
  struct External {
    TreeList arguments;
    ScalarBody body;
  };
  struct Raise {
    std::string message;
    Child computed;  // may be empty
    std::int32_t code = 0;
    std::uint8_t unwind = 0;
  };
  struct Arith {
    Child left, right;
    ArithOp op = ArithOp::Add;
  };
  struct Compare {
    Child left, right;
    CompareOp op = CompareOp::Equal;
  };
  struct AffinityCompare {
    Collation collation;
    Child left, right;
    CompareOp op = CompareOp::Equal;
    std::optional<Affinity> affinity;
  };
  struct And {
    Child left, right;
  };
  struct Or {
    Child left, right;
  };
  struct Not {
    Child operand;
  };
  struct IsNull {
    Child operand;
  };
  struct NotNull {
    Child operand;
  };
  struct Length {
    Child operand;
  };
  struct Function {
    TreeList arguments;
    Collation collation;
    sql::ScalarFunction function = sql::ScalarFunction::Abs;
    physical::params::ScalarContext context;
  };
  struct Math {
    TreeList arguments;
    sql::MathFunction function = sql::MathFunction::Acos;
  };
  struct Time {
    TreeList arguments;
    double now = 0;
    sql::DateTimeFunction function = sql::DateTimeFunction::Date;
    // What the call is part of when that must have one value for a row ("a
    // generated column", "an index", "a CHECK constraint"): a call that reads
    // the clock then fails. Empty elsewhere.
    std::string_view pure_use;
  };
  struct GeneralArith {
    Child left, right;
    std::uint64_t length_limit = 0;
    sql::BinaryOp op = sql::BinaryOp::Divide;
  };
  struct Json {
    TreeList arguments;
    sql::JsonFunction function = sql::JsonFunction::Json;
  };
  struct Unary {
    Child operand;
    sql::UnaryOp op = sql::UnaryOp::Negate;
  };
  struct Cast {
    Child operand;
    Affinity target = Affinity::Blob;
  };
  struct ApplyAffinity {
    Child operand;
    Affinity affinity = Affinity::Blob;
    bool to_real = false;
  };
  struct Is {
    Collation collation;
    Child left, right;
    bool negated = false;
    std::optional<Affinity> affinity;
  };
  struct Between {
    Collation low_collation, high_collation;
    Child operand, low, high;
    bool negated = false;
    std::optional<Affinity> low_affinity, high_affinity;
  };
  struct In {
    TreeList items;
    Collation collation;
    Child operand;
    bool negated = false;
    std::optional<Affinity> affinity;
  };
  struct Case {
    std::vector<std::pair<ExprTree, ExprTree>> arms;
    std::vector<ComparisonEntry> comparisons;  // one per arm with a base operand
    Child operand;                             // may be empty
    Child otherwise;                           // may be empty
  };
  struct Pattern {
    Child escape;  // may be empty
    Child operand, pattern;
    bool negated = false;
    PatternKind kind = PatternKind::Like;
    bool case_sensitive_like = false;
  };

  using Node = std::variant<Column, RowOffset, Literal, Parameter, External, Raise, Arith, Compare, AffinityCompare,
                            And, Or, Not, IsNull, NotNull, Length, Function, Math, Time, GeneralArith, Json, Unary,
                            Cast, ApplyAffinity, Is, Between, In, Case, Pattern>;
  Node node;

  template <class T>
    requires sql::kIsAlternative<std::remove_cvref_t<T>, Node>
  ExprTree(T&& alternative) : node(std::forward<T>(alternative)) {}  // NOLINT: a tree is its node

  static ExprTree column(std::uint64_t position) { return Column{position}; }
  static ExprTree literal(OwnedDatum datum) { return Literal{std::move(datum)}; }

  // Whether two trees are the same expression: columns by position, literals
  // under the datum order (1 equals 1.0), arithmetic and comparisons by
  // operator and operands. Every other form is unequal, even to itself.
  static bool equals(const ExprTree& a, const ExprTree& b);
};

// A node's value: an owned datum, or a datum that is inline (NULL, integer,
// real) or borrows bytes from the batch it was read from.
class Computed {
 public:
  Computed() = default;
  static Computed borrowed(Datum datum) { return Computed(datum); }
  static Computed owned(OwnedDatum datum) {
    Computed c;
    c.owned_ = std::move(datum);
    c.is_owned_ = true;
    return c;
  }
  static Computed integer(std::int64_t v) { return Computed(Datum::integer(v)); }
  static Computed real(double v) { return Computed(Datum::real(v)); }
  static Computed null() { return Computed(); }
  // Takes a Value's content: numbers inline, text and blob owned (as UTF-8).
  static Computed from_value(const Value& value);

  Datum get() const { return is_owned_ ? owned_.view() : datum_; }
  bool is_null() const { return get().is_null(); }
  std::optional<std::int64_t> as_int() const {
    const Datum d = get();
    return d.is_integer() ? std::optional(d.as_integer()) : std::nullopt;
  }
  OwnedDatum into_owned() && { return is_owned_ ? std::move(owned_) : OwnedDatum::from_datum(datum_); }

 private:
  explicit Computed(Datum d) : datum_(d) {}
  Datum datum_;
  OwnedDatum owned_;
  bool is_owned_ = false;
};

struct JsonComputed {
  Computed value;
  bool json = false;
};

class Eval {
 public:
  virtual ~Eval() = default;
  virtual Result<Computed> value(const Batch& batch, std::uint64_t row) const = 0;
  // The column of a plain column reference.
  virtual std::optional<std::uint64_t> column_index() const { return std::nullopt; }
  // The value with a flag saying it is JSON made by a JSON function.
  virtual Result<JsonComputed> json_value(const Batch& batch, std::uint64_t row) const;
  // The node's name, for tests of what compilation picked.
  virtual std::string_view name() const = 0;
  // Appends the physical rows of the batch whose value is true to `selected`,
  // all at once; false (nothing appended) when the node has no batch plan.
  virtual Result<bool> select_batch(const Batch&, std::vector<std::uint32_t>&) const { return false; }
  // Appends the value of every logical row of the batch to `out`, all at
  // once; values that own bytes are kept in `held`, which never moves them,
  // for as long as `out` is read. False (nothing appended) when the node has
  // no batch plan.
  virtual Result<bool> values_batch(const Batch&, std::vector<Datum>&, std::deque<Computed>&) const { return false; }
  // The value over one row given as one datum a column (a column past its
  // end reads NULL), written to `out` without a batch around the row; false
  // (nothing written) when the node has no such plan.
  virtual Result<bool> value_over(std::span<const Datum>, OwnedDatum&) const { return false; }
};
using EvalPtr = std::unique_ptr<Eval>;

// The evaluator of a tree; a predicate whose shape has a batch plan carries it
// beside the row-by-row nodes.
Result<EvalPtr> compile(const ExprTree& tree, std::span<const std::uint8_t> kinds);
// The row-by-row nodes alone.
Result<EvalPtr> compile_rows(const ExprTree& tree, std::span<const std::uint8_t> kinds);
Result<std::vector<EvalPtr>> compile_list(std::span<const ExprTree> trees, std::span<const std::uint8_t> kinds);
std::uint8_t static_type(const ExprTree& tree, std::span<const std::uint8_t> kinds);

}  // namespace qv::exec::expr::tree

namespace qv::exec::expr {

// A borrowed Value over a datum's bytes; it lives no longer than the datum's owner.
Value value_of(const Datum& datum);
// NULL has none; numbers by != 0; text and blob by their numeric prefix.
std::optional<bool> truth(const Datum& datum);
double numeric(const Datum& datum);
// The three-operator arithmetic of the integer and generic arithmetic nodes.
tree::Computed arith(tree::ArithOp op, const Datum& a, const Datum& b);

// `a op b` for integers; none when it overflows.
inline std::optional<std::int64_t> int_op(tree::ArithOp op, std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  bool overflow = false;
  switch (op) {
    case tree::ArithOp::Add: overflow = __builtin_add_overflow(a, b, &r); break;
    case tree::ArithOp::Subtract: overflow = __builtin_sub_overflow(a, b, &r); break;
    case tree::ArithOp::Multiply: overflow = __builtin_mul_overflow(a, b, &r); break;
  }
  if (overflow) return std::nullopt;
  return r;
}

// `a op b` for reals.
inline double real_op(tree::ArithOp op, double a, double b) {
  switch (op) {
    case tree::ArithOp::Add: return a + b;
    case tree::ArithOp::Subtract: return a - b;
    case tree::ArithOp::Multiply: return a * b;
  }
  return 0;
}

}  // namespace qv::exec::expr
