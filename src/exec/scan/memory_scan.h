#pragma once
// The scan of an in-memory tree of leaf images: its rows in key order, as
// batches of at most 2048 rows carrying the output columns. A clean leaf's
// rows are read in place; a leaf with exceptions, tombstones, out-of-line
// values or delta rows is read through its live rows.

#include <cstdint>
#include <span>

#include "base/result.h"
#include "exec/sort/collect.h"
#include "tree/image_tree.h"

namespace qv::exec::scan {

inline constexpr std::uint32_t kChunkRows = 2048;

// Pushes every row of the tree until the sink asks to stop; whether it did.
// Each output column is a column number of the tree's leaves; a row shorter
// than it reads NULL. With no output columns the batches carry row counts only.
Result<bool> table_scan(const tree::Tree& tree, std::span<const std::uint64_t> columns, ops::collect::Sink& sink);

}  // namespace qv::exec::scan
