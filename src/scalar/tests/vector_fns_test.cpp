// Vector functions (our own; no oracle): known answers for reading
// arguments, distances, bit measures, transformations and arithmetic.

#include "scalar/vector_fns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "scalar/builtin.h"
#include "scalar/tests/scalar_test_support.h"
#include "value/vector.h"

namespace qv {
namespace {

using namespace testing_support;
using F = sql::ScalarFunction;

// A vector blob rendered as its elements, "v:1,2.5"; other results as show().
std::string shown(const Value& v) {
  // An element takes four bytes, so a blob of any other length falls back to hex. That is why the
  // two-byte result of VectorQuantize is expected as "b:9880" and not as elements.
  if (!v.is_blob() || v.span().size() % 4 != 0) return show(v);
  const auto elements = vector_fns::vector_argument(&v);
  // An empty blob passes the size test above, since 0 % 4 is 0, so a failed read must be handled
  // here before elements is dereferenced.
  if (!elements) return show(v);
  std::string out = "v:";
  for (std::size_t k = 0; k < elements->size(); ++k) {
    char buf[32];
    // Nine significant digits tell different finite floats apart, which is why 3/5 in single
    // precision is expected as 0.600000024.
    std::snprintf(buf, sizeof buf, "%s%.9g", k ? "," : "", static_cast<double>((*elements)[k]));
    out += buf;
  }
  return out;
}

struct Case {
  F function;
  std::vector<Value> args;
  // Compared with the output of shown, so a NULL result is written "null", while a text result
  // with the same letters would be "t:null".
  std::string expected;
};

TEST(VectorFns, KnownAnswers) {
  // The length is passed because the bytes contain zeros: without it the string would end at the
  // first one and be empty. The low byte comes first.
  const std::string one_le("\x00\x00\x80\x3f", 4);     // 1.0f
  const std::string two_le("\x00\x00\x00\x40", 4);     // 2.0f
  const std::string three_bytes("\x00\x00\x80", 3);
  // A literal "\0" converted to a string_view would have length 0, so the single zero byte is
  // built by count.
  const std::string zero(1, '\0');
  // Unusable arguments are expected to give NULL. Slice takes a start counted from 1 and a length:
  // (2, 2) on [1,2,3,4] gives 2,3, while (4, 2) runs past the end. Hamming counts differing bits,
  // four between 0xFF and 0x0F. Jaccard on 0xF0 and 0x30 has two shared bits out of four set,
  // hence 0.5. Quantize sets a bit for each element above zero, highest bit first, so nine
  // elements fill 0x98 and start a second byte, 0x80.
  const Case cases[] = {
      {F::VectorDims, {text("[1, 2, 3]")}, "i:3"},
      {F::VectorDims, {text("[]")}, "null"},
      {F::VectorDims, {blob(one_le)}, "i:1"},
      {F::VectorDims, {blob(three_bytes)}, "null"},
      {F::VectorDims, {blob("")}, "null"},
      {F::VectorDims, {integer(3)}, "null"},
      {F::VectorNorm, {text("[3,4]")}, "r:5"},
      {F::VectorNormalize, {text("[3,4]")}, "v:0.600000024,0.800000012"},
      {F::VectorNormalize, {text("[0,0]")}, "v:0,0"},
      {F::VectorDistanceCos, {text("[1,0]"), text("[0,1]")}, "r:1"},
      {F::VectorDistanceCos, {text("[1,0]"), text("[-1,0]")}, "r:2"},
      {F::VectorDistanceCos, {text("[1,0]"), text("[2,0]")}, "r:0"},
      {F::VectorDistanceCos, {text("[0,0]"), text("[1,1]")}, "null"},
      {F::VectorDot, {text("[1,2]"), text("[3,4]")}, "r:11"},
      {F::VectorDistanceL2, {text("[0,0]"), text("[3,4]")}, "r:5"},
      {F::VectorDistanceL1, {text("[1,-1]"), text("[0,0]")}, "r:2"},
      {F::VectorDistanceL1, {text("[1]"), text("[0,0]")}, "null"},
      {F::VectorDistanceHamming, {blob(std::string_view("\xff\x00", 2)), blob(std::string_view("\x0f\x00", 2))}, "r:4"},
      {F::VectorDistanceHamming, {text("[1]"), text("[1]")}, "null"},
      {F::VectorDistanceHamming, {blob("\xff"), blob("\xff\xff")}, "null"},
      {F::VectorDistanceJaccard, {blob("\xf0"), blob("\x30")}, "r:0.5"},
      {F::VectorDistanceJaccard, {blob(zero), blob(zero)}, "null"},
      {F::VectorQuantize, {text("[1, -1, 0, 2, 3, 0, 0, 0, 5]")}, "b:9880"},
      {F::VectorSlice, {text("[1,2,3,4]"), integer(2), integer(2)}, "v:2,3"},
      {F::VectorSlice, {text("[1,2,3,4]"), integer(4), integer(2)}, "null"},
      {F::VectorSlice, {text("[1,2,3,4]"), integer(0), integer(1)}, "null"},
      {F::VectorSlice, {text("[1,2,3,4]"), real(2.0), integer(1)}, "null"},
      {F::VectorSlice, {text("[1,2,3,4]"), integer(4), integer(1)}, "v:4"},
      {F::VectorSlice, {text("[1,2,3,4]"), integer(std::numeric_limits<std::int64_t>::max()),
                        integer(std::numeric_limits<std::int64_t>::max())}, "null"},
      {F::VectorAdd, {text("[1,2]"), integer(1)}, "v:2,3"},
      {F::VectorSubtract, {integer(10), text("[1,2]")}, "v:9,8"},
      {F::VectorMultiply, {integer(2), text("x")}, "null"},
      {F::VectorMultiply, {text("[1,2]"), text("[3,4]")}, "v:3,8"},
      {F::VectorSubtract, {text("[1,2]"), text("[1]")}, "null"},
      {F::VectorAdd, {integer(1), real(2.0)}, "null"},
      {F::VectorAdd, {text("[1]")}, "null"},
      {F::VectorConcat, {text("[1]"), blob(two_le)}, "v:1,2"},
      {F::VectorConcat, {text("[1]"), null()}, "null"},
  };
  for (const Case& c : cases) {
    // The function name is streamed because a failure in any row reports this same source line.
    EXPECT_EQ(shown(builtin::call(c.function, c.args, Collation::Binary, false)), c.expected)
        << sql::scalar_function_name(c.function);
  }
}

TEST(VectorFns, BlobElementsAreTakenBitForBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> elements = {nan, INFINITY, -0.0f};
  const ByteVec blob_bytes = vector::encode(elements);
  const Value v = Value::borrowed_blob(blob_bytes);
  const auto read = vector_fns::vector_argument(&v);
  ASSERT_TRUE(read.has_value());
  // NaN compares unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan((*read)[0]));
  EXPECT_EQ((*read)[1], INFINITY);
  // -0.0f == 0.0f is true, so only the sign bit shows that the negative zero survived.
  EXPECT_TRUE(std::signbit((*read)[2]));
  // A NaN element makes the sums NaN: the distance is NULL.
  const std::vector<Value> args = {v, v};
  EXPECT_TRUE(builtin::call(F::VectorDot, args, Collation::Binary, false).is_null());
  // Element-wise arithmetic keeps NaN and infinity.
  const std::vector<Value> add = {v, integer(1)};
  // Twelve bytes are three elements of four bytes each, so none was dropped.
  EXPECT_EQ(builtin::call(F::VectorAdd, add, Collation::Binary, false).span().size(), 12u);
}

}  // namespace
}  // namespace qv
