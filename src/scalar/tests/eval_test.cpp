// Operator evaluation: arithmetic with overflow to REAL, division by zero,
// shifts, concatenation, comparisons under affinities, IS, three-valued logic.

#include "scalar/eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "scalar/tests/scalar_test_support.h"

namespace qv {
namespace {

using namespace testing_support;
using sql::BinaryOp;

// kMin has no positive counterpart in 64 bits, so negating it or dividing it by -1 overflows.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct BinaryCase {
  BinaryOp op;
  Value left;
  Value right;
  // The text that show gives for the result: "i:", "r:" or "t:" before the value, or "null". The
  // prefix makes a case fail when the value is right but its storage class is wrong.
  std::string expected;
};

// Integer results that do not fit turn into REAL: 4294967296 is 2^32, and its square 2^64 comes
// out as 1.8446744073709552e+19. kMin % -1 is plain 0, although the matching division overflows.
// Integer division cuts toward zero, so -7 / 2 is -3, and the remainder takes the sign of the left
// operand. Infinity minus infinity is NaN, which becomes NULL.
TEST(Eval, ArithmeticTable) {
  // Modulo cuts both operands to integers first, even when the result is REAL: 5 % 2.5 is 5 % 2 =
  // 1, and 1.0 % 0.5 has the divisor 0 and gives NULL. A negative shift count shifts the other
  // way, so 8 >> -2 is 32. Counts of 64 or more leave 0, or -1 when a negative number is shifted
  // right. A count of kMin cannot be negated, so it needs handling of its own.
  const BinaryCase cases[] = {
      {BinaryOp::Add, integer(kMax), integer(1), "r:9.2233720368547758e+18"},
      {BinaryOp::Subtract, integer(kMin), integer(1), "r:-9.2233720368547758e+18"},
      {BinaryOp::Multiply, integer(4294967296), integer(4294967296), "r:1.8446744073709552e+19"},
      {BinaryOp::Divide, integer(kMin), integer(-1), "r:9.2233720368547758e+18"},
      {BinaryOp::Modulo, integer(kMin), integer(-1), "i:0"},
      {BinaryOp::Divide, integer(7), integer(2), "i:3"},
      {BinaryOp::Divide, integer(-7), integer(2), "i:-3"},
      {BinaryOp::Modulo, integer(-7), integer(2), "i:-1"},
      {BinaryOp::Modulo, integer(7), integer(-2), "i:1"},
      {BinaryOp::Divide, integer(1), integer(0), "null"},
      {BinaryOp::Modulo, integer(1), integer(0), "null"},
      {BinaryOp::Divide, real(1.0), integer(0), "null"},
      {BinaryOp::Divide, integer(1), real(-0.0), "null"},
      {BinaryOp::Modulo, real(5.5), integer(2), "r:1"},
      {BinaryOp::Modulo, integer(5), real(2.5), "r:1"},
      {BinaryOp::Modulo, real(1.0), real(0.5), "null"},
      {BinaryOp::Add, text("3"), text("4"), "i:7"},
      {BinaryOp::Add, text("1.5"), integer(1), "r:2.5"},
      {BinaryOp::Add, text("abc"), integer(1), "i:1"},
      {BinaryOp::Add, blob("12"), integer(1), "i:13"},
      {BinaryOp::Multiply, real(2.0), integer(3), "r:6"},
      {BinaryOp::Subtract, real(INFINITY), real(INFINITY), "null"},
      {BinaryOp::Add, real(INFINITY), integer(1), "r:inf"},
      {BinaryOp::Add, null(), integer(1), "null"},
      {BinaryOp::Concat, text("a"), integer(1), "t:a1"},
      {BinaryOp::Concat, integer(1), real(2.5), "t:12.5"},
      {BinaryOp::Concat, null(), text("a"), "null"},
      {BinaryOp::Concat, blob("x"), text("y"), "t:xy"},
      {BinaryOp::BitAnd, integer(12), real(10.9), "i:8"},
      {BinaryOp::BitOr, text("1"), integer(2), "i:3"},
      {BinaryOp::ShiftLeft, integer(1), integer(64), "i:0"},
      {BinaryOp::ShiftLeft, integer(1), integer(63), "i:" + std::to_string(kMin)},
      {BinaryOp::ShiftRight, integer(-8), integer(1), "i:-4"},
      {BinaryOp::ShiftRight, integer(-8), integer(100), "i:-1"},
      {BinaryOp::ShiftRight, integer(8), integer(-2), "i:32"},
      {BinaryOp::ShiftLeft, integer(8), integer(-2), "i:2"},
      {BinaryOp::ShiftLeft, integer(1), integer(-64), "i:0"},
      {BinaryOp::ShiftLeft, integer(-1), integer(-64), "i:-1"},
      {BinaryOp::ShiftLeft, integer(-1), integer(kMin), "i:-1"},
      {BinaryOp::ShiftRight, integer(1), integer(kMin), "i:0"},
      {BinaryOp::Equal, integer(1), integer(1), "null"},  // not an arithmetic code
  };
  for (const BinaryCase& c : cases) {
    // On failure the message rebuilds the expression from the operator name and both operands,
    // since the table rows have no names.
    EXPECT_EQ(show(eval::arithmetic(c.op, c.left, c.right)), c.expected)
        << sql::binary_op_name(c.op) << " " << show(c.left) << " " << show(c.right);
  }
}

TEST(Eval, UnaryOperators) {
  // The result 2^63 is one more than kMax, so it can only be REAL.
  EXPECT_EQ(show(eval::negate(integer(kMin))), "r:9.2233720368547758e+18");
  EXPECT_EQ(show(eval::negate(text("5"))), "i:-5");
  EXPECT_EQ(show(eval::negate(real(0.0))), "r:0");
  // -0.0 compares equal to 0.0, so the sign bit is read directly to prove that negating zero
  // leaves a positive zero.
  EXPECT_FALSE(std::signbit(eval::negate(real(0.0)).as_real()));
  EXPECT_EQ(show(eval::negate(null())), "null");
  EXPECT_EQ(show(eval::bit_not(integer(5))), "i:-6");
  // The operand is cut to 1 first, and ~1 is -2.
  EXPECT_EQ(show(eval::bit_not(real(1.5))), "i:-2");
  EXPECT_EQ(show(eval::bit_not(null())), "null");
}

TEST(Eval, ComparisonsUnderAffinity) {
  struct Case {
    BinaryOp op;
    Value left;
    Value right;
    // Without an affinity the operands are compared as they are, and a number sorts before any
    // text, so 10 < '9' holds. Numeric turns '9' into 9 and the answer flips. Text compares '10'
    // with '9' by characters, where '1' comes first, so it holds again.
    std::optional<Affinity> affinity;
    // Makes a difference only when two texts are compared: 'abc' equals 'ABC' under NoCase but not
    // under Binary.
    Collation collation;
    // Comparisons answer with the integers 1 and 0, or NULL when an operand is NULL. An operator
    // that is no comparison, such as Add, gives 0 here, whereas eval::arithmetic gives NULL for a
    // code it does not handle.
    std::string expected;
  };
  const Case cases[] = {
      {BinaryOp::Equal, null(), null(), std::nullopt, Collation::Binary, "null"},
      {BinaryOp::Equal, integer(1), real(1.0), std::nullopt, Collation::Binary, "i:1"},
      {BinaryOp::Less, integer(10), text("9"), std::nullopt, Collation::Binary, "i:1"},  // number < text
      {BinaryOp::Less, integer(10), text("9"), Affinity::Numeric, Collation::Binary, "i:0"},
      {BinaryOp::Less, integer(10), text("9"), Affinity::Text, Collation::Binary, "i:1"},   // '10' < '9'
      {BinaryOp::Equal, real(1.5), text("1.5"), Affinity::Text, Collation::Binary, "i:1"},
      {BinaryOp::Equal, text("abc"), text("ABC"), std::nullopt, Collation::NoCase, "i:1"},
      {BinaryOp::NotEqual, text("abc"), text("ABC"), std::nullopt, Collation::Binary, "i:1"},
      {BinaryOp::GreaterEqual, blob("a"), text("z"), std::nullopt, Collation::Binary, "i:1"},
      {BinaryOp::LessEqual, integer(2), integer(2), std::nullopt, Collation::Binary, "i:1"},
      {BinaryOp::Greater, integer(2), integer(2), std::nullopt, Collation::Binary, "i:0"},
      {BinaryOp::Equal, blob("1"), integer(1), Affinity::Numeric, Collation::Binary, "i:0"},  // blobs stay blobs
      {BinaryOp::Add, integer(1), integer(1), std::nullopt, Collation::Binary, "i:0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(eval::comparison(c.op, c.left, c.right, c.affinity, c.collation, TextEncoding::Utf8)), c.expected)
        << sql::binary_op_name(c.op) << " " << show(c.left) << " " << show(c.right);
  }
  // The first argument chooses IS NOT. Unlike Equal, IS treats NULL as a value that can match, so
  // the cases below give 1 or 0 even with NULL operands.
  const auto is = [](bool negated, const Value& a, const Value& b) {
    return show(eval::is_comparison(negated, a, b, std::nullopt, Collation::Binary, TextEncoding::Utf8));
  };
  EXPECT_EQ(is(false, null(), null()), "i:1");
  EXPECT_EQ(is(true, integer(1), null()), "i:1");
  EXPECT_EQ(is(false, null(), integer(1)), "i:0");
  EXPECT_EQ(is(false, integer(1), real(1.0)), "i:1");
  EXPECT_EQ(is(true, text("a"), text("a")), "i:0");
}

TEST(Eval, ThreeValuedLogic) {
  // One true operand settles OR, and one false operand settles AND, whatever the NULL stands for.
  // In the other pairings NULL leaves the answer open.
  EXPECT_EQ(show(eval::logical_or(null(), integer(1))), "i:1");
  EXPECT_EQ(show(eval::logical_or(null(), integer(0))), "null");
  EXPECT_EQ(show(eval::logical_or(integer(0), real(0.0))), "i:0");
  EXPECT_EQ(show(eval::logical_and(null(), integer(0))), "i:0");
  EXPECT_EQ(show(eval::logical_and(null(), integer(1))), "null");
  // 0.1 counts as true, so a REAL must be tested against zero without first being cut to an
  // integer.
  EXPECT_EQ(show(eval::logical_and(text("2"), real(0.1))), "i:1");
  EXPECT_EQ(show(eval::logical_not(null())), "null");
  // Text without a leading number counts as 0, so NOT 'x' is 1, while '0.5' is read as a nonzero
  // number and NOT gives 0.
  EXPECT_EQ(show(eval::logical_not(text("x"))), "i:1");
  EXPECT_EQ(show(eval::logical_not(text("0.5"))), "i:0");
  // NaN counts as true, not as unknown.
  EXPECT_EQ(show(eval::logical_not(real(NAN))), "i:0");
  EXPECT_EQ(eval::truth(real(NAN)), eval::Truth::True);
  EXPECT_EQ(eval::truth(blob("")), eval::Truth::False);
  EXPECT_EQ(eval::truth(null()), eval::Truth::Unknown);
}

TEST(Eval, TextBytesOfEveryClass) {
  const auto bytes_of = [](const Value& v) {
    // The bytes may belong to this object or to the value, so it is kept in a variable until they
    // have been copied into the string.
    const encoding::CowBytes b = eval::text_bytes(v);
    return std::string(reinterpret_cast<const char*>(b.span().data()), b.size());
  };
  EXPECT_EQ(bytes_of(null()), "");
  EXPECT_EQ(bytes_of(integer(-12)), "-12");
  // A whole REAL keeps its ".0" as SQL text, unlike in show, which prints a real 6 as "r:6".
  EXPECT_EQ(bytes_of(real(2.0)), "2.0");
  // The explicit length keeps the byte after the NUL; a length found by searching for the
  // terminator would stop at "a".
  EXPECT_EQ(bytes_of(blob(std::string_view("a\0b", 3))), std::string("a\0b", 3));
  // Two UTF-16 code units, low byte first. text_bytes has to return them as UTF-8, so four bytes
  // become the two of "hi".
  const std::uint8_t utf16[] = {'h', 0, 'i', 0};
  EXPECT_EQ(bytes_of(Value::borrowed_text(ByteSpan(utf16), TextEncoding::Utf16Le)), "hi");
  // The result of a concatenation owns its bytes.
  EXPECT_FALSE(eval::arithmetic(BinaryOp::Concat, text("a"), text("b")).is_borrowed());
}

}  // namespace
}  // namespace qv
