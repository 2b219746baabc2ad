#pragma once
// Built-in calls over whole lanes of values at once: length and
// octet_length, which a scan over every text asks of each row. A kernel
// measures texts and blobs from their bytes where they lie and hands any
// number to the very function body the row-by-row call runs, so that every
// value is the one that call makes. Their values are integers or NULL and
// never fail.

#include "exec/expr/vector_arith.h"
#include "sql/functions/scalar_function.h"
#include "tree/datum.h"

namespace qv::exec::expr::vector_functions {

// Whether the function of one argument has a lane kernel.
bool has_kernel(sql::ScalarFunction function);

// The function's value for one argument value.
Datum one(sql::ScalarFunction function, const Datum& x);

// The function of each value of `in`, appended to `out`.
void apply(sql::ScalarFunction function, const vector_arith::Lane& in, vector_arith::Lane& out);

}  // namespace qv::exec::expr::vector_functions
