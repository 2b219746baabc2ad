/*
 * Builds, empties and removes the B-trees of a SQLite file through a Pager. Creation picks a root
 * page, formats it as an empty leaf, records it in the pointer map and, in an auto-vacuum file,
 * raises the header's largest root when needed. Emptying walks down from the root, hands the
 * overflow chains and lower pages to the allocator, then formats the root again. Removal empties
 * the tree first and then frees the root page as well.
 */
#include "sqlite-btree/trees.h"

#include <vector>

#include "sqlite-btree/alloc.h"
#include "sqlite-btree/errors.h"
#include "sqlite-btree/overflow.h"
#include "sqlite-btree/page_edit.h"
#include "sqlite-btree/pager.h"
#include "sqlite-btree/ptrmap.h"
#include "sqlite-btree/tree_path.h"
#include "sqlite-btree/vacuum.h"

namespace qv::sqlite::mutate {
namespace {

using btree::PageKind;

// The page a new root of an auto-vacuum file must take, freed for it.
Result<std::uint32_t> claim_next_root(Pager& pager) {
  const DatabaseHeader& h = pager.header();
  // A largest root of 0 counts as page 1, so the search starts at page 2. That is a pointer-map
  // page in SQLite's format, so the first new root lands on page 3.
  std::uint32_t d = (h.largest_root == 0 ? 1 : h.largest_root) + 1;
  for (;;) {
    QV_TRY(const bool map_page, h.is_pointer_map_page(d));
    if (!map_page && d != alloc::lock_byte_page(h.page_size)) break;
    ++d;
  }
  if (d > pager.page_count()) {
    QV_TRY_VOID(alloc::allocate_exact(pager, d));
    return d;
  }
  QV_TRY(const std::optional<ptrmap::PtrmapEntry> entry, ptrmap::get(pager, d));
  if (entry && entry->kind == ptrmap::kFreePage) {
    QV_TRY_VOID(alloc::allocate_exact(pager, d));
    return d;
  }
  // Page d is in use, so its content moves to a newly allocated page before d is taken over and
  // zeroed. If d is itself a root, relocate_page fails and no tree is created.
  QV_TRY(const std::uint32_t elsewhere, alloc::allocate_page(pager));
  QV_TRY_VOID(vacuum::relocate_page(pager, d, elsewhere));
  pager.record_allocated(d);
  QV_TRY_VOID(pager.edit_page(d, [](MutByteSpan b) -> Result<void> {
    std::fill(b.begin(), b.end(), std::uint8_t{0});
    return {};
  }));
  return d;
}

Result<std::uint32_t> create_tree(Pager& pager, PageKind leaf) {
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  const bool auto_vacuum = pager.header().has_pointer_map();
  std::uint32_t d = 0;
  if (auto_vacuum) {
    QV_TRY(d, claim_next_root(pager));
  } else {
    QV_TRY(d, alloc::allocate_page(pager));
  }
  QV_TRY_VOID(pager.edit_page(d, [&](MutByteSpan b) { return edit::initialize_btree_page(b, 0, leaf, usable); }));
  QV_TRY_VOID(ptrmap::put(pager, d, 0, ptrmap::kRootPage));
  // claim_next_root starts its search just past this value, so it has to cover the root just made.
  if (auto_vacuum && d > pager.header().largest_root) {
    DatabaseHeader h = pager.header();
    h.largest_root = d;
    QV_TRY_VOID(pager.set_header(h));
  }
  return d;
}

// Releases the page's overflow chains and subtrees depth first, and the page
// itself unless it is kept.
Result<void> free_subtree(Pager& pager, std::uint32_t page, bool keep, std::size_t depth) {
  // Child numbers come from the file, so damaged pages could form a loop; this bound ends the
  // recursion.
  if (depth > TreePath::kMaxInteriorSteps) return fail(corrupt("a B-tree path deeper than any legal tree"));
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  struct Chain {
    std::uint64_t total;
    std::uint64_t local;
    std::uint32_t first;
  };
  // Both lists are filled first so that the pin on this page is gone before anything is freed, and
  // the recursion holds no pins on the pages above it.
  std::vector<std::uint32_t> children;
  std::vector<Chain> chains;
  {
    QV_TRY(const PagePin pin, pager.get_page(page));
    QV_TRY(const btree::PageLayout* layout, pin.layout(usable));
    const btree::BTreePage view(pin.bytes(), *layout);
    for (std::uint32_t i = 0; i < layout->cell_count; ++i) {
      QV_TRY(const btree::CellRef c, view.cell(i));
      if (c.left_child != 0) children.push_back(c.left_child);
      if (c.spills) chains.push_back({c.payload_size, c.local_size, c.overflow_page});
    }
    if (layout->kind.interior() && layout->right_child != 0) children.push_back(layout->right_child);
  }
  for (const Chain& c : chains) QV_TRY_VOID(overflow::free_chain(pager, c.total, c.local, c.first));
  for (const std::uint32_t child : children) QV_TRY_VOID(free_subtree(pager, child, false, depth + 1));
  if (!keep) QV_TRY_VOID(alloc::free_page(pager, page));
  return {};
}

}  // namespace

Result<std::uint32_t> create_table(Pager& pager) { return create_tree(pager, PageKind::LeafTable); }
Result<std::uint32_t> create_index(Pager& pager) { return create_tree(pager, PageKind::LeafIndex); }

Result<void> clear_tree(Pager& pager, std::uint32_t root) {
  QV_TRY(const btree::PageLayout layout, pages::load_layout(pager, root));
  QV_TRY_VOID(free_subtree(pager, root, true, 0));
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  return pager.edit_page(root, [&](MutByteSpan b) {
    // On page 1 the B-tree header follows the 100-byte database header, so the offset depends on
    // the root's number. The kind loaded at the start keeps a table a table and an index an index.
    return edit::initialize_btree_page(b, btree::header_offset_of(root), pages::leaf_of(layout.kind), usable);
  });
}

Result<void> drop_tree(Pager& pager, std::uint32_t root) {
  QV_TRY_VOID(clear_tree(pager, root));
  return alloc::free_page(pager, root);
}

Result<TreeKind> tree_kind(Pager& pager, std::uint32_t root) {
  QV_TRY(const btree::PageLayout layout, pages::load_layout(pager, root));
  return layout.kind.index() ? TreeKind::Index : TreeKind::Table;
}

}  // namespace qv::sqlite::mutate
