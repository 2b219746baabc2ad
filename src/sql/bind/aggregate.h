#pragma once
// Helpers of aggregate binding that need no binder: the misuse messages and
// the vector forms of sum, total and avg.

#include <string_view>
#include <vector>

#include "sql/bound/bound.h"
#include "sql/parse_error.h"

namespace qv::sql::bind {

// "aggregate functions are not allowed in the GROUP BY clause" (no span) while
// GROUP BY terms are bound; else "misuse of aggregate: X()" in the colon form,
// "misuse of aggregate function X()" otherwise, at `span`.
ParseError aggregate_misuse(bool in_group_by, bool colon, std::string_view name, Span span);

// Sum and Total become VectorSum, Avg VectorAvg, when an argument reads a
// vector column of one of `sources` directly; every other code is kept.
AggregateFunction vector_aggregate(const std::vector<BoundSource>& sources, AggregateFunction func,
                                   const BoundExprList& arguments);

// The source ids the expressions read (columns, rowids, generated columns and
// the correlations of their subqueries), each once, in the order met.
std::vector<SourceId> sources_read(const BoundExprList& expressions);

}  // namespace qv::sql::bind
