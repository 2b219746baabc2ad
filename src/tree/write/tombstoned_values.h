#pragma once
// The out-of-line values of tombstoned rows given back. A deleted sorted row
// is marked with a tombstone and keeps its out-of-line pages until its leaf
// is rebuilt; a leaf of small keys and large values deleted one by one (a
// full-text dictionary) fills its tombstone room slowly and is seldom
// rebuilt, so its deleted values would hold their pages for good. Once a
// few of a leaf's tombstoned rows hold values out of line, the leaf is
// rewritten from its live rows and those values are freed.

#include <cstdint>

#include "base/result.h"
#include "pool/file.h"
#include "tree/tree_log.h"

namespace qv::tree {

class PagedTree;

// Tombstoned rows holding out-of-line values a leaf keeps before it is rewritten.
inline constexpr std::uint32_t kTombstonedValuesKept = 8;

// Rewrites the leaf from its live rows (logged as a compaction with its
// image), freeing the values of its tombstoned rows, once more than
// kTombstonedValuesKept of them hold values out of line.
Result<void> give_back_tombstoned_values(PagedTree& tree, pool::Database& db, TreeLog& log, std::uint64_t leaf);

}  // namespace qv::tree
