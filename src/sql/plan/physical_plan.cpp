/*
 * Compares plans by structure and finds the largest source id in a plan. Both walk the same
 * nesting: a plan leads to its sources, a source to its access path, and subquery, recursive and
 * compound arms lead to further plans. The comparisons defined here belong to types that contain
 * one another, so they need the complete definitions. A field added to one of these types takes
 * part in equality only when it is added to its operator by hand.
 */
#include "sql/plan/physical_plan.h"

#include <bit>

namespace qv::sql {
namespace {

// Comparing bits makes a NaN equal to itself, which == would deny, and keeps 0.0 and -0.0 apart.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

}  // namespace

AccessPath::AccessPath() : node(FullScan{}) {}

bool operator==(const AccessPath::MultiIndexOr& a, const AccessPath::MultiIndexOr& b) {
  return a.arms == b.arms && a.root == b.root;
}

bool operator==(const AccessPath::Subquery& a, const AccessPath::Subquery& b) {
  return a.affinities == b.affinities && a.plan == b.plan && a.columns == b.columns && a.correlated == b.correlated;
}

bool operator==(const AccessPath::Recursive& a, const AccessPath::Recursive& b) {
  return a.seeds == b.seeds && a.steps == b.steps && a.order_by == b.order_by && a.limit == b.limit &&
         a.offset == b.offset && a.columns == b.columns;
}

// The variant compares which alternative is held first, so paths of different kinds differ without
// a look at their fields.
bool operator==(const AccessPath& a, const AccessPath& b) { return a.node == b.node; }

bool operator==(const PlannedSource& a, const PlannedSource& b) {
  // Two equal handles, empty ones included, match without comparing contents. When only one is
  // empty the null tests stop before the dereference and the sources differ.
  const bool same_table = a.table == b.table || (a.table && b.table && *a.table == *b.table);
  return a.alias == b.alias && a.schema == b.schema && a.access == b.access && a.constraint == b.constraint &&
         a.pushed == b.pushed && same_table && same_bits(a.cost, b.cost) && same_bits(a.rows, b.rows) &&
         a.id == b.id && a.constraint_consumed == b.constraint_consumed && a.join == b.join;
}

bool operator==(const PhysicalPlan& a, const PhysicalPlan& b) {
  return a.select == b.select && a.sources == b.sources && a.source_filters == b.source_filters &&
         a.compounds == b.compounds && a.constant_filter == b.constant_filter && a.levers == b.levers &&
         a.sorts_for_order_by == b.sorts_for_order_by && a.walks_backwards == b.walks_backwards &&
         a.reverses_output == b.reverses_output && a.groups_in_order == b.groups_in_order &&
         a.distinct_in_order == b.distinct_in_order && a.has_subquery == b.has_subquery &&
         a.grouping == b.grouping;
}

bool operator==(const PlannedArm& a, const PlannedArm& b) { return a.op == b.op && a.plan == b.plan; }

SourceId PhysicalPlan::max_source_id() const {
  SourceId largest = 0;
  for (const PlannedSource& source : sources) {
    largest = std::max(largest, source.id);
    // Only these two kinds of path hold nested plans, and a subquery's may be absent. With source
    // ids 1 and 2, a subquery plan reaching 7 and a compound arm reaching 5, the result is 7.
    if (const auto* sub = source.access.as<AccessPath::Subquery>()) {
      if (sub->plan) largest = std::max(largest, sub->plan->max_source_id());
    } else if (const auto* rec = source.access.as<AccessPath::Recursive>()) {
      for (const PlannedArm& arm : rec->seeds) largest = std::max(largest, arm.plan.max_source_id());
      for (const PlannedArm& arm : rec->steps) largest = std::max(largest, arm.plan.max_source_id());
    }
  }
  for (const PlannedArm& arm : compounds) largest = std::max(largest, arm.plan.max_source_id());
  return largest;
}

}  // namespace qv::sql
