/*
 * Shrinks an auto-vacuum file from its end, moves single pages, and copies trees from one pager to
 * another. incremental_vacuum repeats a step while free pages remain and the target lies below the
 * current size; each step deals with the last page and lowers the page count. relocate_page copies
 * a page's bytes, corrects the pointer-map entries of the pages it points to, has repoint_parent
 * change the pointer that leads to it, and finally records the page's own entry. copy_tree shares
 * none of this: it reads through a cursor and appends.
 */
#include "sqlite-btree/vacuum.h"

#include <string>

#include "sqlite-btree/alloc.h"
#include "sqlite-btree/cursor.h"
#include "sqlite-btree/errors.h"
#include "sqlite-btree/mutate.h"
#include "sqlite-btree/pager.h"
#include "sqlite-btree/ptrmap.h"
#include "sqlite-btree/trees.h"

namespace qv::sqlite::vacuum {
namespace {

std::string to_string(std::uint64_t n) { return std::to_string(n); }

// Subtraction that stops at zero instead of wrapping: minus(3, 5) is 0, not a huge page number.
std::uint32_t minus(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

Result<bool> is_map_or_lock_page(const DatabaseHeader& h, std::uint32_t page) {
  if (page == alloc::lock_byte_page(h.page_size)) return true;
  return h.is_pointer_map_page(page);
}

// The page count the free pages allow, as SQLite works it out.
Result<std::uint32_t> target_size(const Pager& pager) {
  const DatabaseHeader& h = pager.header();
  const std::uint32_t o = pager.page_count();
  const std::uint32_t f = h.freelist_count;
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  const std::uint32_t e = usable / 5;
  const std::uint32_t x = alloc::lock_byte_page(h.page_size);
  std::uint32_t p = 0;
  if (o != 0) {
    QV_TRY(const std::optional<std::uint32_t> map, h.pointer_map_page(o));
    p = map ? *map : o;
  }
  const std::uint64_t n = (std::uint64_t{minus(f, o)} + p + e) / e;
  std::uint32_t t = minus(minus(o, f), static_cast<std::uint32_t>(std::min<std::uint64_t>(n, ~std::uint32_t{0})));
  if (o > x && t < x) t = minus(t, 1);
  if (t < 2) return 1u;
  for (;;) {
    QV_TRY(const bool skip, is_map_or_lock_page(h, t));
    if (!skip || t <= 1) break;
    --t;
  }
  return t;
}

Result<void> step(Pager& pager) {
  const std::uint32_t last = pager.page_count();
  QV_TRY(const bool skip, is_map_or_lock_page(pager.header(), last));
  // A pointer-map or lock-byte page at the end holds no content to move, so it is just cut off.
  if (!skip) {
    QV_TRY(const std::optional<ptrmap::PtrmapEntry> entry, ptrmap::get(pager, last));
    if (!entry) return fail(corrupt("page " + to_string(last) + " has no pointer-map entry"));
    if (entry->kind == ptrmap::kFreePage) {
      // Claiming the last page takes it off the free list, which would otherwise name a page past
      // the new end of the file.
      QV_TRY_VOID(alloc::allocate_exact(pager, last));
    } else if (entry->kind == ptrmap::kRootPage) {
      return fail(corrupt("page " + to_string(last) + " is a B-tree root and cannot be moved"));
    } else {
      QV_TRY(const std::uint32_t into, alloc::allocate_page(pager));
      // A target at or past the last page would leave the content in the part about to be cut off.
      if (into >= last) {
        return fail(corrupt("a vacuum step was given page " + to_string(into) + " to move page " + to_string(last) +
                            " into"));
      }
      QV_TRY_VOID(relocate_page(pager, last, into));
    }
  }
  std::uint32_t count = minus(last, 1);
  if (count >= 2) {
    // The file must not end on a reserved page, so those go in the same step. With page 3 last,
    // the count drops to 2, a pointer-map page, and then to 1.
    for (;;) {
      QV_TRY(const bool reserved, is_map_or_lock_page(pager.header(), count));
      if (!reserved || count <= 1) break;
      --count;
    }
  }
  QV_TRY_VOID(pager.set_page_count(count));
  DatabaseHeader h = pager.header();
  h.page_count = count;
  return pager.set_header(h);
}

}  // namespace

Result<std::uint32_t> incremental_vacuum(Pager& pager, std::uint32_t steps) {
  std::uint32_t done = 0;
  while (done < steps) {
    // Read afresh on each pass, since the step before changed the page count and may have used up
    // a free page.
    const DatabaseHeader& h = pager.header();
    if (!h.has_pointer_map() || h.freelist_count == 0) break;
    const std::uint32_t o = pager.page_count();
    const std::uint32_t f = h.freelist_count;
    QV_TRY(const std::uint32_t t, target_size(pager));
    if (t > o || f >= o) {
      return fail(corrupt("a " + to_string(o) + "-page database with " + to_string(f) +
                          " free pages cannot shrink to " + to_string(t)));
    }
    if (t == o) break;
    QV_TRY_VOID(step(pager));
    ++done;
  }
  return done;
}

Result<void> relocate_page(Pager& pager, std::uint32_t from, std::uint32_t to) {
  QV_TRY_VOID(pager.reach_failpoint(FailPoint::Relocate));
  // Page 1 holds the database header and page 2 is the first pointer-map page, so both have fixed
  // places.
  if (from <= 2 || to <= 2) return fail(corrupt("neither of the first two pages can be relocated"));
  QV_TRY(const std::optional<ptrmap::PtrmapEntry> entry, ptrmap::get(pager, from));
  if (!entry) return fail(corrupt("page " + to_string(from) + " has no pointer-map entry and cannot be moved"));
  if (entry->kind == ptrmap::kRootPage) {
    return fail(corrupt("page " + to_string(from) +
                        " is a B-tree root, whose page number is recorded in the schema"));
  }
  {
    QV_TRY(const PagePin source, pager.get_page(from));
    // The edit of the target writes from this private copy, not from the pinned source page.
    const ByteVec bytes(source.bytes().begin(), source.bytes().end());
    QV_TRY_VOID(pager.edit_page(to, [&](MutByteSpan b) -> Result<void> {
      std::copy(bytes.begin(), bytes.end(), b.begin());
      return {};
    }));
  }
  // Pages that a moved B-tree page points to still name the old number as their parent, so their
  // map entries are refreshed. An overflow page has at most one successor, whose number is in its
  // first four bytes; zero ends the chain.
  if (entry->kind == ptrmap::kTreePage) {
    QV_TRY_VOID(ptrmap::refresh_btree_page(pager, to));
  } else {
    QV_TRY(const PagePin moved, pager.get_page(to));
    QV_TRY(const std::uint32_t next, bytes::read_u32(moved.bytes(), 0));
    if (next != 0) QV_TRY_VOID(ptrmap::put(pager, next, to, ptrmap::kLaterOverflow));
  }
  if (entry->parent == 0) return fail(corrupt("page " + to_string(from) + " says its parent is page zero"));
  // The old page's bytes are left as they were: step cuts that page off, and claim_next_root
  // zeroes it for the new root.
  QV_TRY_VOID(repoint_parent(pager, entry->parent, from, to, entry->kind));
  return ptrmap::put(pager, to, entry->parent, entry->kind);
}

Result<void> repoint_parent(Pager& pager, std::uint32_t parent, std::uint32_t from, std::uint32_t to,
                            std::uint8_t kind) {
  // Offset in the parent of the four-byte page number to overwrite. An overflow page keeps its
  // link at offset 0, so that case only checks that the link really names `from`.
  std::uint32_t at = 0;
  if (kind == ptrmap::kLaterOverflow) {
    QV_TRY(const PagePin pin, pager.get_page(parent));
    QV_TRY(const std::uint32_t g, bytes::read_u32(pin.bytes(), 0));
    if (g != from) {
      return fail(corrupt("overflow page " + to_string(from) + " says page " + to_string(parent) +
                          " precedes it, but that page points at " + to_string(g)));
    }
  } else {
    QV_TRY(const std::uint32_t usable, pager.usable_size());
    QV_TRY(const PagePin pin, pager.get_page(parent));
    QV_TRY(const btree::PageLayout* layout, pin.layout(usable));
    const btree::BTreePage view(pin.bytes(), *layout);
    bool found = false;
    for (std::uint32_t i = 0; i < layout->cell_count && !found; ++i) {
      QV_TRY(const btree::CellRef c, view.cell(i));
      if (kind == ptrmap::kFirstOverflow ? c.overflow_page == from : c.left_child == from) {
        // A spilled cell ends with its overflow page number, while an interior cell begins with
        // its left child. For a cell of 120 bytes at offset 3800, the first is written at 3916 and
        // the second at 3800.
        at = kind == ptrmap::kFirstOverflow ? c.offset + c.size - 4 : c.offset;
        found = true;
      }
    }
    if (!found) {
      // The right child is the one pointer held outside the cells, and only interior pages have
      // it. It sits 8 bytes into the B-tree header, so at offset 8 on an ordinary page and 108 on
      // page 1.
      if (kind == ptrmap::kFirstOverflow || layout->kind.leaf() || layout->right_child != from) {
        return fail(corrupt("page " + to_string(from) + " claims page " + to_string(parent) +
                            " points at it, and it does not"));
      }
      at = layout->header_offset + 8;
    }
  }
  return pager.edit_page(parent, [&](MutByteSpan b) { return bytes::write_u32(b, at, to); });
}

Result<std::uint32_t> copy_tree(Pager& source, Pager& destination, std::uint32_t root) {
  QV_TRY(const mutate::TreeKind kind, mutate::tree_kind(source, root));
  const bool is_index = kind == mutate::TreeKind::Index;
  std::uint32_t copy = 0;
  if (is_index) {
    QV_TRY(copy, mutate::create_index(destination));
  } else {
    QV_TRY(copy, mutate::create_table(destination));
  }
  BTreeCursor cursor(root, is_index);
  ByteVec payload;
  QV_TRY(bool more, cursor.first(source));
  // Entries go over in the order the cursor yields them, one payload buffer serving for all.
  // Rowids are carried across unchanged, so table rows keep their identity.
  while (more) {
    QV_TRY_VOID(cursor.payload_into(source, Limits::defaults(), payload));
    if (is_index) {
      QV_TRY_VOID(mutate::append_entry(destination, copy, payload));
    } else {
      QV_TRY(const std::int64_t rowid, cursor.rowid());
      QV_TRY_VOID(mutate::append_row(destination, copy, rowid, payload));
    }
    QV_TRY(more, cursor.next(source));
  }
  cursor.reset();
  return copy;
}

}  // namespace qv::sqlite::vacuum
