#pragma once
// The join order of a long run of inner-joined sources, built position by
// position: after each position only the cheapest few partial orders are
// kept (one per set of placed sources), and each is extended by every
// source not yet placed. The work grows with the number of kept orders times
// the square of the run's length, never with the number of permutations.
//
// A source's path depends only on whether it comes first, which of the
// sources it shares a term with stand before it, and the consumed marks of
// the terms it reads; each such situation is planned once.

#include <cstddef>
#include <vector>

#include "sql/plan/source_plan.h"

namespace qv::sql::plan {

// The partial orders kept after each position for a run of `sources`.
std::size_t kept_join_paths(std::size_t sources);

// The cheapest order the search finds (the run as given when it is empty).
std::vector<SourceId> join_order_by_paths(const SelectScope& scope, const BoundExprList& pool,
                                          const std::vector<SourceId>& run, Levers levers);

}  // namespace qv::sql::plan
