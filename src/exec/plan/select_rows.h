#pragma once
// The row operators of one SELECT core: grouping and aggregates (with
// HAVING), DISTINCT, and the ORDER BY after them, built between the source's
// filters and the chain's LIMIT; and compound SELECTs run arm by arm through
// the set operations.

#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "exec/aggregate/spec.h"
#include "exec/sort/collect.h"
#include "exec/expr/lower.h"
#include "exec/plan/run.h"
#include "sql/plan/physical_plan.h"

namespace qv::exec::rowop {

// Whether the core groups, aggregates or is DISTINCT.
bool uses_row_operators(const sql::PhysicalPlan& plan);

// The chain from the rows the source's filters pass on: aggregation and
// HAVING, the result columns, DISTINCT and ORDER BY, ending in `chain`
// (which applies LIMIT and OFFSET). When the rows arrive in `path_order`
// (as the first source's access path gives them), the plan's order flags
// hold: groups in order are aggregated as they stream past, DISTINCT in
// order compares neighbours, and an ORDER BY the walk gives is not sorted.
Result<ops::collect::SinkPtr> build_core(const sql::PhysicalPlan& plan, physical::LowerContext& context,
                                         std::span<const std::uint8_t> kinds, TreeCatalog& catalog,
                                         std::optional<std::uint64_t> limit, std::uint64_t offset,
                                         ops::collect::SinkPtr chain, bool path_order = false);

// What one aggregate call computes, its arguments lowered over the source rows.
Result<aggregate::AggregateSpec> spec_of(const sql::BoundAggregate& call, physical::LowerContext& context,
                                         std::span<const std::uint8_t> kinds);

// LIMIT (is_limit) or OFFSET as a count: after integer affinity; a negative
// LIMIT is none, a negative OFFSET 0; none when there is no expression.
Result<std::optional<std::uint64_t>> count_of(const sql::OptionalExpr& e, physical::LowerContext& context,
                                              bool is_limit);

// A compound SELECT: each arm run by itself, the arms combined left to
// right, then the compound's ORDER BY, LIMIT and OFFSET.
Result<physical::run::RunOutput> run_compound(const sql::PhysicalPlan& plan, physical::params::Params& params,
                                              TreeCatalog& catalog);

}  // namespace qv::exec::rowop
