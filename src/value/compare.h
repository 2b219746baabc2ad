#pragma once
// The one total order on SQL values (NULL, then numbers, then text, then
// blobs) and the comparison operators' NULL-aware result.

#include <compare>
#include <cstdint>

#include "value/affinity.h"
#include "value/collation.h"
#include "value/value.h"

namespace qv::compare {

// The result of an SQL comparison: NULL when either side is NULL.
enum class SqlOrdering : std::uint8_t { Less = 0, Equal = 1, Greater = 2, Null = 3 };

// NULL < numbers < text < blobs. Integers and reals compare by exact value;
// a NaN real orders as NULL (it is stored as NULL). Text compares as UTF-8
// under the collation; blobs bytewise.
std::weak_ordering compare_values(const Value& left, const Value& right, Collation collation);
// Bytewise over the common length, then the shorter is less.
std::weak_ordering compare_blobs(ByteSpan a, ByteSpan b);
// Null when either side is NULL (or a NaN real), else compare_values.
SqlOrdering compare_sql(const Value& left, const Value& right, Collation collation);
// The comparison operators' rule: when either affinity is numeric (Numeric,
// Integer, Real or FlexNum) both operands are first converted in place (REAL
// by the integer affinity test, TEXT that is wholly a number to that number);
// then as compare_sql.
SqlOrdering compare_with_affinity(Value& left, Affinity left_affinity, Value& right, Affinity right_affinity,
                                  Collation collation);

}  // namespace qv::compare
