#pragma once
// The skip scan of an in-memory tree of leaf images: one row per distinct
// value of its first k key columns, in key order, each holding those k
// values, pushed in batches of at most 2048 rows.

#include <cstdint>

#include "base/result.h"
#include "exec/sort/collect.h"
#include "tree/image_tree.h"

namespace qv::exec::scan {

// Pushes the prefixes until the sink asks to stop, then finishes it.
Result<void> skip_scan(const tree::Tree& tree, std::uint64_t prefix, ops::collect::Sink& sink);

}  // namespace qv::exec::scan
