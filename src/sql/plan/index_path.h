#pragma once
// The cheapest way to read one table source through one of its indexes,
// given the terms that apply to it and its place in the join order: an index
// walk or seek, a union of seeks from an IN list, or a union of seeks from a
// row-value comparison written as an OR. Every candidate is priced by
// path_cost; the winner's terms are marked consumed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/bound/column_use.h"
#include "sql/plan/levers.h"
#include "sql/plan/physical_plan.h"
#include "sql/plan/terms.h"

namespace qv::sql::plan {

// The best Index or SeekUnion path of the source, or none (also for a table
// without indexes). Terms already marked in `consumed` are ignored; the
// terms the chosen path answers are marked (marks past the list's end are
// ignored). `use` is what the statement reads of the source.
std::optional<AccessPath> choose_access_path(const Placement& place, const BoundSource& source,
                                             const BoundExprList& terms, Consumed& consumed, const ColumnUse& use,
                                             Levers levers);

// The literal prefix of a LIKE (before the first % or _) or GLOB (before
// the first *, ? or [) pattern; none when it would be empty or the pattern
// has no wildcard.
std::optional<std::string> like_prefix(std::string_view pattern, bool glob);
// The smallest text above every text that starts with `prefix`: cut after
// its last byte that is not 0xFF, that byte increased; none when every byte is 0xFF.
std::optional<std::string> prefix_successor(std::string_view prefix);

// The (table column, entry position) pairs by which an index entry of
// `index` holds each of `needed`, or none when one of them is not in it.
std::optional<CoveringMap> covering_map(const TableInfo& table, const IndexInfo& index,
                                        const std::vector<ColumnNumber>& needed);

// The seeks of an IN-list union: one per value, NULLs skipped and, for a
// list of at most 512 values, repeats too; each after the prefix values.
std::vector<IndexSeek> seek_union_arms(const BoundExprList& values, const BoundExprList& prefix,
                                       const std::vector<std::size_t>& prefix_raw);

}  // namespace qv::sql::plan
