/*
 * Records which constraints a module takes and in what order. The usage entries are the only
 * state: use_constraint derives the next position from them, and argument_order sorts the taken
 * ones back into a list.
 */
#include "sql/vtab/index_query.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

namespace qv::sql::vtab {

// The size is read from the member, which is declared before usage and so already filled; the
// parameter has been moved from.
IndexQuery::IndexQuery(std::vector<IndexConstraint> constraints_in, std::vector<IndexOrderTerm> order_by_in)
    : constraints(std::move(constraints_in)), order_by(std::move(order_by_in)), usage(constraints.size()) {}

std::uint64_t IndexQuery::use_constraint(std::size_t i, bool omit) {
  std::uint64_t largest = 0;
  for (const ConstraintUsage& entry : usage) largest = std::max(largest, entry.argument);
  const std::uint64_t position = largest == std::numeric_limits<std::uint64_t>::max() ? largest : largest + 1;
  if (i < usage.size()) usage[i] = ConstraintUsage{position, omit};
  return position;
}

std::vector<std::size_t> IndexQuery::argument_order() const {
  std::vector<std::pair<std::uint64_t, std::size_t>> taken;
  for (std::size_t i = 0; i < usage.size(); ++i) {
    if (usage[i].argument != 0) taken.emplace_back(usage[i].argument, i);
  }
  // Saturated positions can be equal, and a stable sort keeps those in index order.
  std::stable_sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::size_t> order;
  order.reserve(taken.size());
  for (const auto& entry : taken) order.push_back(entry.second);
  return order;
}

bool operator==(const IndexQuery& a, const IndexQuery& b) {
  // By bits a NaN cost equals its copy, while 0.0 and -0.0 differ.
  return a.constraints == b.constraints && a.order_by == b.order_by && a.usage == b.usage &&
         a.index_number == b.index_number && a.index_string == b.index_string &&
         std::bit_cast<std::uint64_t>(a.estimated_cost) == std::bit_cast<std::uint64_t>(b.estimated_cost) &&
         a.estimated_rows == b.estimated_rows && a.order_by_consumed == b.order_by_consumed;
}

}  // namespace qv::sql::vtab
