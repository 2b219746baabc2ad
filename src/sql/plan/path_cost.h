#pragma once
// The estimated cost and row count of one access path of one source, from
// the table's statistics. The same figures choose between the candidate paths
// of a source, price candidate join orders and decide between an index path
// and a full scan for UPDATE and DELETE.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "sql/cost/cost.h"
#include "sql/plan/physical_plan.h"

namespace qv::sql::plan {

struct Estimate {
  double cost = 0;
  double rows = 0;
};

// The estimate of `path` reading the source whose description is `table`.
Estimate path_cost(const TableInfo& table, const AccessPath& path);

// The estimate of one seek or walk of the index named `index` (exact name;
// it may be missing) with `equal` equality values and `bounds` range bounds,
// over a table of `table_rows` rows.
Estimate index_estimate(const TableInfo& table, std::string_view index, std::uint64_t equal, std::uint64_t bounds,
                        bool covering, double table_rows);

// Replaces the best candidate so far when there is none yet or when the
// candidate costs at most the best plus the tolerance: a later candidate
// wins a tie. A candidate is anything with an `estimate` (the extra data it
// carries travels with it).
template <class Candidate>
void keep_cheaper(std::optional<Candidate>& best, Candidate candidate) {
  if (!best || candidate.estimate.cost <= best->estimate.cost + cost::kTolerance) best = std::move(candidate);
}

}  // namespace qv::sql::plan
