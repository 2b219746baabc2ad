#pragma once
// Rows of table B-trees and entries of index B-trees of a SQLite file, added
// and removed inside the pager's write transaction: a new cell goes into its
// leaf in place when it fits, else the leaf is balanced; a removal balances
// a leaf left less than a third full, and an index entry held on an interior
// page is replaced by its predecessor.

#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"
#include "sqlite-btree/tree_path.h"
#include "value/record.h"

namespace qv::sqlite {
class Pager;
}

namespace qv::sqlite::mutate {

// A row with the same rowid is replaced.
Result<void> insert_row(Pager& pager, std::uint32_t root, std::int64_t rowid, ByteSpan payload);
// The rowid must be above every rowid of the tree; nothing checks it.
Result<void> append_row(Pager& pager, std::uint32_t root, std::int64_t rowid, ByteSpan payload);
Result<bool> delete_row(Pager& pager, std::uint32_t root, std::int64_t rowid);

// True when an entry equal under the key info was replaced.
Result<bool> insert_entry(Pager& pager, std::uint32_t root, const KeyInfo& key_info, ByteSpan record);
// The record must sort after every entry of the tree; nothing checks it.
Result<void> append_entry(Pager& pager, std::uint32_t root, ByteSpan record);
Result<bool> delete_entry(Pager& pager, std::uint32_t root, const KeyInfo& key_info, ByteSpan record);

Result<void> insert_at_path(Pager& pager, const TreeTarget& target, const TreePath& path, ByteSpan cell);
Result<void> delete_at_path(Pager& pager, const TreeTarget& target, const TreePath& path);

}  // namespace qv::sqlite::mutate
