#pragma once
// Whether the order in which the first source delivers its rows already
// answers GROUP BY, DISTINCT or ORDER BY, so that no sort or temporary tree
// is needed, and whether reverse_unordered_selects asks for reversed reading.

#include <optional>
#include <string>
#include <vector>

#include "sql/plan/levers.h"
#include "sql/plan/physical_plan.h"

namespace qv::sql::plan {

// One key of a delivered order; `collation` is the key's collation name as
// the index declares it (empty: BINARY).
struct OrderKey {
  bool rowid = false;
  ColumnNumber column = 0;
  bool descending = false;
  std::string collation;
};

// A column an equality prefix pins to one value.
struct FixedColumn {
  bool rowid = false;
  ColumnNumber column = 0;
};

struct DeliveredOrder {
  std::vector<OrderKey> keys;
  std::vector<FixedColumn> fixed;
};

// A key GROUP BY or DISTINCT needs the rows grouped by.
struct RequiredKey {
  bool rowid = false;
  ColumnNumber column = 0;
  Collation collation;
};

enum class Walk { Forward, Backward, Sort };

// The order an access path delivers, or none.
std::optional<DeliveredOrder> path_order(const TableInfo& table, const AccessPath& path);

// Whether rows in `order` arrive grouped by `keys` (in any direction).
bool keys_follow_order(const DeliveredOrder& order, const std::vector<RequiredKey>& keys);

// Whether reading `path` forward or backward delivers the ORDER BY terms, or
// they need a sort.
Walk order_by_walk(const std::vector<BoundOrderTerm>& terms, SourceId source, const TableInfo& table,
                   const AccessPath& path);

// The required keys of GROUP BY (or DISTINCT) terms over the source, repeats
// of the same key under the same collation dropped; none when a term is not
// a column or the rowid of the source.
std::optional<std::vector<RequiredKey>> required_keys(const std::vector<const BoundExpr*>& terms, SourceId source,
                                                      const TableInfo& table);

// Sets the plan's grouping, groups_in_order, distinct_in_order,
// sorts_for_order_by, walks_backwards and reverses_output from its planned
// sources and its select; `compound` tells that the select had compound arms.
void set_order_flags(PhysicalPlan& plan, bool compound, Levers levers);

}  // namespace qv::sql::plan
