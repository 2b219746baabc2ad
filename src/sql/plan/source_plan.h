#pragma once
// The access path of one FROM source at one position of the join order: a
// planned subquery, a recursive common table expression, its reference to
// itself, a vector search, a virtual-table scan, or, for an ordinary table,
// the cheapest of its rowid path, best index path, MULTI-INDEX OR and full
// scan (a path that leaves an ORDER BY to a sort pays for the sort).

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "sql/bound/column_use.h"
#include "sql/plan/levers.h"
#include "sql/plan/physical_plan.h"
#include "sql/plan/terms.h"

namespace qv::sql::plan {

// What the select reads of each of its sources, worked out once per select.
class ColumnUses {
 public:
  const ColumnUse& of(const BoundSelect& select, SourceId source);
  // What `of` worked out for the source; null when it was not asked.
  std::shared_ptr<const ColumnUse> held(SourceId source) const;

 private:
  std::vector<std::pair<SourceId, std::shared_ptr<const ColumnUse>>> uses_;
};

// The select a source belongs to, as the source planner sees it: its
// compound arms have been taken out, so whether it had any is told apart.
struct SelectScope {
  const BoundSelect& select;
  bool compound = false;
  ColumnUses* uses = nullptr;  // a cache of columns read, when the caller keeps one
};

// The path of `source` at `position` of the join order `order` (the ids of
// the sources in join order; the source's id is order[position], or the
// position itself past the list's end). The terms the path answers are
// marked in `consumed`.
AccessPath plan_source(std::size_t position, const std::vector<SourceId>& order, const BoundSource& source,
                       const SelectScope& scope, const BoundExprList& terms, Consumed& consumed, Levers levers);

// A run of sources that may be reordered (joined by comma or INNER JOIN), in
// the order to use: runs of 2 to 8 sources by search_join_orders, longer
// ones by join_order_by_paths.
std::vector<SourceId> order_join_run(const SelectScope& scope, const BoundExprList& pool,
                                     const std::vector<SourceId>& run, Levers levers);

}  // namespace qv::sql::plan
