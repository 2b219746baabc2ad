/*
 * Computes vector functions on arrays of 32-bit floats given as blobs or JSON text. Apart from
 * bit_distance, which reads raw blob bytes, the functions decode their inputs through
 * vector_argument and answer NULL when no usable vector comes out. Sums run in double precision,
 * while element results are stored as floats and encoded to a blob again by owned_vector_blob.
 * Decoded vectors are private copies, so several functions change them in place without touching
 * the arguments.
 */
#include "scalar/vector_fns.h"

#include <bit>
#include <cmath>
#include <limits>

#include "base/bytes.h"
#include "scalar/eval.h"
#include "value/vector.h"

namespace qv::vector_fns {
namespace {

using Vec = std::vector<float>;


// Only NaN becomes NULL; an infinite result is passed on as a real.
Value real_or_null(double r) { return std::isnan(r) ? Value::null() : Value::real(r); }

double sum_of_squares(const Vec& v) {
  double s = 0.0;
  // Widened before multiplying: 1e30 squared overflows a float to infinity but fits a double as
  // 1e60.
  for (float x : v) s += static_cast<double>(x) * static_cast<double>(x);
  return s;
}

float apply(ElementOp op, float a, float b) {
  switch (op) {
    case ElementOp::Add: return a + b;
    case ElementOp::Subtract: return a - b;
    case ElementOp::Multiply: return a * b;
  }
  return a;
}

bool is_number(const Value* v) { return v != nullptr && (v->is_integer() || v->is_real()); }

// Adds, stopping at the largest 32-bit count.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // Unsigned addition wraps, so a sum below `a` reveals an overflow: 4294967290 + 10 wraps to 4.
  const std::uint32_t s = a + b;
  return s < a ? std::numeric_limits<std::uint32_t>::max() : s;
}

}  // namespace

std::optional<Vec> vector_argument(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_text()) {
    const encoding::CowBytes bytes = eval::text_bytes(*value);
    return vector::vector_from_json(bytes.span());
  }
  if (!value->is_blob()) return std::nullopt;
  const ByteSpan b = value->span();
  // Four bytes make one element, so 12 bytes give three, while an empty blob or one of 10 bytes is
  // no vector.
  if (b.empty() || b.size() % 4 != 0) return std::nullopt;
  Vec out(b.size() / 4);
  for (std::size_t k = 0; k < out.size(); ++k) {
    // Loads the bytes and then reinterprets the bits, so the blob needs no float alignment and the
    // host's byte order does not matter.
    out[k] = std::bit_cast<float>(static_cast<std::uint32_t>(bytes::load_le(b.data() + 4 * k, 4)));
  }
  return out;
}

Value owned_vector_blob(std::span<const float> elements) {
  const ByteVec blob = vector::encode(elements);
  return eval::make_blob(blob);
}

Value dims(Args args) {
  const std::optional<Vec> v = vector_argument(eval::argument(args, 0));
  if (!v) return Value::null();
  return Value::integer(static_cast<std::int64_t>(v->size()));
}

Value norm(Args args) {
  const std::optional<Vec> v = vector_argument(eval::argument(args, 0));
  if (!v) return Value::null();
  return Value::real(std::sqrt(sum_of_squares(*v)));
}

Value normalize(Args args) {
  std::optional<Vec> v = vector_argument(eval::argument(args, 0));
  if (!v) return Value::null();
  const double s = sum_of_squares(*v);
  // A zero vector has no direction and is returned unscaled, which avoids dividing by zero. For
  // (3, 4), s is 25 and the length 5, giving (0.6, 0.8).
  if (s != 0.0) {
    const double length = std::sqrt(s);
    for (float& x : *v) x = static_cast<float>(static_cast<double>(x) / length);
  }
  return owned_vector_blob(*v);
}

Value quantize(Args args) {
  const std::optional<Vec> v = vector_argument(eval::argument(args, 0));
  if (!v) return Value::null();
  // Rounds up to whole bytes, so 10 elements take two and the unused low bits stay 0.
  ByteVec out((v->size() + 7) / 8, 0);
  for (std::size_t k = 0; k < v->size(); ++k) {
    // The first element takes the highest bit: (1, -1, 2) gives 10100000, or 0xA0. Zero, negative
    // and NaN elements leave their bit clear.
    if ((*v)[k] > 0.0f) out[k / 8] |= static_cast<std::uint8_t>(1u << (7 - k % 8));
  }
  return eval::make_blob(out);
}

Value slice(Args args) {
  if (args.size() < 3) return Value::null();
  const std::optional<Vec> v = vector_argument(&args[0]);
  if (!v || !args[1].is_integer() || !args[2].is_integer()) return Value::null();
  const std::int64_t start = args[1].as_integer();
  const std::int64_t length = args[2].as_integer();
  const auto n = static_cast<std::int64_t>(v->size());
  // `start` counts from 1. It is checked against 1 and n before the subtraction, so n - start + 1
  // cannot overflow. With n = 5 and start = 4, a length of up to 2 is accepted.
  if (start < 1 || length < 1 || start > n || length > n - start + 1) return Value::null();
  return owned_vector_blob(std::span<const float>(*v).subspan(static_cast<std::size_t>(start - 1),
                                                              static_cast<std::size_t>(length)));
}

Value concat(Args args) {
  std::optional<Vec> a = vector_argument(eval::argument(args, 0));
  const std::optional<Vec> b = vector_argument(eval::argument(args, 1));
  if (!a || !b) return Value::null();
  // The two vectors are decoded separately, so joining a vector with itself never inserts from the
  // container being grown.
  a->insert(a->end(), b->begin(), b->end());
  return owned_vector_blob(*a);
}

Value distance(Args args, Distance kind) {
  const std::optional<Vec> a = vector_argument(eval::argument(args, 0));
  const std::optional<Vec> b = vector_argument(eval::argument(args, 1));
  if (!a || !b || a->size() != b->size()) return Value::null();
  double dot = 0.0;
  double na = 0.0;
  double nb = 0.0;
  double l2 = 0.0;
  double l1 = 0.0;
  // One pass gathers the sums for the four kinds, and the switch then uses those it needs.
  for (std::size_t k = 0; k < a->size(); ++k) {
    const double x = (*a)[k];
    const double y = (*b)[k];
    dot += x * y;
    na += x * x;
    nb += y * y;
    l2 += (x - y) * (x - y);
    l1 += std::fabs(x - y);
  }
  switch (kind) {
    case Distance::Cosine: {
      const double p = std::sqrt(na) * std::sqrt(nb);
      // A vector of length zero has no angle to another, and the division below would be by zero.
      if (p == 0.0) return Value::null();
      const double d = 1.0 - dot / p;
      if (std::isnan(d)) return Value::null();
      // Rounding can push the result for parallel or opposite vectors slightly outside 0 to 2, so
      // it is clamped to that range.
      return Value::real(d < 0.0 ? 0.0 : (d > 2.0 ? 2.0 : d));
    }
    case Distance::L2: return real_or_null(std::sqrt(l2));
    case Distance::Dot: return real_or_null(dot);
    case Distance::L1: return real_or_null(l1);
  }
  return Value::null();
}

Value bit_distance(Args args, bool jaccard) {
  const Value* a = eval::argument(args, 0);
  const Value* b = eval::argument(args, 1);
  if (a == nullptr || b == nullptr || !a->is_blob() || !b->is_blob()) return Value::null();
  const ByteSpan x = a->span();
  const ByteSpan y = b->span();
  if (x.empty() || x.size() != y.size()) return Value::null();
  std::uint32_t differ = 0;
  std::uint32_t both = 0;
  std::uint32_t either = 0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    // The operators promote bytes to int, and std::popcount takes only unsigned types, hence the
    // inner casts. For 1100 and 1010 the counts are differ 2, both 1 and either 3.
    differ = saturating_add(differ, static_cast<std::uint32_t>(std::popcount(static_cast<std::uint8_t>(x[k] ^ y[k]))));
    both = saturating_add(both, static_cast<std::uint32_t>(std::popcount(static_cast<std::uint8_t>(x[k] & y[k]))));
    either = saturating_add(either, static_cast<std::uint32_t>(std::popcount(static_cast<std::uint8_t>(x[k] | y[k]))));
  }
  if (!jaccard) return Value::real(static_cast<double>(differ));
  // With no bit set in either blob the ratio would be 0 / 0, so the answer is NULL. The counts 1
  // and 3 from above give 1 - 1/3, about 0.667.
  if (either == 0) return Value::null();
  return Value::real(1.0 - static_cast<double>(both) / static_cast<double>(either));
}

Value element_wise(Args args, ElementOp op) {
  if (args.size() < 2) return Value::null();
  std::optional<Vec> a = vector_argument(&args[0]);
  std::optional<Vec> b = vector_argument(&args[1]);
  // One vector with one number applies the number to each element. The test for a number comes
  // after decoding, so a NULL or malformed second operand ends in NULL.
  if (a && !b) {
    if (!is_number(&args[1])) return Value::null();
    const auto s = static_cast<float>(args[1].is_integer() ? static_cast<double>(args[1].as_integer()) : args[1].as_real());
    for (float& x : *a) x = apply(op, x, s);
    return owned_vector_blob(*a);
  }
  if (!a && b) {
    if (!is_number(&args[0])) return Value::null();
    const auto s = static_cast<float>(args[0].is_integer() ? static_cast<double>(args[0].as_integer()) : args[0].as_real());
    // The number stays on the left, which matters for subtraction: 10 minus (1, 2) gives (9, 8).
    for (float& x : *b) x = apply(op, s, x);
    return owned_vector_blob(*b);
  }
  // The branches above dealt with exactly one vector, so here both are present or both missing,
  // and testing `a` covers `b` too.
  if (!a || a->size() != b->size()) return Value::null();
  for (std::size_t k = 0; k < a->size(); ++k) (*a)[k] = apply(op, (*a)[k], (*b)[k]);
  return owned_vector_blob(*a);
}

}  // namespace qv::vector_fns
