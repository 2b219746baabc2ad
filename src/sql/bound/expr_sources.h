#pragma once
// Tests over bound expressions: whether one reads a row and which sources it
// reads. The binder (row values, FROM) and the planner (flattening, terms) share them.

#include <vector>

#include "sql/bound/bound.h"

namespace qv::sql::bind {

// Whether the expression reads a row: a Column or a Rowid, a correlated
// subquery, or anything with such a child.
bool reads_row(const BoundExpr& expr);

// The sources a bound expression reads (Column, Rowid and Generated), in
// first-seen order without repeats; subquery blocks are not searched.
std::vector<SourceId> sources_used(const BoundExpr& expr);

}  // namespace qv::sql::bind
