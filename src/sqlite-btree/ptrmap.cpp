/*
 * Finds, reads and writes the five-byte entries that record each page's kind and parent.
 * entry_location does the arithmetic, and get and put use it to reach the right map page through
 * the pager. Writes go through the pager's page edit, so they belong to the open transaction.
 * refresh_btree_page renews the entries of all pages that one b-tree page points at.
 */
#include "sqlite-btree/ptrmap.h"

#include <string>
#include <utility>
#include <vector>

#include "sqlite-btree/errors.h"
#include "sqlite-btree/pager.h"

namespace qv::sqlite::ptrmap {

Result<bool> is_map_page(const Pager& pager, std::uint32_t page) { return pager.header().is_pointer_map_page(page); }

// An entry takes five bytes, so 4096 usable bytes hold 819 entries with one byte left over.
Result<std::uint32_t> entries_per_map(const Pager& pager) {
  QV_TRY(const std::uint32_t usable, pager.header().usable_size());
  return usable / 5;
}

Result<std::optional<EntryLocation>> entry_location(const Pager& pager, std::uint32_t page) {
  QV_TRY(const std::optional<std::uint32_t> map, pager.header().pointer_map_page(page));
  if (!map) return std::optional<EntryLocation>{};
  // Entries follow the order of the pages after the map page. With the map on page 2, page 3 is at
  // offset 0 and page 5 at offset 10.
  return std::optional<EntryLocation>{EntryLocation{*map, 5 * (page - *map - 1)}};
}

Result<std::optional<PtrmapEntry>> get(Pager& pager, std::uint32_t page) {
  if (!pager.header().has_pointer_map()) return std::optional<PtrmapEntry>{};
  QV_TRY(const std::optional<EntryLocation> at, entry_location(pager, page));
  // A map page beyond the end of the database reads as no entry, whereas put reports it as
  // corruption.
  if (!at || at->map_page > pager.page_count()) return std::optional<PtrmapEntry>{};
  QV_TRY(const PagePin pin, pager.get_page(at->map_page));
  QV_TRY(const std::uint8_t kind, bytes::read_u8(pin.bytes(), at->offset));
  // The kind takes the first byte and the parent page number the four after it.
  QV_TRY(const std::uint32_t parent, bytes::read_u32(pin.bytes(), at->offset + 1));
  return std::optional<PtrmapEntry>{PtrmapEntry{kind, parent}};
}

Result<void> put(Pager& pager, std::uint32_t page, std::uint32_t parent, std::uint8_t kind) {
  if (!pager.header().has_pointer_map()) return {};
  QV_TRY(const std::optional<EntryLocation> at, entry_location(pager, page));
  if (!at) return {};
  if (at->map_page > pager.page_count()) {
    return fail(corrupt("page " + std::to_string(page) + " needs map page " + std::to_string(at->map_page) +
                        ", which is outside the database"));
  }
  return pager.edit_page(at->map_page, [&](MutByteSpan bytes) -> Result<void> {
    QV_TRY_VOID(bytes::write_u8(bytes, at->offset, kind));
    return bytes::write_u32(bytes, at->offset + 1, parent);
  });
}

Result<void> refresh_btree_page(Pager& pager, std::uint32_t page) {
  if (!pager.header().has_pointer_map()) return {};
  // Entries are collected first, so the pin on the tree page is released before put edits any map
  // page.
  std::vector<std::pair<std::uint32_t, std::uint8_t>> entries;
  {
    QV_TRY(const PagePin pin, pager.get_page(page));
    QV_TRY(const std::uint32_t usable, pager.usable_size());
    QV_TRY(const btree::PageLayout* layout, pin.layout(usable));
    const btree::BTreePage view(pin.bytes(), *layout);
    for (std::uint32_t i = 0; i < layout->cell_count; ++i) {
      QV_TRY(const btree::CellRef cell, view.cell(i));
      if (cell.left_child != 0) entries.emplace_back(cell.left_child, kTreePage);
      if (cell.overflow_page != 0) entries.emplace_back(cell.overflow_page, kFirstOverflow);
    }
    if (layout->right_child != 0) entries.emplace_back(layout->right_child, kTreePage);
  }
  for (const auto& [child, kind] : entries) QV_TRY_VOID(put(pager, child, page, kind));
  return {};
}

}  // namespace qv::sqlite::ptrmap
