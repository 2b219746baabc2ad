#pragma once
// The math functions (acos ... trunc, log with one or two arguments, pi, pow,
// mod, degrees, radians) by their MathFunction code. Results are NULL, an
// INTEGER or a REAL; nothing here fails. Computation is in 64-bit floats.

#include <span>

#include "sql/functions/math_function.h"
#include "value/value.h"

namespace qv::mathfn {

Value call(sql::MathFunction function, std::span<const Value> args);

}  // namespace qv::mathfn
