// A SQLite B-tree page and database header from arbitrary bytes: parsing,
// cell decoding, the free-block walk and the accounting check end in a value
// or CORRUPT, never a crash; a page that parses survives defragmenting,
// which keeps its cells.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sqlite-btree/btree_page.h"
#include "sqlite-btree/header.h"
#include "sqlite-btree/page_edit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::sqlite;
  if (size < 2) return 0;
  (void)DatabaseHeader::decode(qv::ByteSpan(data, size));
  const std::uint32_t page = data[0] & 1 ? 1 : 2;
  const std::uint32_t usable = 480 + (data[1] % 8) * 64;
  std::vector<std::uint8_t> bytes(data + 2, data + size);
  if (bytes.size() < usable) bytes.resize(usable, 0);
  auto layout = btree::PageLayout::parse(bytes, page, usable);
  if (!layout) return 0;
  const btree::BTreePage view(bytes, *layout);
  std::vector<std::vector<std::uint8_t>> cells;
  for (std::uint32_t i = 0; i < layout->cell_count; ++i) {
    auto cell = view.cell(i);
    if (!cell) std::abort();  // parse checked every cell
    cells.emplace_back(bytes.begin() + cell->offset, bytes.begin() + cell->offset + cell->size);
    if (layout->kind.table()) (void)view.cell_rowid(i);
    if (layout->kind.interior()) (void)view.child_at(i);
  }
  (void)view.check_layout();
  (void)edit::used_bytes(bytes, *layout);
  (void)edit::free_bytes(bytes, *layout);
  if (edit::defragment(bytes, *layout)) {
    auto again = btree::PageLayout::parse(bytes, page, usable);
    if (!again || again->cell_count != layout->cell_count) std::abort();
    const btree::BTreePage after(bytes, *again);
    for (std::uint32_t i = 0; i < again->cell_count; ++i) {
      auto cell = after.cell(i);
      if (!cell || std::vector<std::uint8_t>(bytes.begin() + cell->offset, bytes.begin() + cell->offset + cell->size) !=
                       cells[i]) {
        std::abort();
      }
    }
    if (!after.check_layout()) std::abort();
  }
  return 0;
}
