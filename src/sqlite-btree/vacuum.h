#pragma once
// Giving the free pages of an auto-vacuum SQLite file back, one page at a
// time: the last page moves into a free page lower down, every reference to
// it is rewritten through the pointer map, and the file is cut by one page.
// Also the copy of a whole B-tree into another file.

#include <cstdint>

#include "base/result.h"

namespace qv::sqlite {
class Pager;
}

namespace qv::sqlite::vacuum {

// The number of steps done, at most `steps`.
Result<std::uint32_t> incremental_vacuum(Pager& pager, std::uint32_t steps);
// `to` must already belong to the caller.
Result<void> relocate_page(Pager& pager, std::uint32_t from, std::uint32_t to);
Result<void> repoint_parent(Pager& pager, std::uint32_t parent, std::uint32_t from, std::uint32_t to,
                            std::uint8_t kind);
// The root of the new tree in the destination.
Result<std::uint32_t> copy_tree(Pager& source, Pager& destination, std::uint32_t root);

}  // namespace qv::sqlite::vacuum
