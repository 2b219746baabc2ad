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
#include "sqlite-btree/tree_path.h"

namespace qv::sqlite {
class Pager;
}

namespace qv::sqlite::pages {

// Entries [first, second) of the combined list go to one page.
using PartitionRange = std::pair<std::size_t, std::size_t>;

Result<void> settle_page(Pager& pager, const TreeTarget& target, const TreePath& path, std::size_t level,
                         PageCells cells);
Result<void> balance(Pager& pager, const TreeTarget& target, const TreePath& path, std::size_t level,
                     PageCells cells);
Result<std::vector<PartitionRange>> plan_partition(std::span<const CellEntry> entries, btree::PageKind kind,
                                                   std::uint32_t capacity, bool dividers_move, bool pack_full);
Result<void> collapse_root(Pager& pager, std::uint32_t root);

// What a balance changes in a parent: the dividers of slots [first, first +
// removed) give way to new ones, and the child after them (the cell there,
// or the right-most child) becomes `last_page`.
struct ParentChange {
  std::size_t first = 0;
  std::size_t removed = 0;
  bool repoints_cell = false;
  std::uint32_t last_page = 0;
};
// Makes the change on the parent's page itself when the new dividers fit and
// the page does not shrink below a third full (a root: keeps a cell); false, with
// nothing written, when the whole parent must be settled instead. The page
// then holds the cells a rewrite from its cell list would.
Result<bool> change_parent_in_place(Pager& pager, std::uint32_t parent, bool is_root, const ParentChange& change,
                                    std::span<const CellEntry> dividers);

}  // namespace qv::sqlite::pages
