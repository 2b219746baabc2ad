/*
 * Carries a table's live rows into a tree of another shape: new positions are mapped to old ones,
 * the rows are gathered and sorted by key, and only then is the write transaction asked for and
 * the tree bulk built through the log. name_rebuilt_tree then points the catalog entries at the
 * result and has the old tree forgotten. Open trees and layouts follow the entries at the next
 * load_schemas.
 */
#include "engine/schema/rebuild.h"

#include "catalog/load.h"
#include "engine/errors.h"
#include "engine/layouts.h"
#include "engine/schema/index_entries.h"
#include "engine/wal_log.h"

namespace qv::engine::schema {

Result<void> rebuild_table(DatabaseState& db, const sql::TableInfo& table, const std::string& new_sql,
                           const tree::OwnedDatum& added) {
  tree::PagedTree* old_tree = db.open_tree(table.root);
  const std::shared_ptr<const exec::TreeLayout> old_layout = db.layout(table.root);
  if (!old_tree || !old_layout) return fail(misuse_error("no tree for the table being rebuilt"));
  const std::uint64_t tree_id = db.take_tree_id();
  QV_TRY(sql::TableInfo changed, load::table_from_create_sql(new_sql, 0, static_cast<std::uint32_t>(tree_id)));
  QV_TRY(exec::BuiltLayout built, layouts::of_table(changed));
  const exec::TreeLayout& layout = built.layout;
  // Where each new tree column's value comes from in an old row: a position,
  // or none for the added value.
  std::vector<std::optional<std::uint64_t>> source(built.columns.size());
  std::vector<bool> from_added(built.columns.size(), false);
  for (std::size_t c = 0; c < changed.columns.size(); ++c) {
    if (c >= layout.column_map.size() || !layout.column_map[c]) continue;
    const std::uint64_t to = *layout.column_map[c];
    // Columns are matched by folded name, not by place. Dropping b from (a, b, c) leaves c at
    // position 1 taking old position 2, when both layouts keep the declared order.
    const std::optional<std::size_t> old = table.column_position(changed.columns[c].folded);
    if (old && *old < old_layout->column_map.size() && old_layout->column_map[*old])
      source[to] = *old_layout->column_map[*old];
    else if (!old)
      from_added[to] = true;
  }
  // The rowid is carried over apart from the named columns, so each row keeps its identity and
  // index entries still lead to it.
  if (layout.rowid && old_layout->rowid) source[*layout.rowid] = *old_layout->rowid;

  IndexEntries rows(built.columns.size(), old_tree->row_count());
  std::vector<tree::Datum> row(built.columns.size());
  QV_TRY_VOID(old_tree->visit_leaves(db.database().pool(), [&](const tree::LeafRef& leaf) -> Result<bool> {
    QV_TRY(std::vector<tree::Row> live, leaf.live());
    for (const tree::Row& old : live) {
      // Every position is set anew for each row, so the shared buffer keeps nothing from the row
      // before. An old row too short to hold its source position gives null.
      for (std::size_t p = 0; p < row.size(); ++p)
        row[p] = source[p] && *source[p] < old.size() ? old[*source[p]]
                 : from_added[p]                       ? added.view()
                                                       : tree::Datum::null();
      rows.add(row);
    }
    return true;
  }));
  pool::Database& file = db.database();
  const std::size_t keys = layout.key_columns;
  // Attached with root 0 because no page exists yet: it only lends sorted_order the columns and
  // key.
  const tree::PagedTree shape = tree::PagedTree::attach(file.pool(), tree_id, 0, built.columns, keys, 0, 0);
  const std::vector<std::uint32_t> order = rows.sorted_order(shape, keys);
  QV_TRY(txn::Transaction * txn, db.writing());
  WalLog log(*txn);
  const OrderedEntries ordered(rows, order);
  QV_TRY(tree::PagedTree fresh, tree::PagedTree::bulk_build_rows(file, &log, tree_id, built.columns, keys, ordered));
  return name_rebuilt_tree(db, table.root, tree_id, fresh, &new_sql);
}

Result<void> name_rebuilt_tree(DatabaseState& db, std::uint64_t old_tree, std::uint64_t tree_id,
                               const tree::PagedTree& fresh, const std::string* new_sql) {
  // Changed copies are gathered first, so the walk over schema_entries has ended before
  // replace_entry runs.
  std::vector<std::pair<std::int64_t, paged::SchemaEntry>> rows_to_write;
  for (const auto& [id, entry] : db.schema_entries()) {
    if ((entry.kind != paged::SchemaKind::Table && entry.kind != paged::SchemaKind::Index) ||
        entry.tree_id != old_tree)
      continue;
    paged::SchemaEntry next = entry;
    if (entry.kind == paged::SchemaKind::Table && new_sql) next.sql = *new_sql;
    next.root = fresh.root();
    next.first_leaf = fresh.cached_shape() ? fresh.cached_shape()->leftmost : fresh.root();
    next.leaf_count = fresh.leaf_count();
    next.row_count = fresh.row_count();
    next.tree_id = tree_id;
    rows_to_write.emplace_back(id, std::move(next));
  }
  for (const auto& [id, entry] : rows_to_write) QV_TRY_VOID(db.replace_entry(id, entry));
  // Done last: a failed replace_entry returns before the old tree is forgotten.
  db.catalog_trees().forget(old_tree);
  return {};
}

}  // namespace qv::engine::schema
