/*
 * Reads tree ids and roots out of the database state and makes two kinds of change to it. A
 * catalog entry is replaced inside the running batch, while pages of unnamed trees go back in a
 * separate transaction. That second job needs the list from tree_roots taken before the trees
 * leave the open map.
 */
#include "engine/maintenance/state_access.h"

#include <algorithm>
#include <string>

#include "catalog/catalog_tree.h"
#include "engine/state.h"
#include "engine/wal_log.h"
#include "tree/paged/extents.h"
#include "tree/paged/occupancy.h"

namespace qv::engine {

std::vector<std::uint64_t> open_tree_ids(const DatabaseState& db) {
  std::vector<std::uint64_t> ids{paged::kCatalogTreeId};
  // An imposter's tree is its index's: its pages are counted once.
  for (const auto& [id, open] : db.catalog_trees().open())
    if (!db.imposters().is_tree(id)) ids.push_back(id);
  std::ranges::sort(ids);
  return ids;
}

Result<void> replace_catalog_entry(DatabaseState& db, std::int64_t id, const paged::SchemaEntry& entry) {
  CatalogTrees& catalog = db.catalog_trees();
  CatalogTrees::Entries& entries = catalog.entries();
  const auto at = std::ranges::find(entries, id, &std::pair<std::int64_t, paged::SchemaEntry>::first);
  if (at == entries.end()) return fail(DbError::detailed(code::kCorrupt, "no catalog entry " + std::to_string(id)));
  QV_TRY(txn::Transaction * txn, db.writing());
  WalLog log(*txn);
  // The stored row is deleted and inserted again under the same id, and the copy in memory follows
  // after both succeed, so a failure here leaves that copy as it was.
  QV_TRY(bool found, paged::delete_entry(*catalog.catalog_tree(), db.database(), log, id));
  (void)found;
  QV_TRY_VOID(paged::insert_entry(*catalog.catalog_tree(), db.database(), log, id, entry));
  at->second = entry;
  db.batch().catalog_written = true;
  return {};
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> tree_roots(const DatabaseState& db) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> roots;
  for (const auto* trees : {&db.catalog_trees().open(), &db.catalog_trees().dropped()})
    for (const auto& [id, open] : *trees)
      if (!db.imposters().is_tree(id)) roots.emplace_back(id, open.tree->root());
  return roots;
}

void give_back_unnamed_trees(DatabaseState& db, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& roots) {
  std::vector<std::uint64_t> unnamed;
  // A tree that is open again keeps its pages. Each root is listed once, so that its pages are not
  // released twice.
  for (const auto& [id, root] : roots)
    if (!db.catalog_trees().open().contains(id) && std::ranges::find(unnamed, root) == unnamed.end())
      unnamed.push_back(root);
  // Nothing is done while the batch has a transaction, since the work below begins its own.
  if (unnamed.empty() || !db.refuse_if_closed() || db.batch().txn) return;
  pool::Database& file = db.database();
  auto give_back = [&]() -> Result<void> {
    QV_TRY(txn::Transaction txn, db.storage().begin(true));
    WalLog log(txn, false);
    for (std::uint64_t root : unnamed) {
      // The pages are collected before the first one is freed, because finding them starts from
      // the root.
      QV_TRY(tree::paged::occupancy::Released released, tree::paged::occupancy::released(file.pool(), root));
      for (const pool::ExtentRef& ref : released.values) QV_TRY_VOID(tree::paged::free_extent(file, log, ref));
      for (std::uint64_t page : released.tree_pages) {
        QV_TRY(std::uint64_t lsn, log.log_body(wal::PageFreed{page}));
        (void)lsn;
        QV_TRY_VOID(file.release(page, 1));
      }
    }
    QV_TRY(std::uint64_t stamp, txn.commit());
    (void)stamp;
    return {};
  };
  (void)give_back();
}

}  // namespace qv::engine
