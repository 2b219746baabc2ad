// Math functions by code: argument numbers (text that reads wholly as a
// number counts, blobs never), domains, integers kept by ceil/floor/trunc,
// NaN results as NULL, and log with one or two arguments.

#include "scalar/mathfn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "scalar/tests/scalar_test_support.h"

namespace qv {
namespace {

using namespace testing_support;
using M = sql::MathFunction;

// Runs mathfn::call on a table of functions and arguments and compares the result, written as a
// short string, with the expected one. The second test compares the inverse hyperbolic functions
// with the standard library over a wide range of inputs. The table pins exact results, types and
// domain edges; the second test allows a small rounding error.
TEST(MathFn, KnownAnswers) {
  struct Case {
    M function;
    std::vector<Value> args;
    // The prefix carries the type, so "i:5" and "r:5" are different results and a lost integer
    // type is caught.
    std::string expected;
  };
  // With two arguments the base comes first: log(2, 8) is 3. Base 1 would divide by ln 1 = 0 and
  // gives NULL. Infinity is a valid result, as in exp(1000), and mod takes the sign of the
  // dividend, so -7 mod 3 is -1.
  const Case cases[] = {
      {M::Ceil, {integer(5)}, "i:5"},
      {M::Ceil, {text("5")}, "i:5"},
      {M::Ceil, {real(5.0)}, "r:5"},
      {M::Ceil, {real(4.2)}, "r:5"},
      {M::Floor, {text(" -4.5 ")}, "r:-5"},
      {M::Trunc, {real(-2.7)}, "r:-2"},
      {M::Pi, {}, "r:3.1415926535897931"},
      {M::Pi, {null()}, "r:3.1415926535897931"},
      {M::Log, {integer(100)}, "r:2"},
      {M::Log10, {integer(100)}, "r:2"},
      {M::Log, {integer(2), integer(8)}, "r:3"},
      {M::Log, {integer(1), integer(8)}, "null"},
      {M::Log, {integer(0), integer(8)}, "null"},
      {M::Log, {integer(2), integer(0)}, "null"},
      {M::Log, {integer(100), null()}, "null"},   // log(x, NULL) is NULL
      {M::Log, {integer(100), text("x")}, "null"},
      {M::Log2, {integer(8)}, "r:3"},
      {M::Mod, {integer(7), integer(0)}, "null"},
      {M::Mod, {integer(-7), integer(3)}, "r:-1"},
      {M::Mod, {real(5.5), integer(2)}, "r:1.5"},
      {M::Pow, {integer(2), null()}, "null"},
      {M::Pow, {integer(2), integer(10)}, "r:1024"},
      {M::Pow, {integer(-8), real(1.0 / 3)}, "null"},
      {M::Atan2, {integer(1), null()}, "null"},
      {M::Atan2, {integer(1), integer(0)}, "r:1.5707963267948966"},
      {M::Sqrt, {integer(-1)}, "null"},
      {M::Sqrt, {text("16")}, "r:4"},
      {M::Sqrt, {blob("16")}, "null"},
      {M::Acos, {integer(2)}, "null"},
      {M::Ln, {integer(0)}, "null"},
      {M::Ln, {text("abc")}, "null"},
      {M::Ln, {text("1e0x")}, "null"},
      {M::Exp, {integer(1000)}, "r:inf"},
      {M::Exp, {integer(0)}, "r:1"},
      {M::Atanh, {integer(1)}, "r:inf"},
      {M::Atanh, {integer(-1)}, "r:-inf"},
      {M::Atanh, {real(1.5)}, "null"},
      {M::Acosh, {real(0.5)}, "null"},
      {M::Acosh, {integer(1)}, "r:0"},
      {M::Asinh, {real(1e-30)}, "r:1.0000000000000001e-30"},
      {M::Asinh, {real(-INFINITY)}, "r:-inf"},
      {M::Degrees, {real(3.141592653589793)}, "r:180"},
      {M::Radians, {integer(180)}, "r:3.1415926535897931"},
      {M::Sin, {null()}, "null"},
      {M::Cos, {}, "null"},
      {M::Sqrt, {real(NAN)}, "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(mathfn::call(c.function, c.args)), c.expected) << sql::math_function_name(c.function);
  }
}

TEST(MathFn, InverseHyperbolicsAgreeWithTheLibrary) {
  // The extremes defeat the textbook ln(x + sqrt(x*x + 1)): 1e200 squared overflows a double, and
  // 2e-9 squared is lost when added to 1.
  for (double x : {-1e200, -3.5, -0.75, -1e-5, 0.0, 2e-9, 0.3, 1.0, 7.0, 1e160}) {
    const std::vector<Value> arg = {real(x)};
    // The tolerance is absolute for results up to 1 and relative beyond: asinh(1e160) is about
    // 369, which allows about 3.7e-13.
    EXPECT_NEAR(mathfn::call(M::Asinh, arg).as_real(), std::asinh(x), 1e-15 * std::max(1.0, std::fabs(std::asinh(x))));
    if (x >= 1.0) {
      EXPECT_NEAR(mathfn::call(M::Acosh, arg).as_real(), std::acosh(x), 1e-15 * std::max(1.0, std::acosh(x)));
    }
    // The bounds are left out because atanh is infinite at 1 and -1, where a distance means
    // nothing; the table covers them.
    if (std::fabs(x) < 1.0) {
      EXPECT_NEAR(mathfn::call(M::Atanh, arg).as_real(), std::atanh(x), 1e-15);
    }
  }
}

}  // namespace
}  // namespace qv
