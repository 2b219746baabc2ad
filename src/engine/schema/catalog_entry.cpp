// Rewriting one catalog row in place, for the directives that change an
// object's tree or text and keep its place in sqlite_schema.
#include "catalog/catalog_tree.h"
#include "engine/state.h"
#include "engine/wal_log.h"

namespace qv::engine {

Result<void> DatabaseState::replace_entry(std::int64_t id, const paged::SchemaEntry& entry) {
  QV_TRY(txn::Transaction * txn, writing());
  WalLog log(*txn);
  QV_TRY_VOID(paged::insert_entry(*catalog_trees_.catalog_tree(), database(), log, id, entry));
  for (auto& [entry_id, kept] : catalog_trees_.entries())
    if (entry_id == id) kept = entry;
  batch_.catalog_written = true;
  ++catalog_writes_;
  return {};
}

}  // namespace qv::engine
