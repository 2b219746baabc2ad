#include "engine/recovery.h"

#include <algorithm>
#include <map>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "catalog/catalog_tables.h"
#include "catalog/catalog_tree.h"
#include "engine/layouts.h"
#include "engine/tree_shape_note.h"
#include "exec/write/index_entries.h"
#include "pool/page.h"
#include "txn/open_sequence.h"
#include "wal/record.h"
#include "wal/recover.h"

namespace qv::engine::recovery {
namespace {

struct Shape {
  std::vector<tree::ColumnSpec> columns;
  std::size_t key_columns = 0;
  std::uint64_t root = 0;
};

// The shape and root page of every tree the catalog names, by stored tree id.
Result<std::map<std::uint64_t, Shape>> catalog_shapes(pool::Database& db, ParsedTables& parsed) {
  QV_TRY(tree::PagedTree catalog, paged::attach_catalog(db.pool(), db.meta().catalog_root));
  QV_TRY(std::vector<paged::SchemaEntry> entries, paged::read_catalog(catalog, db.pool()));
  std::vector<std::uint32_t> ids;
  std::map<std::uint64_t, std::uint64_t> roots;
  for (const paged::SchemaEntry& e : entries) {
    ids.push_back(static_cast<std::uint32_t>(e.tree_id));
    if (e.kind == paged::SchemaKind::Table || e.kind == paged::SchemaKind::Index) roots.emplace(e.tree_id, e.root);
  }
  QV_TRY(std::vector<sql::TableInfo> tables, parsed.of(entries, ids, 0));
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

}  // namespace

// Every page the catalog tree and the trees it names use, their values' extents included.
Result<std::vector<std::uint64_t>> pages_in_use(pool::Database& db, ParsedTables& parsed) {
  // A tree bulk-built since the last fold lies on pages written straight to
  // the data file, past the page count the meta holds (only their allocation
  // is logged): the walks below may reach every page the file holds.
  auto size = db.pool().file().file_size();
  if (!size) return fail(size.error().into_db_error());
  const std::uint64_t held = *size / std::max<std::uint64_t>(db.pool().page_size(), 1);
  if (held > db.page_count()) db.pool().set_page_count(held);
  QV_TRY(tree::PagedTree catalog, paged::attach_catalog(db.pool(), db.meta().catalog_root));
  std::vector<tree::PagedTree> trees;
  trees.push_back(std::move(catalog));
  QV_TRY(auto shapes, catalog_shapes(db, parsed));
  for (auto& [id, shape] : shapes) {
    if (shape.root == 0) continue;
    // Its pages are walked below: a count of its leaves first would read them twice.
    QV_TRY(tree::PagedTree t,
           tree::PagedTree::attach_uncounted(db.pool(), id, shape.root, shape.columns, shape.key_columns));
    trees.push_back(std::move(t));
  }
  std::vector<std::uint64_t> pages;
  for (tree::PagedTree& t : trees) {
    QV_TRY(std::vector<tree::OccupiedPage> occupied, t.pages_occupied(db.pool()));
    for (const tree::OccupiedPage& p : occupied) pages.push_back(p.page);
  }
  return pages;
}

LearningRows::LearningRows(ParsedTables& parsed) : parsed_(parsed) {
  rows_.add_tree(paged::kCatalogTreeId, paged::schema_layout(), paged::kCatalogKeyColumns);
  known_.insert(paged::kCatalogTreeId);
}

Result<bool> LearningRows::learn(pool::Database& db, std::uint64_t tree) {
  if (known_.contains(tree)) return true;
  QV_TRY(auto shapes, catalog_shapes(db, parsed_));
  for (auto& [id, shape] : shapes) {
    if (known_.contains(id)) continue;
    rows_.add_tree(id, std::move(shape.columns), shape.key_columns);
    known_.insert(id);
  }
  return known_.contains(tree);
}

Result<void> LearningRows::note(pool::Database& db, ByteSpan data, std::uint64_t) {
  const std::optional<tree_shape_note::ShapedAs> shaped = tree_shape_note::decode(data);
  // The note holds at its place in the log: it registers the tree afresh.
  if (!shaped) return {};
  QV_TRY(bool model_known, learn(db, shaped->shaped_as));
  if (model_known && rows_.add_tree_shaped_as(shaped->tree, shaped->shaped_as)) known_.insert(shaped->tree);
  return {};
}

// A record of a tree neither the catalog nor a note names belongs to a tree
// that a committed DROP has already retired (the catalog pages that reached the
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

namespace {

// A replay target that applies nothing: the log is read for what it holds.
class AppliesNothing final : public wal::Redo {
 public:
  Result<std::optional<std::uint64_t>> page_lsn(std::uint64_t) override { return std::nullopt; }
  Result<void> redo(const wal::Record&, const std::vector<bool>&) override { return {}; }
};

// Whether a log, as one pass over it from the meta's redo point found it,
// is what a close left: the meta carries the close's mark, no commit is in
// doubt, and the pass found nothing but whole page images to redo (a row
// change, a split, a compaction or a page taken or given back, of a
// transaction committed, rolled back or of none, all change what the trees
// use) and nothing else to recover.
Result<bool> found_as_closed(Vfs& vfs, const DbPath& path, const pool::Meta& meta,
                             const std::set<std::uint64_t>& doubtful, const wal::RecoveryOutcome& outcome) {
  if (!meta.closed_clean || !doubtful.empty() || !outcome.redoes_only_images) return false;
  return txn::nothing_to_recover(vfs, path, outcome, pool::Database::Settled{});
}

// Whether the record changes a page of the catalog tree: a row change,
// compaction or split of that tree, or a page image stamped as one of its pages.
bool of_catalog(const wal::Record& record) {
  return std::visit(
      [](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, wal::PageImage>) {
          const auto tree = pool::page::tree_of(b.image);
          return tree && *tree == paged::kCatalogTreeId;
        } else if constexpr (requires { b.tree; }) {
          return b.tree == paged::kCatalogTreeId;
        } else {
          return false;
        }
      },
      record.body);
}

// A first pass over the log that replays the catalog tree alone, to the
// log's end. The data file may hold catalog pages a write-back or a fold
// wrote ahead of others it had not written yet when the process died (a
// split's parent and left half, say, without its new right half); the
// replay reads the catalog to learn the trees its records name, and such a
// mix cannot be read until the records that rebuild the missing pages are
// replayed. After this pass the catalog is whole; the full replay then
// passes over its pages, whose stamps already cover their records. A page
// whose stamp cannot be read is taken as needing every record: one of the
// other trees is not replayed here, and a catalog page the file holds torn
// fails this pass, which leaves the full replay to judge it.
class CatalogFirst final : public wal::Redo {
 public:
  CatalogFirst(pool::Database& db, LearningRows& rows) : replay_(db, rows) {}
  Result<std::optional<std::uint64_t>> page_lsn(std::uint64_t page) override {
    auto stamp = replay_.page_lsn(page);
    if (!stamp && stamp.error().code() == PrimaryCode::Corrupt) return std::optional<std::uint64_t>();
    return stamp;
  }
  Result<void> redo(const wal::Record& record, const std::vector<bool>& needs) override {
    if (!of_catalog(record)) return {};
    return replay_.redo(record, needs);
  }

 private:
  LogReplay replay_;
};

bool same_start(const wal::RecoveryStart& a, const wal::RecoveryStart& b) {
  return a.identity == b.identity && a.start_lsn == b.start_lsn && a.start_sequence == b.start_sequence &&
         a.highest_commit == b.highest_commit && a.high_water_lsn == b.high_water_lsn;
}

// The writer's replay, which also answers whether the log it replayed is as
// a close left it: asked of the replay's own pass, at its end, still under
// the write lock it runs under, so the log is read once.
class ReplayAskingIfClean final : public wal::Redo {
 public:
  ReplayAskingIfClean(pool::Database& db, LearningRows& rows, Vfs& vfs, const DbPath& path,
                      const std::set<std::uint64_t>& doubtful, bool& clean)
      : replay_(db, rows), vfs_(vfs), path_(path), doubtful_(doubtful), meta_(db.committed()), clean_(clean) {}
  Result<std::optional<std::uint64_t>> page_lsn(std::uint64_t page) override { return replay_.page_lsn(page); }
  Result<void> redo(const wal::Record& record, const std::vector<bool>& needs) override {
    return replay_.redo(record, needs);
  }
  void replayed(const wal::RecoveryOutcome& outcome) override {
    auto clean = found_as_closed(vfs_, path_, meta_, doubtful_, outcome);
    clean_ = clean && *clean;
  }

 private:
  LogReplay replay_;
  Vfs& vfs_;
  const DbPath& path_;
  const std::set<std::uint64_t>& doubtful_;
  pool::Meta meta_;
  bool& clean_;
};

}  // namespace

void replay_catalog_first(Vfs& vfs, const DbPath& path, pool::Database& db, LearningRows& rows,
                          const std::set<std::uint64_t>& doubtful) {
  CatalogFirst catalog(db, rows);
  wal::RecoveryStart start = txn::recovery_start(db.meta());
  start.ignored_commits = doubtful;
  // Its failure is not the open's: the full replay meets the same records
  // and reports what it finds; every page this pass replayed carries its stamp.
  (void)wal::recover::recover_keeping(vfs, path, start, catalog, false);
}

Result<bool> closed_clean(Vfs& vfs, const DbPath& path, const pool::Meta& meta,
                         const std::set<std::uint64_t>& doubtful) {
  if (!meta.closed_clean || !doubtful.empty()) return false;
  AppliesNothing redo;
  QV_TRY(wal::RecoveryOutcome outcome,
         wal::recover::recover_keeping(vfs, path, txn::recovery_start(meta), redo, false));
  return found_as_closed(vfs, path, meta, doubtful, outcome);
}

namespace {

Result<Recovered> recover_once(const VfsRef& vfs, const DbPath& path, std::uint64_t frames,
                               const std::set<std::uint64_t>& doubtful, bool catalog_first) {
  ParsedTables parsed;
  LearningRows rows(parsed);
  // Asked under the write lock the replay holds, of the pass the replay
  // makes (the log cannot change under that lock). A log that cannot be
  // read walks the trees; the replay then reports what is wrong with it.
  bool map_is_whole = false;
  auto replay = [&](pool::Database& db) -> std::unique_ptr<wal::Redo> {
    if (catalog_first) replay_catalog_first(*vfs, path, db, rows, doubtful);
    // The replay starts where the meta the close marked says: the question
    // is asked of that same pass. Should the two ever differ, the log is
    // read once more for the question alone, from the marked meta.
    if (same_start(txn::recovery_start(db.committed()), txn::recovery_start(db.meta())))
      return std::make_unique<ReplayAskingIfClean>(db, rows, *vfs, path, doubtful, map_is_whole);
    auto clean = closed_clean(*vfs, path, db.committed(), doubtful);
    map_is_whole = clean && *clean;
    return std::make_unique<LogReplay>(db, rows);
  };
  // A file closed clean holds its free map whole: the map is taken as it
  // stands, without a pass over every page it names.
  auto in_use = [&](pool::Database& db) -> Result<std::optional<std::vector<std::uint64_t>>> {
    if (map_is_whole) return std::optional<std::vector<std::uint64_t>>();
    return pages_in_use(db, parsed);
  };
  QV_TRY(txn::OpenedAfterRecovery opened, txn::open_after_recovery(vfs, path, frames, replay, in_use, doubtful));
  Recovered out;
  out.db = std::move(opened.db);
  out.outcome = std::move(opened.outcome);
  out.resume_lsn = opened.resume_lsn;
  out.resume_sequence = opened.resume_sequence;
  out.clean = opened.clean;
  out.map_taken_as_written = map_is_whole;
  return out;
}

}  // namespace

Result<Recovered> recover(VfsRef vfs, const DbPath& path, std::uint64_t frames,
                          const std::set<std::uint64_t>& doubtful) {
  // The replay learns the trees its records name from the catalog as the
  // pool holds it so far. The data file may hold catalog pages written ahead
  // of pages they name (a split's parent and left half, without its new
  // right half, when the process died): such a catalog cannot be read until
  // the records that rebuild the missing pages are replayed. A replay that
  // meets a damaged page is made once more with the catalog replayed whole
  // first; nothing of the first try reached a file.
  auto first = recover_once(vfs, path, frames, doubtful, false);
  if (first || first.error().code() != PrimaryCode::Corrupt) return first;
  return recover_once(vfs, path, frames, doubtful, true);
}

}  // namespace qv::engine::recovery
