#pragma once
// Predicates evaluated over a whole batch at once. A plan is chosen when the
// expression is compiled: comparisons (with affinity and collation), AND, OR,
// NOT, IS, BETWEEN, IN over constants, NULL tests and LIKE/GLOB, over column
// vectors, constants and arithmetic. Each step runs a tight loop for the
// common typed values (integers, texts under their collation, NULLs) and asks
// the row-by-row evaluator of its own sub-expression for any other row. An
// expression that calls functions (but length and octet_length, which have
// lane kernels in vector_functions), raises or reads outside the row keeps
// the row-by-row evaluator alone.
//
// Computed values (projections, SET lists, INSERT ... SELECT value lists,
// aggregate arguments) whose top is arithmetic, || or a call with a lane
// kernel get a plan of the same steps over the lane kernels of vector_arith
// and vector_functions; one that reads only the row's columns also computes
// a single row given as datums, without a batch around it.

#include <span>

#include "exec/expr/tree.h"

namespace qv::exec::expr::vector_filter {

// The compiled row-by-row node, wrapped with a batch plan when the tree has
// one; the node's row values are unchanged either way.
Result<tree::EvalPtr> wrap(const tree::ExprTree& tree, std::span<const std::uint8_t> kinds, tree::EvalPtr eval);

}  // namespace qv::exec::expr::vector_filter
