// The rows of a copied table built straight into its tree: a table whose
// copy has no index tree of its own yet (its indexes come later, each built
// whole) and no generated column takes the source's rows as they are, in
// key order, bulk-built under a new tree id that its catalog row then names.
// Every other table goes through the INSERT of the row road.
#include <algorithm>

#include "engine/key_order.h"
#include "engine/layouts.h"
#include "engine/schema/rebuild.h"
#include "engine/vacuum/bulk_copy.h"
#include "engine/wal_log.h"
#include "exec/write/index_entries.h"
#include "tree/leaf/encode.h"

namespace qv::engine::vacuum {
namespace {

bool bulk_shaped(const sql::TableInfo& table) {
  if (table.kind != sql::TableKind::Table || table.root == 0) return false;
  for (const sql::ColumnInfo& column : table.columns)
    if (column.generated || column.hidden) return false;
  for (const sql::IndexInfo& index : table.indexes)
    if (exec::dml::entries::has_own_tree(table, index) && index.root != 0 && index.root != table.root) return false;
  return true;
}

}  // namespace

Result<bool> bulk_copy(DatabaseState& target, std::string_view name, exec::RowSet& source) {
  const sql::TableInfo* found = target.catalog()->find_table("main", name);
  if (!found || !bulk_shaped(*found)) return false;
  const sql::TableInfo table = *found;
  QV_TRY(exec::BuiltLayout built, layouts::of_table(table));
  const exec::TreeLayout& layout = built.layout;
  // The rows in the tree's layout: a rowid table's row id is its INTEGER
  // PRIMARY KEY, or a fresh one in copy order.
  std::vector<tree::OwnedRow> rows;
  rows.reserve(source.size());
  std::int64_t next_rowid = 1;
  for (tree::OwnedRow& values : source) {
    if (values.size() != table.columns.size()) return false;
    tree::OwnedRow row(layout.width);
    if (!table.without_rowid) {
      if (table.rowid_alias) {
        const tree::Datum alias = values[*table.rowid_alias].view();
        if (alias.kind() != tree::DatumKind::Integer) return false;
        row[layout.rowid.value_or(0)] = tree::OwnedDatum::integer(alias.as_integer());
      } else {
        row[layout.rowid.value_or(0)] = tree::OwnedDatum::integer(next_rowid++);
      }
    }
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
      if (!table.without_rowid && table.rowid_alias && *table.rowid_alias == c) continue;
      const auto& at = layout.column_map[c];
      if (!at) continue;
      row[*at] = std::move(values[c]);
    }
    rows.push_back(std::move(row));
  }
  source.clear();
  const std::uint64_t tree_id = target.take_tree_id();
  sort_into_key_order(target.database().pool(), tree_id, built, rows);
  QV_TRY(txn::Transaction * txn, target.writing());
  WalLog log(*txn);
  const tree::OwnedRowList list(rows);
  QV_TRY(tree::PagedTree tree, tree::PagedTree::bulk_build_rows(target.database(), &log, tree_id, built.columns,
                                                                 layout.key_columns, list));
  QV_TRY_VOID(schema::name_rebuilt_tree(target, table.root, tree_id, tree, nullptr));
  QV_TRY_VOID(target.load_schemas());
  return true;
}

}  // namespace qv::engine::vacuum
