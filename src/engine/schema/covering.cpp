// The covering-candidate lists the executor asks for when a full scan could
// read a narrower index instead: every index of the table that has a tree of
// its own and no WHERE clause, ordered by each tree's size estimate.
#include <algorithm>
#include <limits>

#include "engine/state.h"
#include "exec/write/index_entries.h"

namespace qv::engine {

std::vector<std::uint64_t> DatabaseState::covering_candidates(std::uint64_t table_tree) {
  std::vector<std::uint64_t> ids;
  const sql::TableInfo* table = nullptr;
  for (const sql::TableHandle& t : catalog()->databases()[0].tables)
    if (t->kind == sql::TableKind::Table && t->root == table_tree) table = t.get();
  if (!table) return ids;
  for (const sql::IndexInfo& index : table->indexes)
    if (!index.partial_sql && index.root != 0 && exec::dml::entries::has_own_tree(*table, index))
      ids.push_back(index.root);
  // tree_size_estimates: rows times leaves of each open tree, saturating; a
  // tree not open, or whose leaves cannot be counted, counts as the largest.
  // Equal estimates keep their order. A single candidate needs no count.
  if (ids.size() < 2) return ids;
  auto estimate = [&](std::uint64_t id) {
    tree::PagedTree* tree = open_tree(id);
    if (!tree || !tree->count(database().pool())) return std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t rows = tree->row_count();
    const std::uint64_t leaves = tree->leaf_count();
    if (rows != 0 && leaves > std::numeric_limits<std::uint64_t>::max() / rows)
      return std::numeric_limits<std::uint64_t>::max();
    return rows * leaves;
  };
  std::ranges::stable_sort(ids, {}, estimate);
  return ids;
}

}  // namespace qv::engine
