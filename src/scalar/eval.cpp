/*
 * Evaluates SQL operators on single values and builds a new value for each result. Arithmetic
 * reads text and blob operands as numbers, then takes an integer path that falls back to reals on
 * overflow, or a real path. The comparison operators and IS share one ordering step, which applies
 * the affinity before comparing, and both settle NULL before they call it. AND, OR and NOT first
 * reduce their operands to a three-state truth. No state is kept between calls, and a failed
 * conversion or result allocation leaves as std::bad_alloc.
 */
#include "scalar/eval.h"

#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "value/cast.h"
#include "value/compare.h"
#include "value/numeric.h"

namespace qv::eval {
namespace {

using sql::BinaryOp;

constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();

// A NaN, such as infinity minus infinity, becomes NULL; infinities stay reals.
Value real_or_null(double r) { return std::isnan(r) ? Value::null() : Value::real(r); }

// Add, subtract and multiply are redone in doubles when 64 bits overflow, so 9223372036854775807 +
// 1 gives the real 9.223372036854775808e18. Division and remainder truncate toward zero: -7 / 2 is
// -3 and -7 % 2 is -1.
Value integer_arithmetic(BinaryOp op, std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  switch (op) {
    case BinaryOp::Add:
      if (__builtin_add_overflow(a, b, &out)) return real_or_null(static_cast<double>(a) + static_cast<double>(b));
      return Value::integer(out);
    case BinaryOp::Subtract:
      if (__builtin_sub_overflow(a, b, &out)) return real_or_null(static_cast<double>(a) - static_cast<double>(b));
      return Value::integer(out);
    case BinaryOp::Multiply:
      if (__builtin_mul_overflow(a, b, &out)) return real_or_null(static_cast<double>(a) * static_cast<double>(b));
      return Value::integer(out);
    case BinaryOp::Divide:
      if (b == 0) return Value::null();
      // The quotient 2^63 does not fit in 64 bits and the C++ division would be undefined, so the
      // real is returned directly.
      if (a == kMinInt && b == -1) return Value::real(9.223372036854775808e18);
      return Value::integer(a / b);
    case BinaryOp::Modulo:
      if (b == 0) return Value::null();
      // Remainders by -1 and by 1 are both 0, and the swap avoids the undefined kMinInt % -1.
      if (b == -1) b = 1;
      return Value::integer(a % b);
    default: return Value::null();
  }
}

// Real modulo works on the integer values of the operands as given.
Value real_modulo(const Value& left, const Value& right) {
  const std::int64_t a = cast::integer_value(left);
  std::int64_t b = cast::integer_value(right);
  if (b == 0) return Value::null();
  if (b == -1) b = 1;
  return Value::real(static_cast<double>(a % b));
}

Value real_arithmetic(BinaryOp op, double a, double b) {
  switch (op) {
    case BinaryOp::Add: return real_or_null(a + b);
    case BinaryOp::Subtract: return real_or_null(a - b);
    case BinaryOp::Multiply: return real_or_null(a * b);
    case BinaryOp::Divide:
      // Matches 0.0 and -0.0 alike, so a zero divisor gives NULL and not an infinity.
      if (b == 0.0) return Value::null();
      return real_or_null(a / b);
    default: return Value::null();
  }
}

// Expects an integer or a real; arithmetic makes sure of that by converting operands that hold
// bytes first.
double as_double(const Value& number) {
  return number.is_integer() ? static_cast<double>(number.as_integer()) : number.as_real();
}

// L shifted by R, left when `left` (negative R turns the direction around).
std::int64_t shift(std::int64_t value, std::int64_t amount, bool left) {
  if (amount < 0) {
    left = !left;
    // Negating kMinInt would overflow. The largest positive amount serves as well, since amounts
    // of 64 or more are treated alike below.
    amount = amount == kMinInt ? std::numeric_limits<std::int64_t>::max() : -amount;
  }
  if (left) {
    if (amount >= 64) return 0;
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(value) << amount);
  }
  // Amounts from 64 up are cut to 63, which fills the result with the sign bit: -8 >> 70 is -1 and
  // 8 >> 70 is 0.
  return value >> (amount >= 64 ? 63 : amount);
}

// The value converted as the comparison affinity asks. Only conversions that
// can change the order are made: numeric affinities read text as numbers, TEXT
// affinity renders numbers as text; everything else compares as it is.
bool affinity_changes(const Value& value, Affinity affinity) {
  switch (affinity) {
    case Affinity::Blob: return false;
    case Affinity::Text: return value.is_integer() || value.is_real();
    default: return value.is_text();
  }
}

Value converted(const Value& value, Affinity affinity, TextEncoding encoding) {
  Result<Value> out = affinity::apply_affinity(value, affinity, encoding);
  // The operators return plain values with no error channel, so a failed conversion is thrown as
  // out of memory.
  if (!out) throw std::bad_alloc();
  return std::move(*out);
}

Value truth_value(bool b) { return Value::integer(b ? 1 : 0); }

}  // namespace

Value arithmetic(sql::BinaryOp op, const Value& left, const Value& right) {
  if (left.is_null() || right.is_null()) return Value::null();
  switch (op) {
    case BinaryOp::Concat: {
      const encoding::CowBytes a = text_bytes(left);
      const encoding::CowBytes b = text_bytes(right);
      ByteVec joined;
      joined.reserve(a.size() + b.size());
      joined.insert(joined.end(), a.span().begin(), a.span().end());
      joined.insert(joined.end(), b.span().begin(), b.span().end());
      return make_text(joined);
    }
    case BinaryOp::BitAnd: return Value::integer(cast::integer_value(left) & cast::integer_value(right));
    case BinaryOp::BitOr: return Value::integer(cast::integer_value(left) | cast::integer_value(right));
    case BinaryOp::ShiftLeft:
      return Value::integer(shift(cast::integer_value(left), cast::integer_value(right), true));
    case BinaryOp::ShiftRight:
      return Value::integer(shift(cast::integer_value(left), cast::integer_value(right), false));
    case BinaryOp::Add:
    case BinaryOp::Subtract:
    case BinaryOp::Multiply:
    case BinaryOp::Divide:
    case BinaryOp::Modulo: {
      const Value a = left.has_bytes() ? cast::arithmetic_number(left) : left;
      const Value b = right.has_bytes() ? cast::arithmetic_number(right) : right;
      if (a.is_integer() && b.is_integer()) return integer_arithmetic(op, a.as_integer(), b.as_integer());
      // Modulo gets the original operands because real_modulo does its own integer conversion. One
      // real operand is enough to land here: 7 % 2.0 gives the real 1.0.
      if (op == BinaryOp::Modulo) return real_modulo(left, right);
      return real_arithmetic(op, as_double(a), as_double(b));
    }
    default: return Value::null();
  }
}

std::weak_ordering ordering(const Value& left, const Value& right, std::optional<Affinity> affinity,
                            Collation collation, TextEncoding encoding) {
  if (!affinity) return compare::compare_values(left, right, collation);
  const bool change_left = affinity_changes(left, *affinity);
  const bool change_right = affinity_changes(right, *affinity);
  if (!change_left && !change_right) return compare::compare_values(left, right, collation);
  const Value a = change_left ? converted(left, *affinity, encoding) : left;
  const Value b = change_right ? converted(right, *affinity, encoding) : right;
  return compare::compare_values(a, b, collation);
}

Value comparison(sql::BinaryOp op, const Value& left, const Value& right, std::optional<Affinity> affinity,
                 Collation collation, TextEncoding encoding) {
  // ordering returns a definite order for whatever it is given, so an unknown result has to be
  // decided here.
  if (left.is_null() || right.is_null()) return Value::null();
  const std::weak_ordering order = ordering(left, right, affinity, collation, encoding);
  switch (op) {
    case BinaryOp::Equal: return truth_value(order == 0);
    case BinaryOp::NotEqual: return truth_value(order != 0);
    case BinaryOp::Less: return truth_value(order < 0);
    case BinaryOp::LessEqual: return truth_value(order <= 0);
    case BinaryOp::Greater: return truth_value(order > 0);
    case BinaryOp::GreaterEqual: return truth_value(order >= 0);
    default: return truth_value(false);
  }
}

Value is_comparison(bool negated, const Value& left, const Value& right, std::optional<Affinity> affinity,
                    Collation collation, TextEncoding encoding) {
  bool equal = false;
  if (left.is_null() || right.is_null()) {
    equal = left.is_null() && right.is_null();
  } else {
    equal = ordering(left, right, affinity, collation, encoding) == 0;
  }
  // Flips the answer for IS NOT: in NULL IS NOT 5, equal is false and negated is true, which gives
  // 1.
  return truth_value(equal != negated);
}

Truth truth(const Value& value) {
  switch (value.storage_class()) {
    case StorageClass::Null: return Truth::Unknown;
    case StorageClass::Integer: return value.as_integer() != 0 ? Truth::True : Truth::False;
    // A fraction such as 0.5 is true; -0.0 equals 0.0 and so is false.
    case StorageClass::Real: return value.as_real() != 0.0 ? Truth::True : Truth::False;
    default: return cast::real_value(value) != 0.0 ? Truth::True : Truth::False;
  }
}

Value logical_or(const Value& left, const Value& right) {
  const Truth a = truth(left);
  const Truth b = truth(right);
  // A true side decides even beside NULL: NULL OR 1 is 1, while NULL OR 0 goes on to the next test
  // and gives NULL.
  if (a == Truth::True || b == Truth::True) return truth_value(true);
  if (a == Truth::Unknown || b == Truth::Unknown) return Value::null();
  return truth_value(false);
}

Value logical_and(const Value& left, const Value& right) {
  const Truth a = truth(left);
  const Truth b = truth(right);
  // The mirror of OR: a false side decides, so NULL AND 0 is 0, while NULL AND 1 gives NULL.
  if (a == Truth::False || b == Truth::False) return truth_value(false);
  if (a == Truth::Unknown || b == Truth::Unknown) return Value::null();
  return truth_value(true);
}

Value logical_not(const Value& value) {
  const Truth t = truth(value);
  if (t == Truth::Unknown) return Value::null();
  return truth_value(t == Truth::False);
}

Value negate(const Value& value) {
  if (value.is_null()) return Value::null();
  // Subtracting from integer 0 reuses the overflow and text rules of arithmetic: the smallest
  // integer negates to the real 9.223372036854775808e18, and 0.0 stays 0.0 instead of turning into
  // -0.0.
  return arithmetic(BinaryOp::Subtract, Value::integer(0), value);
}

Value bit_not(const Value& value) {
  if (value.is_null()) return Value::null();
  return Value::integer(~cast::integer_value(value));
}

// Numbers are rendered into a local string, so the result must own their bytes. Text and blob
// bytes may be borrowed from the value, which then has to outlive the returned CowBytes.
encoding::CowBytes text_bytes(const Value& value) {
  switch (value.storage_class()) {
    case StorageClass::Null: return encoding::CowBytes::borrowed(ByteSpan());
    case StorageClass::Integer: {
      const std::string s = numeric::integer_to_text(value.as_integer());
      return encoding::CowBytes::owned(ByteVec(s.begin(), s.end()));
    }
    case StorageClass::Real: {
      const std::string s = numeric::real_to_text(value.as_real());
      return encoding::CowBytes::owned(ByteVec(s.begin(), s.end()));
    }
    case StorageClass::Text: return encoding::to_utf8(value.span(), value.text_encoding());
    case StorageClass::Blob: return encoding::CowBytes::borrowed(value.span());
  }
  return encoding::CowBytes::borrowed(ByteSpan());
}

// The owned bytes go into the value directly (one step less per result).
Value make_text(ByteSpan bytes) {
  Result<Bytes> out = Bytes::owned(bytes);
  if (!out) throw std::bad_alloc();
  return Value::text_bytes(std::move(*out), TextEncoding::Utf8);
}

Value make_text(std::string_view text) {
  return make_text(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Value make_blob(ByteSpan bytes) {
  Result<Bytes> out = Bytes::owned(bytes);
  if (!out) throw std::bad_alloc();
  return Value::blob_bytes(std::move(*out));
}

}  // namespace qv::eval
