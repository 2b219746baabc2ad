#pragma once
// Page allocation in a SQLite file: pages handed out from the free list
// (trunk pages listing leaf pages, anchored in the header) or by growing the
// file, pages given back to the list, and the pages the format reserves.

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "sqlite-btree/header.h"

namespace qv::sqlite {
class Pager;
}

namespace qv::sqlite::alloc {

// The page holding byte 2^30 of the file, where the file locks live.
inline std::uint32_t lock_byte_page(std::uint32_t page_size) { return 1073741824u / page_size + 1; }

Result<bool> is_reserved(const DatabaseHeader& header, std::uint32_t page);
Result<std::uint32_t> allocate_page(Pager& pager);
Result<void> allocate_exact(Pager& pager, std::uint32_t page);
Result<void> free_page(Pager& pager, std::uint32_t page);
Result<std::vector<std::uint32_t>> freelist_pages(Pager& pager);

}  // namespace qv::sqlite::alloc
