// What the engine state answers about itself: its trees' sizes in bytes,
// the main pool's figures, a warm-up of every leaf, and the defensive switch.
#include "engine/accessors.h"

#include "engine/plan_cache.h"
#include "engine/state.h"
#include "engine/vtab/modules.h"
#include "tree/tree.h"

namespace qv::engine {

// Answers from the state it is handed and keeps nothing of its own: sizes come from the catalog
// trees' leaf counts, page figures from the main pool, and warming walks the open trees through
// that same pool.
std::optional<std::uint64_t> byte_size(DatabaseState& db, std::uint64_t tree_id) {
  const std::optional<std::uint64_t> leaves = db.catalog_trees().leaf_count(tree_id, db.database().pool());
  if (!leaves) return std::nullopt;
  const std::uint64_t page_size = db.database().page_size();
  // Dividing first finds an overflow without causing one, and the zero test guards the division.
  if (page_size != 0 && *leaves > UINT64_MAX / page_size) return UINT64_MAX;
  return *leaves * page_size;
}

pool::PoolStats pool_stats(const DatabaseState& db) { return db.database().pool().stats(); }
std::uint64_t dirty_pages(const DatabaseState& db) { return db.database().pool().dirty_pages(); }
std::uint64_t frames_resident(const DatabaseState& db) { return db.database().pool().resident(); }

Result<void> warm(DatabaseState& db) {
  pool::Pool& pool = db.database().pool();
  const tree::LeafVisitor keep_going = [](const tree::LeafRef&) -> Result<bool> { return true; };
  // Entries without a tree are skipped; the first failing walk returns, leaving later trees
  // unvisited.
  for (auto& [tree_id, open] : db.catalog_trees().open())
    if (open.tree) QV_TRY_VOID(open.tree->visit_leaves(pool, keep_going));
  return {};
}

void set_defensive(DatabaseState& db, bool on) {
  // Compared before the assignment below, so setting the same value again keeps the plans.
  if (on != db.settings().defensive) db.plans().clear();
  db.settings().defensive = on;
  db.modules().registry.policy_mut().defensive = on;
}

}  // namespace qv::engine
