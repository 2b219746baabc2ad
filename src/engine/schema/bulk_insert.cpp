#include "engine/schema/bulk_insert.h"

#include <algorithm>

#include "base/error.h"
#include "engine/errors.h"
#include "engine/layouts.h"
#include "engine/schema/index_entries.h"
#include "engine/wal_log.h"
#include "exec/write/bulk.h"
#include "exec/write/index_entries.h"
#include "exec/write/keys.h"
#include "exec/write_target.h"
#include "sql/bound/bound_write.h"

namespace qv::engine::schema {
namespace {

namespace dml = exec::dml;
namespace bulk = exec::dml::insert::bulk;

// A tree built from entries, waiting for its catalog row.
struct FilledTree {
  std::uint64_t old_id = 0;
  std::uint64_t new_id = 0;
  tree::PagedTree tree;
};

Result<tree::PagedTree> fill(DatabaseState& db, std::uint64_t tree_id, const exec::BuiltLayout& built,
                             std::size_t keys, const IndexEntries& entries, std::span<const std::uint32_t> order) {
  QV_TRY(txn::Transaction * txn, db.writing());
  WalLog log(*txn);
  const OrderedEntries rows(entries, order);
  return tree::PagedTree::bulk_build_rows(db.database(), &log, tree_id, built.columns, keys, rows);
}

// The declining answer: the rows go to the ordinary insert.
BulkLoad declined(std::vector<dml::Row> rows) {
  BulkLoad out;
  out.rows = std::move(rows);
  return out;
}

// Builds the rows and every index tree and stores them; none when a table
// with a UNIQUE index must leave the rows to the ordinary insert.
Result<std::optional<Outcome>> store(DatabaseState& db, const sql::BoundInsert& insert, WriteView& view,
                                     exec::physical::params::Params& params, const std::vector<dml::Row>& source) {
  const sql::TableInfo& table = *insert.table;
  const bool unique = bulk::has_unique_index(table);
  auto give_up = [&](DbError error) -> Result<std::optional<Outcome>> {
    if (unique) return std::optional<Outcome>();
    return fail(std::move(error));
  };
  Result<std::shared_ptr<const exec::TreeLayout>> layout = dml::target::table_layout(view, table);
  if (!layout) return give_up(std::move(layout.error()));
  Result<dml::insert::CompiledInsert> compiled = dml::insert::compile_insert(insert, *layout, view, params);
  if (!compiled) return give_up(std::move(compiled.error()));
  bulk::Building building = bulk::Building::start(table);
  for (const dml::Row& row : source)
    if (auto added = building.add(insert, *compiled, view, row); !added) return give_up(std::move(added.error()));
  const std::shared_ptr<const exec::TreeLayout> table_layout = db.layout(table.root);
  if (!table_layout) return give_up(misuse_error("no layout for the table being built"));
  const std::optional<std::int64_t> last_rowid =
      building.rows.empty() ? std::nullopt : std::optional(building.rows.back()[0].view().as_integer());

  // The table's entries, in rowid order.
  QV_TRY(exec::BuiltLayout table_built, layouts::of_table(table));
  const std::size_t width = table_built.columns.size();
  IndexEntries rows(width, building.rows.size());
  for (const dml::Row& row : building.rows) rows.add_owned(row);
  std::vector<std::uint32_t> row_order(building.rows.size());
  for (std::size_t i = 0; i < row_order.size(); ++i) row_order[i] = static_cast<std::uint32_t>(i);
  if (building.keys.hashed())
    std::ranges::sort(row_order, {}, [&](std::uint32_t r) { return building.rows[r][0].view().as_integer(); });

  // Each index's entries, ordered and checked before any tree is written.
  struct IndexBuild {
    const sql::IndexInfo* index;
    exec::BuiltLayout built;
    IndexEntries entries;
    std::vector<std::uint32_t> order;
  };
  std::vector<IndexBuild> builds;
  const dml::TableContext context{&table, *layout, &view, compiled->space.get(), &compiled->declarations};
  for (std::size_t position = 0; position < table.indexes.size(); ++position) {
    const sql::IndexInfo& index = table.indexes[position];
    if (!dml::entries::has_own_tree(table, index) || index.root == 0 || index.root == table.root) continue;
    exec::BuiltLayout built = layouts::of_index(table, index);
    const std::size_t keys = built.layout.width;
    IndexEntries entries(keys, building.rows.size());
    const auto computed = std::ranges::find(building.computed, position, [](const auto& c) { return c.first; });
    if (computed != building.computed.end()) {
      for (const std::vector<tree::OwnedDatum>& key : computed->second) entries.add_owned(key);
    } else {
      for (const dml::Row& row : building.rows) {
        Result<std::vector<tree::OwnedDatum>> key = dml::entries::index_key(context, position, row);
        if (!key) return give_up(std::move(key.error()));
        entries.add_owned(*key);
      }
    }
    const tree::PagedTree shape = tree::PagedTree::attach(db.database().pool(), index.root, 0, built.columns, keys, 0, 0);
    std::vector<std::uint32_t> order = entries.sorted_order(shape, keys);
    if (index.unique && entries.first_collision(shape, order, index.columns.size()))
      return give_up(DbError::with_text(code::kConstraintUnique, sql::dml::unique_message(table, index)));
    builds.push_back(IndexBuild{&index, std::move(built), std::move(entries), std::move(order)});
  }

  // The trees, each under a new id, then the catalog rows that name them.
  std::vector<FilledTree> filled;
  const std::uint64_t table_id = db.take_tree_id();
  QV_TRY(tree::PagedTree table_tree,
         fill(db, table_id, table_built, table_built.layout.key_columns, rows, row_order));
  filled.push_back(FilledTree{table.root, table_id, std::move(table_tree)});
  for (const IndexBuild& b : builds) {
    const std::uint64_t id = db.take_tree_id();
    QV_TRY(tree::PagedTree index_tree, fill(db, id, b.built, b.built.layout.width, b.entries, b.order));
    filled.push_back(FilledTree{b.index->root, id, std::move(index_tree)});
  }
  std::vector<std::pair<std::int64_t, paged::SchemaEntry>> rewritten;
  for (const auto& [id, entry] : db.schema_entries()) {
    if (entry.kind != paged::SchemaKind::Table && entry.kind != paged::SchemaKind::Index) continue;
    for (const FilledTree& f : filled) {
      if (entry.tree_id != f.old_id) continue;
      paged::SchemaEntry next = entry;
      next.root = f.tree.root();
      next.first_leaf = f.tree.cached_shape() ? f.tree.cached_shape()->leftmost : f.tree.root();
      next.leaf_count = f.tree.leaf_count();
      next.row_count = f.tree.row_count();
      next.tree_id = f.new_id;
      rewritten.emplace_back(id, std::move(next));
    }
  }
  if (rewritten.size() != filled.size()) return fail(misuse_error("a rebuilt tree has no catalog row"));
  for (const auto& [id, entry] : rewritten) QV_TRY_VOID(db.replace_entry(id, entry));
  // The empty trees stay reachable by the batch's undo until it commits.
  for (const FilledTree& f : filled) db.catalog_trees().forget(f.old_id);
  QV_TRY_VOID(db.load_schemas());

  const std::int64_t changes = static_cast<std::int64_t>(building.rows.size());
  if (db.batch().access_depth <= 1) db.counters().count_statement(changes, changes, last_rowid);
  Outcome outcome;
  outcome.changes = changes;
  return std::optional<Outcome>(std::move(outcome));
}

}  // namespace

Result<BulkLoad> bulk_insert(DatabaseState& db, const sql::BoundInsert& insert, WriteView& view,
                             exec::physical::params::Params& params,
                             std::optional<std::vector<exec::dml::Row>>& supplied) {
  // The trees are built in the main database's file and catalog: a table of
  // the temporary or an attached database takes the ordinary insert.
  if (!bulk::bulk_shape_with(insert, supplied.has_value()) || insert.table->database != 0) return BulkLoad{};
  std::vector<dml::Row> rows;
  if (supplied) {
    rows = std::move(*std::exchange(supplied, std::nullopt));
  } else {
    const auto* select = std::get_if<sql::BoundInsertSource::Select>(&insert.source.value);
    if (!select) return BulkLoad{};
    QV_TRY(rows, dml::keys::run_select(*select->select, view, params));
  }
  if (rows.size() < kBulkLoadRows) return declined(std::move(rows));
  QV_TRY(bool ready, bulk::bulk_target_ready(insert, view));
  if (!ready) return declined(std::move(rows));
  QV_TRY(std::optional<Outcome> stored, store(db, insert, view, params, rows));
  if (!stored) return declined(std::move(rows));
  BulkLoad out;
  out.outcome = std::move(stored);
  return out;
}

}  // namespace qv::engine::schema
