#pragma once
// ORDER BY vector_distance_cos(column, query) LIMIT k (or vector_distance_l2)
// over one table, answered by a nearest-neighbour search of a vector index
// instead of computing every distance and sorting.

#include <cstddef>
#include <optional>

#include "sql/plan/physical_plan.h"

namespace qv::sql::plan {

// The VectorIndex path of the source `source` at `position` of `select`, or
// none when the select is not such a search or no vector index of the
// table's metric is led by the column.
std::optional<AccessPath> vector_search_path(SourceId source, std::size_t position, const TableInfo& table,
                                             const BoundSelect& select);

}  // namespace qv::sql::plan
