#pragma once
// Building one index's tree from its table's rows: one entry per row (read
// straight from the table tree's leaves for an index on stored columns, or
// through a query for expression keys and partial indexes), ordered by the
// index tree's own key encoding, checked for UNIQUE collisions, and
// bulk-built into a new tree of the running batch. The entries are held in
// a bounded number of bytes: past it they go out in sorted runs, whose merge
// is checked and built leaf by leaf. The catalog entry is the caller's.

#include <chrono>
#include <cstdint>

#include "base/result.h"
#include "engine/schema/target.h"
#include "engine/state.h"
#include "sql/bound/schema_info.h"

namespace qv::engine::schema {

// Where a new tree lies, for its catalog entry.
struct BuiltTree {
  std::uint64_t root = 0;
  std::uint64_t first_leaf = 0;
  std::uint64_t leaf_count = 0;
  std::uint64_t row_count = 0;
  // Nanoseconds spent collecting the entries, sorting them, checking them
  // for UNIQUE collisions, laying them out for the builder and building.
  std::uint64_t scan = 0;
  std::uint64_t sort = 0;
  std::uint64_t unique = 0;
  std::uint64_t flatten = 0;
  std::uint64_t pack = 0;
};

// Nanoseconds since `start`.
std::uint64_t nanoseconds_since(std::chrono::steady_clock::time_point start);

// The bytes an index build holds its entries in while it reads them: a
// quarter of the cache, as the undo keeps, and at least 4 MiB. Past them the
// entries go to sorted runs in a temporary file (kept in memory, each as it
// was held, for a database with no file), merged into the tree.
std::uint64_t index_run_bytes(DatabaseState& db);

// Every index build of the process holds its entries in at most `bytes`
// while one lives, so that a few rows make many runs.
class ScopedIndexRunBytes {
 public:
  explicit ScopedIndexRunBytes(std::uint64_t bytes);
  ~ScopedIndexRunBytes();
  ScopedIndexRunBytes(const ScopedIndexRunBytes&) = delete;
  ScopedIndexRunBytes& operator=(const ScopedIndexRunBytes&) = delete;

 private:
  std::uint64_t before_;
};

// Whether the leaf path can give the index's entries: read straight from
// the table tree's leaves, where every key is a stored column and there is
// no WHERE; otherwise a query gives them.
bool leaf_path_serves(DatabaseState& db, const sql::TableInfo& table, const sql::IndexInfo& index);

// Builds the index's tree under `index.root` (a tree id of the target's
// file) from the rows of the table, as the target's own catalog describes it. A UNIQUE
// index whose keys collide fails with SQLite's "UNIQUE constraint failed: ..."
// before any page is written. Entries that fit in the bound are sorted where
// they are held and built at once; past it they are built from the merge
// of their runs, leaf by leaf, into the same tree.
Result<BuiltTree> build_index_tree(const SchemaTarget& target, const sql::TableInfo& table,
                                   const sql::IndexInfo& index);

}  // namespace qv::engine::schema
