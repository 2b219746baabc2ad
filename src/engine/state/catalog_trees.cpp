// The catalog and its trees as a database state holds them: the catalog's
// layout, the lookups of open and dropped trees, and what the trees answer
// (their leaves, ids, names and summed write counters).
#include "engine/state/catalog_trees.h"

#include <algorithm>

#include "exec/catalog.h"
#include "vfs/path.h"

namespace qv::engine {
namespace {

// How sqlite_schema (tree 1) reads the catalog rows: id, then type, name,
// tbl_name, rootpage and sql in columns 1 to 5.
std::shared_ptr<const exec::TreeLayout> schema_table_layout() {
  // The row is ten values wide, so `classes` has ten entries; `column_map` shows positions 1 to 5,
  // and position 0, the id, serves as identity, rowid and order.
  exec::TreeLayout layout;
  layout.key_columns = paged::kCatalogKeyColumns;
  layout.column_map = {1, 2, 3, 4, 5};
  layout.identity = {0};
  layout.rowid = 0;
  layout.classes = {0, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  layout.plain_order = {0};
  layout.width = 10;
  layout.tree_id = paged::kCatalogTreeId;
  return std::make_shared<const exec::TreeLayout>(std::move(layout));
}

template <typename T>
T saturating_add(T a, T b) {
  // For an unsigned T a wrapped sum is smaller than either operand: in 64 bits the maximum plus 1
  // gives 0, so the result stays at the maximum instead.
  const T sum = a + b;
  return sum < a ? static_cast<T>(~T{0}) : sum;
}

void add_counters(tree::WriteCounters& total, const tree::WriteCounters& c) {
  // Each pair holds a pointer into the total and the amount to add; a counter left out of both
  // lists would be missing from the sum.
  for (auto [into, from] : {std::pair{&total.writes, c.writes}, std::pair{&total.deletes, c.deletes},
                            std::pair{&total.in_place_updates, c.in_place_updates}, std::pair{&total.splits, c.splits},
                            std::pair{&total.merges, c.merges}, std::pair{&total.compactions, c.compactions},
                            std::pair{&total.splices, c.splices}, std::pair{&total.cache_hits, c.cache_hits},
                            std::pair{&total.write_descents, c.write_descents}})
    *into = saturating_add(*into, from);
  for (auto [into, from] :
       {std::pair{&total.splice_time, c.splice_time}, std::pair{&total.materialise_time, c.materialise_time},
        std::pair{&total.rebuild_time, c.rebuild_time}, std::pair{&total.fitting_time, c.fitting_time},
        std::pair{&total.encoding_time, c.encoding_time}, std::pair{&total.make_room_time, c.make_room_time},
        std::pair{&total.make_room_split_time, c.make_room_split_time},
        std::pair{&total.make_room_nosplit_time, c.make_room_nosplit_time},
        std::pair{&total.make_room_decode_time, c.make_room_decode_time},
        std::pair{&total.make_room_choice_time, c.make_room_choice_time}})
    *into = saturating_add(*into, from);
}

}  // namespace

CatalogTrees::CatalogTrees() : catalog_layout_(schema_table_layout()) {}

tree::PagedTree* CatalogTrees::tree(std::uint64_t tree_id) const {
  // The catalog tree is held outside `trees_`, so its id is tested first; the answer is null once
  // `close_trees` has run, until that tree is set again.
  if (tree_id == paged::kCatalogTreeId) return catalog_tree_.get();
  const auto it = trees_.find(tree_id);
  return it == trees_.end() ? nullptr : it->second.tree.get();
}

// Kept apart from `tree()`, so an ordinary lookup misses a forgotten tree while an undo can still
// reach it.
tree::PagedTree* CatalogTrees::dropped_tree(std::uint64_t tree_id) const {
  const auto it = dropped_.find(tree_id);
  return it == dropped_.end() ? nullptr : it->second.tree.get();
}

std::shared_ptr<const exec::TreeLayout> CatalogTrees::layout(std::uint64_t tree_id) const {
  if (tree_id == paged::kCatalogTreeId) return catalog_layout_;
  const auto it = trees_.find(tree_id);
  return it == trees_.end() ? nullptr : it->second.layout;
}

void CatalogTrees::forget(std::uint64_t tree_id) {
  const auto it = trees_.find(tree_id);
  if (it == trees_.end()) return;
  // The handle is moved out before the erase destroys its entry, which keeps the tree open; an
  // older dropped handle of the same id is replaced.
  dropped_.insert_or_assign(tree_id, std::move(it->second));
  trees_.erase(it);
}

// Pointers handed out earlier must not be used after this. The entries, the snapshot and the
// catalog's layout stay.
void CatalogTrees::close_trees() {
  catalog_tree_.reset();
  trees_.clear();
  dropped_.clear();
}

std::optional<std::uint64_t> CatalogTrees::leaf_count(std::uint64_t tree_id, pool::Pool& pool) const {
  const auto it = trees_.find(tree_id);
  // The count has to succeed before `leaf_count()` is read; a failed one answers nothing, as does
  // the catalog tree's id, which `trees_` does not hold.
  if (it == trees_.end() || !it->second.tree || !it->second.tree->count(pool)) return std::nullopt;
  return it->second.tree->leaf_count();
}

std::vector<std::uint64_t> CatalogTrees::roots() const {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, open] : trees_) ids.push_back(id);
  std::ranges::sort(ids);
  return ids;
}

tree::WriteCounters CatalogTrees::write_stats() const {
  tree::WriteCounters total;
  // Neither the catalog tree nor the dropped ones are summed, so the total can fall after
  // `forget`.
  for (const auto& [id, open] : trees_)
    if (open.tree) add_counters(total, open.tree->counters());
  return total;
}

std::vector<std::pair<std::string, std::uint64_t>> CatalogTrees::tree_identifiers() const {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(entries_.size());
  // One pair for every entry, whether or not its tree is open.
  for (const auto& [id, entry] : entries_) out.emplace_back(utf8::lossy(entry.name), entry.tree_id);
  return out;
}

std::optional<std::uint64_t> CatalogTrees::table_root(std::string_view name) const {
  if (!snapshot_) return std::nullopt;
  // Slot 0 is the main database. A table is found only while its tree is open, and the name must
  // match in case; an index's tree matches no table's root and is passed over.
  const std::vector<const sql::TableInfo*> tables = snapshot_->tables_of(0);
  for (const auto& [tree_id, open] : trees_) {
    if (!open.tree) continue;
    for (const sql::TableInfo* table : tables)
      if (table->root == tree_id && utf8::lossy(table->name) == name) return tree_id;
  }
  return std::nullopt;
}

std::vector<tree::PagedTree*> CatalogTrees::trees_awaiting_release() {
  std::vector<tree::PagedTree*> out;
  // The handles stay owned by `dropped_`: the pointers are borrowed, and end with `close_trees`.
  for (auto& [id, open] : dropped_) out.push_back(open.tree.get());
  return out;
}

}  // namespace qv::engine
