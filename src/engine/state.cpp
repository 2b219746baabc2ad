#include "engine/state.h"

#include "pool/journal.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "catalog/catalog_tables.h"
#include "catalog/catalog_tree.h"
#include "catalog/load.h"
#include "engine/errors.h"
#include "engine/layouts.h"
#include "engine/multi_journal.h"
#include "engine/plan_cache.h"
#include "engine/processes/file_locks.h"
#include "engine/recovery.h"
#include "engine/vacuum/vacuum.h"
#include "engine/vtab/modules.h"
#include "engine/wal_log.h"
#include "exec/write/index_entries.h"
#include "pool/journal.h"
#include "pool/page.h"
#include "sql/plan/foreign_key_plan.h"
#include "tree/leaf/encode.h"
#include "vfs/contract.h"
#include "vfs/memory.h"

namespace qv::engine {
namespace {

txn::StoreOptions storage_options(const OpenOptions& options) {
  txn::StoreOptions o;
  o.page_size = options.page_size;
  o.frames = options.frames;
  o.synchronous = options.synchronous;
  o.segment_limit = options.log_segment_bytes;
  // Every reader of the state reads the trees through the running batch:
  // no snapshot reads earlier row versions.
  o.keep_unread_versions = false;
  return o;
}

// Whether this user may write the database file and the folder its log and
// journals go in. A file another user keeps (mode 0444, or in a folder this
// user cannot write) opens for reading only, as sqlite3 opens it.
Result<bool> may_write_beside(Vfs& vfs, const DbPath& path) {
  auto file = vfs.access(path, AccessKind::ReadWrite);
  if (!file) return fail(file.error().into_db_error());
  if (!*file) return false;
  const std::optional<DbPath> directory = path.containing_directory();
  if (!directory) return true;
  // A file system without folders of its own (one in memory) has nothing to ask.
  auto there = vfs.access(*directory, AccessKind::Exists);
  if (!there || !*there) return true;
  auto folder = vfs.access(*directory, AccessKind::ReadWrite);
  if (!folder) return fail(folder.error().into_db_error());
  return *folder;
}

// The figures of the database's sqlite_stat1 rows (table, index, statistics text).
Result<void> apply_statistics(DatabaseState& db, std::vector<sql::TableInfo>& tables) {
  const sql::TableInfo* stat1 = nullptr;
  for (const sql::TableInfo& t : tables)
    if (t.folded == "sqlite_stat1" && t.kind == sql::TableKind::Table) stat1 = &t;
  if (!stat1 || stat1->columns.size() < 3) return {};
  tree::PagedTree* tree = db.open_tree(stat1->root);
  const std::shared_ptr<const exec::TreeLayout> shape = db.layout(stat1->root);
  if (!tree || !shape) return {};
  QV_TRY(std::vector<tree::OwnedRow> rows, tree->rows(db.database().pool()));
  auto text_at = [&](const tree::OwnedRow& row, std::size_t column) -> std::optional<std::string_view> {
    const std::optional<std::uint64_t> at = shape->column_map[column];
    if (!at || *at >= row.size() || !row[*at].view().is_text()) return std::nullopt;
    const ByteSpan bytes = row[*at].view().bytes();
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  for (const tree::OwnedRow& row : rows) {
    const std::optional<std::string_view> table = text_at(row, 0);
    const std::optional<std::string_view> stat = text_at(row, 2);
    if (table && stat) load::apply_statistic(tables, *table, text_at(row, 1), *stat);
  }
  return {};
}

// The catalog's own names in the main database (sqlite_schema and
// sqlite_master), the same for every database: described once for the
// process and shared read-only.
const std::vector<sql::TableHandle>& main_schema_aliases() {
  static const std::vector<sql::TableHandle> aliases = [] {
    std::vector<sql::TableHandle> out;
    for (sql::TableInfo& alias : load::schema_table_aliases(0))
      out.push_back(std::make_shared<const sql::TableInfo>(std::move(alias)));
    return out;
  }();
  return aliases;
}

}  // namespace

EngineCells::EngineCells() = default;
EngineCells::EngineCells(EngineCells&&) noexcept = default;
EngineCells::~EngineCells() = default;

// The counters (and their seed) first, then the plan cache; the batch and
// the settings start at their defaults.
EngineCells fresh_engine_state() {
  EngineCells cells;
  cells.plans = std::make_unique<PlanCache>();
  return cells;
}

DatabaseState::DatabaseState(VfsRef vfs, DbPath path, std::unique_ptr<txn::VersionedStore> storage, bool memory,
                                   EngineCells cells)
    : vfs_(std::move(vfs)),
      path_(std::move(path)),
      storage_(std::move(storage)),
      memory_(memory),
      memory_vfs_(dynamic_cast<const MemoryVfs*>(vfs_.get()) != nullptr),
      batch_(std::move(cells.batch)),
      plans_(std::move(cells.plans)),
      settings_(std::move(cells.settings)),
      sessions_(std::move(cells.counters)),
      modules_(std::make_shared<vtab::Modules>()) {}

DatabaseState::~DatabaseState() {
  if (!storage_) return;  // a failed reopen left nothing open
  // An open batch ends unfinished: nothing of it is committed. A fold owed
  // at the end runs; its failure changes nothing the log cannot redo.
  if (batch_.txn) {
    txn::Transaction* txn = &*batch_.txn;
    TreeRestore restore(database(), *txn, [this](std::uint64_t id) { return tree_for_undo(id); });
    (void)txn->rollback(restore);
    batch_.txn.reset();
  }
  if (!memory_) fold_at_close();
}

void DatabaseState::fold_at_close() {
  pool::Database& file = database();
  const bool logged = storage_->wal().next_lsn() != folded_at_;
  // Nothing logged since the last fold, and the file marked already (or a
  // file this connection may not mark): the close writes nothing.
  if (!logged && (file.committed().closed_clean || read_only_ || closed_)) return;
  // With no transaction open, the map this fold writes lists exactly the
  // pages in use: the next open may take it without walking the trees.
  file.meta().closed_clean = true;
  (void)checkpoint();
  file.meta().closed_clean = false;
}

std::optional<pool::FreeMap> DatabaseState::take_unsettled_free_map() {
  if (unsettled_for_ != &database()) unsettled_free_map_.reset();
  return std::exchange(unsettled_free_map_, std::nullopt);
}

Result<std::unique_ptr<DatabaseState>> DatabaseState::make_new(VfsRef vfs, const DbPath& path,
                                                                    const OpenOptions& options, bool memory,
                                                                    EngineCells cells) {
  // The file is built whole, its empty catalog tree included, under a
  // staging name and only then renamed to the path: a crash while it is made
  // leaves no file at the path, or a whole one. It is then opened as every
  // file is.
  if (!memory) QV_TRY_VOID(vacuum::admit_new_file(*vfs, path));
  {
    QV_TRY(std::unique_ptr<pool::Database> made,
           pool::Database::create_staged(vfs, path, options.page_size, options.frames));
    QV_TRY(tree::PagedTree catalog, paged::write_new_catalog(*made));
    (void)catalog;
    QV_TRY_VOID(made->finish_new_file());
  }
  QV_TRY(std::unique_ptr<DatabaseState> state, open_existing(std::move(vfs), path, options, std::move(cells)));
  state->memory_ = memory;
  // Nothing ever reads a database with no file back from its log.
  if (memory) state->storage_->keep_no_log_records();
  state->recovery_report_.reset();  // nothing was there to replay
  return state;
}

Result<std::unique_ptr<DatabaseState>> DatabaseState::create(VfsRef vfs, const DbPath& path,
                                                                  const OpenOptions& options) {
  QV_TRY(bool exists, vfs->access(path, AccessKind::Exists));
  if (exists) return fail(DbError::detailed(code::kCantOpen, path.display() + " exists; a new database is made only where there is no file"));
  return make_new(std::move(vfs), path, options, false);
}

Result<std::unique_ptr<DatabaseState>> DatabaseState::in_memory(const OpenOptions& options) {
  return make_new(MemoryVfs::create(), DbPath::from("memory.tvb"), options, true);
}

Result<std::unique_ptr<DatabaseState>> DatabaseState::open(VfsRef vfs, const DbPath& path,
                                                                const OpenOptions& options, EngineCells cells) {
  // A file that does not exist is made new. The creation is exclusive and
  // never deletes anything: a file that another opener made meanwhile is
  // opened instead (with fresh cells: the failed creation used the given ones).
  QV_TRY(bool exists, vfs->access(path, AccessKind::Exists));
  if (options.read_only) {
    if (!exists)
      return fail(DbError::detailed(code::kCantOpen, "there is no database at " + path.display() +
                                                         " to open for reading only"));
    return open_read_only(std::move(vfs), path, options, std::move(cells));
  }
  if (exists) {
    QV_TRY(bool writable, may_write_beside(*vfs, path));
    if (!writable) return open_read_only(std::move(vfs), path, options, std::move(cells));
    return open_existing(std::move(vfs), path, options, std::move(cells));
  }
  Result<std::unique_ptr<DatabaseState>> made = make_new(vfs, path, options, false, std::move(cells));
  if (made) return made;
  QV_TRY(bool appeared, vfs->access(path, AccessKind::Exists));
  if (!appeared) return made;
  return open_existing(std::move(vfs), path, options);
}

Result<std::unique_ptr<DatabaseState>> DatabaseState::open_existing(VfsRef vfs, const DbPath& path,
                                                                         const OpenOptions& options,
                                                                         EngineCells cells) {
  QV_TRY(bool journal, processes::replay_journal_left_beside(vfs, path));
  (void)journal;
  // A commit over several files still in doubt is discarded here.
  const std::set<std::uint64_t> doubtful = multi::doubtful_transactions(path.bytes());
  // A rebuild written back over the file part way: its old pages go back.
  QV_TRY(bool replayed_journal, pool::journal::replay_hot_journal(*vfs, path));
  (void)replayed_journal;
  QV_TRY(processes::OpenReplay replay, processes::replay_at_open(vfs, path, options.frames, doubtful));
  recovery::Recovered& recovered = replay.recovered;
  // The folder as the writer's replay listed it, under the write lock held
  // to the end of this open: what lies beside the database is as it said.
  std::optional<std::vector<DirectoryEntry>> folder;
  if (!replay.for_reading) folder = std::move(recovered.outcome.folder);
  std::optional<pool::FreeMap> unsettled;
  if (recovered.map_taken_as_written) unsettled = recovered.db->free_map();
  txn::StoreOptions storage = storage_options(options);
  storage.page_size = static_cast<std::uint32_t>(recovered.db->page_size());
  QV_TRY(std::unique_ptr<txn::VersionedStore> engine,
         txn::VersionedStore::assemble(vfs, path, storage, std::move(recovered.db), recovered.outcome, recovered.resume_lsn,
                               recovered.resume_sequence));
  std::unique_ptr<DatabaseState> state(
      new DatabaseState(std::move(vfs), path, std::move(engine), false, std::move(cells)));
  state->fold_after_bytes_ = options.fold_after_bytes;
  state->processes_.frames = options.frames;
  state->connects_modules_ = options.connects_modules;
  state->unsettled_free_map_ = std::move(unsettled);
  state->unsettled_for_ = &state->database();
  const wal::RecoveryOutcome& replayed = recovered.outcome;
  // The images every fold logs of the catalog's pages are no work of anyone's:
  // a log holding only those was replayed, but nothing was recovered.
  const std::uint64_t committed = replayed.transactions_committed - replayed.image_only_commits;
  state->recovery_report_ = RecoveryReport{committed > 0 || replayed.transactions_discarded > 0 ||
                                               replayed.records_dropped > 0,
                                           replayed.records_scanned,
                                           replayed.records_applied,
                                           replayed.records_dropped,
                                           committed,
                                           replayed.transactions_discarded,
                                           replayed.end_sequence,
                                           replayed.end_lsn};
  QV_TRY_VOID(state->attach_catalog_tree());
  QV_TRY_VOID(state->reload_catalog());
  if (replay.for_reading) {
    // The log is another live process's: nothing was recovered, and the
    // replayed pages wait in this pool (they are in the log too) for a fold.
    state->recovery_report_.reset();
    state->folded_at_ = state->storage_->wal().next_lsn();
  } else if (recovered.clean) {
    // A log a close left holds only the images of pages its fold wrote: the
    // file holds them already, so nothing is folded (or written) now.
    state->folded_at_ = state->storage_->wal().next_lsn();
  } else {
    QV_TRY_VOID(state->checkpoint());
    if (!doubtful.empty()) multi::settle_doubtful(path.bytes());
  }
  // A VACUUM killed part way leaves its rebuilt file beside this one.
  if (state->on_disk()) {
    if (folder)
      vacuum::remove_stale_rebuilds(*state->vfs_, state->database(), *folder);
    else
      vacuum::remove_stale_rebuilds(*state->vfs_, state->database());
  }
  // Statements take the locks they need from here on.
  if (state->on_disk()) QV_TRY_VOID(state->database().end_access());
  return state;
}

// An open for reading only writes nothing: what a crash left in the log to
// recover is recovered in memory (recovery::store_replayed_for_reading).
Result<std::unique_ptr<DatabaseState>> DatabaseState::open_read_only(VfsRef vfs, const DbPath& path,
                                                                     const OpenOptions& options, EngineCells cells) {
  // The file may be part way through a rebuild written back over it: its old
  // pages are in the journal, which only a writable open may put back.
  if (pool::journal::a_journal_needs_replay(*vfs, path))
    return fail(DbError::detailed(code::kMisuse,
                                  "this database has a rollback journal from an interrupted write, and a read only "
                                  "connection cannot replay it; open it for writing once to recover it"));
  QV_TRY(std::unique_ptr<txn::VersionedStore> engine,
         recovery::store_replayed_for_reading(vfs, path, storage_options(options)));
  std::unique_ptr<DatabaseState> state(new DatabaseState(std::move(vfs), path, std::move(engine), false, std::move(cells)));
  state->read_only_ = true;
  state->fold_after_bytes_ = options.fold_after_bytes;
  state->processes_.frames = options.frames;
  state->connects_modules_ = options.connects_modules;
  state->folded_at_ = state->storage_->wal().next_lsn();
  QV_TRY_VOID(state->attach_catalog_tree());
  QV_TRY_VOID(state->reload_catalog());
  if (state->on_disk()) QV_TRY_VOID(state->database().end_access());
  return state;
}

Result<void> DatabaseState::attach_catalog_tree() {
  QV_TRY(tree::PagedTree catalog, paged::attach_catalog(database().pool(), database().meta().catalog_root));
  catalog_trees_.set_catalog_tree(std::make_unique<tree::PagedTree>(std::move(catalog)));
  return {};
}

Result<void> DatabaseState::reload_catalog() {
  QV_TRY(auto rows, paged::read_catalog_rows(*catalog_trees_.catalog_tree(), database().pool()));
  catalog_trees_.entries() = std::move(rows);
  return load_schemas();
}

Result<void> DatabaseState::load_schemas() {
  std::vector<paged::SchemaEntry> entries;
  std::vector<std::uint32_t> tree_ids;
  next_entry_id_ = 1;
  for (const auto& [id, entry] : catalog_trees_.entries()) {
    entries.push_back(entry);
    if (entry.tree_id > UINT32_MAX)
      return fail(DbError::detailed(code::kCorrupt, entry.name + " names a tree id past 32 bits"));
    tree_ids.push_back(static_cast<std::uint32_t>(entry.tree_id));
    next_entry_id_ = std::max(next_entry_id_, id + 1);
    next_tree_id_ = std::max<std::uint64_t>(next_tree_id_, entry.tree_id + 1);
  }
  QV_TRY(std::vector<sql::TableInfo> tables, parsed_tables_.of(entries, tree_ids, 0));
  sql::foreign_key::plan_schema(tables, "main", settings_.limits);
  if (connects_modules_) QV_TRY_VOID(vtab::connect_virtual_tables(*this, 0, "main", tables, tables));
  QV_TRY_VOID(open_table_trees(tables));
  QV_TRY_VOID(apply_statistics(*this, tables));
  vtab::index_sources(*this, 0, tables);
  QV_TRY(std::vector<DatabaseCatalog> attached, attached_catalogs());
  temp_triggers_.place(tables, attached);
  assemble(std::move(tables), std::move(attached));
  return {};
}

Result<void> DatabaseState::load_schemas_after_change(DatabaseState& changed) {
  if (&changed != this) QV_TRY_VOID(changed.load_schemas());
  return load_schemas();
}

Result<void> DatabaseState::open_table_trees(const std::vector<sql::TableInfo>& tables) {
  std::map<std::uint64_t, std::uint64_t> root_pages;  // stored tree id -> root page
  for (const auto& [id, entry] : catalog_trees_.entries())
    if (entry.kind == paged::SchemaKind::Table || entry.kind == paged::SchemaKind::Index)
      root_pages.emplace(entry.tree_id, entry.root);
  std::map<std::uint64_t, OpenTree>& trees = catalog_trees_.open();
  std::map<std::uint64_t, OpenTree>& dropped = catalog_trees_.dropped();
  std::map<std::uint64_t, OpenTree> opened;
  auto open_one = [&](std::uint64_t id, exec::BuiltLayout built, std::size_t key_columns) -> Result<void> {
    const auto page = root_pages.find(id);
    if (page == root_pages.end() || page->second == 0) return {};
    OpenTree open;
    if (auto kept = trees.find(id); kept != trees.end() && kept->second.tree->root() == page->second) {
      open = std::move(kept->second);
      trees.erase(kept);
    } else if (auto back = dropped.find(id); back != dropped.end()) {
      // An undone DROP: the tree is named again.
      open = std::move(back->second);
      dropped.erase(back);
    } else {
      // Counted when first asked: an open reads no tree past its root and leftmost path.
      QV_TRY(tree::PagedTree attached, tree::PagedTree::attach_uncounted(database().pool(), id, page->second,
                                                                         built.columns, key_columns));
      open.tree = std::make_unique<tree::PagedTree>(std::move(attached));
    }
    built.layout.tree_id = id;
    open.layout = std::make_shared<const exec::TreeLayout>(std::move(built.layout));
    opened.emplace(id, std::move(open));
    return {};
  };
  for (const sql::TableInfo& table : tables) {
    if (table.kind != sql::TableKind::Table || table.root == 0) continue;
    QV_TRY(exec::BuiltLayout built, layouts::of_table(table));
    const std::size_t keys = built.layout.key_columns;
    QV_TRY_VOID(open_one(table.root, std::move(built), keys));
    for (const sql::IndexInfo& index : table.indexes) {
      if (index.root == 0 || !exec::dml::entries::has_own_tree(table, index)) continue;
      exec::BuiltLayout on = layouts::of_index(table, index);
      const std::size_t width = on.layout.width;
      QV_TRY_VOID(open_one(index.root, std::move(on), width));
    }
  }
  // Trees no longer named: inside a batch an undo may still need them.
  for (auto& [id, open] : trees)
    if (batch_.txn && !imposters_.is_tree(id)) dropped.emplace(id, std::move(open));
  imposters_.open_trees(opened);
  trees = std::move(opened);
  return {};
}

void DatabaseState::assemble(std::vector<sql::TableInfo> tables, std::vector<DatabaseCatalog> attached) {
  DatabaseCatalog main;
  main.name = "main";
  main.schema_cookie = static_cast<std::uint64_t>(static_cast<std::uint32_t>(schema_version()));
  imposters_.merge_into(tables);
  for (sql::TableInfo& table : tables) main.tables.push_back(std::make_shared<const sql::TableInfo>(std::move(table)));
  const std::vector<sql::TableHandle>& aliases = main_schema_aliases();
  main.tables.insert(main.tables.end(), aliases.begin(), aliases.end());
  std::vector<DatabaseCatalog> databases;
  databases.push_back(std::move(main));
  // Slot 1 (temp) and the attached databases.
  for (DatabaseCatalog& one : attached) databases.push_back(std::move(one));
  catalog_trees_.set_snapshot(std::make_shared<const CatalogSnapshot>(
      CatalogSnapshot::listing(std::move(databases), vtab::eponymous_list(*this), ++snapshot_word_)));
  plans_->clear();
}

Result<std::int64_t> DatabaseState::insert_entry(const paged::SchemaEntry& entry) {
  QV_TRY(txn::Transaction * txn, writing());
  WalLog log(*txn);
  const std::int64_t id = next_entry_id_++;
  QV_TRY_VOID(paged::insert_entry(*catalog_trees_.catalog_tree(), database(), log, id, entry));
  catalog_trees_.entries().emplace_back(id, entry);
  batch_.catalog_written = true;
  ++catalog_writes_;
  return id;
}

Result<void> DatabaseState::delete_entry(std::int64_t id) {
  QV_TRY(txn::Transaction * txn, writing());
  WalLog log(*txn);
  QV_TRY(bool found, paged::delete_entry(*catalog_trees_.catalog_tree(), database(), log, id));
  (void)found;
  std::erase_if(catalog_trees_.entries(), [&](const auto& e) { return e.first == id; });
  batch_.catalog_written = true;
  ++catalog_writes_;
  return {};
}

Result<std::uint64_t> DatabaseState::make_empty_tree(std::uint64_t tree_id, const exec::BuiltLayout& built) {
  QV_TRY(txn::Transaction * txn, writing());
  pool::Database& db = database();
  const std::size_t keys = built.layout.index ? built.layout.width : built.layout.key_columns;
  QV_TRY(tree::LeafBuilder builder,
         tree::LeafBuilder::make(static_cast<std::uint32_t>(db.page_size()), tree_id, built.columns, keys));
  QV_TRY(ByteVec image, builder.encode_empty());
  QV_TRY(std::uint64_t root, db.allocate(1));
  QV_TRY(txn::LogSession session, txn->log_session());
  QV_TRY(std::uint64_t lsn, txn::log(session, wal::Record{wal::PageImage{root, image}}));
  QV_TRY_VOID(pool::page::set_lsn(image, lsn));
  QV_TRY_VOID(db.install(root, image));
  return root;
}

tree::PagedTree* DatabaseState::open_tree(std::uint64_t tree_id) {
  if (tree_id != paged::kCatalogTreeId)
    if (const auto [other, stored] = foreign_tree(tree_id); other) return other->open_tree(stored);
  return catalog_trees_.tree(tree_id);
}

tree::PagedTree* DatabaseState::tree_for_undo(std::uint64_t tree_id) {
  if (tree::PagedTree* open = open_tree(tree_id)) return open;
  return catalog_trees_.dropped_tree(tree_id);
}

pool::Pool* DatabaseState::pool_for(std::uint64_t tree_id) {
  if (const auto [other, stored] = foreign_tree(tree_id); other) return other->pool_for(stored);
  return open_tree(tree_id) ? &database().pool() : nullptr;
}

std::shared_ptr<const exec::TreeLayout> DatabaseState::layout(std::uint64_t tree_id) {
  if (const AttachedDatabases::Tree* attached = attached_.tree(tree_id)) return attached->layout;
  if (tree_id == AttachedDatabases::kAbsentTempCatalogId) return catalog_trees_.catalog_layout();
  return catalog_trees_.layout(tree_id);
}


}  // namespace qv::engine
