#pragma once
// SQL CAST and the numeric reading of values for arithmetic.

#include <cstdint>

#include "base/result.h"
#include "value/affinity.h"
#include "value/value.h"

namespace qv::cast {

// CAST(value AS target); text results are made in the encoding. Fails only
// when an owned copy cannot be allocated.
Result<Value> cast_value(Value value, Affinity target, TextEncoding encoding);
// CAST(... AS NUMERIC): TEXT and BLOB (read as UTF-8) become INTEGER or REAL.
Value numerify(const Value& value);
// The number arithmetic operates on: NULL stays NULL, TEXT and BLOB are read as numbers.
Value arithmetic_number(const Value& value);
// f64 for REAL arithmetic (NULL 0.0).
double real_value(const Value& value);
// i64 for integer contexts (NULL 0).
std::int64_t integer_value(const Value& value);

}  // namespace qv::cast
