#pragma once
// The join-order search: every permutation of a run of 2 to 8 inner-joined
// sources is priced as a nested loop (each source's cost times the rows of
// the sources before it), and the cheapest is kept; a tie keeps the order
// met first, starting with FROM order.

#include <cstddef>
#include <optional>
#include <vector>

#include "sql/plan/source_plan.h"

namespace qv::sql::plan {

inline constexpr std::size_t kMaxSearchedRun = 8;

struct JoinSearch;

// The recursive permutation search at `depth` over `order` (swapped in place
// and restored).
void search_join_orders(std::vector<SourceId>& order, std::size_t depth, JoinSearch& context);

// The cheapest order of the run (2 to 8 sources), or none when there is nothing to search.
std::optional<std::vector<SourceId>> cheapest_join_order(const SelectScope& scope, const BoundExprList& pool,
                                                         const std::vector<SourceId>& run, Levers levers);

}  // namespace qv::sql::plan
