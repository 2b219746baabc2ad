#pragma once
// Rows put into the key order of the tree they are about to be built into.

#include <cstdint>
#include <vector>

#include "exec/catalog.h"
#include "pool/pool.h"
#include "tree/datum.h"

namespace qv::engine {

// Sorts the rows stably by the key encoding of a tree of the layout; rows
// already in that order stay as they are.
void sort_into_key_order(pool::Pool& pool, std::uint64_t tree_id, const exec::BuiltLayout& built,
                         std::vector<tree::OwnedRow>& rows);

}  // namespace qv::engine
