/*
 * Evaluates expressions one row at a time. Each node class derives from Eval, owns its operands
 * and answers value(batch, row) by evaluating the operands it needs and combining their results;
 * an operand's failure is passed up in place of a value. NULL travels as an ordinary result, and
 * the logic nodes treat it as a third truth value. general and holds keep the arithmetic and
 * comparison rules that several nodes share. The nodes change nothing in themselves between rows,
 * and the factory functions at the end build them.
 */
#include "exec/expr/nodes.h"

#include <algorithm>

#include "base/budget.h"
#include "exec/real_key.h"
#include "scalar/eval.h"
#include "value/affinity.h"
#include "value/compare.h"
#include "value/encoding.h"
#include "value/numeric.h"

namespace qv::exec::expr::nodes {
namespace {

using tree::Computed;
using tree::Eval;

// Reads one column position, giving NULL when the batch has no such position. The row number
// counts selected rows, so a batch with a selection needs it translated: with selection {3, 7},
// row 1 reads physical row 7.
class ColumnRef final : public Eval {
 public:
  explicit ColumnRef(std::uint64_t index) : index_(index) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    if (index_ >= batch.width()) return Computed::null();
    std::uint64_t physical = row;
    if (batch.selection) physical = row < batch.selection->size() ? (*batch.selection)[row] : 0;
    QV_TRY(Datum d, batch.columns[index_].at(physical));
    return Computed::borrowed(d);
  }
  // Lets code that holds only an Eval recognise a plain column and learn its position.
  std::optional<std::uint64_t> column_index() const override { return index_; }
  std::string_view name() const override { return "ColumnRef"; }

 private:
  std::uint64_t index_;
};

class LiteralNode final : public Eval {
 public:
  explicit LiteralNode(OwnedDatum datum) : datum_(std::move(datum)) {}
  Result<Computed> value(const Batch&, std::uint64_t) const override {
    const Datum d = datum_.view();
    // Text and blobs go out in the owned form; numbers and NULL, which carry no bytes, in the
    // borrowed one.
    return d.has_bytes() ? Computed::owned(datum_) : Computed::borrowed(d);
  }
  std::string_view name() const override { return "Literal"; }

 private:
  OwnedDatum datum_;
};

// Looks the value up at each evaluation, so what counts is what the slots hold then, not what they
// held when the node was built.
class ParamRef final : public Eval {
 public:
  ParamRef(physical::params::SharedSlots slots, std::uint32_t number) : slots_(std::move(slots)), number_(number) {}
  Result<Computed> value(const Batch&, std::uint64_t) const override {
    // Slots a holder left half-changed would give silent wrong answers.
    if (slots_->is_broken()) return fail(physical::params::broken_slots());
    // Read in place, inside the run that holds the engine's call.
    const Value* value = physical::params::slots_read_by_run(slots_).find(number_ == 0 ? 1 : number_);
    // A parameter with no value in the slots reads as NULL, and number 0 was looked up as
    // parameter 1.
    return value ? Computed::from_value(*value) : Computed::null();
  }
  std::string_view name() const override { return "ParamRef"; }

 private:
  physical::params::SharedSlots slots_;
  std::uint32_t number_;
};

// Finds the directory entry that covers a rowid: the last pair whose first number is not above it.
// The directory must be sorted by that first number. With the pairs (1, 0) and (100, 40), rowid 57
// gives 0 and rowid 100 gives 40. A rowid that is not an integer gives NULL.
class RowOffsetOf final : public Eval {
 public:
  RowOffsetOf(std::shared_ptr<const std::vector<std::pair<std::int64_t, std::int64_t>>> directory, EvalPtr rowid)
      : directory_(std::move(directory)), rowid_(std::move(rowid)) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    QV_TRY(Computed id, rowid_->value(batch, row));
    const auto x = id.as_int();
    if (!x || !directory_) return Computed::null();
    auto it = std::upper_bound(directory_->begin(), directory_->end(), *x,
                               [](std::int64_t v, const auto& pair) { return v < pair.first; });
    // A rowid below the first entry, or an empty directory, ends here; std::prev would otherwise
    // step before the start.
    if (it == directory_->begin()) return Computed::null();
    return Computed::integer(std::prev(it)->second);
  }
  std::string_view name() const override { return "RowOffsetOf"; }

 private:
  std::shared_ptr<const std::vector<std::pair<std::int64_t, std::int64_t>>> directory_;
  EvalPtr rowid_;
};

// Has no successful result: evaluating it is what raises the error. A computed message, where
// there is one, replaces the fixed one, and if computing it fails, that failure is returned
// instead of the raise.
class RaiseNode final : public Eval {
 public:
  RaiseNode(std::string message, EvalPtr computed, std::int32_t code, std::uint8_t unwind)
      : message_(std::move(message)), computed_(std::move(computed)), code_(code), unwind_(unwind) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    std::string message = message_;
    if (computed_) {
      QV_TRY(Computed v, computed_->value(batch, row));
      const Datum d = v.get();
      // Numbers are written out as text, and text or blob bytes are taken with their full length,
      // zero bytes included. A NULL leaves the message empty and does not fall back to the fixed
      // one.
      if (d.is_integer()) message = numeric::integer_to_text(d.as_integer());
      else if (d.is_real()) message = numeric::real_to_text(d.as_real());
      else if (d.has_bytes()) message.assign(reinterpret_cast<const char*>(d.bytes().data()), d.bytes().size());
      else message.clear();
    }
    // Any number other than 1 and 2 means Abort, which is how lower_expr passes the remaining
    // actions.
    const UnwindKind kind = unwind_ == 2 ? UnwindKind::Rollback : unwind_ == 1 ? UnwindKind::Fail : UnwindKind::Abort;
    return fail(DbError::with_text(code_, std::move(message)).with_raised_unwind(kind));
  }
  std::string_view name() const override { return "Raise"; }

 private:
  std::string message_;
  EvalPtr computed_;
  std::int32_t code_;
  std::uint8_t unwind_;
};

// The integers flag only adds the early NULL exit and changes the reported name. The arithmetic
// goes through expr::arith either way, so non-NULL operands give the same result with the flag on
// or off.
class Arith final : public Eval {
 public:
  Arith(EvalPtr left, EvalPtr right, ArithOp op, bool integers)
      : left_(std::move(left)), right_(std::move(right)), op_(op), integers_(integers) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    QV_TRY(Computed a, left_->value(batch, row));
    QV_TRY(Computed b, right_->value(batch, row));
    if (integers_ && (a.is_null() || b.is_null())) return Computed::null();
    return expr::arith(op_, a.get(), b.get());
  }
  std::string_view name() const override { return integers_ ? "IntArith" : "GenericArith"; }

 private:
  EvalPtr left_, right_;
  ArithOp op_;
  bool integers_;
};

// Compares the two values as they stand, with no affinity and no collation. A NULL on either side
// gives NULL, not 0, and the integers flag changes nothing but the name.
class Compare final : public Eval {
 public:
  Compare(EvalPtr left, EvalPtr right, CompareOp op, bool integers)
      : left_(std::move(left)), right_(std::move(right)), op_(op), integers_(integers) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    QV_TRY(Computed a, left_->value(batch, row));
    QV_TRY(Computed b, right_->value(batch, row));
    if (a.is_null() || b.is_null()) return Computed::null();
    return Computed::integer(holds(op_, Datum::compare(a.get(), b.get())) ? 1 : 0);
  }
  std::string_view name() const override { return integers_ ? "IntCompare" : "GenericCompare"; }

 private:
  EvalPtr left_, right_;
  CompareOp op_;
  bool integers_;
};

// Does the work of a ColumnRef, a literal and a Compare in one step. The width test, the selection
// and the NULL rule repeat those nodes, so a change to one of them belongs here too.
class IntColumnAgainstConstant final : public Eval {
 public:
  IntColumnAgainstConstant(std::uint64_t column, std::int64_t constant, CompareOp op)
      : column_(column), constant_(constant), op_(op) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    if (column_ >= batch.width()) return Computed::null();
    std::uint64_t physical = row;
    if (batch.selection) physical = row < batch.selection->size() ? (*batch.selection)[row] : 0;
    QV_TRY(Datum d, batch.columns[column_].at(physical));
    if (d.is_null()) return Computed::null();
    // The column may still hold a value that is not an integer, such as 2.5. That goes through the
    // general comparison, so 2.5 against the constant 2 is greater and is not cut to 2 first.
    const std::weak_ordering order =
        d.is_integer() ? d.as_integer() <=> constant_ : Datum::compare(d, Datum::integer(constant_));
    return Computed::integer(holds(op_, order) ? 1 : 0);
  }
  std::string_view name() const override { return "IntColumnAgainstConstant"; }

 private:
  std::uint64_t column_;
  std::int64_t constant_;
  CompareOp op_;
};

// Converts both sides by the affinity, if there is one, and compares them under the collation.
// Both operands are evaluated before the NULL test, so an error on the right is reported even when
// the left is NULL.
class AffinityCompare final : public Eval {
 public:
  AffinityCompare(Collation collation, EvalPtr left, EvalPtr right, CompareOp op, std::optional<Affinity> affinity)
      : collation_(collation), left_(std::move(left)), right_(std::move(right)), op_(op), affinity_(affinity) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    QV_TRY(Computed a, left_->value(batch, row));
    QV_TRY(Computed b, right_->value(batch, row));
    if (a.is_null() || b.is_null()) return Computed::null();
    const Datum x = a.get();
    const Datum y = b.get();
    // These affinities leave integers as they are, so two integers can be compared directly. Text
    // must take the longer way, because there 10 < 9 holds: '10' sorts before '9'.
    if (x.is_integer() && y.is_integer() &&
        (!affinity_ || *affinity_ == Affinity::Blob || *affinity_ == Affinity::Numeric ||
         *affinity_ == Affinity::Integer))
      return Computed::integer(holds(op_, x.as_integer() <=> y.as_integer()) ? 1 : 0);
    Value l = value_of(x);
    Value r = value_of(y);
    if (affinity_) {
      // A conversion that fails is not an error here: that side keeps its value and the comparison
      // goes on.
      if (auto c = affinity::apply_affinity(l, *affinity_, TextEncoding::Utf8)) l = std::move(*c);
      if (auto c = affinity::apply_affinity(r, *affinity_, TextEncoding::Utf8)) r = std::move(*c);
    }
    const compare::SqlOrdering o = compare::compare_sql(l, r, collation_);
    if (o == compare::SqlOrdering::Null) return Computed::null();
    const std::weak_ordering order = o == compare::SqlOrdering::Less    ? std::weak_ordering::less
                                     : o == compare::SqlOrdering::Equal ? std::weak_ordering::equivalent
                                                                        : std::weak_ordering::greater;
    return Computed::integer(holds(op_, order) ? 1 : 0);
  }
  std::string_view name() const override { return "AffinityCompare"; }

 private:
  Collation collation_;
  EvalPtr left_, right_;
  CompareOp op_;
  std::optional<Affinity> affinity_;
};

// AND with three truth values, where a known false outweighs NULL: NULL AND 0 is 0, while NULL AND
// 1 is NULL. A NULL on the left therefore does not settle the answer, and the right side must
// still be evaluated.
class Conjunction final : public Eval {
 public:
  Conjunction(EvalPtr left, EvalPtr right) : left_(std::move(left)), right_(std::move(right)) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    QV_TRY(Computed a, left_->value(batch, row));
    const std::optional<bool> l = truth(a.get());
    // An empty optional does not equal false, so only a known false stops here. The right operand
    // is then never evaluated, and an error it would give does not appear.
    if (l == false) return Computed::integer(0);
    QV_TRY(Computed b, right_->value(batch, row));
    const std::optional<bool> r = truth(b.get());
    if (r == false) return Computed::integer(0);
    if (!r || !l) return Computed::null();
    return Computed::integer(1);
  }
  std::string_view name() const override { return "Conjunction"; }

 private:
  EvalPtr left_, right_;
};

// The mirror of Conjunction: a known true outweighs NULL, so NULL OR 1 is 1 and NULL OR 0 is NULL.
// The right operand is skipped only when the left is true.
class Disjunction final : public Eval {
 public:
  Disjunction(EvalPtr left, EvalPtr right) : left_(std::move(left)), right_(std::move(right)) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    QV_TRY(Computed a, left_->value(batch, row));
    const std::optional<bool> l = truth(a.get());
    if (l == true) return Computed::integer(1);
    QV_TRY(Computed b, right_->value(batch, row));
    const std::optional<bool> r = truth(b.get());
    if (r == true) return Computed::integer(1);
    if (!r || !l) return Computed::null();
    return Computed::integer(0);
  }
  std::string_view name() const override { return "Disjunction"; }

 private:
  EvalPtr left_, right_;
};

class Negation final : public Eval {
 public:
  explicit Negation(EvalPtr operand) : operand_(std::move(operand)) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    QV_TRY(Computed v, operand_->value(batch, row));
    const std::optional<bool> t = truth(v.get());
    // Unknown stays unknown: NOT NULL is NULL, not 1.
    return t ? Computed::integer(*t ? 0 : 1) : Computed::null();
  }
  std::string_view name() const override { return "Negation"; }

 private:
  EvalPtr operand_;
};

class NullTest final : public Eval {
 public:
  NullTest(EvalPtr operand, bool is_null) : operand_(std::move(operand)), is_null_(is_null) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    QV_TRY(Computed v, operand_->value(batch, row));
    // One flag serves both tests, and the answer is 0 or 1, never NULL. With is_null set, the
    // value 5 compares true with true and gives 0, while NULL compares false with true and gives
    // 1.
    return Computed::integer((!v.is_null()) != is_null_ ? 1 : 0);
  }
  std::string_view name() const override { return "NullTest"; }

 private:
  EvalPtr operand_;
  bool is_null_;
};

// What is counted depends on the kind. A number counts the bytes of its text form, so -12 gives 3;
// text counts characters up to the first NUL; a blob counts bytes. The two UTF-8 bytes of 'é' are
// thus 1 as text and 2 as a blob.
class Length final : public Eval {
 public:
  explicit Length(EvalPtr operand) : operand_(std::move(operand)) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    QV_TRY(Computed v, operand_->value(batch, row));
    const Datum d = v.get();
    switch (d.kind()) {
      case DatumKind::Null: return Computed::null();
      case DatumKind::Integer:
        return Computed::integer(static_cast<std::int64_t>(numeric::integer_to_text(d.as_integer()).size()));
      case DatumKind::Real:
        return Computed::integer(static_cast<std::int64_t>(numeric::real_to_text(d.as_real()).size()));
      case DatumKind::Text:
        return Computed::integer(static_cast<std::int64_t>(encoding::utf8_character_count_to_nul(d.bytes())));
      case DatumKind::Blob: return Computed::integer(static_cast<std::int64_t>(d.bytes().size()));
    }
    return Computed::null();
  }
  std::string_view name() const override { return "Length"; }

 private:
  EvalPtr operand_;
};

class Unary final : public Eval {
 public:
  Unary(EvalPtr operand, sql::UnaryOp op) : operand_(std::move(operand)), op_(op) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    QV_TRY(Computed v, operand_->value(batch, row));
    // Unary plus returns the value with its type untouched, so the text '5' stays text.
    if (op_ == sql::UnaryOp::Identity) return v;
    const Value x = value_of(v.get());
    switch (op_) {
      case sql::UnaryOp::Negate: return Computed::from_value(eval::negate(x));
      case sql::UnaryOp::BitNot: return Computed::from_value(eval::bit_not(x));
      // Every operator but the ones named above ends up as a logical NOT, so a new UnaryOp needs
      // its own case.
      default: return Computed::from_value(eval::logical_not(x));
    }
  }
  std::string_view name() const override { return "Unary"; }

 private:
  EvalPtr operand_;
  sql::UnaryOp op_;
};

// Refuses a concatenation longer than the limit and charges a large one to the budget.
Result<void> check_concat_length(std::uint64_t length, std::uint64_t limit) {
  // A limit of 0 means no limit, and a length equal to the limit still passes.
  if (limit > 0 && length > limit) return fail(DbError::primary(PrimaryCode::TooBig));
  // 0xFFFFF is 1048575, so charging begins at 1048576 bytes. The limit is tested first, so a
  // refused length is never charged.
  if (length > 0xFFFFF) QV_TRY_VOID(budget::materialise(length));
  return {};
}

// A number's text is not built just to measure it; 32 bytes stand in for it. A text of 10 bytes
// joined to an integer is thus estimated at 42.
std::uint64_t concat_estimate(const Datum& d) { return d.has_bytes() ? d.bytes().size() : 32; }

}  // namespace

// Tries integer arithmetic first, then the joining of two texts, and leaves everything else to
// eval::arithmetic. Leaving the switch by break means the integer path has no answer, because the
// result overflows or the operator is not one of its cases.
Result<Computed> general(const Datum& a, const Datum& b, std::uint64_t limit, sql::BinaryOp op) {
  using sql::BinaryOp;
  if (a.is_integer() && b.is_integer()) {
    const std::int64_t x = a.as_integer();
    const std::int64_t y = b.as_integer();
    std::int64_t r = 0;
    switch (op) {
      case BinaryOp::Add:
        // On overflow r is not used: 9223372036854775807 + 1 goes on to eval::arithmetic with the
        // original operands.
        if (!__builtin_add_overflow(x, y, &r)) return Computed::integer(r);
        break;
      case BinaryOp::Subtract:
        if (!__builtin_sub_overflow(x, y, &r)) return Computed::integer(r);
        break;
      case BinaryOp::Multiply:
        if (!__builtin_mul_overflow(x, y, &r)) return Computed::integer(r);
        break;
      case BinaryOp::Divide:
        if (y == 0) return Computed::null();
        // INT64_MIN / -1 would be one more than the largest 64-bit integer, and C++ leaves that
        // division undefined. Other quotients are cut toward zero, so -7 / 2 is -3.
        if (!(x == INT64_MIN && y == -1)) return Computed::integer(x / y);
        break;
      case BinaryOp::Modulo:
        if (y == 0) return Computed::null();
        // Any integer modulo -1 is 0. It is answered without dividing because INT64_MIN % -1 is
        // undefined as well. Otherwise the result takes the sign of the left side: -7 % 2 is -1.
        if (y == -1) return Computed::integer(0);
        return Computed::integer(x % y);
      default: break;
    }
  }
  if (op == BinaryOp::Concat) {
    const std::uint64_t length =
        a.is_text() && b.is_text() ? a.bytes().size() + b.bytes().size() : concat_estimate(a) + concat_estimate(b);
    // Checked before anything is joined, so a text over the limit is refused before its memory is
    // taken. With a NULL operand there is no text to measure.
    if (!a.is_null() && !b.is_null()) QV_TRY_VOID(check_concat_length(length, limit));
    if (a.is_text() && b.is_text()) {
      ByteVec joined;
      joined.reserve(length);
      joined.insert(joined.end(), a.bytes().begin(), a.bytes().end());
      joined.insert(joined.end(), b.bytes().begin(), b.bytes().end());
      return Computed::owned(OwnedDatum::text(ByteSpan(joined)));
    }
  }
  Value result = eval::arithmetic(op, value_of(a), value_of(b));
  // Unless both operands were text, the length checked above was only an estimate; the true one is
  // known now.
  if (op == BinaryOp::Concat && result.has_bytes()) QV_TRY_VOID(check_concat_length(result.span().size(), limit));
  return Computed::from_value(result);
}

namespace {

// Both operands are evaluated before general sees them, so an error on the right is reported even
// where a NULL on the left would settle the result.
class GeneralArith final : public Eval {
 public:
  GeneralArith(EvalPtr left, EvalPtr right, std::uint64_t limit, sql::BinaryOp op)
      : left_(std::move(left)), right_(std::move(right)), limit_(limit), op_(op) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    QV_TRY(Computed a, left_->value(batch, row));
    QV_TRY(Computed b, right_->value(batch, row));
    return general(a.get(), b.get(), limit_, op_);
  }
  std::string_view name() const override { return "GeneralArith"; }

 private:
  EvalPtr left_, right_;
  std::uint64_t limit_;
  sql::BinaryOp op_;
};

// Division or modulo by an integer known in advance. The constant must be neither 0 nor -1,
// because the short path has none of the checks in general, and the operator must be Divide or
// Modulo, since anything else would be taken as modulo there.
class IntByConstant final : public Eval {
 public:
  IntByConstant(std::int64_t constant, EvalPtr left, EvalPtr right, std::uint64_t limit, sql::BinaryOp op)
      : constant_(constant), left_(std::move(left)), right_(std::move(right)), limit_(limit), op_(op) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    QV_TRY(Computed a, left_->value(batch, row));
    // For an integer on the left the right operand is not evaluated: 17 with the constant 5 gives
    // 3 or 2. Any other left value uses the right operand and general, so the constant must equal
    // what that operand yields.
    if (const auto x = a.as_int())
      return Computed::integer(op_ == sql::BinaryOp::Divide ? *x / constant_ : *x % constant_);
    QV_TRY(Computed b, right_->value(batch, row));
    return general(a.get(), b.get(), limit_, op_);
  }
  std::string_view name() const override { return "IntByConstant"; }

 private:
  std::int64_t constant_;
  EvalPtr left_, right_;
  std::uint64_t limit_;
  sql::BinaryOp op_;
};

class ApplyAffinity final : public Eval {
 public:
  ApplyAffinity(EvalPtr operand, Affinity affinity, bool to_real)
      : operand_(std::move(operand)), affinity_(affinity), to_real_(to_real) {}
  Result<Computed> value(const Batch& batch, std::uint64_t row) const override {
    QV_TRY(Computed v, operand_->value(batch, row));
    const Datum d = v.get();
    // The shortcut is closed when a real is wanted: unchanged says yes for an integer under Real
    // affinity, yet that integer still has to become a real.
    if (!to_real_ && unchanged(d)) return v;
    if (d.is_null() || d.is_blob()) return v;
    Result<Value> applied = affinity::apply_affinity(value_of(d), affinity_, TextEncoding::Utf8);
    // A failed conversion gives NULL here, whereas AffinityCompare goes on with the unconverted
    // value.
    if (!applied) return Computed::null();
    Value out = std::move(*applied);
    if (to_real_ && out.storage_class() == StorageClass::Integer) {
      // Turns 3 into 3.0. Where exact_real returns nothing, the integer stays an integer.
      if (const std::optional<double> r = exact_real(out.as_integer())) out = Value::real(*r);
    }
    return Computed::from_value(out);
  }
  std::string_view name() const override { return "ApplyAffinity"; }

 private:
  // May say true only for a value the conversion would leave alone, because value then returns it
  // unconverted; a needless false costs only time. Blobs and NULL are left alone under every
  // affinity.
  bool unchanged(const Datum& d) const {
    switch (d.kind()) {
      case DatumKind::Null:
      case DatumKind::Blob: return true;
      case DatumKind::Real:
        return affinity_ != Affinity::Text && affinity_ != Affinity::Numeric && affinity_ != Affinity::Integer &&
               affinity_ != Affinity::Real;
      case DatumKind::Text:
        return affinity_ != Affinity::Numeric && affinity_ != Affinity::Integer && affinity_ != Affinity::Real &&
               affinity_ != Affinity::FlexNum;
      case DatumKind::Integer: return affinity_ != Affinity::Text;
    }
    return true;
  }
  EvalPtr operand_;
  Affinity affinity_;
  bool to_real_;
};

}  // namespace

// The order must be that of the left side against the right. The return after the switch is
// reached only by a value outside the enumerators.
bool holds(CompareOp op, std::weak_ordering order) {
  switch (op) {
    case CompareOp::Equal: return order == 0;
    case CompareOp::NotEqual: return order != 0;
    case CompareOp::Less: return order < 0;
    case CompareOp::LessEqual: return order <= 0;
    case CompareOp::Greater: return order > 0;
    case CompareOp::GreaterEqual: return order >= 0;
  }
  return false;
}

// The node classes sit in an unnamed namespace, so other files can build them only through these
// functions and hold them as an EvalPtr. Operands are moved in, and the new node owns them from
// then on.
EvalPtr column(std::uint64_t index) { return std::make_unique<ColumnRef>(index); }
EvalPtr literal(OwnedDatum datum) { return std::make_unique<LiteralNode>(std::move(datum)); }
EvalPtr parameter(physical::params::SharedSlots slots, std::uint32_t number) {
  return std::make_unique<ParamRef>(std::move(slots), number);
}
EvalPtr row_offset(std::shared_ptr<const std::vector<std::pair<std::int64_t, std::int64_t>>> directory, EvalPtr rowid) {
  return std::make_unique<RowOffsetOf>(std::move(directory), std::move(rowid));
}
EvalPtr raise(std::string message, EvalPtr computed, std::int32_t code, std::uint8_t unwind) {
  return std::make_unique<RaiseNode>(std::move(message), std::move(computed), code, unwind);
}
EvalPtr arith(EvalPtr left, EvalPtr right, ArithOp op, bool integers) {
  return std::make_unique<Arith>(std::move(left), std::move(right), op, integers);
}
EvalPtr compare(EvalPtr left, EvalPtr right, CompareOp op, bool integers) {
  return std::make_unique<Compare>(std::move(left), std::move(right), op, integers);
}
EvalPtr int_column_against_constant(std::uint64_t column, std::int64_t constant, CompareOp op) {
  return std::make_unique<IntColumnAgainstConstant>(column, constant, op);
}
EvalPtr affinity_compare(Collation collation, EvalPtr left, EvalPtr right, CompareOp op,
                         std::optional<Affinity> affinity) {
  return std::make_unique<AffinityCompare>(collation, std::move(left), std::move(right), op, affinity);
}
EvalPtr conjunction(EvalPtr left, EvalPtr right) { return std::make_unique<Conjunction>(std::move(left), std::move(right)); }
EvalPtr disjunction(EvalPtr left, EvalPtr right) { return std::make_unique<Disjunction>(std::move(left), std::move(right)); }
EvalPtr negation(EvalPtr operand) { return std::make_unique<Negation>(std::move(operand)); }
// True asks IS NULL, false asks IS NOT NULL.
EvalPtr null_test(EvalPtr operand, bool is_null) { return std::make_unique<NullTest>(std::move(operand), is_null); }
EvalPtr length(EvalPtr operand) { return std::make_unique<Length>(std::move(operand)); }
EvalPtr unary(EvalPtr operand, sql::UnaryOp op) { return std::make_unique<Unary>(std::move(operand), op); }
EvalPtr general_arith(EvalPtr left, EvalPtr right, std::uint64_t length_limit, sql::BinaryOp op) {
  return std::make_unique<GeneralArith>(std::move(left), std::move(right), length_limit, op);
}
EvalPtr int_by_constant(std::int64_t constant, EvalPtr left, EvalPtr right, std::uint64_t length_limit,
                        sql::BinaryOp op) {
  return std::make_unique<IntByConstant>(constant, std::move(left), std::move(right), length_limit, op);
}
// to_real is separate from the affinity: with it off, an integer under Real affinity comes out
// still an integer.
EvalPtr apply_affinity(EvalPtr operand, Affinity affinity, bool to_real) {
  return std::make_unique<ApplyAffinity>(std::move(operand), affinity, to_real);
}

}  // namespace qv::exec::expr::nodes
