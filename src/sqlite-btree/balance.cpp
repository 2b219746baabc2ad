/*
 * Decides where changed cells go and carries the change up the tree. settle_page takes a page's
 * new cell list and either writes it or hands it to balance, which merges it with sibling pages,
 * asks plan_partition for the cuts, writes the pages and turns the cuts into dividers. Those go
 * into the parent through change_parent_in_place; when that returns false, the parent's whole list
 * is rebuilt and given to settle_page one level up, so the work climbs towards level 0, where the
 * root grows or collapses. The TreePath must match the tree as it stands, since its indexes pick
 * the siblings.
 */
#include "sqlite-btree/balance.h"

#include <algorithm>
#include <optional>
#include <string>

#include "sqlite-btree/alloc.h"
#include "sqlite-btree/errors.h"
#include "sqlite-btree/page_edit.h"
#include "sqlite-btree/pager.h"
#include "sqlite-btree/ptrmap.h"

namespace qv::sqlite::pages {
namespace {

using btree::PageKind;

std::string to_string(std::uint64_t n) { return std::to_string(n); }

Result<std::uint64_t> total_footprint(std::span<const CellEntry> entries, PageKind kind) {
  std::uint64_t total = 0;
  for (const CellEntry& e : entries) {
    QV_TRY(const std::uint32_t f, footprint(e, kind));
    total += f;
  }
  return total;
}

// The write comes first because collapse_root reads the root back from the pager and would
// otherwise judge its old cells.
Result<void> write_root_and_collapse(Pager& pager, std::uint32_t root, const PageCells& cells) {
  QV_TRY_VOID(write_page_cells(pager, root, cells));
  return collapse_root(pager, root);
}

// Consecutive ranges of footprints, each within the capacity and, with a
// target, closed once it holds that much; with moving dividers the entry after
// each range but the last is the divider and belongs to no range.
Result<std::vector<PartitionRange>> partition_cells(std::span<const std::uint32_t> sizes, std::uint32_t capacity,
                                                    bool dividers_move, std::optional<std::uint64_t> target) {
  // With capacity 100, moving dividers, no target and four entries of 40, the first range is [0,
  // 2), entry 2 becomes the divider and the last range is [3, 4).
  std::vector<PartitionRange> ranges;
  const std::size_t n = sizes.size();
  // No entries still give one empty range, so balance keeps a page for the parent to point at.
  if (n == 0) {
    ranges.emplace_back(0, 0);
    return ranges;
  }
  std::size_t start = 0;
  for (;;) {
    std::uint64_t sum = 0;
    std::size_t end = start;
    while (end < n) {
      // The entry that reaches the target stays in the range, so a range may exceed the target but
      // not the capacity.
      if (end > start && target && sum >= *target) break;
      if (sum + sizes[end] > capacity) break;
      sum += sizes[end];
      ++end;
    }
    // Without this the loop would make no progress on an entry larger than the capacity.
    if (end == start && start < n) return fail(corrupt("an entry that fits no page"));
    if (end == n || !dividers_move) {
      if (end == n) {
        ranges.emplace_back(start, n);
        return ranges;
      }
      ranges.emplace_back(start, end);
      start = end;
      continue;
    }
    // The entry at `end` divides this page from the next.
    if (n - end == 1 && end - start > 1) --end;
    // The cut has moved back by one if the divider would have been the last entry: three entries
    // of 40 with capacity 100 give [0, 1), divider 1 and [2, 3), not an empty last page.
    ranges.emplace_back(start, end);
    start = end + 1;
    // Reached when this page holds a single entry and the divider is the last one, as with two
    // entries of 90 and capacity 100. The empty range stands for the page to the right of that
    // divider, which must still exist.
    if (start >= n) {
      ranges.emplace_back(n, n);
      return ranges;
    }
  }
}

// Makes the change on the parent's page itself when the new dividers fit and
// the page stays at least a third full (a root: keeps a cell); false, with
// nothing written, when the whole parent must be settled instead. The result
// holds the same cells in the same order as a rewrite from the cell list.
}  // namespace

// The dividers must already carry their left child, because they are serialised here before any
// space is tested.
Result<bool> change_parent_in_place(Pager& pager, std::uint32_t parent, bool is_root, const ParentChange& change,
                                    std::span<const CellEntry> dividers) {
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  std::vector<ByteVec> cells;
  std::uint64_t need = 0;
  std::uint64_t cell_count = 0;
  btree::PageLayout layout;
  {
    QV_TRY(const PagePin pin, pager.get_page(parent));
    QV_TRY(const btree::PageLayout* now, pin.layout(usable));
    layout = *now;
    const btree::BTreePage view(pin.bytes(), layout);
    QV_TRY(const std::uint64_t free, edit::free_bytes(pin.bytes(), layout));
    std::uint64_t freed = 0;
    for (std::size_t i = change.first; i < change.first + change.removed; ++i) {
      QV_TRY(const btree::CellRef c, view.cell(static_cast<std::uint32_t>(i)));
      // The extra 2 is the cell's slot in the pointer array, counted the same way for the new
      // dividers below.
      freed += c.footprint() + 2;
    }
    for (const CellEntry& d : dividers) {
      ByteVec bytes;
      QV_TRY_VOID(append_interior_cell(bytes, d, layout.kind));
      need += edit::cell_footprint(static_cast<std::uint32_t>(bytes.size())) + 2;
      cells.push_back(std::move(bytes));
    }
    const std::uint64_t c = capacity(usable, parent, layout.kind);
    const std::uint64_t used_before = c > free ? c - free : 0;
    if (free + freed < need) return false;
    // The subtractions are clamped because the values are unsigned. With c at 3000 and 1900 free,
    // 1100 are used; dropping 200 and adding 100 leaves 1000, just enough to stay in place, while
    // dropping 250 leaves 950 and returns false.
    const std::uint64_t used_after = used_before + need - std::min(used_before + need, freed);
    // A root left without cells has a single child, so it goes back to settle_page, whose root
    // branch can collapse it.
    cell_count = layout.cell_count - change.removed + dividers.size();
    // A parent that only gains dividers is left as full as it is; one that
    // loses some is settled with its neighbours when under a third full.
    if (is_root ? cell_count == 0 : (used_after < used_before && 3 * used_after < c)) return false;
  }
  QV_TRY_VOID(pager.edit_page(parent, [&](MutByteSpan b) -> Result<void> {
    QV_TRY(btree::PageLayout now, btree::PageLayout::parse_edited(b, parent, usable));
    for (std::size_t r = 0; r < change.removed; ++r) {
      // Each removal moves the later cells down a slot, so the same index is removed every time.
      // The offsets in `now` are stale after an edit and have to be parsed again.
      QV_TRY_VOID(edit::remove_cell(b, now, static_cast<std::uint32_t>(change.first)));
      QV_TRY(now, btree::PageLayout::parse_edited(b, parent, usable));
    }
    for (std::size_t j = 0; j < cells.size(); ++j) {
      const auto at = static_cast<std::uint32_t>(change.first + j);
      QV_TRY(bool in, edit::insert_cell(b, now, at, cells[j]));
      // The space was measured as a total that may be scattered over the page; defragment gathers
      // it before the one retry.
      if (!in) {
        QV_TRY_VOID(edit::defragment(b, now));
        QV_TRY(now, btree::PageLayout::parse_edited(b, parent, usable));
        QV_TRY(in, edit::insert_cell(b, now, at, cells[j]));
        if (!in) return fail(corrupt("a divider that fits no parent it was measured for"));
      }
      QV_TRY(now, btree::PageLayout::parse_edited(b, parent, usable));
    }
    // The cell that followed the removed dividers now sits right after the new ones: with first at
    // 2 and three dividers inserted, it is slot 5.
    const std::size_t after = change.first + cells.size();
    if (change.repoints_cell) {
      if (after >= now.cell_count) return fail(corrupt("a window without its divider"));
      // An interior cell starts with its four-byte child number, so this repoints the cell and
      // leaves its key alone.
      return bytes::write_u32(b, now.cell_offsets[after], change.last_page);
    }
    return bytes::write_u32(b, now.header_offset + 8, change.last_page);
  }));
  // Pointer-map entries record a page's parent, so children that have just come under this page
  // need theirs brought up to date.
  QV_TRY_VOID(ptrmap::refresh_btree_page(pager, parent));
  return true;
}

Result<std::vector<PartitionRange>> plan_partition(std::span<const CellEntry> entries, PageKind kind,
                                                   std::uint32_t capacity, bool dividers_move, bool pack_full) {
  std::vector<std::uint32_t> sizes;
  sizes.reserve(entries.size());
  std::uint64_t total = 0;
  for (const CellEntry& e : entries) {
    QV_TRY(const std::uint32_t f, footprint(e, kind));
    if (f > capacity) {
      return fail(corrupt("a cell of " + to_string(f) + " bytes cannot fit a page holding " + to_string(capacity)));
    }
    sizes.push_back(f);
    total += f;
  }
  QV_TRY(std::vector<PartitionRange> first, partition_cells(sizes, capacity, dividers_move, std::nullopt));
  if (pack_full || first.size() <= 1) return first;
  const std::uint64_t pages = first.size();
  // Four entries of 30 with capacity 100 are first cut 3 and 1; the target is then 60 and the
  // second pass cuts them 2 and 2. That result is used only if it costs no extra page.
  const std::uint64_t even = std::min<std::uint64_t>(capacity, (total + pages - 1) / pages);
  QV_TRY(std::vector<PartitionRange> second, partition_cells(sizes, capacity, dividers_move, even));
  if (second.size() == first.size()) return second;
  return first;
}

Result<void> settle_page(Pager& pager, const TreeTarget& target, const TreePath& path, std::size_t level,
                         PageCells cells) {
  if (level >= path.steps.size()) return fail(corrupt("a path with no page at that depth"));
  const std::uint32_t page = path.steps[level].page;
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  const std::uint64_t c = capacity(usable, page, cells.kind);
  QV_TRY(const std::uint64_t t, total_footprint(cells.cells, cells.kind));
  // With c at 3000, a list of 1000 bytes is written as it is, while 999 or 3001 go to balance. The
  // root has no siblings to borrow from, so it skips the lower bound.
  if (level > 0) {
    if (t > c || 3 * t < c) return balance(pager, target, path, level, std::move(cells));
    return write_page_cells(pager, page, cells);
  }
  if (t > c) return balance(pager, target, path, level, std::move(cells));
  return write_root_and_collapse(pager, page, cells);
}

Result<void> balance(Pager& pager, const TreeTarget& target, const TreePath& path, std::size_t level,
                     PageCells cells) {
  if (level >= path.steps.size()) return fail(corrupt("a path with no page at that depth"));
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  const PageKind kind = cells.kind;

  if (level == 0) {
    const std::uint32_t root = path.steps[0].page;
    QV_TRY(const std::uint64_t t, total_footprint(cells.cells, kind));
    if (t <= capacity(usable, root, kind)) return write_root_and_collapse(pager, root, cells);
    // The tree grows a level: the root keeps its number and points at one new page.
    QV_TRY(const std::uint32_t child, alloc::allocate_page(pager));
    // The root now has no cells, only a right-most child. The call one level down therefore finds
    // n at 0, takes that child as its whole window and adds the dividers to the root.
    const PageCells grown{{}, child, target.is_index ? PageKind::InteriorIndex : PageKind::InteriorTable};
    QV_TRY_VOID(write_page_cells(pager, root, grown));
    const TreePath deeper{{{0, root}, {0, child}}};
    return balance(pager, target, deeper, 1, std::move(cells));
  }

  const std::uint32_t parent_page = path.steps[level - 1].page;
  const std::uint32_t changed_page = path.steps[level].page;
  // Only the parent's cells in the window are read; the rest stay on its page.
  std::int64_t n = 0;
  std::uint32_t parent_right = 0;
  PageKind parent_kind = PageKind::InteriorTable;
  std::vector<CellEntry> window;
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t hi = 0;
  {
    QV_TRY(const PagePin pin, pager.get_page(parent_page));
    QV_TRY(const btree::PageLayout* layout, pin.layout(usable));
    if (!layout->kind.interior()) return fail(corrupt("a balance under a leaf page"));
    n = layout->cell_count;
    parent_right = layout->right_child;
    parent_kind = layout->kind;
    // Picks up to three adjacent children, where slot n is the right-most child. With n at 5,
    // index 3 gives slots 2 to 4, index 0 gives 0 to 2 and index 5 gives 3 to 5.
    const std::int64_t s = std::min<std::int64_t>(static_cast<std::int64_t>(path.steps[level - 1].index), n);
    hi = s == 0 ? 2 : s + 1;
    last = std::min(hi, n);
    first = std::min(s, std::max<std::int64_t>(last - 2, 0));
    if (first < 0 || last > n || first > last) return fail(corrupt("a window outside its parent"));
    const btree::BTreePage view(pin.bytes(), *layout);
    for (std::int64_t slot = first; slot <= last && slot < n; ++slot) {
      QV_TRY(CellEntry e, cell_entry(view, static_cast<std::uint32_t>(slot)));
      window.push_back(std::move(e));
    }
  }
  const auto parent_cell = [&](std::int64_t slot) -> CellEntry& { return window[static_cast<std::size_t>(slot - first)]; };
  // Table leaves keep their rows, so their old dividers are mere rowid bounds and can be dropped.
  // In index trees and on interior pages a divider is an entry of its own and would be lost if it
  // were not carried along.
  const bool dividers_move = kind.interior() || target.is_index;

  std::vector<std::uint32_t> siblings;
  std::vector<CellEntry> combined;
  std::uint32_t right_aside = 0;
  bool changed_seen = false;
  for (std::int64_t slot = first; slot <= last; ++slot) {
    std::uint32_t page = 0;
    if (slot < n) {
      page = parent_cell(slot).child;
      if (page == 0) return fail(corrupt("an interior entry with no child"));
    } else {
      page = parent_right;
      if (page == 0) return fail(corrupt("a right-most child was asked for on a leaf page"));
    }
    PageCells content;
    if (page == changed_page) {
      if (changed_seen) return fail(corrupt("a balance window naming the changed page twice"));
      changed_seen = true;
      // The new content exists only in `cells`; the page itself is not read, which is also why a
      // child allocated a moment ago works here.
      content = std::move(cells);
      cells = PageCells{};
    } else {
      QV_TRY(content, read_page_cells(pager, page));
      if (!(content.kind == kind)) return fail(corrupt("a balance across pages of different kinds"));
    }
    siblings.push_back(page);
    for (CellEntry& e : content.cells) combined.push_back(std::move(e));
    if (slot < last) {
      if (slot >= n) return fail(corrupt("a window without its divider"));
      if (dividers_move) {
        CellEntry divider = parent_cell(slot);
        // The divider used to point at the sibling on its left. Placed between the cells of two
        // siblings, it must take over that sibling's right-most child instead.
        divider.child = content.right_child;
        combined.push_back(std::move(divider));
      }
    } else {
      // No divider follows the last sibling to carry its right-most child, so it is kept for the
      // last page written.
      right_aside = content.right_child;
    }
  }
  // The changed page must be one of the siblings, or its new content would be lost.
  if (!changed_seen) return fail(corrupt("a balance window without the changed page"));

  const std::uint32_t cap = capacity(usable, siblings.front(), kind);
  // When the window reaches the right-most child, pages are packed full instead of evened out, so
  // growth at the end of the tree leaves full pages behind it.
  QV_TRY(const std::vector<PartitionRange> plan,
         plan_partition(combined, kind, cap, dividers_move, n <= hi));
  if (plan.empty()) return fail(corrupt("a balance that produced no pages"));

  std::vector<std::uint32_t> pages(siblings.begin(), siblings.begin() + std::min(siblings.size(), plan.size()));
  while (pages.size() < plan.size()) {
    QV_TRY(const std::uint32_t fresh, alloc::allocate_page(pager));
    pages.push_back(fresh);
  }
  if (pages.size() < plan.size()) return fail(corrupt("a partition without a page"));

  std::vector<bool> taken(combined.size(), false);
  auto take = [&](std::size_t i) -> Result<CellEntry> {
    if (i >= combined.size()) return fail(corrupt("a partition outside its entries"));
    if (taken[i]) return fail(corrupt("a partition claiming an entry twice"));
    // Entries are moved out, so a second claim on the same index would yield an emptied one;
    // `taken` turns that into an error.
    taken[i] = true;
    return std::move(combined[i]);
  };
  std::vector<CellEntry> dividers;
  for (std::size_t k = 0; k < plan.size(); ++k) {
    const auto [begin, end] = plan[k];
    if (begin > end || end > combined.size()) return fail(corrupt("a partition outside its entries"));
    const bool last_page = k + 1 == plan.size();
    PageCells out{{}, 0, kind};
    out.cells.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      QV_TRY(CellEntry e, take(i));
      out.cells.push_back(std::move(e));
    }
    if (kind.interior()) {
      if (last_page) {
        out.right_child = right_aside;
      } else {
        if (end >= combined.size()) return fail(corrupt("a partition with no divider entry"));
        QV_TRY(CellEntry divider, take(end));
        if (divider.child == 0) return fail(corrupt("a divider with no child"));
        // The subtree between this page's last key and the divider stays on this page as its
        // right-most child, and the divider goes up pointing at the page.
        out.right_child = divider.child;
        divider.child = pages[k];
        dividers.push_back(std::move(divider));
      }
    } else if (!last_page) {
      if (target.is_index) {
        if (end >= combined.size()) return fail(corrupt("a partition with no divider entry"));
        QV_TRY(CellEntry divider, take(end));
        divider.child = pages[k];
        dividers.push_back(std::move(divider));
      } else {
        if (out.cells.empty()) return fail(corrupt("an empty page cannot supply a divider"));
        // A leaf ending in rowid 3 gives a divider with rowid 3, so the parent's key is the
        // largest rowid to its left and the row itself stays in the leaf.
        dividers.push_back(CellEntry{out.cells.back().rowid, {}, pages[k]});
      }
    }
    QV_TRY_VOID(write_page_cells(pager, pages[k], out));
  }

  // Surplus siblings go back only after their entries were written elsewhere. The parent still
  // names them until the step below replaces its dividers.
  for (std::size_t k = pages.size(); k < siblings.size(); ++k) QV_TRY_VOID(alloc::free_page(pager, siblings[k]));
  const ParentChange change{static_cast<std::size_t>(first), static_cast<std::size_t>(last - first), last < n,
                            pages.back()};
  QV_TRY(const bool in_place, change_parent_in_place(pager, parent_page, level - 1 == 0, change, dividers));
  if (in_place) return {};
  // The parent is still unchanged here, so `first` and `last` are valid positions in this list
  // too.
  QV_TRY(PageCells parent, read_page_cells(pager, parent_page));
  PageCells next{{}, parent.right_child, parent_kind};
  next.cells.reserve(parent.cells.size() + dividers.size());
  for (std::int64_t i = 0; i < first; ++i) next.cells.push_back(std::move(parent.cells[static_cast<std::size_t>(i)]));
  for (CellEntry& d : dividers) next.cells.push_back(std::move(d));
  if (last < n) {
    parent.cells[static_cast<std::size_t>(last)].child = pages.back();
    for (std::int64_t i = last; i < n; ++i) next.cells.push_back(std::move(parent.cells[static_cast<std::size_t>(i)]));
  } else {
    next.right_child = pages.back();
  }
  return settle_page(pager, target, path, level - 1, std::move(next));
}

Result<void> collapse_root(Pager& pager, std::uint32_t root) {
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  // Repeats because the child copied into the root may itself be an interior page without cells.
  for (;;) {
    QV_TRY(const PageCells top, read_page_cells(pager, root));
    if (top.kind.leaf() || !top.cells.empty()) return {};
    const std::uint32_t child = top.right_child;
    QV_TRY(const PageCells below, read_page_cells(pager, child));
    QV_TRY(const std::uint64_t t, total_footprint(below.cells, below.kind));
    // On page 1 the file header takes room from the B-tree, so a full child may not fit; the root
    // then stays an interior page with no cells.
    if (t > capacity(usable, root, below.kind)) return {};
    QV_TRY_VOID(write_page_cells(pager, root, below));
    QV_TRY_VOID(alloc::free_page(pager, child));
  }
}

}  // namespace qv::sqlite::pages
