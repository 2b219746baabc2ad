#include "engine/recovery.h"

#include <map>

#include "catalog/catalog_tables.h"
#include "catalog/catalog_tree.h"
#include "engine/layouts.h"
#include "exec/dml/index_entries.h"
#include "txn/engine.h"

namespace qv::engine::recovery {
namespace {

// The error with the step that failed named in front of its message.
DbError at_step(const char* step, DbError error) {
  std::string text = std::string(step) + ": " + (error.detail().empty() ? std::string(error.message()) : std::string(error.detail()));
  error.context_mut().message = text;
  error.context_mut().detail = std::move(text);
  return error;
}

template <class T>
Result<T> step(const char* name, Result<T> result) {
  if (!result) return fail(at_step(name, std::move(result.error())));
  return result;
}

struct Shape {
  std::vector<tree::ColumnSpec> columns;
  std::size_t key_columns = 0;
  std::uint64_t root = 0;
};

// The shape and root page of every tree the catalog names, by stored tree id.
Result<std::map<std::uint64_t, Shape>> catalog_shapes(pool::Database& db) {
  QV_TRY(tree::PagedTree catalog, paged::attach_catalog(db.pool(), db.meta().catalog_root));
  QV_TRY(std::vector<paged::SchemaEntry> entries, paged::read_catalog(catalog, db.pool()));
  std::vector<std::uint32_t> ids;
  std::map<std::uint64_t, std::uint64_t> roots;
  for (const paged::SchemaEntry& e : entries) {
    ids.push_back(static_cast<std::uint32_t>(e.tree_id));
    if (e.kind == paged::SchemaKind::Table || e.kind == paged::SchemaKind::Index) roots.emplace(e.tree_id, e.root);
  }
  QV_TRY(std::vector<sql::TableInfo> tables, paged::tables_from_entries(entries, ids, 0));
  std::map<std::uint64_t, Shape> shapes;
  for (const sql::TableInfo& table : tables) {
    if (table.kind != sql::TableKind::Table || table.root == 0) continue;
    QV_TRY(exec::BuiltLayout built, layouts::of_table(table));
    shapes[table.root] = Shape{built.columns, built.layout.key_columns, roots[table.root]};
    for (const sql::IndexInfo& index : table.indexes) {
      if (index.root == 0 || !exec::dml::entries::has_own_tree(table, index)) continue;
      exec::BuiltLayout on = layouts::of_index(table, index);
      shapes[index.root] = Shape{on.columns, on.layout.width, roots[index.root]};
    }
  }
  return shapes;
}

// Claims every page a recovered tree uses that the free map read back from
// the file still counts as free: pages taken after the last checkpoint.
Result<void> claim_tree_pages(pool::Database& db) {
  QV_TRY(tree::PagedTree catalog, paged::attach_catalog(db.pool(), db.meta().catalog_root));
  std::vector<tree::PagedTree> trees;
  trees.push_back(std::move(catalog));
  QV_TRY(auto shapes, catalog_shapes(db));
  for (auto& [id, shape] : shapes) {
    if (shape.root == 0) continue;
    QV_TRY(tree::PagedTree t, tree::PagedTree::attach_scanned(db.pool(), id, shape.root, shape.columns, shape.key_columns));
    trees.push_back(std::move(t));
  }
  for (tree::PagedTree& t : trees) {
    QV_TRY(std::vector<tree::OccupiedPage> pages, t.pages_occupied(db.pool()));
    for (const tree::OccupiedPage& p : pages)
      if (!db.page_is_allocated(p.page)) QV_TRY_VOID(db.claim(p.page));
  }
  return {};
}

}  // namespace

LearningRows::LearningRows() {
  rows_.add_tree(paged::kCatalogTreeId, paged::schema_layout(), paged::kCatalogKeyColumns);
  known_.insert(paged::kCatalogTreeId);
}

Result<bool> LearningRows::learn(pool::Database& db, std::uint64_t tree) {
  if (known_.contains(tree)) return true;
  QV_TRY(auto shapes, catalog_shapes(db));
  for (auto& [id, shape] : shapes) {
    if (known_.contains(id)) continue;
    rows_.add_tree(id, std::move(shape.columns), shape.key_columns);
    known_.insert(id);
  }
  return known_.contains(tree);
}

// A record of a tree the catalog no longer names belongs to a tree that a
// committed DROP has already retired (the catalog pages that reached the
// file are committed ones): nothing reads it again, so it is passed over.
Result<void> LearningRows::delete_row(pool::Database& db, std::uint64_t tree, std::uint64_t page, ByteSpan key,
                                      std::uint64_t lsn) {
  QV_TRY(bool known, learn(db, tree));
  return known ? rows_.delete_row(db, tree, page, key, lsn) : Result<void>{};
}

Result<void> LearningRows::insert_row(pool::Database& db, std::uint64_t tree, std::uint64_t page, ByteSpan row,
                                      std::uint64_t lsn) {
  QV_TRY(bool known, learn(db, tree));
  return known ? rows_.insert_row(db, tree, page, row, lsn) : Result<void>{};
}

Result<void> LearningRows::split_leaf(pool::Database& db, const txn::SplitLeafRedo& split) {
  QV_TRY(bool known, learn(db, split.tree));
  return known ? rows_.split_leaf(db, split) : Result<void>{};
}

Result<void> LearningRows::compact_leaf(pool::Database& db, std::uint64_t tree, std::uint64_t page, std::uint64_t lsn,
                                        std::uint64_t written_against) {
  QV_TRY(bool known, learn(db, tree));
  return known ? rows_.compact_leaf(db, tree, page, lsn, written_against) : Result<void>{};
}

Result<void> LearningRows::update_in_place(pool::Database& db, std::uint64_t tree, std::uint64_t page, ByteSpan key,
                                           std::uint32_t column, ByteSpan value, std::uint64_t lsn) {
  QV_TRY(bool known, learn(db, tree));
  return known ? rows_.update_in_place(db, tree, page, key, column, value, lsn) : Result<void>{};
}

Result<Recovered> recover(VfsRef vfs, const DbPath& path, std::uint64_t frames) {
  QV_TRY(std::unique_ptr<pool::Database> db,
         step("opening the file before redo", pool::Database::open_before_recovery(vfs, path, frames, false)));
  LearningRows rows;
  LogReplay target(*db, rows);
  QV_TRY(wal::RecoveryOutcome outcome,
         step("replaying the log",
              wal::recover::recover_keeping(*vfs, path, txn::recovery_start(db->meta()), target, true)));
  QV_TRY_VOID(step("reading the free map after redo", db->load_free_map()));
  QV_TRY_VOID(step("claiming the recovered trees' pages", claim_tree_pages(*db)));
  QV_TRY_VOID(step("cutting the log after its last good record", wal::recover::truncate_after(*vfs, path, outcome)));
  QV_TRY(bool locked, step("taking the write lock", db->begin_write()));
  (void)locked;
  QV_TRY_VOID(step("folding the replayed pages into the file", db->checkpoint()));
  QV_TRY(auto resume, step("resuming the log above every stamp", txn::engine::resume_above_every_stamp(*db, outcome)));
  Recovered out;
  out.db = std::move(db);
  out.outcome = std::move(outcome);
  out.resume_lsn = resume.first;
  out.resume_sequence = resume.second;
  return out;
}

}  // namespace qv::engine::recovery
