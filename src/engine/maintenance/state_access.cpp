// The engine state's members the maintenance passes use.
#include <algorithm>

#include "catalog/catalog_tree.h"
#include "engine/state.h"
#include "engine/wal_log.h"
#include "tree/paged/extents.h"
#include "tree/paged/occupancy.h"

namespace qv::engine {

std::vector<std::uint64_t> DatabaseState::open_tree_ids() const {
  std::vector<std::uint64_t> ids{paged::kCatalogTreeId};
  // An imposter's tree is its index's: its pages are counted once.
  for (const auto& [id, open] : catalog_trees_.open())
    if (!is_imposter_tree(id)) ids.push_back(id);
  std::ranges::sort(ids);
  return ids;
}

Result<void> DatabaseState::replace_catalog_entry(std::int64_t id, const paged::SchemaEntry& entry) {
  CatalogTrees::Entries& entries = catalog_trees_.entries();
  const auto at = std::ranges::find(entries, id, &std::pair<std::int64_t, paged::SchemaEntry>::first);
  if (at == entries.end()) return fail(DbError::detailed(code::kCorrupt, "no catalog entry " + std::to_string(id)));
  QV_TRY(txn::Transaction * txn, writing());
  WalLog log(*txn);
  QV_TRY(bool found, paged::delete_entry(*catalog_trees_.catalog_tree(), database(), log, id));
  (void)found;
  QV_TRY_VOID(paged::insert_entry(*catalog_trees_.catalog_tree(), database(), log, id, entry));
  at->second = entry;
  batch_.catalog_written = true;
  return {};
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> DatabaseState::tree_roots() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> roots;
  for (const auto* trees : {&catalog_trees_.open(), &catalog_trees_.dropped()})
    for (const auto& [id, open] : *trees)
      if (!is_imposter_tree(id)) roots.emplace_back(id, open.tree->root());
  return roots;
}

void DatabaseState::give_back_unnamed_trees(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& roots) {
  std::vector<std::uint64_t> unnamed;
  for (const auto& [id, root] : roots)
    if (!catalog_trees_.open().contains(id) && std::ranges::find(unnamed, root) == unnamed.end()) unnamed.push_back(root);
  if (unnamed.empty() || closed_ || batch_.txn) return;
  auto give_back = [&]() -> Result<void> {
    QV_TRY(txn::Transaction txn, storage_->begin(true));
    WalLog log(txn, false);
    for (std::uint64_t root : unnamed) {
      QV_TRY(tree::paged::occupancy::Released released, tree::paged::occupancy::released(database().pool(), root));
      for (const pool::ExtentRef& ref : released.values) QV_TRY_VOID(tree::paged::free_extent(database(), log, ref));
      for (std::uint64_t page : released.tree_pages) {
        QV_TRY(std::uint64_t lsn, log.log_body(wal::PageFreed{page}));
        (void)lsn;
        QV_TRY_VOID(database().release(page, 1));
      }
    }
    QV_TRY(std::uint64_t stamp, txn.commit());
    (void)stamp;
    return {};
  };
  (void)give_back();
}

}  // namespace qv::engine
