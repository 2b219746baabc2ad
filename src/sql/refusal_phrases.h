#pragma once
// The phrases that name a query shape the executor does not handle, and the
// sentence it refuses such a shape with (result code 21):
//   the new engine's physical pass does not handle the Regexp operator yet
// Each phrase is built from the rendering of a code value, which is exactly
// its variant name.

#include <string>
#include <string_view>

#include "sql/bound/bound.h"
#include "sql/functions/aggregate_function.h"
#include "sql/nodes.h"
#include "sql/operators.h"

namespace qv::sql {

// "the new engine's physical pass does not handle " + phrase + " yet".
std::string unhandled_shape_message(std::string_view phrase);

// "the Regexp operator": a pattern expression with that operator.
std::string pattern_operator_phrase(PatternOp op);
// "the comparison Match": a comparison by an operator other than =, <>, <, <=, > and >=.
std::string comparison_phrase(BinaryOp op);
// "the operator Divide": arithmetic other than +, - and *, where expressions are lowered.
std::string operator_phrase(BinaryOp op);
// "the aggregate Median over a window": a window aggregate without a window form.
std::string window_aggregate_phrase(AggregateFunction function);
// "a Case expression": a bound expression kind without a phrase of its own.
// The name is the leading word of the expression's rendering, its variant name.
std::string expression_phrase(const BoundExpr& expr);

}  // namespace qv::sql
