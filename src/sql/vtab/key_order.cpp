/*
 * Ranks two keys by their first differing pair, so {1, 2} is below {1, 3}, while {1} and {1, 2}
 * rank neither way.
 */
#include "sql/vtab/key_order.h"

#include <algorithm>

#include "value/compare.h"

namespace qv::sql::vtab {

bool key_sorts_below(const std::vector<Value>& a, const std::vector<Value>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t k = 0; k < n; ++k) {
    const std::weak_ordering order = compare::compare_values(a[k], b[k], Collation::Binary);
    if (order != std::weak_ordering::equivalent) return order == std::weak_ordering::less;
  }
  return false;
}

}  // namespace qv::sql::vtab
