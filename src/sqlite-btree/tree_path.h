#pragma once
// What every change to a B-tree of a SQLite file is made of: the tree aimed
// at, the path from its root to the position changed (found by rowid, by key
// or along the right edge), a page's cells as a list that can be moved
// between pages and written back in one rewrite, new leaf cells with their
// overflow chains, and the removal of one cell with its chain.

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "sqlite-btree/btree_page.h"
#include "value/record.h"

namespace qv::sqlite {

class Pager;

struct TreeTarget {
  KeyInfo key_info;  // empty for table trees
  std::uint32_t root = 0;
  bool is_index = false;
};

struct PathStep {
  std::uint64_t index = 0;
  std::uint32_t page = 0;
};

struct TreePath {
  static constexpr std::size_t kMaxInteriorSteps = 64;
  std::vector<PathStep> steps;
};

struct Descent {
  TreePath path;
  bool found = false;
};

// A cell as it moves between pages. Leaf bodies are whole cells, their
// overflow page number included; interior cells keep their child apart.
struct CellEntry {
  std::optional<std::int64_t> rowid;
  ByteVec body;
  std::uint32_t child = 0;
};

struct PageCells {
  std::vector<CellEntry> cells;
  std::uint32_t right_child = 0;
  btree::PageKind kind = btree::PageKind::LeafTable;
};

namespace pages {

// The leaf kind of the kind's family.
inline btree::PageKind leaf_of(btree::PageKind kind) {
  return btree::PageKind(static_cast<btree::PageKind::Value>(kind.value() | 2));
}
inline btree::PageKind interior_of(btree::PageKind kind) {
  return btree::PageKind(static_cast<btree::PageKind::Value>(kind.value() & 1));
}

Result<std::uint32_t> cell_size(const CellEntry& entry, btree::PageKind kind);
Result<std::uint32_t> footprint(const CellEntry& entry, btree::PageKind kind);
// The bytes a page of the kind has for cells and pointers.
std::uint32_t capacity(std::uint32_t usable, std::uint32_t page, btree::PageKind kind);

Result<btree::PageLayout> load_layout(Pager& pager, std::uint32_t page);
Result<Descent> rowid_descent(Pager& pager, const TreeTarget& target, std::int64_t rowid);
Result<Descent> key_descent(Pager& pager, const TreeTarget& target, ByteSpan key);
Result<TreePath> rightmost_descent(Pager& pager, std::uint32_t root);
Result<std::weak_ordering> compare_cell_with_key(Pager& pager, const btree::BTreePage& page, std::uint32_t cell,
                                                 const RecordRef& key, const TreeTarget& target);
Result<PageCells> read_page_cells(Pager& pager, std::uint32_t page);
// The entry of one cell, as read_page_cells makes it.
Result<CellEntry> cell_entry(const btree::BTreePage& page, std::uint32_t index);
// The bytes of an interior cell for the entry, appended to `out`.
Result<void> append_interior_cell(ByteVec& out, const CellEntry& entry, btree::PageKind kind);
Result<void> write_page_cells(Pager& pager, std::uint32_t page, const PageCells& cells);
// A new leaf cell of the kind; a payload that spills gets its chain first.
Result<ByteVec> build_cell(Pager& pager, btree::PageKind kind, std::optional<std::int64_t> rowid, ByteSpan payload);
Result<void> remove_cell_at(Pager& pager, std::uint32_t page, std::uint32_t index);
Result<void> free_body_overflow(Pager& pager, const CellEntry& entry, btree::PageKind kind);

}  // namespace pages
}  // namespace qv::sqlite
