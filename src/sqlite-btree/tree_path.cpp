/*
 * Finds positions in table and index trees, and turns pages into lists of cells and back. The
 * descents start at a root, pin one page at a time and return the steps taken, with the last step
 * naming the cell or the place where it would go. Page cells are copied into entries that own
 * their bytes, so a caller can move them between pages before a whole-page rewrite. Overflow
 * chains are not copied along: a body carries the number of its first overflow page. Nothing is
 * kept between calls; pages are read and changed through the pager, and errors go straight back to
 * the caller.
 */
#include "sqlite-btree/tree_path.h"

#include "base/varint.h"
#include "sqlite-btree/errors.h"
#include "sqlite-btree/key_order.h"
#include "sqlite-btree/overflow.h"
#include "sqlite-btree/page_edit.h"
#include "sqlite-btree/pager.h"
#include "sqlite-btree/ptrmap.h"

namespace qv::sqlite::pages {
namespace {

using btree::PageKind;

// The limit also ends a descent whose child pointers lead back to a page above, which would
// otherwise go on for ever. 64 interior steps are accepted and the next one fails; the final step
// of a descent is added without passing through here.
Result<void> push_interior(TreePath& path, PathStep step) {
  // Every step already on the path is an interior one.
  if (path.steps.size() >= TreePath::kMaxInteriorSteps) return fail(corrupt("a B-tree path deeper than any legal tree"));
  path.steps.push_back(step);
  return {};
}

// The bisection shared by both descents: the first cell for which `before` is false.
template <class Before>
Result<std::uint32_t> first_not_before(std::uint32_t count, Before&& before) {
  // Cells below lo are known to be before the target, and cells from hi on are known not to be.
  // With rowids 10, 20, 30 and target 20, mid 1 sets hi to 1, mid 0 sets lo to 1, and the answer
  // is 1. If all cells are before the target, the answer is count.
  std::uint32_t lo = 0;
  std::uint32_t hi = count;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    QV_TRY(const bool b, before(mid));
    if (b) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

Result<std::uint32_t> usable_of(Pager& pager) { return pager.usable_size(); }

}  // namespace

// The size of the cell itself, without its slot in the pointer array. A leaf body is already the
// whole cell, while interior entries need four more bytes for the child page number.
Result<std::uint32_t> cell_size(const CellEntry& entry, PageKind kind) {
  if (kind.leaf()) return static_cast<std::uint32_t>(entry.body.size());
  if (kind == PageKind::InteriorTable) {
    if (!entry.rowid) return fail(corrupt("a table interior entry with no rowid"));
    // Rowid 300 takes a two-byte varint, so the cell has 6 bytes. A negative rowid becomes a huge
    // unsigned value and takes the full nine, which makes 13.
    return static_cast<std::uint32_t>(4 + varint::encoded_length(static_cast<std::uint64_t>(*entry.rowid)));
  }
  return static_cast<std::uint32_t>(4 + entry.body.size());
}

// The two extra bytes are the cell's slot in the pointer array, so sums of footprints can be held
// against capacity.
Result<std::uint32_t> footprint(const CellEntry& entry, PageKind kind) {
  QV_TRY(const std::uint32_t size, cell_size(entry, kind));
  return edit::cell_footprint(size) + 2;
}

// Page 1 begins with the 100-byte file header. With 1024 usable bytes, a leaf on another page has
// 1024 - 8 = 1016 left, and an interior page 1 has 1024 - 100 - 12 = 912. The result is 0 where
// the subtraction would wrap around.
std::uint32_t capacity(std::uint32_t usable, std::uint32_t page, PageKind kind) {
  const std::uint32_t reserved = btree::header_offset_of(page) + kind.header_size();
  return usable > reserved ? usable - reserved : 0;
}

// Returns a copy, because the layout pointer comes from the pin and the pin ends with this
// function.
Result<btree::PageLayout> load_layout(Pager& pager, std::uint32_t page) {
  QV_TRY(const PagePin pin, pager.get_page(page));
  QV_TRY(const std::uint32_t usable, usable_of(pager));
  QV_TRY(const btree::PageLayout* layout, pin.layout(usable));
  return *layout;
}

// An interior cell of a table tree holds the largest rowid of its left child, so an equal rowid
// leads down into that child and a match is decided on the leaf. With interior rowids 10 and 20,
// rowid 10 goes to child 0, 15 to child 1 and 25 to the right child, at index 2.
Result<Descent> rowid_descent(Pager& pager, const TreeTarget& target, std::int64_t rowid) {
  QV_TRY(const std::uint32_t usable, usable_of(pager));
  Descent d;
  std::uint32_t page = target.root;
  for (;;) {
    QV_TRY(const PagePin pin, pager.get_page(page));
    QV_TRY(const btree::PageLayout* layout, pin.layout(usable));
    if (!layout->kind.table()) return fail(corrupt("a table write reached an index page"));
    const btree::BTreePage view(pin.bytes(), *layout);
    QV_TRY(const std::uint32_t lo, first_not_before(layout->cell_count, [&](std::uint32_t mid) -> Result<bool> {
      QV_TRY(const std::int64_t r, view.cell_rowid(mid));
      return r < rowid;
    }));
    if (layout->kind.leaf()) {
      // Without a match the index is where the rowid would be inserted, which can be one past the
      // last cell.
      d.path.steps.push_back({lo, page});
      if (lo < layout->cell_count) {
        QV_TRY(const std::int64_t r, view.cell_rowid(lo));
        d.found = r == rowid;
      }
      return d;
    }
    QV_TRY(const std::uint32_t child, view.child_at(lo));
    QV_TRY_VOID(push_interior(d.path, {lo, page}));
    page = child;
  }
}

// Tells how the cell sorts relative to the key: less means that the cell comes first.
Result<std::weak_ordering> compare_cell_with_key(Pager& pager, const btree::BTreePage& page, std::uint32_t cell,
                                                 const RecordRef& key, const TreeTarget& target) {
  QV_TRY(const btree::CellRef c, page.cell(cell));
  // Declared outside the branch because the payload span, and the record parsed from it, may point
  // into this buffer until the comparison is done.
  ByteVec whole;
  ByteSpan payload = c.local;
  if (c.spills) {
    QV_TRY_VOID(overflow::read_payload_into(pager, c.local, c.payload_size, c.overflow_page, Limits::defaults(), whole));
    payload = whole;
  }
  QV_TRY(const RecordRef record, RecordRef::parse(payload, pager.text_encoding()));
  return key_order::compare_records(record, key, target.key_info);
}

// Interior cells of an index tree are entries in their own right, so a match can end the descent
// above the leaves. A caller that gets found must therefore look at the kind of the last page and
// not take it for a leaf.
Result<Descent> key_descent(Pager& pager, const TreeTarget& target, ByteSpan key) {
  QV_TRY(const RecordRef key_record, RecordRef::parse_with_limits(key, pager.text_encoding(), Limits::defaults()));
  QV_TRY(const std::uint32_t usable, usable_of(pager));
  Descent d;
  std::uint32_t page = target.root;
  for (;;) {
    QV_TRY(const PagePin pin, pager.get_page(page));
    QV_TRY(const btree::PageLayout* layout, pin.layout(usable));
    if (layout->kind.table()) return fail(corrupt("an index write reached a table page"));
    const btree::BTreePage view(pin.bytes(), *layout);
    QV_TRY(const std::uint32_t lo, first_not_before(layout->cell_count, [&](std::uint32_t mid) -> Result<bool> {
      QV_TRY(const std::weak_ordering o, compare_cell_with_key(pager, view, mid, key_record, target));
      return o < 0;
    }));
    if (lo < layout->cell_count) {
      // The bisection shows that this cell is not before the key, but not whether it is equal, so
      // it is compared once more.
      QV_TRY(const std::weak_ordering o, compare_cell_with_key(pager, view, lo, key_record, target));
      if (o == 0) {
        d.path.steps.push_back({lo, page});
        d.found = true;
        return d;
      }
    }
    if (layout->kind.leaf()) {
      d.path.steps.push_back({lo, page});
      return d;
    }
    QV_TRY(const std::uint32_t child, view.child_at(lo));
    QV_TRY_VOID(push_interior(d.path, {lo, page}));
    page = child;
  }
}

// Works for table and index trees alike, as it looks at no keys. The index in every step equals
// the cell count: on an interior page that stands for the right child, on the leaf for the place
// after the last cell.
Result<TreePath> rightmost_descent(Pager& pager, std::uint32_t root) {
  QV_TRY(const std::uint32_t usable, usable_of(pager));
  TreePath path;
  std::uint32_t page = root;
  for (;;) {
    QV_TRY(const PagePin pin, pager.get_page(page));
    QV_TRY(const btree::PageLayout* layout, pin.layout(usable));
    if (layout->kind.leaf()) {
      path.steps.push_back({layout->cell_count, page});
      return path;
    }
    QV_TRY_VOID(push_interior(path, {layout->cell_count, page}));
    page = layout->right_child;
  }
}

Result<CellEntry> cell_entry(const btree::BTreePage& view, std::uint32_t index) {
  QV_TRY(const btree::CellRef c, view.cell(index));
  const ByteSpan bytes = view.bytes().subspan(c.offset, c.size);
  CellEntry e;
  switch (view.layout().kind.value()) {
    case PageKind::LeafTable:
      e.rowid = c.rowid;
      e.body.assign(bytes.begin(), bytes.end());
      break;
    case PageKind::LeafIndex: e.body.assign(bytes.begin(), bytes.end()); break;
    // Rowid and child are all that such a cell holds, so the body stays empty.
    case PageKind::InteriorTable:
      e.rowid = c.rowid;
      e.child = c.left_child;
      break;
    case PageKind::InteriorIndex:
      // Checked before the copy, which skips the four bytes of the child number; a shorter cell
      // would put the start of the range past its end.
      if (bytes.size() < 4) return fail(corrupt("an index interior cell with no body"));
      e.child = c.left_child;
      e.body.assign(bytes.begin() + 4, bytes.end());
      break;
  }
  return e;
}

// The entries own their bytes and stay valid after the pin is gone and the page has been
// rewritten. For a leaf the right child is given as 0.
Result<PageCells> read_page_cells(Pager& pager, std::uint32_t page) {
  QV_TRY(const PagePin pin, pager.get_page(page));
  QV_TRY(const std::uint32_t usable, usable_of(pager));
  QV_TRY(const btree::PageLayout* layout, pin.layout(usable));
  const btree::BTreePage view(pin.bytes(), *layout);
  PageCells out;
  out.kind = layout->kind;
  out.right_child = layout->kind.interior() ? layout->right_child : 0;
  out.cells.reserve(layout->cell_count);
  for (std::uint32_t i = 0; i < layout->cell_count; ++i) {
    QV_TRY(CellEntry e, cell_entry(view, i));
    out.cells.push_back(std::move(e));
  }
  return out;
}

// The checks come before the first change to the buffer, so a refused entry leaves it as it was.
// Child 7 with rowid 5 appends the bytes 00 00 00 07 05. Zero is refused because pages are
// numbered from 1.
Result<void> append_interior_cell(ByteVec& out, const CellEntry& e, PageKind kind) {
  const bool table = kind == PageKind::InteriorTable;
  if (e.child == 0) {
    return fail(corrupt(table ? "a table interior entry with no child" : "an index interior entry with no child"));
  }
  if (table && !e.rowid) return fail(corrupt("a table interior entry with no rowid"));
  const std::size_t at = out.size();
  out.resize(at + 4);
  bytes::store_be(&out[at], 4, e.child);
  if (table) {
    varint::append(out, static_cast<std::uint64_t>(*e.rowid));
  } else {
    out.insert(out.end(), e.body.begin(), e.body.end());
  }
  return {};
}

Result<void> write_page_cells(Pager& pager, std::uint32_t page, const PageCells& cells) {
  // Leaf cells are written from their bodies; interior cells are put
  // together in one buffer first.
  ByteVec built;
  // End offsets are kept and not spans, because the buffer may move as it grows; spans are taken
  // once it is complete. Cells of 6 and 5 bytes give the ends 6 and 11, and so the ranges 0 to 6
  // and 6 to 11.
  std::vector<std::size_t> ends;
  if (cells.kind.interior()) {
    ends.reserve(cells.cells.size());
    for (const CellEntry& e : cells.cells) {
      QV_TRY_VOID(append_interior_cell(built, e, cells.kind));
      ends.push_back(built.size());
    }
  }
  std::vector<ByteSpan> views;
  views.reserve(cells.cells.size());
  std::size_t from = 0;
  for (std::size_t i = 0; i < cells.cells.size(); ++i) {
    if (cells.kind.interior()) {
      views.emplace_back(built.data() + from, ends[i] - from);
      from = ends[i];
    } else {
      views.emplace_back(cells.cells[i].body);
    }
  }
  QV_TRY(const std::uint32_t usable, usable_of(pager));
  QV_TRY_VOID(pager.edit_page(page, [&](MutByteSpan b) {
    return edit::rewrite_page_from_spans(b, btree::header_offset_of(page), cells.kind, usable, views,
                                         cells.right_child);
  }));
  // Cells may have come from another page, so the pointer map has to name this page as the parent
  // of their children and chains. It runs after the edit because it works from the new contents.
  return ptrmap::refresh_btree_page(pager, page);
}

// The chain is written first since the cell ends with the number of its first page. On a 1024-byte
// page with no reserved bytes, a table payload of 3000 bytes keeps 960 on the leaf and sends 2040
// to two overflow pages. Without a spill the number stays 0.
Result<ByteVec> build_cell(Pager& pager, PageKind kind, std::optional<std::int64_t> rowid, ByteSpan payload) {
  QV_TRY(const std::uint32_t usable, usable_of(pager));
  QV_TRY(const btree::PayloadSplit split, btree::payload_split(payload.size(), usable, kind));
  std::uint32_t chain = 0;
  if (split.spills) {
    QV_TRY(chain, overflow::write_chain(pager, payload.subspan(split.local_size)));
  }
  return edit::encode_cell(kind, usable, 0, rowid, payload, chain);
}

// The chain is freed before the cell goes, because the cell holds the number of its first page.
// The inner block ends the pin before the page is edited, and the edit then parses the layout
// afresh from the bytes it changes.
Result<void> remove_cell_at(Pager& pager, std::uint32_t page, std::uint32_t index) {
  QV_TRY(const std::uint32_t usable, usable_of(pager));
  {
    QV_TRY(const PagePin pin, pager.get_page(page));
    QV_TRY(const btree::PageLayout* layout, pin.layout(usable));
    const btree::BTreePage view(pin.bytes(), *layout);
    QV_TRY(const btree::CellRef c, view.cell(index));
    if (c.spills) {
      const std::uint64_t total = c.payload_size;
      const std::uint64_t local = c.local_size;
      const std::uint32_t first = c.overflow_page;
      QV_TRY_VOID(overflow::free_chain(pager, total, local, first));
    }
  }
  return pager.edit_page(page, [&](MutByteSpan b) -> Result<void> {
    QV_TRY(const btree::PageLayout layout, btree::PageLayout::parse_edited(b, page, usable));
    return edit::remove_cell(b, layout, index);
  });
}

// Frees the chain of an entry that is held apart from its page, so the position of the overflow
// number is worked out from the body alone. Entries of interior table pages have no payload and
// nothing to free.
Result<void> free_body_overflow(Pager& pager, const CellEntry& entry, PageKind kind) {
  if (kind == PageKind::InteriorTable) return {};
  const ByteSpan body(entry.body);
  auto size = varint::decode(body);
  if (!size) return fail(corrupt("a truncated payload length"));
  std::size_t at = size->length;
  if (kind == PageKind::LeafTable) {
    auto rowid = varint::decode(body.subspan(at));
    if (!rowid) return fail(corrupt("a truncated rowid"));
    at += rowid->length;
  }
  QV_TRY(const std::uint32_t usable, usable_of(pager));
  // An interior index body has lost its child number and reads like a leaf index cell, so the leaf
  // kind gives the split.
  QV_TRY(const btree::PayloadSplit split, btree::payload_split(size->value, usable, leaf_of(kind)));
  if (!split.spills) return {};
  // The number follows the local payload. With a two-byte size for 3000 and a one-byte rowid, at
  // is 3; with 960 local bytes the number is read at 963.
  QV_TRY(const std::uint32_t first, bytes::read_u32(body, at + split.local_size));
  if (first == 0) return fail(corrupt("an overflow chain that starts at page zero"));
  return overflow::free_chain(pager, split.payload_size, split.local_size, first);
}

}  // namespace qv::sqlite::pages
