#pragma once
// DatabaseState: the engine state of one open database. It owns the file's
// storage (the page store and its log under the versioned store), the catalog
// tree and its entries, the open trees and their layouts by stored tree id,
// the catalog snapshot the binder sees, the running batch, the attached and
// temporary databases, the virtual-table modules, the plan cache, the
// settings, the sessions' change counters and what the application
// registered. It is the executor's tree catalog; writes go through a
// WriteView it lends for one statement.
//
// The parts that stand alone have headers of their own under state/, for a
// file that needs only one of them: the settings (state/settings.h), the
// sessions and their change counters (state/sessions.h), the batch
// (state/batches.h) and its savepoint marks (state/savepoints.h), the
// catalog with the trees it names and the catalog snapshot
// (state/catalog_trees.h), what an open is given and reports
// (state/opening.h), the state's first cells
// (state/cells.h), the attached and temporary databases
// (state/attached.h), and the application's functions, collations and
// authorizer (state/registrations.h).
//
// One thread uses a state at a time.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "catalog/schema_entry.h"
#include "catalog/snapshot.h"
#include "engine/checkpoint.h"
#include "engine/multi_journal.h"
#include "engine/state/attached.h"
#include "engine/state/batches.h"
#include "engine/state/catalog_trees.h"
#include "engine/state/cells.h"
#include "engine/state/open_tree.h"
#include "engine/state/opening.h"
#include "engine/state/registrations.h"
#include "engine/state/savepoints.h"
#include "engine/state/sessions.h"
#include "engine/state/settings.h"
#include "exec/catalog.h"
#include "pool/file.h"
#include "tree/tree.h"
#include "txn/versioned_store.h"
#include "vfs/contract.h"
#include "vfs/crypt/key.h"

namespace qv::vtab {
class Module;
}

namespace qv::engine {

struct CompiledStatement;
class PlanCache;
namespace vtab {
struct Modules;
struct ModuleStageNanos;
}

class DatabaseState final : public exec::TreeCatalog {
 public:
  // A new database at the path, which must not exist.
  static Result<std::unique_ptr<DatabaseState>> create(VfsRef vfs, const DbPath& path, const OpenOptions& options);
  // The database at the path, created when there is no file (or an empty
  // one), starting from the cells given (a deferred open makes them first).
  static Result<std::unique_ptr<DatabaseState>> open(VfsRef vfs, const DbPath& path, const OpenOptions& options,
                                                        EngineCells cells = fresh_engine_state());
  // A new database in memory.
  static Result<std::unique_ptr<DatabaseState>> in_memory(const OpenOptions& options);
  // ---- import of a SQLite database (import/import.cpp)
  // The source's tables, indexes, views and triggers copied into a new file
  // of this format, which is then opened. `import` and `import_with` write
  // the copy beside the source (import::copy_path); `import_into` to the
  // path given, replacing what is there. The source is only read.
  static Result<std::unique_ptr<DatabaseState>> import(std::string_view source, std::uint32_t page_size);
  static Result<std::unique_ptr<DatabaseState>> import_with(std::string_view source, std::uint32_t page_size,
                                                               std::uint64_t frames);
  static Result<std::unique_ptr<DatabaseState>> import_into(std::string_view source, std::string_view copy,
                                                               std::uint32_t page_size, std::uint64_t frames);
  ~DatabaseState() override;
  DatabaseState(const DatabaseState&) = delete;
  DatabaseState& operator=(const DatabaseState&) = delete;

  // ---- the catalog
  const std::shared_ptr<const CatalogSnapshot>& catalog() const { return catalog_trees_.snapshot(); }
  // The catalog tree, its entries, the open trees and the snapshot (state/catalog_trees.h).
  CatalogTrees& catalog_trees() { return catalog_trees_; }
  const CatalogTrees& catalog_trees() const { return catalog_trees_; }
  std::int32_t schema_version() const { return schema_version_; }
  // Opened to read only (OpenOptions::read_only): every write is refused.
  bool read_only() const { return read_only_; }
  // Whether a checkpoint asked for now has nothing to fold: nothing was
  // logged since the last fold (or a clean open), or the file is only read.
  bool nothing_to_fold() const;
  // Rebuilds the table definitions from the catalog entries, opens the trees
  // they name (keeping the handles of trees still named) and assembles a new
  // snapshot; the plan cache is emptied.
  Result<void> load_schemas();
  // After a schema change in `changed` (this state or one of its other
  // databases): its schemas loaded again, then this state's.
  Result<void> load_schemas_after_change(DatabaseState& changed);
  // Reads the catalog tree's entries afresh, then load_schemas.
  Result<void> reload_catalog();
  // The next stored tree id for a new table or index.
  std::uint64_t take_tree_id() { return next_tree_id_++; }
  // Inserts a catalog entry (logged in the batch); answers its entry id.
  Result<std::int64_t> insert_entry(const paged::SchemaEntry& entry);
  Result<void> delete_entry(std::int64_t id);
  const CatalogTrees::Entries& schema_entries() const { return catalog_trees_.entries(); }
  // A new empty tree of the layout, its root page logged whole; answers the root page.
  Result<std::uint64_t> make_empty_tree(std::uint64_t tree_id, const exec::BuiltLayout& layout);

  // ---- batches (batch.cpp)
  BatchState& batch() { return batch_; }
  // The running transaction, begun (as the implicit batch) when none runs.
  Result<txn::Transaction*> writing();
  bool in_explicit_batch() const { return batch_.explicit_batch; }
  // BEGIN; `immediate` (BEGIN IMMEDIATE or EXCLUSIVE) takes the write lock
  // at once, a deferred one at its first write.
  Result<void> begin_batch(bool immediate = true);
  // Commits the running transaction. The undo list is dropped only once the
  // commit is durable; a commit that failed with the log still usable is
  // undone as ROLLBACK undoes, and one that poisoned the log closes the state
  // to every later statement.
  Result<void> commit_batch();
  // Undoes every change of the running transaction and ends it.
  Result<void> rollback_batch();
  // A mark before one statement, and undoing back to it.
  Result<std::string> mark_statement();
  Result<void> undo_to_mark(const std::string& mark);
  Result<void> release_mark(const std::string& mark);
  // Refuses statements once a commit left the log unusable.
  Result<void> refuse_if_closed() const;
  // Folds the log into the file.
  Result<void> checkpoint();
  // The same, answering false when the fold could not run because another
  // process holds the file for writing or moved it on.
  Result<bool> checkpoint_if_free();
  // A checkpoint asked for by the application: the same, but false also when
  // nothing of this connection's is to fold and another process holds the
  // file for writing, since the fold could not have run.
  Result<bool> checkpoint_unless_busy();

  // ---- savepoints (savepoints.cpp)
  // SAVEPOINT: a mark in the open batch, or in a batch opened for it.
  Result<void> savepoint(std::string_view name);
  // RELEASE: drops the newest mark of the name and every newer one; the
  // release of the last mark of a batch SAVEPOINT opened commits it.
  Result<void> release(std::string_view name);
  // ROLLBACK TO: undoes back to the newest mark of the name, which stays.
  Result<void> rollback_to(std::string_view name);
  const std::vector<SavepointMark>& savepoint_marks() const { return savepoints_.marks(); }

  // ---- attached databases (attach.cpp)
  // Attaches the database at the path (made new when there is no file) under
  // the name as slot 2 + the number attached before it; an empty path or
  // ":memory:" attaches a new database in memory.
  Result<void> attach(std::string_view path, std::string_view name);
  // The same on a file system of the caller's.
  Result<void> attach_on(VfsRef vfs, const DbPath& path, std::string_view name);
  Result<void> detach(std::string_view name);
  // The slot of a database name: main 0, temp 1, attached from 2 (any case).
  std::optional<std::uint64_t> database_index(std::string_view name) const;
  std::size_t attached_count() const { return attached_.named().size(); }
  // The database of a slot other than main: the session's temporary one for
  // 1, an attached one from 2; null when there is none.
  DatabaseState* attached_at(std::uint64_t slot);
  // The database of a slot: 0 this one, 1 the current session's temporary
  // database (null while it has none), 2 and up the attached ones (null past
  // the last).
  DatabaseState* database_at(std::uint64_t slot);
  const DatabaseState* database_at(std::uint64_t slot) const;
  // The same for a statement that writes there: slot 1 makes the session's
  // temporary database when it has none; a slot with no database fails with
  // "a statement names a database that is not attached".
  Result<DatabaseState*> database_for_writing(std::uint64_t slot);
  // The slots that hold a database: 0, then 1 when the current session has
  // a temporary database, then 2, 3, ... for each attached one.
  std::vector<std::uint64_t> database_slots() const;
  // Whether the current session has a temporary database.
  bool has_temp_database() const { return attached_.temp_of(sessions_.current()) != nullptr; }
  // The attached database whose tree a run-time tree id names; null for a tree of this database.
  DatabaseState* owner_of_tree(std::uint64_t tree_id);

  // ---- sessions: a connection is a session, known by its id. A session
  // keeps its own change counters and its own compiled statements; the
  // databases, settings, open transaction and registrations are shared.
  // Makes the session current (its counters swapped in).
  // The catalog view shows the session's own temporary database as "temp":
  // it is assembled again when a call of another session finds temporary
  // databases there.
  void use_session(std::uint64_t id);
  std::uint64_t session() const { return sessions_.current(); }
  // Whether the current session has run a statement other than transaction
  // control or PRAGMA, and noting that it has.
  bool session_started() const { return sessions_.started(); }
  void mark_session_started() { sessions_.mark_started(); }
  // The session whose open transaction the other sessions wait for (state/sessions.h).
  std::optional<std::uint64_t> transaction_owner() const { return sessions_.transaction_owner(); }
  void set_transaction_owner(std::optional<std::uint64_t> owner) { sessions_.set_transaction_owner(owner); }

  // ---- the pieces statements use
  EngineSettings& settings() { return settings_; }
  SessionCounters& counters() { return sessions_.counters(); }
  PlanCache& plans() { return *plans_; }
  pool::Database& database() { return storage_->database(); }
  // False once a failed reopen (VACUUM) left the state without its file.
  bool holds_file() const { return storage_ != nullptr; }
  txn::VersionedStore& storage() { return *storage_; }
  // The tree of a run-time tree id: the catalog's, an open one of this
  // database, or one an attached database lends.
  tree::PagedTree* open_tree(std::uint64_t tree_id);
  // Trees a DROP forgot in this batch: still reachable by undo until commit.
  tree::PagedTree* tree_for_undo(std::uint64_t tree_id);
  bool memory() const { return memory_; }

  const std::optional<RecoveryReport>& recovery_report() const { return recovery_report_; }

  // ---- schema changes (schema/)
  // Writes the entry over the catalog row of that id (logged in the batch).
  Result<void> replace_entry(std::int64_t id, const paged::SchemaEntry& entry);
  // The index trees that may serve a scan of the table's tree in its place
  // (its indexes without WHERE), smallest estimate (rows times leaves) first.
  std::vector<std::uint64_t> covering_candidates(std::uint64_t table_tree) override;
  // The last successful CREATE INDEX's stage durations in nanoseconds: scan,
  // sort, unique, flatten, pack, catalog, seal.
  const std::array<std::uint64_t, 7>& build_stages() const { return build_stages_; }
  void set_build_stages(const std::array<std::uint64_t, 7>& stages) { build_stages_ = stages; }
  // "scan <ms> ms, sort <ms> ms, ..., seal <ms> ms" of those durations (accessors.cpp).
  std::string build_stages_text() const;
  // ---- what the state answers about its trees (accessors.cpp; the rest is
  // catalog_trees()'s); none for a tree not open.
  std::optional<std::uint64_t> byte_size(std::uint64_t tree_id) const;  // saturating
  // The main buffer pool's figures.
  pool::PoolStats pool_stats() const;
  std::uint64_t dirty_pages() const;
  std::uint64_t frames_resident() const;
  // Reads every leaf of every open tree into the buffer pool; the first
  // error of a walk.
  Result<void> warm();
  // Shadow tables may not be written while on; a change empties the plan cache.
  void set_defensive(bool on);

  // ---- what the application adds to SQL (functions.cpp, state/registrations.h).
  // Each change empties the plan cache, since statements bind against it.
  const Registrations& registrations() const { return registrations_; }
  // flags: sql::ExternalFunction's kDirectOnly, kInnocuous, kDeterministic.
  // A function of the same name and argument count is replaced.
  void create_scalar_function(std::string_view name, std::int32_t arity, std::uint32_t flags,
                              expr::tree::ScalarBody body);
  void create_aggregate_function(std::string_view name, std::int32_t arity, std::uint32_t flags,
                                 expr::tree::AggregateBody body);
  // Whether a function of that name and argument count was there to remove.
  bool remove_function(std::string_view name, std::int32_t arity);
  // The functions as the binder sees them: the application's in
  // registration order, then those of the database's module registry.
  std::vector<sql::ExternalFunction> function_names() const;
  Result<void> create_collation(std::string_view name, CollationComparator comparator);
  void set_authorizer(std::shared_ptr<sql::Authorizer> authorizer);

  // ---- the checkpoint users ask for (checkpoint.cpp)
  // PRAGMA wal_checkpoint's fold, forced: refused with LOCKED inside a
  // transaction that has written; inside one that has not it folds at once.
  Result<CheckpointCounts> checkpoint_with(CheckpointMode mode);

  // ---- encryption at rest (encryption.cpp)
  // Whether the file lives on the encrypting file system.
  bool is_encrypted() const;
  // A copy of the key the encrypting file system holds; none for a plain database.
  Result<std::optional<EncryptionKey>> encryption_key() const;

  // ---- rebuilding and exporting (vacuum/)
  // VACUUM: the main database rebuilt and written back into its own file.
  Result<void> vacuum();
  // A copy of the database at a new path, encrypted under the key or plain.
  Result<void> export_to(const DbPath& path, std::optional<EncryptionKey> key);
  const VfsRef& file_system() const { return vfs_; }
  // The functions and collations of another state, for a copy of its schema.
  void adopt_registrations_of(const DatabaseState& other);
  // Deletes the log segment files of the path up to the last sequence number
  // in use and 16 more past it.
  static void remove_log_segments(Vfs& vfs, const DbPath& path, std::uint64_t last_sequence = 0);
  // The name a new database file is built under before it takes its path.
  static DbPath creating_path(const DbPath& path);
  // ---- imposter tables (imposter/)
  // Declares a read view of the main database's index as a WITHOUT ROWID
  // table of the name (replacing an imposter of that name, hiding a table of
  // it) and answers its CREATE TABLE text with ";"; without an index name,
  // clears every imposter and answers none.
  Result<std::optional<std::string>> imposter(std::optional<std::string_view> index_name,
                                              std::string_view table_name);
  bool has_imposters() const { return !imposters_.empty(); }
  // Whether the tree id is an imposter's (its pages are its index's).
  bool is_imposter_tree(std::uint64_t tree_id) const;
  // ---- changing the key (rekey/)
  // The key of every file of the database changed to the new one.
  Result<void> rekey(EncryptionKey new_key);

  // ---- the sort's spill files (spill.cpp): temporary files of the database's file system
  std::shared_ptr<exec::spill::Spill> spill() override;

  // ---- TreeCatalog
  pool::Pool* pool_for(std::uint64_t tree_id) override;
  tree::PagedTree* tree(std::uint64_t tree_id) override { return open_tree(tree_id); }
  std::shared_ptr<const exec::TreeLayout> layout(std::uint64_t tree_id) override;
  expr::tree::ScalarBody user_scalar(std::string_view name, std::int32_t args) override;
  bool user_scalar_is_deterministic(std::string_view name, std::int32_t args) override;
  expr::tree::AggregateBody user_aggregate(std::string_view name, std::int32_t args) override;

  // ---- maintenance (maintenance/state_access.cpp): what the integrity check,
  // the page accounting and the unchecked operations read and change.
  // The stored tree ids of the open trees, the catalog's among them, ascending.
  std::vector<std::uint64_t> open_tree_ids() const;
  // Puts a catalog entry in place of the one with that id (logged in the batch).
  Result<void> replace_catalog_entry(std::int64_t id, const paged::SchemaEntry& entry);
  // The stored tree id and root page of every tree open or dropped in the
  // batch, and giving back, in a transaction of their own, the pages of those
  // no longer open: the trees a ROLLBACK unnamed (a failure leaves them to
  // the next open, which gives back what no tree uses).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> tree_roots() const;
  void give_back_unnamed_trees(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& roots);

 private:
  DatabaseState(VfsRef vfs, DbPath path, std::unique_ptr<txn::VersionedStore> storage, bool memory, EngineCells cells);
  static Result<std::unique_ptr<DatabaseState>> make_new(VfsRef vfs, const DbPath& path, const OpenOptions& options,
                                                           bool memory, EngineCells cells = fresh_engine_state());
  static Result<std::unique_ptr<DatabaseState>> open_existing(VfsRef vfs, const DbPath& path,
                                                                const OpenOptions& options,
                                                                EngineCells cells = fresh_engine_state());
  static Result<std::unique_ptr<DatabaseState>> open_read_only(VfsRef vfs, const DbPath& path,
                                                                 const OpenOptions& options, EngineCells cells);
  Result<void> attach_catalog_tree();
  Result<void> open_table_trees(const std::vector<sql::TableInfo>& tables);
  Result<void> release_dropped_trees(txn::Transaction& txn);
  void assemble(std::vector<sql::TableInfo> tables, std::vector<DatabaseCatalog> attached);
  Result<void> log_catalog_images();
  Result<void> apply_statistics(std::vector<sql::TableInfo>& tables);
  // VACUUM's steps: the rebuilt file's pages written over the database file
  // behind a journal of the old ones; the state opened afresh on the file.
  Result<void> write_back_rebuilt(const DbPath& rebuilt);
  Result<void> reopen_in_place();
  // Imposters: the definition (its root the imposter's tree id), the layout
  // and the tree id of the index it shows.
  struct Imposter {
    sql::TableInfo table;
    std::shared_ptr<const exec::TreeLayout> layout;
    std::uint64_t index_tree = 0;
  };
  std::vector<Imposter> imposters_;
  void open_imposter_trees(std::map<std::uint64_t, OpenTree>& opened);
  void merge_imposters(std::vector<sql::TableInfo>& tables) const;

  VfsRef vfs_;
  DbPath path_;
  std::unique_ptr<txn::VersionedStore> storage_;
  bool memory_ = false;
  bool closed_ = false;  // a commit poisoned the log
  bool read_only_ = false;  // OpenOptions::read_only
  bool connects_modules_ = true;  // OpenOptions::connects_modules
  std::uint64_t folded_at_ = 0;  // the log's next lsn after the last fold
  std::uint64_t fold_after_bytes_ = 0;
  CatalogTrees catalog_trees_;
  std::int64_t next_entry_id_ = 1;
  std::uint64_t next_tree_id_ = 2;
  std::uint64_t snapshot_word_ = 0;
  std::int32_t schema_version_ = 0;
  BatchState batch_;
  std::unique_ptr<PlanCache> plans_;
  EngineSettings settings_;
  Sessions sessions_;
  std::optional<RecoveryReport> recovery_report_;
  Registrations registrations_;

  // ---- pragma handling (pragma/)
 public:
  const DbPath& path() const { return path_; }
  const EngineSettings& settings() const { return settings_; }
  bool case_sensitive_like() override { return settings_.case_sensitive_like; }
  // The header values the open transaction found (state/batches.h).
  std::optional<KeptVersions>& kept_versions() { return kept_versions_; }
  // A pragma that changes only the connection ends its own implicit
  // transaction without switching defer_foreign_keys off.
  bool& keep_deferral_once() { return keep_deferral_once_; }

 private:
  std::optional<KeptVersions> kept_versions_;
  bool keep_deferral_once_ = false;

  // ---- savepoints
  // Where virtual-table modules hear of each savepoint operation, with the
  // mark's index.
  Result<void> notify_modules_of_savepoint(SavepointEvent event, std::int32_t index);
  // A named position in the undo list of every transaction of the batch,
  // undoing back to one, and dropping one with every newer one.
  Result<void> set_mark(const std::string& undo_name);
  Result<void> undo_back_to(const std::string& undo_name);
  Result<void> drop_mark(const std::string& undo_name);
  void forget_savepoints();
  SavepointStack savepoints_;

  // ---- attached databases (state/attached.h holds them)
  // The session's temporary database, made when it has none (without
  // loading the schemas again).
  Result<DatabaseState*> make_temp_database();
  // The state and stored tree id a run-time tree id names outside this
  // database's own trees; null for one of its own.
  std::pair<DatabaseState*, std::uint64_t> foreign_tree(std::uint64_t tree_id);
  Result<void> refuse_attach(std::string_view name) const;
  Result<void> adopt_attached(std::unique_ptr<DatabaseState> db, std::string_view name);
  // The catalogs of the databases of slot 1 (the session's temporary one,
  // when it has one) and of the attached databases by slot, their trees
  // entered under run-time ids and their virtual tables connected (called
  // when the snapshot is assembled).
  Result<std::vector<DatabaseCatalog>> attached_catalogs();
  Result<DatabaseCatalog> catalog_of(AttachedDatabases::Database& a, std::uint64_t slot);
  // A temporary trigger on a table of another database is kept in temp's
  // catalog and fires from that table's description: the triggers of the
  // session's temp catalog whose table is not a temp table, and placing
  // them on their tables (the main ones, else the attached ones) when the
  // view is assembled.
  struct TempTrigger {
    std::optional<std::string> database;  // as the ON clause names it, folded
    std::string table;                    // folded
    sql::TriggerInfo trigger;
  };
  std::vector<TempTrigger> temp_triggers_elsewhere_;
  Result<void> keep_triggers_on_other_databases(const std::vector<paged::SchemaEntry>& entries,
                                                const std::vector<sql::TableInfo>& temp_tables);
  void place_temp_triggers(std::vector<sql::TableInfo>& main_tables, std::vector<DatabaseCatalog>& others);
  // The batch's work in the attached databases: marks, commit and undo.
  void mark_attached(const std::string& undo_name);
  // The undos answer whether an attached catalog went back too.
  Result<bool> undo_attached_to(const std::string& undo_name);
  void drop_attached_mark(const std::string& undo_name);
  // `journal`: the commit runs under a multi-database journal.
  Result<void> commit_attached(bool journal);
  Result<bool> rollback_attached();
  // The commit of the batch's transaction and the fold that may follow it.
  Result<void> commit_transaction();
  Result<void> fold_when_due();
  // Whether the database lives in a file of the operating system's.
  bool on_disk() const;
  // The journal of a commit over two or more files, written with the
  // markers; none when fewer take part.
  Result<std::optional<multi::SuperJournal>> open_multi_commit();
  // Refuses every later statement here and in every attached database.
  void close_with_attached();
  AttachedDatabases attached_;

  // ---- schema changes
  std::array<std::uint64_t, 7> build_stages_{};

  // ---- virtual tables (vtab/): the registry and the connected tables, and
  // the executor's reads of them.
 public:
  vtab::Modules& modules();
  // Registers the modules (a module of the same name is replaced), lists the
  // eponymous tables afresh and loads the catalog again, so that virtual
  // tables of those modules connect. An empty list does nothing.
  Result<void> make_modules_ready(std::vector<std::shared_ptr<const ::qv::vtab::Module>> modules);
  // The calling thread's timings of writes through modules; recording clears them.
  vtab::ModuleStageNanos module_stage_nanos() const;
  void record_module_stages(bool on);
  Result<bool> virtual_cursor(const exec::TableInfo& table, const sql::AccessPath& access,
                              exec::physical::params::Params& params, const sql::ColumnUse& columns,
                              exec::ops::collect::Sink& sink) override;
  using exec::TreeCatalog::virtual_rows_supplied;
  Result<std::optional<exec::RowSet>> virtual_rows_supplied(const exec::VirtualCall& call,
                                                            std::span<const tree::OwnedDatum> arguments) override;
  // The k rowids the vector index's search table finds nearest the query,
  // best first; none when no virtual table of the followed table's database
  // has the name (vtab/candidates.cpp).
  Result<std::optional<std::vector<std::int64_t>>> vector_candidates(std::string_view index, std::uint64_t table_tree,
                                                                     const Value& query, std::uint64_t k) override;

 private:
  std::shared_ptr<vtab::Modules> modules_;

  // ---- other processes (processes/): the file locks of statements and
  // batches, and catching up with what other processes wrote.
 public:
  // Reopens the file as a fresh open does (the log replayed, the catalog read
  // again, every tree attached anew), keeping the settings; refused while the
  // batch has written. The write lock the reopen took stays when `keep_write`,
  // else it is lowered to the read lock.
  Result<void> catch_up_with_file(bool keep_write);
  // How many times the file was reopened so.
  std::uint64_t catch_ups() const { return catch_ups_; }
  // Statements in progress of the outermost calls (the lock spans).
  std::uint32_t& lock_span_depth() { return lock_span_depth_; }
  // Whether a writer must hold the file exclusively rather than reserved:
  // locking_mode exclusive, or an attached file whose commit must go with
  // the main one's.
  bool writers_take_exclusive() const;
  // Whether the database lives in a file other processes may open.
  bool shares_files() const { return on_disk(); }

 private:
  std::uint64_t frames_ = 1024;
  std::uint64_t catch_ups_ = 0;
  std::uint32_t lock_span_depth_ = 0;
};

}  // namespace qv::engine
