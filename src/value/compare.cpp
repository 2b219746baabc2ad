/*
 * Ranks values by class and orders those of equal rank by content, giving one order for all
 * storage classes. compare_with_affinity may first convert its operands, then goes through
 * compare_sql, which answers Null early and otherwise translates the result of compare_values.
 * compare_values depends on rank having set NaN apart before any reals are compared.
 */
#include "value/compare.h"

#include <cmath>
#include <cstring>

namespace qv::compare {
namespace {

// Exactly representable as a double, unlike the largest int64 value, so it serves as an exclusive
// upper bound.
constexpr double kTwoTo63 = 9223372036854775808.0;

// NULL (and a NaN real) 0, numbers 1, text 2, blobs 3.
int rank(const Value& v) {
  switch (v.storage_class()) {
    case StorageClass::Null: return 0;
    case StorageClass::Integer: return 1;
    case StorageClass::Real: return std::isnan(v.as_real()) ? 0 : 1;
    case StorageClass::Text: return 2;
    case StorageClass::Blob: return 3;
  }
  return 0;
}

template <class T>
std::weak_ordering order(T a, T b) {
  if (a < b) return std::weak_ordering::less;
  if (a > b) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// The exact order of an integer and a (non-NaN) real.
std::weak_ordering compare_integer_real(std::int64_t i, double r) {
  // Both range tests must precede the cast, which is undefined for a real outside int64. They also
  // settle the infinities; -2^63 itself is in range and passes.
  if (r < -kTwoTo63) return std::weak_ordering::greater;
  if (r >= kTwoTo63) return std::weak_ordering::less;
  const auto t = static_cast<std::int64_t>(r);
  // Truncation drops only a fraction, so differing integer parts already decide. When they match,
  // the fraction does: 5 against 5.5 gives less, and -5 against -5.5 gives greater.
  if (t != i) return order(i, t);
  // i equals r's integer part, so i is exactly representable as a double.
  return order(static_cast<double>(i), r);
}

SqlOrdering to_sql(std::weak_ordering o) {
  if (o < 0) return SqlOrdering::Less;
  if (o > 0) return SqlOrdering::Greater;
  return SqlOrdering::Equal;
}

// Relies on the enumeration's order: Numeric and every code after it are numeric, Blob and Text
// come before.
bool is_numeric(Affinity a) { return static_cast<std::uint8_t>(a) >= static_cast<std::uint8_t>(Affinity::Numeric); }

void to_numeric_in_place(Value& v) {
  if (v.is_real()) {
    v = affinity::integer_affinity(std::move(v));
  } else if (v.is_text()) {
    v = affinity::apply_numeric_affinity(std::move(v), true);
  }
}

}  // namespace

std::weak_ordering compare_blobs(ByteSpan a, ByteSpan b) {
  const std::size_t common = std::min(a.size(), b.size());
  if (common != 0) {
    const int c = std::memcmp(a.data(), b.data(), common);
    if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  return order(a.size(), b.size());
}

std::weak_ordering compare_values(const Value& left, const Value& right, Collation collation) {
  const int left_rank = rank(left);
  const int right_rank = rank(right);
  if (left_rank != right_rank) return order(left_rank, right_rank);
  switch (left_rank) {
    case 0: return std::weak_ordering::equivalent;
    case 1:
      if (left.is_integer()) {
        if (right.is_integer()) return order(left.as_integer(), right.as_integer());
        return compare_integer_real(left.as_integer(), right.as_real());
      }
      // The helper takes the integer first, so its answer is reversed here.
      if (right.is_integer()) return 0 <=> compare_integer_real(right.as_integer(), left.as_real());
      return order(left.as_real(), right.as_real());
    case 2:
      return collation::compare_text(left.span(), left.text_encoding(), right.span(), right.text_encoding(),
                                     collation);
    default: return compare_blobs(left.span(), right.span());
  }
}

SqlOrdering compare_sql(const Value& left, const Value& right, Collation collation) {
  if (rank(left) == 0 || rank(right) == 0) return SqlOrdering::Null;
  return to_sql(compare_values(left, right, collation));
}

SqlOrdering compare_with_affinity(Value& left, Affinity left_affinity, Value& right, Affinity right_affinity,
                                  Collation collation) {
  // One numeric side converts both. INTEGER 10 against TEXT "10" becomes Equal, where ranks alone
  // would give Less. The caller's values stay converted afterwards.
  if (is_numeric(left_affinity) || is_numeric(right_affinity)) {
    to_numeric_in_place(left);
    to_numeric_in_place(right);
  }
  return compare_sql(left, right, collation);
}

}  // namespace qv::compare
