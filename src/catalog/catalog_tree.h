#pragma once
// The catalog tree of an own-format file: reading every entry, single
// logged inserts and deletes, rewriting the whole tree, the empty tree of a
// new file, and attaching the tree of an open file. Keeps no state.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "catalog/schema_entry.h"
#include "pool/file.h"
#include "tree/tree.h"
#include "tree/tree_log.h"

namespace qv::paged {

Result<void> insert_entry(tree::PagedTree& catalog, pool::Database& db, tree::TreeLog& log, std::int64_t id,
                          const SchemaEntry& entry);
// Whether a row with that id was there.
Result<bool> delete_entry(tree::PagedTree& catalog, pool::Database& db, tree::TreeLog& log, std::int64_t id);
// Every entry in id order.
Result<std::vector<SchemaEntry>> read_catalog(tree::PagedTree& catalog, pool::Pool& pool);
Result<std::vector<std::pair<std::int64_t, SchemaEntry>>> read_catalog_rows(tree::PagedTree& catalog,
                                                                            pool::Pool& pool);
// A new tree holding the entries with ids 1, 2, ... in list order; the
// database's catalog root moves to it. The old tree is not freed.
Result<tree::PagedTree> write_catalog(pool::Database& db, std::span<const SchemaEntry> entries);
// The empty catalog tree of a new file; the catalog root moves to it.
Result<tree::PagedTree> write_new_catalog(pool::Database& db);
Result<tree::PagedTree> attach_catalog(pool::Pool& pool, std::optional<std::uint64_t> catalog_root);

}  // namespace qv::paged
