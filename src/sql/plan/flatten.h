#pragma once
// The rewrites of a select's subquery sources before any access path is
// chosen: flattening (a subquery's sources merged into the outer select and
// its result expressions substituted for its columns), the rule that keeps a
// subquery's shared mark only where its rows can be reused, and the
// elimination of result columns nobody reads.

#include <cstddef>
#include <vector>

#include "sql/bound/bound.h"

namespace qv::sql::plan {

inline constexpr std::size_t kMaxMerges = 64;

// Merges qualifying subquery sources into `select`, at most 64 of them,
// restarting at the first source after each merge. True when one merged.
bool flatten_subqueries(BoundSelect& select, bool in_compound);

// The LIMIT, OFFSET and ORDER BY conditions under which the subquery at
// `position` may merge into `select`.
bool can_flatten(const BoundSelect& select, const BoundSelect& subquery, std::size_t position, bool in_compound,
                 bool select_aggregates);

// The condition for a LEFT joined subquery: `select` not DISTINCT, one
// source in the subquery, and every result column a plain column of it.
bool single_plain_source(bool select_distinct, const BoundSelect& subquery);

// Whether any expression of the select is the rowid of `source`.
bool reads_rowid_of(const BoundSelect& select, SourceId source);

// Whether the expression or a descendant is a correlated subquery.
bool holds_correlated_subquery(const BoundExpr& expr);

// Wherever a correlations list in the select tree holds `source` (its
// subquery sources, recursive arms, compound arms and subquery
// expressions), that id is removed and each of `replacements` not yet in the
// list appended.
void replace_correlation(BoundSelect& select, SourceId source, const std::vector<SourceId>& replacements);

// Clears the shared mark of a subquery source whose rows cannot be reused
// between rows of the sources before it.
void keep_useful_shared_marks(BoundSelect& select);

// Sets to NULL the result columns of subquery sources that `select` never reads.
void prune_subquery_columns(BoundSelect& select);

}  // namespace qv::sql::plan
