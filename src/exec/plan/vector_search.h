#pragma once
// The candidate rows of a vector-index stage. Without filters the index's
// first k answers are the candidates; with filters the request widens
// fourfold until k candidates pass them, the index runs out, or more than
// 16777215 were asked for. The filters still run in the chain afterwards,
// over the rows read to count them, which are not read again.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "exec/catalog.h"
#include "exec/expr/lower.h"
#include "exec/params.h"
#include "sql/plan/physical_plan.h"

namespace qv::exec::chain {

// The index's candidates; code 21 when the catalog has no such index.
Result<std::vector<std::int64_t>> ask_vector_index(TreeCatalog& catalog, std::string_view index,
                                                   std::uint64_t table_tree, const Value& query, std::uint64_t k);

// The candidates, and with filters the table rows read for them (in the
// candidates' order, missing ones skipped).
struct VectorCandidates {
  std::vector<std::int64_t> rowids;
  std::optional<RowSet> rows;
};

// `context` places the table's columns; `kinds` are the joined row's column kinds.
Result<VectorCandidates> vector_search_candidates(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                                  physical::LowerContext& context,
                                                  std::span<const std::uint8_t> kinds,
                                                  std::uint64_t table_tree, std::uint64_t width,
                                                  std::string_view index, const Value& query,
                                                  std::uint64_t k);

// The table rows of the row ids, in the order given; missing ones are skipped.
Result<RowSet> rows_by_rowid(tree::PagedTree& tree, pool::Pool& pool, std::uint64_t width,
                             std::span<const std::int64_t> rowids);

}  // namespace qv::exec::chain
