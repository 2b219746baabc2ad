#include "exec/expr/vector_filter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "exec/expr/like_match.h"
#include "exec/expr/nodes.h"
#include "exec/expr/vector_arith.h"
#include "exec/expr/vector_functions.h"
#include "scalar/pattern.h"
#include "value/compare.h"

namespace qv::exec::expr::vector_filter {
namespace {

using tree::Computed;
using tree::Eval;
using tree::EvalPtr;
using tree::ExprTree;
using E = ExprTree;

// A row's truth: false, true or NULL.
enum Truth : std::uint8_t { kFalse = 0, kTrue = 1, kNull = 2 };

Truth truth_of(const Datum& d) {
  const std::optional<bool> t = truth(d);
  return !t ? kNull : *t ? kTrue : kFalse;
}

Truth truth_of(bool b) { return b ? kTrue : kFalse; }

// The logical rows a step evaluates, and the values it made for them. Values
// that own bytes are held in a deque, which never moves what it holds.
using Rows = std::span<const std::uint32_t>;

using vector_arith::Lane;

// The physical row of a logical one.
std::uint64_t physical_of(const Batch& batch, std::uint32_t r) {
  if (!batch.selection) return r;
  return r < batch.selection->size() ? (*batch.selection)[r] : 0;
}

// An integer slot of a vector without NULLs, as Vector::at reads it.
std::int64_t int_slot(const Vector::Ints& ints, std::uint64_t slot) {
  const std::size_t w = ints.width;
  if (w != 1 && w != 2 && w != 4 && w != 8) return batch::read_slot(ints.data, ints.data.size(), w, ints.base, slot);
  if (slot >= ints.data.size() / w) return 0;
  const std::uint64_t raw = bytes::load_le(ints.data.data() + slot * w, w);
  if (ints.base != 0) return static_cast<std::int64_t>(static_cast<std::uint64_t>(ints.base) + raw);
  const unsigned shift = static_cast<unsigned>(64 - 8 * w);
  return shift == 0 ? static_cast<std::int64_t>(raw) : static_cast<std::int64_t>(raw << shift) >> shift;
}

// Whether a text or blob vector's slots hold a whole offset and length each
// (the widths a leaf writes), which bytes_slot reads.
bool whole_slots(const Vector::Bytes& v) { return v.width == 4 || v.width >= 8; }

// The bytes of a text or blob slot of whole_slots, as Vector::at reads them;
// none for a slot past the vector (which reads NULL).
std::optional<ByteSpan> bytes_slot(const Vector::Bytes& v, std::uint64_t slot) {
  const std::size_t w = v.width;
  if (slot >= v.data.size() / w) return std::nullopt;
  const std::uint8_t* at = v.data.data() + slot * w;
  const std::size_t part = w >= 8 ? 4 : 2;
  const std::uint64_t offset = bytes::load_le(at, part);
  const std::uint64_t length = bytes::load_le(at + part, part);
  if (offset > v.heap.size() || v.heap.size() - offset < length) return ByteSpan();
  return v.heap.subspan(offset, length);
}

// A column's value at a physical row, the typed forms a scan gives read in place.
Result<Datum> column_at(const Vector& v, std::uint64_t physical) {
  if (const auto* ints = std::get_if<Vector::Ints>(&v.form()); ints && !ints->classes)
    return Datum::integer(int_slot(*ints, physical));
  if (const auto* b = std::get_if<Vector::Bytes>(&v.form()); b && whole_slots(*b)) {
    const std::optional<ByteSpan> body = bytes_slot(*b, physical);
    if (!body) return Datum::null();
    return b->text ? Datum::text(*body) : Datum::blob(*body);
  }
  return v.at(physical);
}

class ValueStep {
 public:
  virtual ~ValueStep() = default;
  virtual Result<void> fill(const Batch& batch, Rows rows, Lane& out) const = 0;
  // A lane of its own holding the step's values over the rows.
  Result<Lane> lane(const Batch& batch, Rows rows) const {
    Lane out;
    out.values.reserve(rows.size());
    QV_TRY_VOID(fill(batch, rows, out));
    return out;
  }
  // Whether the step and all below it compute a value from a row's columns
  // alone, which one() then gives.
  virtual bool over_columns() const { return false; }
  // The value over one row given as one datum a column; a value that owns
  // bytes is kept in `kept`, whose values' bytes stay where they are.
  virtual Result<Datum> one(std::span<const Datum>, std::vector<Computed>&) const { return Datum::null(); }
  // The column a plain column step reads.
  virtual std::optional<std::uint64_t> column() const { return std::nullopt; }
  // The datum of a constant step.
  virtual std::optional<Datum> constant() const { return std::nullopt; }
};

// An operand of a step over one row, read in place when it is a column or a
// constant (most operands are), else through its own step.
class Operand {
 public:
  explicit Operand(const ValueStep& step) : step_(step), column_(step.column()), constant_(step.constant()) {}
  Result<Datum> read(std::span<const Datum> row, std::vector<Computed>& kept) const {
    if (column_) return *column_ < row.size() ? row[*column_] : Datum::null();
    if (constant_) return *constant_;
    return step_.one(row, kept);
  }
  // Whether read() looks at the row alone, never failing.
  bool in_place() const { return column_ || constant_; }
  Datum in_place_value(std::span<const Datum> row) const {
    if (column_) return *column_ < row.size() ? row[*column_] : Datum::null();
    return *constant_;
  }

 private:
  const ValueStep& step_;
  std::optional<std::uint64_t> column_;
  std::optional<Datum> constant_;
};
using ValuePtr = std::unique_ptr<ValueStep>;

class TruthStep {
 public:
  virtual ~TruthStep() = default;
  // One truth per row of `rows`, appended to `out`.
  virtual Result<void> fill(const Batch& batch, Rows rows, std::vector<std::uint8_t>& out) const = 0;
};
using TruthPtr = std::unique_ptr<TruthStep>;

// Any sub-expression, evaluated row by row.
class RowValues final : public ValueStep {
 public:
  explicit RowValues(EvalPtr eval) : eval_(std::move(eval)) {}
  Result<void> fill(const Batch& batch, Rows rows, Lane& out) const override {
    for (const std::uint32_t r : rows) {
      QV_TRY(Computed c, eval_->value(batch, r));
      out.hold(std::move(c));
    }
    return {};
  }

 private:
  EvalPtr eval_;
};

class ColumnValues final : public ValueStep {
 public:
  explicit ColumnValues(std::uint64_t index) : index_(index) {}
  Result<void> fill(const Batch& batch, Rows rows, Lane& out) const override {
    if (index_ >= batch.width()) {
      out.values.insert(out.values.end(), rows.size(), Datum::null());
      return {};
    }
    const Vector& column = batch.columns[index_];
    out.values.reserve(out.values.size() + rows.size());
    if (const auto* ints = std::get_if<Vector::Ints>(&column.form()); ints && !ints->classes) {
      Datum* to = out.extend(rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) to[i] = Datum::integer(int_slot(*ints, physical_of(batch, rows[i])));
      return {};
    }
    if (const auto* b = std::get_if<Vector::Bytes>(&column.form()); b && whole_slots(*b)) {
      Datum* to = out.extend(rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::optional<ByteSpan> body = bytes_slot(*b, physical_of(batch, rows[i]));
        if (body) to[i] = b->text ? Datum::text(*body) : Datum::blob(*body);
      }
      return {};
    }
    return batch.gather(index_, rows, std::span<Datum>(out.extend(rows.size()), rows.size()));
  }
  bool over_columns() const override { return true; }
  Result<Datum> one(std::span<const Datum> row, std::vector<Computed>&) const override {
    return index_ < row.size() ? row[index_] : Datum::null();
  }
  std::optional<std::uint64_t> column() const override { return index_; }

 private:
  std::uint64_t index_;
};

class ConstantValues final : public ValueStep {
 public:
  explicit ConstantValues(OwnedDatum datum) : datum_(std::move(datum)) {}
  Result<void> fill(const Batch&, Rows rows, Lane& out) const override {
    out.values.insert(out.values.end(), rows.size(), datum_.view());
    return {};
  }
  bool over_columns() const override { return true; }
  Result<Datum> one(std::span<const Datum>, std::vector<Computed>&) const override { return datum_.view(); }
  // The view of the datum this step holds for its life.
  std::optional<Datum> constant() const override { return datum_.view(); }
  const OwnedDatum& datum() const { return datum_; }

 private:
  OwnedDatum datum_;
};

// +, - and * over the operands' lanes (see vector_arith).
class ArithValues final : public ValueStep {
 public:
  ArithValues(ValuePtr left, ValuePtr right, tree::ArithOp op)
      : left_(std::move(left)), right_(std::move(right)), op_(op), a_(*left_), b_(*right_) {}
  Result<void> fill(const Batch& batch, Rows rows, Lane& out) const override {
    QV_TRY(const Lane a, left_->lane(batch, rows));
    QV_TRY(const Lane b, right_->lane(batch, rows));
    vector_arith::arith(op_, a, b, out);
    return {};
  }
  bool over_columns() const override { return left_->over_columns() && right_->over_columns(); }
  Result<Datum> one(std::span<const Datum> row, std::vector<Computed>& kept) const override {
    if (a_.in_place() && b_.in_place())
      return vector_arith::arith_pair(op_, a_.in_place_value(row), b_.in_place_value(row));
    QV_TRY(const Datum a, a_.read(row, kept));
    QV_TRY(const Datum b, b_.read(row, kept));
    return vector_arith::arith_pair(op_, a, b);
  }

 private:
  ValuePtr left_, right_;
  tree::ArithOp op_;
  Operand a_, b_;
};

// Integer / and % by a constant other than 0 and -1 (which cannot overflow);
// any other left operand goes through the row evaluator.
class ByConstantValues final : public ValueStep {
 public:
  ByConstantValues(ValuePtr left, std::int64_t constant, bool divide, EvalPtr row)
      : left_(std::move(left)), constant_(constant), divide_(divide), row_(std::move(row)), a_(*left_) {}
  Result<void> fill(const Batch& batch, Rows rows, Lane& out) const override {
    QV_TRY(const Lane a, left_->lane(batch, rows));
    const std::size_t start = out.values.size();
    Datum* to = out.extend(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Datum x = a.values[i];
      if (x.is_integer()) {
        to[i] = Datum::integer(divide_ ? x.as_integer() / constant_ : x.as_integer() % constant_);
      } else if (!x.is_null()) {
        QV_TRY(Computed c, row_->value(batch, rows[i]));
        out.hold_at(start + i, std::move(c));
      }
    }
    return {};
  }
  bool over_columns() const override { return left_->over_columns(); }
  Result<Datum> one(std::span<const Datum> row, std::vector<Computed>& kept) const override {
    QV_TRY(const Datum x, a_.read(row, kept));
    if (x.is_integer()) return Datum::integer(divide_ ? x.as_integer() / constant_ : x.as_integer() % constant_);
    if (x.is_null()) return Datum::null();
    // No length limit: it bounds || alone.
    QV_TRY(Computed c, nodes::general(x, Datum::integer(constant_), 0,
                                      divide_ ? sql::BinaryOp::Divide : sql::BinaryOp::Modulo));
    return c.get();  // a number or NULL
  }

 private:
  ValuePtr left_;
  std::int64_t constant_;
  bool divide_;
  EvalPtr row_;
  Operand a_;
};

// / and % by any right operand, and ||, over the operands' lanes (see
// vector_arith).
class GeneralValues final : public ValueStep {
 public:
  GeneralValues(ValuePtr left, ValuePtr right, sql::BinaryOp op, std::uint64_t length_limit)
      : left_(std::move(left)), right_(std::move(right)), op_(op), length_limit_(length_limit), a_(*left_),
        b_(*right_) {}
  Result<void> fill(const Batch& batch, Rows rows, Lane& out) const override {
    QV_TRY(const Lane a, left_->lane(batch, rows));
    QV_TRY(const Lane b, right_->lane(batch, rows));
    if (op_ == sql::BinaryOp::Concat) return vector_arith::concat(a, b, length_limit_, out);
    return vector_arith::divide(op_, a, b, length_limit_, out);
  }
  bool over_columns() const override { return left_->over_columns() && right_->over_columns(); }
  Result<Datum> one(std::span<const Datum> row, std::vector<Computed>& kept) const override {
    QV_TRY(const Datum a, a_.read(row, kept));
    QV_TRY(const Datum b, b_.read(row, kept));
    QV_TRY(Computed c, op_ == sql::BinaryOp::Concat ? vector_arith::concat_pair(a, b, length_limit_)
                                                     : vector_arith::divide_pair(op_, a, b, length_limit_));
    kept.push_back(std::move(c));
    return kept.back().get();
  }

 private:
  ValuePtr left_, right_;
  sql::BinaryOp op_;
  std::uint64_t length_limit_;
  Operand a_, b_;
};

// length() or octet_length() over its argument's lane (see vector_functions).
class FunctionValues final : public ValueStep {
 public:
  FunctionValues(ValuePtr operand, sql::ScalarFunction function)
      : operand_(std::move(operand)), function_(function), x_(*operand_) {}
  Result<void> fill(const Batch& batch, Rows rows, Lane& out) const override {
    QV_TRY(const Lane x, operand_->lane(batch, rows));
    vector_functions::apply(function_, x, out);
    return {};
  }
  bool over_columns() const override { return operand_->over_columns(); }
  Result<Datum> one(std::span<const Datum> row, std::vector<Computed>& kept) const override {
    QV_TRY(const Datum x, x_.read(row, kept));
    return vector_functions::one(function_, x);  // an integer or NULL
  }

 private:
  ValuePtr operand_;
  sql::ScalarFunction function_;
  Operand x_;
};

// Any predicate, evaluated row by row.
class RowTruth final : public TruthStep {
 public:
  explicit RowTruth(EvalPtr eval) : eval_(std::move(eval)) {}
  Result<void> fill(const Batch& batch, Rows rows, std::vector<std::uint8_t>& out) const override {
    for (const std::uint32_t r : rows) {
      QV_TRY(Computed c, eval_->value(batch, r));
      out.push_back(truth_of(c.get()));
    }
    return {};
  }

 private:
  EvalPtr eval_;
};

// Affinities under which two integers compare as integers.
bool keeps_integers(const std::optional<Affinity>& affinity) {
  return !affinity || *affinity == Affinity::Blob || *affinity == Affinity::Numeric || *affinity == Affinity::Integer;
}

// Affinities that leave a text as it is.
bool keeps_texts(const std::optional<Affinity>& affinity) {
  return !affinity || *affinity == Affinity::Blob || *affinity == Affinity::Text;
}

bool number(const Datum& d) { return d.is_integer() || d.is_real(); }

std::weak_ordering ordering_of(compare::SqlOrdering o) {
  return o == compare::SqlOrdering::Less    ? std::weak_ordering::less
         : o == compare::SqlOrdering::Equal ? std::weak_ordering::equivalent
                                            : std::weak_ordering::greater;
}

// How a comparison decides a pair of values: in the plain form every pair
// compares by the datum order; with an affinity, pairs of numbers under one
// that keeps them, pairs of reals under REAL and pairs of texts under one
// that keeps texts compare in place (texts under their collation), the rest
// through the row evaluator.
class CompareRule {
 public:
  CompareRule(tree::CompareOp op, bool plain, Collation collation, std::optional<Affinity> affinity, EvalPtr row)
      : op_(op), plain_(plain), collation_(collation), integers_(keeps_integers(affinity)),
        reals_(integers_ || affinity == Affinity::Real), texts_(keeps_texts(affinity)), row_(std::move(row)) {}

  Result<std::uint8_t> decide(const Datum& x, const Datum& y, const Batch& batch, std::uint32_t r) const {
    if (x.is_null() || y.is_null()) return kNull;
    if (x.is_integer() && y.is_integer() && integers_) return truth_of(nodes::holds(op_, x.as_integer() <=> y.as_integer()));
    if (plain_ || (integers_ && number(x) && number(y)) || (reals_ && x.is_real() && y.is_real()))
      return truth_of(nodes::holds(op_, Datum::compare(x, y)));
    if (x.is_text() && y.is_text() && texts_ && collation_ == Collation::Binary)
      return truth_of(nodes::holds(op_, Datum::compare(x, y)));
    if (x.is_text() && y.is_text() && texts_) {
      const compare::SqlOrdering o = compare::compare_sql(value_of(x), value_of(y), collation_);
      return o == compare::SqlOrdering::Null ? kNull : truth_of(nodes::holds(op_, ordering_of(o)));
    }
    QV_TRY(Computed c, row_->value(batch, r));
    return truth_of(c.get());
  }

  tree::CompareOp op() const { return op_; }
  // Whether two integers compare as integers.
  bool integers() const { return plain_ || integers_; }
  // Whether two reals compare as reals.
  bool reals() const { return plain_ || reals_; }
  // Whether two texts compare by their bytes.
  bool binary_texts() const { return (plain_ || texts_) && collation_ == Collation::Binary; }

 private:
  tree::CompareOp op_;
  bool plain_;
  Collation collation_;
  bool integers_, reals_, texts_;
  EvalPtr row_;
};

class CompareTruth final : public TruthStep {
 public:
  CompareTruth(ValuePtr left, ValuePtr right, CompareRule rule)
      : left_(std::move(left)), right_(std::move(right)), rule_(std::move(rule)) {}
  Result<void> fill(const Batch& batch, Rows rows, std::vector<std::uint8_t>& out) const override {
    QV_TRY(const Lane a, left_->lane(batch, rows));
    QV_TRY(const Lane b, right_->lane(batch, rows));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      QV_TRY(const std::uint8_t t, rule_.decide(a.values[i], b.values[i], batch, rows[i]));
      out.push_back(t);
    }
    return {};
  }

 private:
  ValuePtr left_, right_;
  CompareRule rule_;
};

// Any value against a constant: the value's lane filled, integers compared
// with an integer constant in place, every other pair through the rule.
class ValueConstantTruth final : public TruthStep {
 public:
  ValueConstantTruth(ValuePtr value, OwnedDatum constant, CompareRule rule)
      : value_(std::move(value)), constant_(std::move(constant)), rule_(std::move(rule)) {}
  Result<void> fill(const Batch& batch, Rows rows, std::vector<std::uint8_t>& out) const override {
    const Datum c = constant_.view();
    if (c.is_null()) {
      out.insert(out.end(), rows.size(), kNull);
      return {};
    }
    QV_TRY(const Lane a, value_->lane(batch, rows));
    const bool integers = c.is_integer() && rule_.integers();
    const std::int64_t k = integers ? c.as_integer() : 0;
    out.reserve(out.size() + rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Datum x = a.values[i];
      if (integers && x.is_integer()) {
        out.push_back(truth_of(nodes::holds(rule_.op(), x.as_integer() <=> k)));
        continue;
      }
      QV_TRY(const std::uint8_t t, rule_.decide(x, c, batch, rows[i]));
      out.push_back(t);
    }
    return {};
  }

 private:
  ValuePtr value_;
  OwnedDatum constant_;
  CompareRule rule_;
};

// The operator that holds with its operands swapped: c < x is x > c.
tree::CompareOp swapped(tree::CompareOp op) {
  switch (op) {
    case tree::CompareOp::Less: return tree::CompareOp::Greater;
    case tree::CompareOp::LessEqual: return tree::CompareOp::GreaterEqual;
    case tree::CompareOp::Greater: return tree::CompareOp::Less;
    case tree::CompareOp::GreaterEqual: return tree::CompareOp::LessEqual;
    default: return op;
  }
}

// Appends, for each row, whether `order(row)` (an ordering of the row's value
// against a constant) satisfies the operator; one loop per operator.
template <class Order>
void push_holds(tree::CompareOp op, Rows rows, std::vector<std::uint8_t>& out, Order&& order) {
  const std::size_t start = out.size();
  out.resize(start + rows.size());
  std::uint8_t* to = out.data() + start;
  auto each = [&](auto&& test) {
    for (std::size_t i = 0; i < rows.size(); ++i) to[i] = test(order(rows[i])) ? kTrue : kFalse;
  };
  switch (op) {
    case tree::CompareOp::Equal: each([](auto o) { return o == 0; }); break;
    case tree::CompareOp::NotEqual: each([](auto o) { return o != 0; }); break;
    case tree::CompareOp::Less: each([](auto o) { return o < 0; }); break;
    case tree::CompareOp::LessEqual: each([](auto o) { return o <= 0; }); break;
    case tree::CompareOp::Greater: each([](auto o) { return o > 0; }); break;
    case tree::CompareOp::GreaterEqual: each([](auto o) { return o >= 0; }); break;
  }
}

// A column against a constant, the column being on the left (a constant on
// the left comes with its operator swapped): integer and text slots compared
// where they lie, one loop per operator; any other vector, constant or row
// through the comparison's rule.
class ColumnConstantTruth final : public TruthStep {
 public:
  ColumnConstantTruth(std::uint64_t column, OwnedDatum constant, CompareRule rule)
      : column_(column), constant_(std::move(constant)), rule_(std::move(rule)) {}
  Result<void> fill(const Batch& batch, Rows rows, std::vector<std::uint8_t>& out) const override {
    const Datum c = constant_.view();
    if (c.is_null() || column_ >= batch.width()) {
      out.insert(out.end(), rows.size(), kNull);
      return {};
    }
    const Vector& column = batch.columns[column_];
    if (const auto* ints = std::get_if<Vector::Ints>(&column.form());
        ints && !ints->classes && c.is_integer() && rule_.integers()) {
      const std::int64_t k = c.as_integer();
      if (ints->width == 8 && ints->base == 0 && !batch.selection) {
        // Plain 8-byte integers, read straight from the slots.
        const std::uint64_t slots = ints->data.size() / 8;
        const std::uint8_t* data = ints->data.data();
        push_holds(rule_.op(), rows, out, [&](std::uint32_t r) {
          const std::int64_t v = r < slots ? static_cast<std::int64_t>(bytes::load_le64(data + std::size_t{r} * 8)) : 0;
          return v <=> k;
        });
      } else {
        push_holds(rule_.op(), rows, out,
                   [&](std::uint32_t r) { return int_slot(*ints, physical_of(batch, r)) <=> k; });
      }
      return {};
    }
    if (const auto* reals = std::get_if<Vector::Reals>(&column.form());
        reals && !reals->classes && c.is_real() && rule_.reals()) {
      // Reals against a real: a slot past the vector reads 0.0, as Vector::at reads it.
      const double k = c.as_real();
      const std::uint64_t slots = reals->data.size() / 8;
      const std::uint8_t* data = reals->data.data();
      push_holds(rule_.op(), rows, out, [&](std::uint32_t r) {
        const std::uint64_t at = physical_of(batch, r);
        const double v = at < slots ? std::bit_cast<double>(bytes::load_le64(data + at * 8)) : 0.0;
        return v < k ? std::weak_ordering::less : v > k ? std::weak_ordering::greater : std::weak_ordering::equivalent;
      });
      return {};
    }
    if (const auto* b = std::get_if<Vector::Bytes>(&column.form());
        b && b->text && whole_slots(*b) && c.is_text() && rule_.binary_texts()) {
      const ByteSpan k = c.bytes();
      const bool equality = rule_.op() == tree::CompareOp::Equal || rule_.op() == tree::CompareOp::NotEqual;
      const bool negated = rule_.op() == tree::CompareOp::NotEqual;
      for (const std::uint32_t r : rows) {
        const std::optional<ByteSpan> body = bytes_slot(*b, physical_of(batch, r));
        if (!body) {
          out.push_back(kNull);
        } else if (equality) {
          const bool same = body->size() == k.size() && (k.empty() || std::memcmp(body->data(), k.data(), k.size()) == 0);
          out.push_back(truth_of(same != negated));
        } else {
          out.push_back(truth_of(nodes::holds(rule_.op(), Datum::compare(Datum::text(*body), c))));
        }
      }
      return {};
    }
    for (const std::uint32_t r : rows) {
      QV_TRY(const Datum x, column_at(column, physical_of(batch, r)));
      QV_TRY(const std::uint8_t t, rule_.decide(x, c, batch, r));
      out.push_back(t);
    }
    return {};
  }

 private:
  std::uint64_t column_;
  OwnedDatum constant_;
  CompareRule rule_;
};

// AND and OR: the right side is evaluated only on the rows the left side
// does not decide, as the row evaluator does.
class LogicTruth final : public TruthStep {
 public:
  LogicTruth(TruthPtr left, TruthPtr right, bool conjunction)
      : left_(std::move(left)), right_(std::move(right)), conjunction_(conjunction) {}
  Result<void> fill(const Batch& batch, Rows rows, std::vector<std::uint8_t>& out) const override {
    const std::size_t start = out.size();
    QV_TRY_VOID(left_->fill(batch, rows, out));
    const std::uint8_t decided = conjunction_ ? kFalse : kTrue;
    std::vector<std::uint32_t> open;
    std::vector<std::uint32_t> at;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (out[start + i] == decided) continue;
      open.push_back(rows[i]);
      at.push_back(static_cast<std::uint32_t>(start + i));
    }
    if (open.empty()) return {};
    std::vector<std::uint8_t> right;
    right.reserve(open.size());
    QV_TRY_VOID(right_->fill(batch, open, right));
    for (std::size_t j = 0; j < open.size(); ++j) {
      std::uint8_t& t = out[at[j]];
      const std::uint8_t r = right[j];
      if (r == decided) t = decided;
      else if (r == kNull || t == kNull) t = kNull;
      else t = conjunction_ ? kTrue : kFalse;
    }
    return {};
  }

 private:
  TruthPtr left_, right_;
  bool conjunction_;
};

class NotTruth final : public TruthStep {
 public:
  explicit NotTruth(TruthPtr operand) : operand_(std::move(operand)) {}
  Result<void> fill(const Batch& batch, Rows rows, std::vector<std::uint8_t>& out) const override {
    const std::size_t start = out.size();
    QV_TRY_VOID(operand_->fill(batch, rows, out));
    for (std::size_t i = start; i < out.size(); ++i)
      if (out[i] != kNull) out[i] = out[i] == kTrue ? kFalse : kTrue;
    return {};
  }

 private:
  TruthPtr operand_;
};

class NullTruth final : public TruthStep {
 public:
  NullTruth(ValuePtr operand, bool is_null) : operand_(std::move(operand)), is_null_(is_null) {}
  Result<void> fill(const Batch& batch, Rows rows, std::vector<std::uint8_t>& out) const override {
    QV_TRY(const Lane a, operand_->lane(batch, rows));
    for (const Datum& d : a.values) out.push_back(truth_of(d.is_null() == is_null_));
    return {};
  }

 private:
  ValuePtr operand_;
  bool is_null_;
};

// IS and IS NOT: NULLs and integer pairs in place, the rest row by row.
class IsTruth final : public TruthStep {
 public:
  IsTruth(ValuePtr left, ValuePtr right, bool negated, std::optional<Affinity> affinity, EvalPtr row)
      : left_(std::move(left)), right_(std::move(right)), negated_(negated), integers_(keeps_integers(affinity)),
        row_(std::move(row)) {}
  Result<void> fill(const Batch& batch, Rows rows, std::vector<std::uint8_t>& out) const override {
    QV_TRY(const Lane a, left_->lane(batch, rows));
    QV_TRY(const Lane b, right_->lane(batch, rows));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Datum x = a.values[i];
      const Datum y = b.values[i];
      if (x.is_null() || y.is_null()) {
        out.push_back(truth_of((x.is_null() && y.is_null()) != negated_));
      } else if (x.is_integer() && y.is_integer() && integers_) {
        out.push_back(truth_of((x.as_integer() == y.as_integer()) != negated_));
      } else {
        QV_TRY(Computed c, row_->value(batch, rows[i]));
        out.push_back(truth_of(c.get()));
      }
    }
    return {};
  }

 private:
  ValuePtr left_, right_;
  bool negated_;
  bool integers_;
  EvalPtr row_;
};

// BETWEEN: integers against integer bounds in place, the rest row by row.
class BetweenTruth final : public TruthStep {
 public:
  BetweenTruth(ValuePtr operand, ValuePtr low, ValuePtr high, bool negated, bool integers, EvalPtr row)
      : operand_(std::move(operand)), low_(std::move(low)), high_(std::move(high)), negated_(negated),
        integers_(integers), row_(std::move(row)) {}
  Result<void> fill(const Batch& batch, Rows rows, std::vector<std::uint8_t>& out) const override {
    Lane x, lo, hi;
    QV_TRY_VOID(operand_->fill(batch, rows, x));
    QV_TRY_VOID(low_->fill(batch, rows, lo));
    QV_TRY_VOID(high_->fill(batch, rows, hi));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Datum v = x.values[i];
      if (v.is_null()) {
        out.push_back(kNull);
      } else if (integers_ && v.is_integer() && lo.values[i].is_integer() && hi.values[i].is_integer()) {
        const std::int64_t n = v.as_integer();
        const bool inside = n >= lo.values[i].as_integer() && n <= hi.values[i].as_integer();
        out.push_back(truth_of(inside != negated_));
      } else {
        QV_TRY(Computed c, row_->value(batch, rows[i]));
        out.push_back(truth_of(c.get()));
      }
    }
    return {};
  }

 private:
  ValuePtr operand_, low_, high_;
  bool negated_;
  bool integers_;
  EvalPtr row_;
};

// IN over a list of integer constants (and NULLs): integers looked up in the
// sorted list, the rest row by row.
class InTruth final : public TruthStep {
 public:
  InTruth(ValuePtr operand, std::vector<std::int64_t> items, bool saw_null, bool negated, EvalPtr row)
      : operand_(std::move(operand)), items_(std::move(items)), saw_null_(saw_null), negated_(negated),
        row_(std::move(row)) {
    std::ranges::sort(items_);
  }
  Result<void> fill(const Batch& batch, Rows rows, std::vector<std::uint8_t>& out) const override {
    Lane x;
    QV_TRY_VOID(operand_->fill(batch, rows, x));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Datum v = x.values[i];
      if (v.is_null()) {
        out.push_back(kNull);
      } else if (v.is_integer()) {
        if (std::ranges::binary_search(items_, v.as_integer())) out.push_back(truth_of(!negated_));
        else out.push_back(saw_null_ ? kNull : truth_of(negated_));
      } else {
        QV_TRY(Computed c, row_->value(batch, rows[i]));
        out.push_back(truth_of(c.get()));
      }
    }
    return {};
  }

 private:
  ValuePtr operand_;
  std::vector<std::int64_t> items_;
  bool saw_null_, negated_;
  EvalPtr row_;
};

// LIKE or GLOB against a constant pattern without ESCAPE: texts through the
// byte matcher of the common shapes (prefix, suffix, contains, exact; LIKE
// with ASCII case folding unless case_sensitive_like, GLOB without), every
// other row row by row.
class PatternTruth final : public TruthStep {
 public:
  PatternTruth(ValuePtr operand, OwnedDatum pattern, bool like, bool negated, bool fold, EvalPtr row)
      : operand_(std::move(operand)), pattern_(std::move(pattern)), like_(like), negated_(negated), fold_(fold),
        row_(std::move(row)) {
    if (!like_) {
      // A GLOB of the same shapes is the LIKE of its bytes with '*' for '%',
      // matched without folding.
      glob_ = glob_as_like(pattern_.view().bytes());
      fold_ = false;
    }
  }
  Result<void> fill(const Batch& batch, Rows rows, std::vector<std::uint8_t>& out) const override {
    Lane x;
    QV_TRY_VOID(operand_->fill(batch, rows, x));
    const ByteSpan pattern = pattern_.view().bytes();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Datum v = x.values[i];
      if (v.is_null()) {
        out.push_back(kNull);
        continue;
      }
      if ((like_ || glob_) && v.is_text()) {
        const nodes::LikeAnswer quick = nodes::like_match(glob_ ? ByteSpan(*glob_) : pattern, v.bytes(), fold_);
        if (quick != nodes::LikeAnswer::Undecided) {
          out.push_back(truth_of((quick == nodes::LikeAnswer::Match) != negated_));
          continue;
        }
      }
      QV_TRY(Computed c, row_->value(batch, rows[i]));
      out.push_back(truth_of(c.get()));
    }
    return {};
  }

 private:
  // A GLOB pattern with '*' only at its ends and no other wildcard, as LIKE
  // spells it; none for any other pattern.
  static std::optional<ByteVec> glob_as_like(ByteSpan pattern) {
    std::size_t first = 0;
    std::size_t end = pattern.size();
    while (first < end && pattern[first] == '*') ++first;
    while (end > first && pattern[end - 1] == '*') --end;
    for (std::size_t i = first; i < end; ++i) {
      const std::uint8_t c = pattern[i];
      if (c == '*' || c == '?' || c == '[' || c == '%' || c == '_' || c == 0) return std::nullopt;
    }
    ByteVec out(first, '%');
    out.insert(out.end(), pattern.begin() + static_cast<std::ptrdiff_t>(first),
               pattern.begin() + static_cast<std::ptrdiff_t>(end));
    out.insert(out.end(), pattern.size() - end, '%');
    return out;
  }

  ValuePtr operand_;
  OwnedDatum pattern_;
  bool like_, negated_, fold_;
  std::optional<ByteVec> glob_;
  EvalPtr row_;
};

// A call of one argument with a lane kernel; null for any other node.
const E::Function* lane_function(const ExprTree& t) {
  const auto* x = std::get_if<E::Function>(&t.node);
  return x && x->arguments.size() == 1 && vector_functions::has_kernel(x->function) ? x : nullptr;
}

// Whether every node of the tree is one whose evaluation depends on the row
// alone and calls nothing: a batch plan changes the order rows are evaluated
// in, which only such trees may not notice. A computed value's plan may also
// hold ||, whose one failure (a result past the length limit) it meets in
// the order the row evaluator would for each ||.
bool row_pure(const ExprTree& t, bool concat = false) {
  const auto& n = t.node;
  auto pure = [concat](const tree::Child& c) { return !c || row_pure(*c, concat); };
  if (std::holds_alternative<E::Column>(n) || std::holds_alternative<E::Literal>(n) ||
      std::holds_alternative<E::Parameter>(n))
    return true;
  if (auto* x = std::get_if<E::Arith>(&n)) return pure(x->left) && pure(x->right);
  if (auto* x = std::get_if<E::Compare>(&n)) return pure(x->left) && pure(x->right);
  if (auto* x = std::get_if<E::AffinityCompare>(&n)) return pure(x->left) && pure(x->right);
  if (auto* x = std::get_if<E::And>(&n)) return pure(x->left) && pure(x->right);
  if (auto* x = std::get_if<E::Or>(&n)) return pure(x->left) && pure(x->right);
  if (auto* x = std::get_if<E::Not>(&n)) return pure(x->operand);
  if (auto* x = std::get_if<E::IsNull>(&n)) return pure(x->operand);
  if (auto* x = std::get_if<E::NotNull>(&n)) return pure(x->operand);
  if (auto* x = std::get_if<E::Length>(&n)) return pure(x->operand);
  if (auto* x = std::get_if<E::Unary>(&n)) return pure(x->operand);
  if (auto* x = std::get_if<E::Cast>(&n)) return pure(x->operand);
  if (auto* x = std::get_if<E::ApplyAffinity>(&n)) return pure(x->operand);
  if (auto* x = std::get_if<E::GeneralArith>(&n))
    return (concat || x->op != sql::BinaryOp::Concat) && pure(x->left) && pure(x->right);
  if (auto* x = std::get_if<E::Is>(&n)) return pure(x->left) && pure(x->right);
  if (auto* x = std::get_if<E::Between>(&n)) return pure(x->operand) && pure(x->low) && pure(x->high);
  if (auto* x = std::get_if<E::In>(&n))
    return pure(x->operand) && std::ranges::all_of(x->items, [concat](const ExprTree& i) { return row_pure(i, concat); });
  if (auto* x = std::get_if<E::Pattern>(&n)) return pure(x->operand) && pure(x->pattern) && pure(x->escape);
  if (const E::Function* x = lane_function(t)) return row_pure(x->arguments.front(), concat);
  return false;
}

// The general operators with a lane kernel.
bool lane_operator(sql::BinaryOp op) {
  return op == sql::BinaryOp::Divide || op == sql::BinaryOp::Modulo || op == sql::BinaryOp::Concat;
}

std::optional<std::int64_t> integer_literal(const ExprTree& t) {
  const auto* lit = std::get_if<E::Literal>(&t.node);
  if (!lit || lit->datum.kind() != DatumKind::Integer) return std::nullopt;
  return lit->datum.view().as_integer();
}

class Planner {
 public:
  explicit Planner(std::span<const std::uint8_t> kinds) : kinds_(kinds) {}

  Result<ValuePtr> values(const ExprTree& t) {
    const auto& n = t.node;
    if (auto* x = std::get_if<E::Column>(&n)) return ValuePtr(std::make_unique<ColumnValues>(x->position));
    if (auto* x = std::get_if<E::Literal>(&n)) return ValuePtr(std::make_unique<ConstantValues>(x->datum));
    if (auto* x = std::get_if<E::Arith>(&n)) {
      QV_TRY(ValuePtr l, values(*x->left));
      QV_TRY(ValuePtr r, values(*x->right));
      return ValuePtr(std::make_unique<ArithValues>(std::move(l), std::move(r), x->op));
    }
    if (auto* x = std::get_if<E::GeneralArith>(&n)) {
      const auto c = integer_literal(*x->right);
      const bool divide = x->op == sql::BinaryOp::Divide;
      if ((divide || x->op == sql::BinaryOp::Modulo) && c && *c != 0 && *c != -1) {
        QV_TRY(ValuePtr l, values(*x->left));
        QV_TRY(EvalPtr row, tree::compile_rows(t, kinds_));
        return ValuePtr(std::make_unique<ByConstantValues>(std::move(l), *c, divide, std::move(row)));
      }
      if (lane_operator(x->op)) {
        QV_TRY(ValuePtr l, values(*x->left));
        QV_TRY(ValuePtr r, values(*x->right));
        return ValuePtr(std::make_unique<GeneralValues>(std::move(l), std::move(r), x->op, x->length_limit));
      }
    }
    if (const E::Function* x = lane_function(t)) {
      QV_TRY(ValuePtr operand, values(x->arguments.front()));
      return ValuePtr(std::make_unique<FunctionValues>(std::move(operand), x->function));
    }
    QV_TRY(EvalPtr row, tree::compile_rows(t, kinds_));
    return ValuePtr(std::make_unique<RowValues>(std::move(row)));
  }

  // A batch step for the predicate; `covered` turns true when the step is
  // more than the row evaluator over the whole tree.
  Result<TruthPtr> truths(const ExprTree& t, bool& covered) {
    const auto& n = t.node;
    if (auto* x = std::get_if<E::Compare>(&n)) return compare(t, *x->left, *x->right, x->op, true, {}, {}, covered);
    if (auto* x = std::get_if<E::AffinityCompare>(&n))
      return compare(t, *x->left, *x->right, x->op, false, x->collation, x->affinity, covered);
    if (auto* x = std::get_if<E::And>(&n)) return logic(*x->left, *x->right, true, covered);
    if (auto* x = std::get_if<E::Or>(&n)) return logic(*x->left, *x->right, false, covered);
    if (auto* x = std::get_if<E::Not>(&n)) {
      QV_TRY(TruthPtr operand, truths(*x->operand, covered));
      return TruthPtr(std::make_unique<NotTruth>(std::move(operand)));
    }
    if (std::holds_alternative<E::IsNull>(n) || std::holds_alternative<E::NotNull>(n)) {
      const bool is_null = std::holds_alternative<E::IsNull>(n);
      const ExprTree& operand = is_null ? *std::get<E::IsNull>(n).operand : *std::get<E::NotNull>(n).operand;
      QV_TRY(ValuePtr v, values(operand));
      covered = true;
      return TruthPtr(std::make_unique<NullTruth>(std::move(v), is_null));
    }
    if (auto* x = std::get_if<E::Is>(&n)) {
      QV_TRY(ValuePtr l, values(*x->left));
      QV_TRY(ValuePtr r, values(*x->right));
      QV_TRY(EvalPtr row, tree::compile_rows(t, kinds_));
      covered = true;
      return TruthPtr(std::make_unique<IsTruth>(std::move(l), std::move(r), x->negated, x->affinity, std::move(row)));
    }
    if (auto* x = std::get_if<E::Between>(&n)) {
      QV_TRY(ValuePtr v, values(*x->operand));
      QV_TRY(ValuePtr lo, values(*x->low));
      QV_TRY(ValuePtr hi, values(*x->high));
      QV_TRY(EvalPtr row, tree::compile_rows(t, kinds_));
      const bool integers = keeps_integers(x->low_affinity) && keeps_integers(x->high_affinity);
      covered = true;
      return TruthPtr(std::make_unique<BetweenTruth>(std::move(v), std::move(lo), std::move(hi), x->negated,
                                                     integers, std::move(row)));
    }
    if (auto* x = std::get_if<E::In>(&n); x && !x->items.empty() && keeps_integers(x->affinity)) {
      std::vector<std::int64_t> items;
      bool saw_null = false;
      bool constants = true;
      for (const ExprTree& item : x->items) {
        const auto* lit = std::get_if<E::Literal>(&item.node);
        if (lit && lit->datum.kind() == DatumKind::Null) saw_null = true;
        else if (const auto c = integer_literal(item)) items.push_back(*c);
        else constants = false;
      }
      if (constants) {
        QV_TRY(ValuePtr v, values(*x->operand));
        QV_TRY(EvalPtr row, tree::compile_rows(t, kinds_));
        covered = true;
        return TruthPtr(
            std::make_unique<InTruth>(std::move(v), std::move(items), saw_null, x->negated, std::move(row)));
      }
    }
    if (auto* x = std::get_if<E::Pattern>(&n); x && !x->escape) {
      const auto* lit = std::get_if<E::Literal>(&x->pattern->node);
      if (lit && lit->datum.kind() == DatumKind::Text && lit->datum.view().bytes().size() <= pattern::kMaxPatternBytes) {
        QV_TRY(ValuePtr v, values(*x->operand));
        QV_TRY(EvalPtr row, tree::compile_rows(t, kinds_));
        covered = true;
        return TruthPtr(std::make_unique<PatternTruth>(std::move(v), lit->datum, x->kind == tree::PatternKind::Like,
                                                       x->negated, !x->case_sensitive_like, std::move(row)));
      }
    }
    QV_TRY(EvalPtr row, tree::compile_rows(t, kinds_));
    return TruthPtr(std::make_unique<RowTruth>(std::move(row)));
  }

 private:
  Result<TruthPtr> compare(const ExprTree& t, const ExprTree& left, const ExprTree& right, tree::CompareOp op,
                           bool plain, Collation collation, std::optional<Affinity> affinity, bool& covered) {
    EvalPtr row;
    if (!plain) {
      QV_TRY(EvalPtr compiled, tree::compile_rows(t, kinds_));
      row = std::move(compiled);
    }
    covered = true;
    const auto* lc = std::get_if<E::Column>(&left.node);
    const auto* rc = std::get_if<E::Column>(&right.node);
    const auto* ll = std::get_if<E::Literal>(&left.node);
    const auto* rl = std::get_if<E::Literal>(&right.node);
    if (lc && rl)
      return TruthPtr(std::make_unique<ColumnConstantTruth>(
          lc->position, rl->datum, CompareRule(op, plain, collation, affinity, std::move(row))));
    if (ll && rc)
      return TruthPtr(std::make_unique<ColumnConstantTruth>(
          rc->position, ll->datum, CompareRule(swapped(op), plain, collation, affinity, std::move(row))));
    if (rl) {
      QV_TRY(ValuePtr l, values(left));
      return TruthPtr(std::make_unique<ValueConstantTruth>(std::move(l), rl->datum,
                                                           CompareRule(op, plain, collation, affinity, std::move(row))));
    }
    if (ll) {
      QV_TRY(ValuePtr r, values(right));
      return TruthPtr(std::make_unique<ValueConstantTruth>(
          std::move(r), ll->datum, CompareRule(swapped(op), plain, collation, affinity, std::move(row))));
    }
    QV_TRY(ValuePtr l, values(left));
    QV_TRY(ValuePtr r, values(right));
    return TruthPtr(std::make_unique<CompareTruth>(std::move(l), std::move(r),
                                                   CompareRule(op, plain, collation, affinity, std::move(row))));
  }

  Result<TruthPtr> logic(const ExprTree& left, const ExprTree& right, bool conjunction, bool& covered) {
    QV_TRY(TruthPtr l, truths(left, covered));
    QV_TRY(TruthPtr r, truths(right, covered));
    return TruthPtr(std::make_unique<LogicTruth>(std::move(l), std::move(r), conjunction));
  }

  std::span<const std::uint8_t> kinds_;
};

// Batches of fewer rows than this go to the row evaluator: setting a plan's
// steps up costs more than one row's evaluation.
constexpr std::uint64_t kPlannedRows = 2;

// The row-by-row node with its batch plan beside it.
class BatchPredicate final : public Eval {
 public:
  BatchPredicate(EvalPtr row, TruthPtr plan) : row_(std::move(row)), plan_(std::move(plan)) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override { return row_->value(batch, row); }
  Result<tree::JsonComputed> json_value(const Batch& batch, std::uint64_t row) const override {
    return row_->json_value(batch, row);
  }
  std::string_view name() const override { return row_->name(); }
  Result<bool> select_batch(const Batch& batch, std::vector<std::uint32_t>& selected) const override {
    const std::uint64_t n = batch.logical_rows();
    if (n < kPlannedRows) return false;
    std::vector<std::uint32_t> rows(n);
    for (std::uint64_t r = 0; r < n; ++r) rows[r] = static_cast<std::uint32_t>(r);
    std::vector<std::uint8_t> truths;
    truths.reserve(n);
    QV_TRY_VOID(plan_->fill(batch, rows, truths));
    for (std::uint64_t r = 0; r < n; ++r)
      if (truths[r] == kTrue) selected.push_back(static_cast<std::uint32_t>(batch.physical(r)));
    return true;
  }

 private:
  EvalPtr row_;
  TruthPtr plan_;
};

// The row-by-row node of a computed value with its batch plan beside it.
class BatchValue final : public Eval {
 public:
  BatchValue(EvalPtr row, ValuePtr plan)
      : row_(std::move(row)), plan_(std::move(plan)), over_columns_(plan_->over_columns()) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override { return row_->value(batch, row); }
  Result<tree::JsonComputed> json_value(const Batch& batch, std::uint64_t row) const override {
    return row_->json_value(batch, row);
  }
  std::string_view name() const override { return row_->name(); }
  Result<bool> values_batch(const Batch& batch, std::vector<Datum>& out, std::deque<Computed>& held) const override {
    const std::uint64_t n = batch.logical_rows();
    if (n < kPlannedRows) return false;
    std::vector<std::uint32_t> rows(n);
    for (std::uint64_t r = 0; r < n; ++r) rows[r] = static_cast<std::uint32_t>(r);
    Lane lane;
    lane.values.reserve(n);
    QV_TRY_VOID(plan_->fill(batch, rows, lane));
    out.insert(out.end(), lane.values.begin(), lane.values.end());
    // A held value's bytes stay where they are when it moves.
    if (lane.held)
      for (Computed& c : *lane.held) held.push_back(std::move(c));
    return true;
  }
  Result<bool> value_over(std::span<const Datum> row, OwnedDatum& out) const override {
    if (!over_columns_) return false;
    std::vector<Computed> kept;  // allocates only for a value that owns bytes
    QV_TRY(const Datum d, plan_->one(row, kept));
    out = OwnedDatum::from_datum(d);
    return true;
  }

 private:
  EvalPtr row_;
  ValuePtr plan_;
  bool over_columns_;
};

// Arithmetic, || and the calls with a lane kernel over columns and
// constants: the value shapes with a batch plan of their own.
bool lane_value(const ExprTree& t) {
  if (std::holds_alternative<E::Arith>(t.node) || lane_function(t)) return true;
  const auto* x = std::get_if<E::GeneralArith>(&t.node);
  return x && lane_operator(x->op);
}

// The predicate shapes a batch step may answer (Planner::truths): a tree of
// any other kind at its top is answered by the row evaluator alone, so its
// plan is not worth building.
bool predicate_shape(const ExprTree& t) {
  const auto& n = t.node;
  return std::holds_alternative<E::Compare>(n) || std::holds_alternative<E::AffinityCompare>(n) ||
         std::holds_alternative<E::And>(n) || std::holds_alternative<E::Or>(n) || std::holds_alternative<E::Not>(n) ||
         std::holds_alternative<E::IsNull>(n) || std::holds_alternative<E::NotNull>(n) ||
         std::holds_alternative<E::Is>(n) || std::holds_alternative<E::Between>(n) ||
         std::holds_alternative<E::In>(n) || std::holds_alternative<E::Pattern>(n);
}

}  // namespace

Result<EvalPtr> wrap(const ExprTree& tree, std::span<const std::uint8_t> kinds, EvalPtr eval) {
  Planner planner(kinds);
  if (lane_value(tree) && row_pure(tree, true)) {
    QV_TRY(ValuePtr plan, planner.values(tree));
    return EvalPtr(std::make_unique<BatchValue>(std::move(eval), std::move(plan)));
  }
  if (!predicate_shape(tree) || !row_pure(tree)) return eval;
  bool covered = false;
  QV_TRY(TruthPtr plan, planner.truths(tree, covered));
  if (!covered) return eval;
  return EvalPtr(std::make_unique<BatchPredicate>(std::move(eval), std::move(plan)));
}

}  // namespace qv::exec::expr::vector_filter
