#pragma once
// Changes to the bytes of one SQLite-format B-tree page: encoding a cell,
// inserting and removing cells, rebuilding, defragmenting and initialising a
// page, and measuring used and free space. The layout passed in describes the
// page before the change; a page changed again must be parsed again.

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/result.h"
#include "sqlite-btree/btree_page.h"

namespace qv::sqlite::edit {

inline std::uint32_t cell_footprint(std::uint32_t size) { return size < 4 ? 4 : size; }

Result<std::uint64_t> used_bytes(ByteSpan page, const btree::PageLayout& layout);
Result<std::uint64_t> free_bytes(ByteSpan page, const btree::PageLayout& layout);

Result<ByteVec> encode_cell(btree::PageKind kind, std::uint32_t usable, std::uint32_t child,
                            std::optional<std::int64_t> rowid, ByteSpan payload, std::uint32_t overflow_page);
// True when the cell went in as cell `index`; false (page unchanged) when there is no room.
Result<bool> insert_cell(MutByteSpan page, const btree::PageLayout& layout, std::uint32_t index, ByteSpan cell);
Result<void> remove_cell(MutByteSpan page, const btree::PageLayout& layout, std::uint32_t index);
Result<void> rewrite_page(MutByteSpan page, std::uint32_t header_offset, btree::PageKind kind, std::uint32_t usable,
                          std::span<const ByteVec> cells, std::uint32_t right_child);
// The same from views of the cells' bytes.
Result<void> rewrite_page_from_spans(MutByteSpan page, std::uint32_t header_offset, btree::PageKind kind,
                                     std::uint32_t usable, std::span<const ByteSpan> cells, std::uint32_t right_child);
Result<void> defragment(MutByteSpan page, const btree::PageLayout& layout);
Result<void> initialize_btree_page(MutByteSpan page, std::uint32_t header_offset, btree::PageKind kind,
                                   std::uint32_t usable);

}  // namespace qv::sqlite::edit
