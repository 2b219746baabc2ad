/*
 * Adds and removes B-tree cells by first finding a path of page and index steps from the root,
 * then changing the page at its end. The cheap route edits that page in place; when the cell does
 * not fit, or too little is left, the page's cells are read into a list and handed on with the
 * path for rebalancing. A path describes the tree only until pages are restructured, so code that
 * goes on after that step descends again. Pointer-map entries are refreshed after in-place edits.
 */
#include "sqlite-btree/mutate.h"

#include "base/varint.h"
#include "sqlite-btree/alloc.h"
#include "sqlite-btree/balance.h"
#include "sqlite-btree/errors.h"
#include "sqlite-btree/overflow.h"
#include "sqlite-btree/page_edit.h"
#include "sqlite-btree/pager.h"
#include "sqlite-btree/ptrmap.h"

namespace qv::sqlite::mutate {
namespace {

using btree::PageKind;

// Paths run from the root down, so the last step is the page to change; an empty path has none and
// is reported with the caller's sentence.
Result<PathStep> last_step(const TreePath& path, const char* what) {
  if (path.steps.empty()) return fail(corrupt(what));
  return path.steps.back();
}

TreeTarget table_target(std::uint32_t root) { return TreeTarget{{}, root, false}; }
TreeTarget index_target(std::uint32_t root, const KeyInfo& key_info) { return TreeTarget{key_info, root, true}; }

// The entry a new leaf cell becomes in a list of the page's cells.
Result<CellEntry> entry_of_cell(PageKind kind, ByteSpan cell) {
  // The body keeps the whole cell, its leading varints included; the rowid is only copied out
  // beside it. A table cell that begins 05 07 has a 5-byte payload and rowid 7. Index cells have
  // no rowid, so they return early.
  CellEntry e;
  e.body.assign(cell.begin(), cell.end());
  if (kind == PageKind::LeafIndex) return e;
  if (kind != PageKind::LeafTable) return fail(corrupt("a leaf cell was expected"));
  auto size = varint::decode(cell);
  if (!size) return fail(corrupt("a truncated payload length"));
  auto rowid = varint::decode_i64(cell.subspan(size->length));
  if (!rowid) return fail(corrupt("a truncated rowid"));
  e.rowid = rowid->value;
  return e;
}

// The whole record of the cell at the index, its overflow chain included.
Result<ByteVec> whole_payload(Pager& pager, std::uint32_t page, std::uint32_t index) {
  QV_TRY(const PagePin pin, pager.get_page(page));
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  QV_TRY(const btree::PageLayout* layout, pin.layout(usable));
  QV_TRY(const btree::CellRef c, btree::BTreePage(pin.bytes(), *layout).cell(index));
  ByteVec out;
  QV_TRY_VOID(overflow::read_payload_into(pager, c.local, c.payload_size, c.overflow_page, Limits::defaults(), out));
  return out;
}

// Removes a divider by putting the entry just before it in key order in its place, since the
// divider separates two subtrees and cannot simply vanish. The predecessor is taken out of its
// leaf first, then the divider is looked up again and overwritten.
Result<void> delete_interior_entry(Pager& pager, const TreeTarget& target, const TreePath& path, PathStep at) {
  // The record is copied out now because it is the search key for finding the divider again after
  // pages have changed.
  QV_TRY(const ByteVec record, whole_payload(pager, at.page, static_cast<std::uint32_t>(at.index)));
  // The predecessor: the last entry of the left child's right edge.
  TreePath donor_path = path;
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  std::uint32_t page = 0;
  {
    QV_TRY(const PagePin pin, pager.get_page(at.page));
    QV_TRY(const btree::PageLayout* top, pin.layout(usable));
    QV_TRY(page, btree::BTreePage(pin.bytes(), *top).child_at(static_cast<std::uint32_t>(at.index)));
  }
  // The copied path already ends in the step to the left child, as child_at(i) is the child left
  // of cell i. From there each interior page adds a step whose index equals its cell count, which
  // denotes the right child, and the leaf adds its last cell. An interior page of 4 cells over a
  // leaf of 6 yields indexes 4 and 5. The depth test also ends a walk through child pointers that
  // form a cycle.
  for (;;) {
    if (donor_path.steps.size() > TreePath::kMaxInteriorSteps) {
      return fail(corrupt("a B-tree path deeper than any legal tree"));
    }
    QV_TRY(const btree::PageLayout layout, pages::load_layout(pager, page));
    if (layout.kind.leaf()) {
      if (layout.cell_count == 0) return fail(corrupt("an empty leaf under an interior divider"));
      donor_path.steps.push_back({layout.cell_count - 1u, page});
      break;
    }
    donor_path.steps.push_back({layout.cell_count, page});
    page = layout.right_child;
  }
  QV_TRY(PageCells leaf, pages::read_page_cells(pager, page));
  const std::uint64_t donor_at = donor_path.steps.back().index;
  if (donor_at >= leaf.cells.size()) return fail(corrupt("a donor entry that is not on its page"));
  // From here until the divider is overwritten, the donor entry is held in this variable and on no
  // page.
  CellEntry donor = std::move(leaf.cells[donor_at]);
  leaf.cells.erase(leaf.cells.begin() + static_cast<std::ptrdiff_t>(donor_at));
  QV_TRY_VOID(pages::settle_page(pager, target, donor_path, donor_path.steps.size() - 1, std::move(leaf)));

  // Settling the leaf can move the divider to another page or index, so the original path is not
  // used again.
  QV_TRY(const Descent again, pages::key_descent(pager, target, record));
  if (!again.found) return fail(corrupt("the divider being deleted could not be found again"));
  const PathStep found = again.path.steps.back();
  QV_TRY(PageCells holder, pages::read_page_cells(pager, found.page));
  if (found.index >= holder.cells.size()) return fail(corrupt("a divider that is not on its page"));
  CellEntry& replaced = holder.cells[found.index];
  const CellEntry old = std::move(replaced);
  replaced.rowid = donor.rowid;
  replaced.body = std::move(donor.body);
  // The divider's left subtree stays where it is, so the child pointer is kept; the donor came
  // from a leaf and has no child to bring.
  replaced.child = old.child;
  // Only the old record's overflow chain is released. The donor's chain, if it has one, is still
  // referenced by the body just moved in.
  QV_TRY_VOID(pages::free_body_overflow(pager, old, holder.kind));
  // The new body may be longer or shorter than the old one, so the page may need balancing too.
  return pages::settle_page(pager, target, again.path, again.path.steps.size() - 1, std::move(holder));
}

// A row added past the last cell of a table's right-most leaf that does not
// fit there starts a new right-most leaf of its own, as SQLite's quick
// balance does: the full leaves stay as they are and the parent gains one
// divider. False when the insertion is not such an append.
Result<bool> append_past_right_edge(Pager& pager, const TreeTarget& target, const TreePath& path,
                                    const btree::PageLayout& leaf, CellEntry entry) {
  // A path of one step means the leaf is the root, and there is no parent to take a divider.
  if (target.is_index || leaf.kind != PageKind::LeafTable || path.steps.size() < 2) return false;
  const PathStep at = path.steps.back();
  const PathStep up = path.steps[path.steps.size() - 2];
  if (at.index != leaf.cell_count || leaf.cell_count == 0) return false;
  QV_TRY(const btree::PageLayout above, pages::load_layout(pager, up.page));
  // The index and the right child must both agree that this leaf is its parent's last child,
  // because the change below appends a divider and replaces that right child.
  if (up.index != above.cell_count || above.right_child != at.page) return false;
  std::int64_t last_rowid = 0;
  {
    QV_TRY(const PagePin pin, pager.get_page(at.page));
    // A table divider carries the largest rowid of its left child, which here is the last one on
    // the full leaf. If leaf 9 ends at rowid 500 and 501 goes to new page 12, the parent gains the
    // divider (child 9, rowid 500) and its right child changes from 9 to 12.
    QV_TRY(last_rowid, btree::BTreePage(pin.bytes(), leaf).cell_rowid(leaf.cell_count - 1));
  }
  QV_TRY(const std::uint32_t fresh, alloc::allocate_page(pager));
  QV_TRY_VOID(pages::write_page_cells(pager, fresh, PageCells{{std::move(entry)}, 0, PageKind::LeafTable}));
  const CellEntry divider{last_rowid, {}, at.page};
  const pages::ParentChange change{above.cell_count, 0, false, fresh};
  QV_TRY(const bool in_place,
         pages::change_parent_in_place(pager, up.page, path.steps.size() == 2, change, std::span(&divider, 1)));
  if (in_place) return true;
  // The parent had no room for the divider, so it is rebuilt as a list and settled one level above
  // the leaf, at steps.size() - 2.
  QV_TRY(PageCells parent, pages::read_page_cells(pager, up.page));
  parent.cells.push_back(divider);
  parent.right_child = fresh;
  QV_TRY_VOID(pages::settle_page(pager, target, path, path.steps.size() - 2, std::move(parent)));
  return true;
}

}  // namespace

Result<void> insert_at_path(Pager& pager, const TreeTarget& target, const TreePath& path, ByteSpan cell) {
  QV_TRY(const PathStep at, last_step(path, "a descent that reached no page"));
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  QV_TRY(const btree::PageLayout layout, pages::load_layout(pager, at.page));
  // The extra 2 bytes are the cell's entry in the page's cell pointer array.
  const std::uint64_t need = edit::cell_footprint(static_cast<std::uint32_t>(cell.size())) + 2;
  bool inserted = false;
  {
    QV_TRY(const PagePin pin, pager.get_page(at.page));
    QV_TRY(const std::uint64_t free, edit::free_bytes(pin.bytes(), layout));
    if (free >= need && at.index <= layout.cell_count) {
      const auto index = static_cast<std::uint32_t>(at.index);
      QV_TRY(inserted, pager.edit_page(at.page, [&](MutByteSpan b) -> Result<bool> {
        // The free total may be scattered over gaps too small for the cell, so a first attempt can
        // fail even though the sum suffices. Defragmenting joins the gaps but moves cells, which
        // makes the old layout stale; it is parsed again before the second attempt.
        QV_TRY(const bool in_place, edit::insert_cell(b, layout, index, cell));
        if (in_place) return true;
        QV_TRY_VOID(edit::defragment(b, layout));
        QV_TRY(const btree::PageLayout packed, btree::PageLayout::parse_edited(b, at.page, usable));
        return edit::insert_cell(b, packed, index, cell);
      }));
    }
  }
  if (inserted) return ptrmap::refresh_btree_page(pager, at.page);
  QV_TRY(CellEntry entry, entry_of_cell(layout.kind, cell));
  // The entry is passed as a copy, because a false answer leaves it to be inserted into the list
  // below.
  QV_TRY(const bool appended, append_past_right_edge(pager, target, path, layout, entry));
  if (appended) return {};
  QV_TRY(PageCells cells, pages::read_page_cells(pager, at.page));
  if (at.index > cells.cells.size()) return fail(corrupt("an insertion point past the end of a page"));
  // The list may exceed what a page can hold; balance receives it whole and distributes it.
  cells.cells.insert(cells.cells.begin() + static_cast<std::ptrdiff_t>(at.index), std::move(entry));
  return pages::balance(pager, target, path, path.steps.size() - 1, std::move(cells));
}

Result<void> delete_at_path(Pager& pager, const TreeTarget& target, const TreePath& path) {
  QV_TRY(const PathStep at, last_step(path, "a descent that reached no page"));
  QV_TRY(const btree::PageLayout layout, pages::load_layout(pager, at.page));
  if (layout.kind.interior()) return delete_interior_entry(pager, target, path, at);
  QV_TRY_VOID(pages::remove_cell_at(pager, at.page, static_cast<std::uint32_t>(at.index)));
  // A leaf that is also the root has no siblings to balance with, so the fill test below does not
  // apply.
  if (path.steps.size() == 1) return pages::collapse_root(pager, at.page);
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  const std::uint64_t c = pages::capacity(usable, at.page, layout.kind);
  std::uint64_t f = 0;
  {
    QV_TRY(const PagePin pin, pager.get_page(at.page));
    // The layout is taken afresh, as the one loaded above predates the removal.
    QV_TRY(const btree::PageLayout* now, pin.layout(usable));
    QV_TRY(f, edit::free_bytes(pin.bytes(), *now));
  }
  const std::uint64_t used = c > f ? c - f : 0;
  // The page is settled when less than a third is in use. With a capacity of 4088 bytes, 1362 used
  // gives 4086 and is settled, while 1363 gives 4089 and stays.
  if (3 * used < c) {
    QV_TRY(PageCells cells, pages::read_page_cells(pager, at.page));
    return pages::settle_page(pager, target, path, path.steps.size() - 1, std::move(cells));
  }
  return ptrmap::refresh_btree_page(pager, at.page);
}

Result<void> insert_row(Pager& pager, std::uint32_t root, std::int64_t rowid, ByteSpan payload) {
  const TreeTarget target = table_target(root);
  QV_TRY(const Descent d, pages::rowid_descent(pager, target, rowid));
  QV_TRY(const PathStep at, last_step(d.path, "a descent that reached no page"));
  // Only the cell is removed, without the balancing of delete_at_path, so the path stays valid and
  // the new cell goes in at the same index.
  if (d.found) QV_TRY_VOID(pages::remove_cell_at(pager, at.page, static_cast<std::uint32_t>(at.index)));
  QV_TRY(const ByteVec cell, pages::build_cell(pager, PageKind::LeafTable, rowid, payload));
  return insert_at_path(pager, target, d.path, cell);
}

Result<void> append_row(Pager& pager, std::uint32_t root, std::int64_t rowid, ByteSpan payload) {
  QV_TRY(const TreePath path, pages::rightmost_descent(pager, root));
  QV_TRY(const ByteVec cell, pages::build_cell(pager, PageKind::LeafTable, rowid, payload));
  return insert_at_path(pager, table_target(root), path, cell);
}

Result<bool> delete_row(Pager& pager, std::uint32_t root, std::int64_t rowid) {
  const TreeTarget target = table_target(root);
  QV_TRY(const Descent d, pages::rowid_descent(pager, target, rowid));
  if (!d.found) return false;
  QV_TRY_VOID(delete_at_path(pager, target, d.path));
  return true;
}

Result<bool> insert_entry(Pager& pager, std::uint32_t root, const KeyInfo& key_info, ByteSpan record) {
  const TreeTarget target = index_target(root, key_info);
  QV_TRY(Descent d, pages::key_descent(pager, target, record));
  const bool replaced = d.found;
  if (replaced) {
    QV_TRY_VOID(delete_at_path(pager, target, d.path));
    // The equal entry may have been a divider, or its removal may have balanced pages, so the old
    // path cannot be relied on for the insertion.
    QV_TRY(d, pages::key_descent(pager, target, record));
  }
  QV_TRY(const ByteVec cell, pages::build_cell(pager, PageKind::LeafIndex, std::nullopt, record));
  QV_TRY_VOID(insert_at_path(pager, target, d.path, cell));
  return replaced;
}

Result<void> append_entry(Pager& pager, std::uint32_t root, ByteSpan record) {
  QV_TRY(const TreePath path, pages::rightmost_descent(pager, root));
  QV_TRY(const ByteVec cell, pages::build_cell(pager, PageKind::LeafIndex, std::nullopt, record));
  // The position comes from the right edge and not from comparing keys, so the target carries
  // empty key info.
  return insert_at_path(pager, index_target(root, {}), path, cell);
}

// A missing entry returns false before anything is written. A match may lie on an interior page,
// which delete_at_path handles.
Result<bool> delete_entry(Pager& pager, std::uint32_t root, const KeyInfo& key_info, ByteSpan record) {
  const TreeTarget target = index_target(root, key_info);
  QV_TRY(const Descent d, pages::key_descent(pager, target, record));
  if (!d.found) return false;
  QV_TRY_VOID(delete_at_path(pager, target, d.path));
  return true;
}

}  // namespace qv::sqlite::mutate
