/*
 * Evaluates SQL math functions on 64-bit floats, with NULL as the answer to bad input. call turns
 * its arguments into numbers, sends two-argument functions through its own switch and the rest
 * through unary, which checks the domain before computing. Both routes end in real_or_null, so a
 * NaN becomes NULL while an infinity remains a REAL.
 */
#include "scalar/mathfn.h"

#include <cmath>
#include <optional>

#include "value/cast.h"
#include "value/numeric.h"

namespace qv::mathfn {
namespace {

using sql::MathFunction;

constexpr double kPi = 3.141592653589793;
constexpr double kLn2 = 0.6931471805599453;

// The number an argument holds: an INTEGER or REAL, or text that wholly reads
// as a number, an INTEGER only when written as one ('5.0' and '1e2' are REALs).
std::optional<Value> number_of(const Value& v) {
  if (v.is_integer() || v.is_real()) return v;
  // Text is converted only after the whole of it has been found numeric. Other values, NULL
  // included, give none, which call turns into NULL.
  if (v.is_text() && numeric::looks_numeric(v.span(), v.text_encoding())) return cast::arithmetic_number(v);
  return std::nullopt;
}

// Expects a result of number_of. Integers beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
double as_double(const Value& number) {
  return number.is_integer() ? static_cast<double>(number.as_integer()) : number.as_real();
}

double asinh_of(double x) {
  const double a = std::fabs(x);
  // For tiny x the result equals x to double precision; returning it also keeps the sign of zero.
  if (a < 0x1p-28 || std::isinf(x) || std::isnan(x)) return x;
  // Squaring x could overflow here, and asinh(x) is practically ln(2x), that is ln(x) + ln(2).
  if (a > 1e150) return std::copysign(std::log(a) + kLn2, x);
  // The fraction equals sqrt(x * x + 1) - 1 without subtracting nearly equal numbers, which keeps
  // small x accurate.
  return std::copysign(std::log1p(a + x * x / (std::sqrt(x * x + 1.0) + 1.0)), x);
}

// Needs x >= 1, which unary checks. With t = x - 1, (2 + t) * t equals x * x - 1 and stays
// accurate near 1; x = 1 gives 0.
double acosh_of(double x) {
  if (x > 1e150) return std::log(x) + kLn2;
  const double t = x - 1.0;
  return std::log1p(t + std::sqrt((2.0 + t) * t));
}

double atanh_of(double x) {
  const double a = std::fabs(x);
  // At x = 1 or -1 the division yields infinity, so the result is an infinity of that sign and not
  // NULL.
  return std::copysign(0.5 * std::log1p(2.0 * a / (1.0 - a)), x);
}

bool in_unit_range(double x) { return x >= -1.0 && x <= 1.0; }

// The one-argument functions of x; none for a domain failure.
std::optional<double> unary(MathFunction f, double x) {
  switch (f) {
    case MathFunction::Acos: return in_unit_range(x) ? std::optional(std::acos(x)) : std::nullopt;
    case MathFunction::Acosh: return x >= 1.0 ? std::optional(acosh_of(x)) : std::nullopt;
    case MathFunction::Asin: return in_unit_range(x) ? std::optional(std::asin(x)) : std::nullopt;
    case MathFunction::Asinh: return asinh_of(x);
    case MathFunction::Atan: return std::atan(x);
    case MathFunction::Atanh: return in_unit_range(x) ? std::optional(atanh_of(x)) : std::nullopt;
    case MathFunction::Ceil: return std::ceil(x);
    case MathFunction::Cos: return std::cos(x);
    case MathFunction::Cosh: return std::cosh(x);
    case MathFunction::Degrees: return x * 57.29577951308232;
    case MathFunction::Exp: return std::exp(x);
    case MathFunction::Floor: return std::floor(x);
    case MathFunction::Ln: return x > 0.0 ? std::optional(std::log(x)) : std::nullopt;
    // One-argument log is base 10; call handles the form with a base before reaching this point.
    case MathFunction::Log:
    case MathFunction::Log10: return x > 0.0 ? std::optional(std::log10(x)) : std::nullopt;
    case MathFunction::Log2: return x > 0.0 ? std::optional(std::log2(x)) : std::nullopt;
    case MathFunction::Radians: return x * 0.017453292519943295;
    case MathFunction::Sin: return std::sin(x);
    case MathFunction::Sinh: return std::sinh(x);
    case MathFunction::Sqrt: return x >= 0.0 ? std::optional(std::sqrt(x)) : std::nullopt;
    case MathFunction::Tan: return std::tan(x);
    case MathFunction::Tanh: return std::tanh(x);
    case MathFunction::Trunc: return std::trunc(x);
    default: return std::nullopt;
  }
}

Value real_or_null(std::optional<double> r) {
  if (!r || std::isnan(*r)) return Value::null();
  return Value::real(*r);
}

}  // namespace

Value call(MathFunction f, std::span<const Value> args) {
  // Comes before the empty check because pi needs no arguments.
  if (f == MathFunction::Pi) return Value::real(kPi);
  if (args.empty()) return Value::null();
  const std::optional<Value> first = number_of(args[0]);
  if (!first) return Value::null();
  const double x = as_double(*first);

  const bool binary = f == MathFunction::Atan2 || f == MathFunction::Mod || f == MathFunction::Pow ||
                      (f == MathFunction::Log && args.size() >= 2);
  if (binary) {
    // A missing, NULL or non-numeric second argument gives NULL (log(x, NULL) included).
    const std::optional<Value> second = args.size() >= 2 ? number_of(args[1]) : std::nullopt;
    if (!second) return Value::null();
    const double y = as_double(*second);
    switch (f) {
      case MathFunction::Atan2: return real_or_null(std::atan2(x, y));
      // The result takes the sign of x and is a REAL even for integers: mod(-7, 3) is -1.0.
      case MathFunction::Mod: return y == 0.0 ? Value::null() : real_or_null(std::fmod(x, y));
      case MathFunction::Pow: return real_or_null(std::pow(x, y));
      default:
        // x is the base, so log(2, 8) is ln(8) / ln(2), about 3. Base 1 has logarithm 0 and would
        // divide by zero; the negated comparisons also reject NaN.
        if (!(x > 0.0) || x == 1.0 || !(y > 0.0)) return Value::null();
        return real_or_null(std::log(y) / std::log(x));
    }
  }
  // Rounding leaves an integer unchanged, so it is returned as an INTEGER without passing through
  // a double that could lose digits. The text '5' counts as an integer here, while '5.0' is
  // rounded as a REAL.
  if ((f == MathFunction::Ceil || f == MathFunction::Floor || f == MathFunction::Trunc) && first->is_integer()) {
    return *first;
  }
  return real_or_null(unary(f, x));
}

}  // namespace qv::mathfn
