#pragma once
// The bulk road of the copy: a table's rows built straight into its tree.

#include <string_view>

#include "base/result.h"
#include "engine/state.h"
#include "exec/batch.h"

namespace qv::engine::vacuum {

// Builds the target table's tree from the source rows (every declared
// column, in order; taken from the set). False, the rows untouched, when
// the table must take its rows through INSERT: it has an index tree of its
// own already, a generated or hidden column, or is no plain table.
Result<bool> bulk_copy(DatabaseState& target, std::string_view name, exec::RowSet& source);

}  // namespace qv::engine::vacuum
