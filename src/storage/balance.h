#pragma once
// Keeping the pages of a SQLite B-tree between a third full and full: a page
// given new content is written as it is when it fits that band, else its
// cells and those of up to two neighbours are cut again into as many pages
// as they need, the parent gets new dividers and goes through the same test.
// The root keeps its page number: it grows a level when it overflows and
// takes over its only child when that child fits into it.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "storage/tree_path.h"

namespace qv::sqlite {
class Pager;
}

namespace qv::sqlite::tree {

// Entries [first, second) of the combined list go to one page.
using PartitionRange = std::pair<std::size_t, std::size_t>;

Result<void> settle_page(Pager& pager, const TreeTarget& target, const TreePath& path, std::size_t level,
                         PageCells cells);
Result<void> balance(Pager& pager, const TreeTarget& target, const TreePath& path, std::size_t level,
                     PageCells cells);
Result<std::vector<PartitionRange>> plan_partition(std::span<const CellEntry> entries, btree::PageKind kind,
                                                   std::uint32_t capacity, bool dividers_move, bool pack_full);
Result<void> collapse_root(Pager& pager, std::uint32_t root);

}  // namespace qv::sqlite::tree
