#pragma once
// Creating, emptying and removing the B-trees of a SQLite file. In an
// auto-vacuum file a new root takes the lowest page number past the roots
// already there, moving whatever lives on that page first.

#include <cstdint>

#include "base/result.h"

namespace qv::sqlite {
class Pager;
}

namespace qv::sqlite::mutate {

enum class TreeKind : std::uint8_t { Table = 0, Index = 1 };

Result<std::uint32_t> create_table(Pager& pager);
Result<std::uint32_t> create_index(Pager& pager);
// The root stays, as an empty leaf of its family.
Result<void> clear_tree(Pager& pager, std::uint32_t root);
Result<void> drop_tree(Pager& pager, std::uint32_t root);
Result<TreeKind> tree_kind(Pager& pager, std::uint32_t root);

}  // namespace qv::sqlite::mutate
