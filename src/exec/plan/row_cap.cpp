/*
 * Works out after how many rows the first stage may stop, giving nullopt, so no cap, as soon as
 * one condition fails.
 */
#include "exec/plan/row_cap.h"

#include <algorithm>

namespace qv::exec::chain {

std::optional<std::uint64_t> row_cap_allowed(const sql::PhysicalPlan& plan,
                                             const std::vector<physical::stages::Stage>& stages,
                                             std::optional<std::uint64_t> limit, std::uint64_t offset,
                                             bool order_satisfied) {
  const sql::BoundSelect& select = plan.select;
  if (!limit) return std::nullopt;
  if (!order_satisfied && !select.order_by.empty()) return std::nullopt;
  // A filter could drop rows already counted against the cap and leave the result short.
  if (plan.constant_filter ||
      std::ranges::any_of(plan.source_filters, [](const sql::OptionalExpr& f) { return static_cast<bool>(f); }))
    return std::nullopt;
  if (stages.size() != 1 || select.distinct || plan.grouping != sql::Grouping::None || !select.aggregates.empty() ||
      !select.windows.empty() || plan.reverses_output)
    return std::nullopt;
  // The sum saturates: LIMIT 10 OFFSET 5 gives 15, while a wrapped sum would cut rows off.
  return *limit > UINT64_MAX - offset ? UINT64_MAX : *limit + offset;
}

}  // namespace qv::exec::chain
