#pragma once
// How many rows the first stage of a pipeline may stop after: LIMIT plus
// OFFSET, when every row the stage yields reaches the LIMIT as it comes (one
// stage, no condition left to test, nothing grouped, held, made distinct or
// reversed, and no sort in between).

#include <cstdint>
#include <optional>
#include <vector>

#include "exec/plan/stages.h"
#include "sql/plan/physical_plan.h"

namespace qv::exec::chain {

std::optional<std::uint64_t> row_cap_allowed(const sql::PhysicalPlan& plan,
                                             const std::vector<physical::stages::Stage>& stages,
                                             std::optional<std::uint64_t> limit, std::uint64_t offset,
                                             bool order_satisfied);

}  // namespace qv::exec::chain
