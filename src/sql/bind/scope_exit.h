#pragma once
// The end of a nested select's scope: its outer references pass to the
// enclosing select, one level at a time.

#include <vector>

#include "sql/bind/level.h"

namespace qv::sql::bind {

// Pops the innermost scope, puts back the lists and flags `saved` holds, and
// hands each source the closing level referenced (the binder's correlation
// list) on to the restored list, unless the closing level owns it or it
// belongs to the scope now innermost. Gives the popped scope's source ids.
// The level's own windows and aggregates are dropped: take them first.
std::vector<SourceId> leave_select_scope(Binding& binder, SavedLevel saved);

}  // namespace qv::sql::bind
