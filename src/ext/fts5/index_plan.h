#pragma once
// How a full-text table answers the planner: a MATCH on the table column
// (plan 2, or 6 when it also delivers ORDER BY rank), a MATCH on one
// full-text column c (plan 256 * (c + 1) + 2), a rowid lookup (plan 1), or
// every row (plan 0). The constraint taken is the filter's first argument.

#include <cstddef>
#include <cstdint>

#include "ext/vtab/module.h"

namespace qv::vtab::fts5 {

inline constexpr std::int32_t kPlanScan = 0;
inline constexpr std::int32_t kPlanRowid = 1;
inline constexpr std::int32_t kPlanMatch = 2;
inline constexpr std::int32_t kPlanRankOrder = 4;       // bit: rows come in rank order
inline constexpr std::int32_t kPlanColumnShift = 8;     // bits 8 and up: the MATCH column + 1

// Fills the plan for a table of `column_count` full-text columns (the table
// column is `column_count`, rank or docid the one after it).
void answer_index_query(IndexQuery& query, std::size_t column_count, bool fts3_naming);

}  // namespace qv::vtab::fts5
