#pragma once
// Column affinity: the type a declared column type prefers, and the change a
// value undergoes before it is stored in such a column or compared.

#include <cstdint>
#include <iterator>
#include <string_view>

#include "base/result.h"
#include "value/value.h"

namespace qv {

// The one-byte affinity code. FlexNum is Numeric that never turns a REAL into an INTEGER.
enum class Affinity : std::uint8_t { Blob = 0, Text = 1, Numeric = 2, Integer = 3, Real = 4, FlexNum = 5 };

// The variant name of an affinity ("Blob" ... "FlexNum"); empty outside the enumeration.
constexpr std::string_view affinity_name(Affinity affinity) {
  constexpr std::string_view kNames[] = {"Blob", "Text", "Numeric", "Integer", "Real", "FlexNum"};
  const auto code = static_cast<std::uint8_t>(affinity);
  return code < std::size(kNames) ? kNames[code] : std::string_view{};
}

namespace affinity {

// SQLite's rules on the declared type name ("INT" Integer, "VARCHAR" Text, "" Blob, ...).
Affinity for_column(ByteSpan declared_type);
inline Affinity for_column(std::string_view declared_type) {
  return for_column(ByteSpan(reinterpret_cast<const std::uint8_t*>(declared_type.data()), declared_type.size()));
}

// Saturating truncation toward zero; NaN gives 0.
std::int64_t real_to_integer(double r);

// The value as stored in (or compared under) a column of the affinity.
Result<Value> apply_affinity(Value value, Affinity affinity, TextEncoding encoding);
// TEXT that is wholly a number becomes that number; everything else is unchanged.
Value apply_numeric_affinity(Value value, bool prefer_integer);
// A REAL that is exactly an integer in range becomes INTEGER.
Value integer_affinity(Value value);
// INTEGER becomes the nearest REAL (reading a REAL column).
Value realify(Value value);
// INTEGER and REAL as owned TEXT in the encoding; TEXT and BLOB made owned.
Result<Value> stringify(Value value, TextEncoding encoding);

}  // namespace affinity
}  // namespace qv
