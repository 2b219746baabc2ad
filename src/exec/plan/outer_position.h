#pragma once
// The function object a correlated subquery's preparation finds the outer
// row's columns with: a column of a FROM term at the last stage of that term
// that carries it (a table lookup winning at once), its row id (no column)
// at the first stage that carries it.

#include <vector>

#include "exec/plan/positions.h"
#include "exec/expr/correlation.h"

namespace qv::exec::chain {

// The stages and the layout are copied into the function object.
correlate::Resolver outer_column_position(const std::vector<Stage>& stages, const RowLayout& layout);

}  // namespace qv::exec::chain
