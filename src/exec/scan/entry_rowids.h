#pragma once
// The row ids held by the entries of a rowid table's index that a span
// reaches, in the index's order: every entry the span covers and, from a
// leaf with changes pending, maybe some beside it (so the seek's terms
// still decide). Backwards, from the highest entry down. With `exact`, the
// entries of such a leaf are held to the span too (by their key bytes), so
// that only the entries the span covers give their row ids.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "exec/catalog.h"
#include "tree/tree.h"

namespace qv::exec::source {

Result<void> entry_rowids(tree::PagedTree& index, pool::Pool& pool, const TreeLayout& layout,
                          std::optional<tree::SpanBound> lower, std::optional<tree::SpanBound> upper,
                          std::vector<std::int64_t>& rowids, bool backwards = false, bool exact = false);

}  // namespace qv::exec::source
