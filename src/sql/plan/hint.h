#pragma once
// Whether the INDEXED BY hints of a bound select can be honoured. The binder
// asks before planning and refuses the statement with "no query solution"
// when a hinted index cannot answer the query.

#include <optional>
#include <string>

#include "sql/bound/bound.h"

namespace qv::sql::plan {

// The conjuncts of an AND tree, left to right; none for an absent expression.
std::vector<const BoundExpr*> split_conjunction(const BoundExpr* expr);

namespace hint {

// The name of the first hinted index of the select's sources that cannot
// answer the query, or none when every hint can be honoured.
std::optional<std::string> unanswerable_index_hint(const BoundSelect& select);

}  // namespace hint
}  // namespace qv::sql::plan
