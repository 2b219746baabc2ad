// REINDEX: each named index's tree built afresh from its table's rows under
// a new tree id; the catalog row keeps its place and names the new tree, and
// the old tree's pages go back when the batch commits.
#include "engine/errors.h"
#include "engine/schema/directives.h"
#include "engine/schema/index_build.h"
#include "engine/schema/target.h"
#include "exec/write/index_entries.h"

namespace qv::engine::schema {
namespace {

// The table and index of that name in the database's own catalog.
std::optional<std::pair<const sql::TableInfo*, const sql::IndexInfo*>> find_index(DatabaseState& db,
                                                                                  std::string_view name) {
  const std::string folded = sql::fold_name(name);
  for (const sql::TableHandle& table : db.catalog()->databases()[0].tables)
    for (const sql::IndexInfo& index : table->indexes)
      if (index.folded == folded) return std::pair{table.get(), &index};
  return std::nullopt;
}

Result<void> rebuild(const SchemaTarget& target, std::string_view name) {
  DatabaseState& db = target.owner;
  const auto found = find_index(db, name);
  if (!found) return {};
  const auto [table, old] = *found;
  if (!exec::dml::entries::has_own_tree(*table, *old) || old->root == 0) return {};
  std::optional<std::pair<std::int64_t, paged::SchemaEntry>> row;
  for (const auto& [id, entry] : db.schema_entries())
    if (entry.kind == paged::SchemaKind::Index && entry.tree_id == old->root) row.emplace(id, entry);
  if (!row) return fail(internal_error("an index to rebuild has no catalog row"));
  sql::IndexInfo index = *old;
  index.root = static_cast<std::uint32_t>(db.take_tree_id());
  QV_TRY(BuiltTree built, build_index_tree(target, *table, index));
  paged::SchemaEntry entry = row->second;
  entry.root = built.root;
  entry.first_leaf = built.first_leaf;
  entry.leaf_count = built.leaf_count;
  entry.row_count = built.row_count;
  entry.tree_id = index.root;
  QV_TRY_VOID(db.replace_entry(row->first, entry));
  // Reachable by the batch's undo until it commits.
  db.catalog_trees().forget(old->root);
  return {};
}

}  // namespace

Result<Outcome> reindex(DatabaseState& db, const sql::BoundDirective::Reindex& reindex) {
  if (reindex.database == 1 || reindex.indexes.empty()) return Outcome{};
  QV_TRY(const SchemaTarget target, target_of(db, reindex.database, "REINDEX"));
  // Each rebuild is loaded before the next, so that no statement of the
  // next one plans over a tree already retired.
  for (const std::string& name : reindex.indexes) {
    QV_TRY_VOID(rebuild(target, name));
    QV_TRY_VOID(target.reload());
  }
  return Outcome{};
}

}  // namespace qv::engine::schema
