#pragma once
// DatabaseState: the engine state of one open database, and the executor's tree
// catalog (writes go through a WriteView it lends for one statement). It owns
// the file's storage (the page store and its log under the versioned store);
// each other part has a header under state/: opening.h (an open's options and
// report), cells.h (the first cells), settings.h, sessions.h and
// session_counters.h, batches.h and savepoints.h (the batch and its marks),
// catalog_trees.h and open_tree.h, attached.h (the attached and temporary
// databases), temp_triggers.h (the temporary triggers on their tables),
// registrations.h (what the application adds to SQL), imposters.h,
// build_stages.h (the last index build's stage times) and processes.h (what
// sharing the file with other processes keeps). One thread uses it at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "catalog/schema_entry.h"
#include "catalog/snapshot.h"
#include "engine/state/attached.h"
#include "engine/state/batches.h"
#include "engine/state/build_stages.h"
#include "engine/state/catalog_trees.h"
#include "engine/state/cells.h"
#include "engine/state/imposters.h"
#include "engine/state/opening.h"
#include "engine/state/parsed_tables.h"
#include "engine/state/processes.h"
#include "engine/state/registrations.h"
#include "engine/state/savepoints.h"
#include "engine/state/sessions.h"
#include "engine/state/settings.h"
#include "engine/state/temp_triggers.h"
#include "exec/catalog.h"
#include "pool/file.h"
#include "tree/tree.h"
#include "txn/versioned_store.h"
#include "vfs/contract.h"

namespace qv::engine {

class PlanCache;
namespace vtab {
struct Modules;
}

class DatabaseState final : public exec::TreeCatalog {
 public:
  // ---- opening (state.cpp): create makes a new database where there is no file;
  // open opens the one at the path, made when there is no file (or an empty one),
  // starting from the cells given (a deferred open makes them first).
  static Result<std::unique_ptr<DatabaseState>> create(VfsRef vfs, const DbPath& path, const OpenOptions& options);
  static Result<std::unique_ptr<DatabaseState>> open(VfsRef vfs, const DbPath& path, const OpenOptions& options,
                                                        EngineCells cells = fresh_engine_state());
  static Result<std::unique_ptr<DatabaseState>> in_memory(const OpenOptions& options);
  ~DatabaseState() override;
  DatabaseState(const DatabaseState&) = delete;
  DatabaseState& operator=(const DatabaseState&) = delete;
  const DbPath& path() const { return path_; }
  const VfsRef& file_system() const { return vfs_; }
  bool memory() const { return memory_; }
  bool read_only() const { return read_only_; }  // OpenOptions::read_only: every write is refused
  const std::optional<RecoveryReport>& recovery_report() const { return recovery_report_; }

  // ---- the catalog (state.cpp)
  const std::shared_ptr<const CatalogSnapshot>& catalog() const { return catalog_trees_.snapshot(); }
  CatalogTrees& catalog_trees() { return catalog_trees_; }
  const CatalogTrees& catalog_trees() const { return catalog_trees_; }
  const CatalogTrees::Entries& schema_entries() const { return catalog_trees_.entries(); }
  // The schema version of this database's header: raised by each statement
  // that changes its catalog, put back by ROLLBACK, written to the file by its folds.
  std::int32_t schema_version() { return static_cast<std::int32_t>(database().meta().schema_version); }
  // How many catalog entries were written, deleted or rewritten since opening.
  std::uint64_t catalog_writes() const { return catalog_writes_; }
  // The table definitions rebuilt from the catalog entries, the trees they name
  // opened (the handles of those still named kept), a new snapshot assembled and
  // the plan cache emptied; after a change in `changed`, its schemas, then these.
  Result<void> load_schemas();
  Result<void> load_schemas_after_change(DatabaseState& changed);
  Result<void> reload_catalog();  // the catalog tree's entries read afresh, then load_schemas
  std::uint64_t take_tree_id() { return next_tree_id_++; }  // for a new table or index
  // A catalog entry inserted (answering its entry id), deleted, or written
  // over the row of its id (schema/catalog_entry.cpp), each logged in the batch.
  Result<std::int64_t> insert_entry(const paged::SchemaEntry& entry);
  Result<void> delete_entry(std::int64_t id);
  Result<void> replace_entry(std::int64_t id, const paged::SchemaEntry& entry);
  // A new empty tree of the layout, its root page logged whole; answers the root page.
  Result<std::uint64_t> make_empty_tree(std::uint64_t tree_id, const exec::BuiltLayout& layout);

  // ---- the batch (batch.cpp; how it begins and ends: state/batches.h)
  BatchState& batch() { return batch_; }
  bool in_explicit_batch() const { return batch_.explicit_batch; }
  Result<txn::Transaction*> writing();  // the running transaction, begun (implicitly) when none runs
  Result<void> begin_batch(bool immediate = true);
  Result<void> commit_batch();
  Result<void> rollback_batch();
  // A mark before one statement (a position in the undo list of each of the
  // batch's transactions), undoing back to one, and dropping one and every newer.
  Result<std::string> mark_statement();
  Result<void> undo_to_mark(const std::string& mark);
  Result<void> release_mark(const std::string& mark);
  Result<void> refuse_if_closed() const;  // once a commit left the log unusable
  // SAVEPOINT, RELEASE and ROLLBACK TO (savepoints.cpp; what each does: savepoints.h).
  Result<void> savepoint(std::string_view name);
  Result<void> release(std::string_view name);
  Result<void> rollback_to(std::string_view name);
  const std::vector<SavepointMark>& savepoint_marks() const { return savepoints_.marks(); }

  // ---- folding the log into the file (batch.cpp, checkpoint.cpp). checkpoint_if_free
  // answers false when another process holds the file for writing or moved it on;
  // checkpoint_unless_busy (the application's) also when nothing of this connection's
  // is to fold and another process holds the file for writing.
  Result<void> checkpoint();
  Result<bool> checkpoint_if_free();
  Result<bool> checkpoint_unless_busy();
  bool nothing_to_fold() const;  // nothing logged since the last fold or a clean open, or only read
  // The free map as an open took it from a file a clean close left, without
  // settling it against the trees; none once taken, when the open settled it,
  // or when the storage was opened again since (VACUUM, another process's
  // changes). The first census of every page (maintenance/page_accounting.cpp)
  // gives back what this map held allocated and no tree uses: pages stranded
  // before the close, which the settle would have given back at the open.
  std::optional<pool::FreeMap> take_unsettled_free_map();

  // ---- attached and temporary databases (attach.cpp; ATTACH and DETACH: attach.h)
  AttachedDatabases& attached() { return attached_; }
  std::optional<std::uint64_t> database_index(std::string_view name) const;  // main 0, temp 1, attached 2.. (any case)
  std::size_t attached_count() const { return attached_.named().size(); }
  // The database of a slot (0 this one, 1 the current session's temporary
  // one), null when there is none; attached_at answers null for 0 too.
  DatabaseState* database_at(std::uint64_t slot);
  const DatabaseState* database_at(std::uint64_t slot) const;
  DatabaseState* attached_at(std::uint64_t slot);
  // The same for a statement that writes there: slot 1 makes the session's
  // temporary database when it has none; a slot with no database fails.
  Result<DatabaseState*> database_for_writing(std::uint64_t slot);
  std::vector<std::uint64_t> database_slots() const;  // those holding a database, ascending
  bool has_temp_database() const { return attached_.temp_of(sessions_.current()) != nullptr; }
  DatabaseState* owner_of_tree(std::uint64_t tree_id);  // the one whose tree a run-time id names

  // ---- sessions (state/sessions.h; use_session: attach.cpp)
  void use_session(std::uint64_t id);
  Sessions& sessions() { return sessions_; }
  const Sessions& sessions() const { return sessions_; }
  SessionCounters& counters() { return sessions_.counters(); }

  // ---- the pieces statements use
  EngineSettings& settings() { return settings_; }
  const EngineSettings& settings() const { return settings_; }
  PlanCache& plans() { return *plans_; }
  pool::Database& database() { return storage_->database(); }
  const pool::Database& database() const { return storage_->database(); }
  txn::VersionedStore& storage() { return *storage_; }
  bool holds_file() const { return storage_ != nullptr; }  // false once a failed reopen lost it
  // The tree of a run-time tree id: the catalog's, an open one, or one an attached
  // database lends; for an undo also one a DROP of the batch forgot.
  tree::PagedTree* open_tree(std::uint64_t tree_id);
  tree::PagedTree* tree_for_undo(std::uint64_t tree_id);
  BuildStages& build_stages() { return build_stages_; }
  Imposters& imposters() { return imposters_; }
  const Imposters& imposters() const { return imposters_; }
  vtab::Modules& modules();  // the virtual-table modules and connected tables (vtab/modules.cpp)
  // What the application adds to SQL (state/registrations.h; changed through functions.h).
  Registrations& registrations() { return registrations_; }
  const Registrations& registrations() const { return registrations_; }
  // As the binder sees them; good until the next registration.
  const std::vector<sql::ExternalFunction>& function_names() const;
  // VACUUM (vacuum/vacuum.cpp): the main database rebuilt and written back into its own file.
  Result<void> vacuum();

  // ---- other processes (processes/catch_up.cpp; the locks: processes/file_locks.h)
  // Reopens the file as a fresh open does, keeping the settings; refused
  // while the batch has written. The write lock the reopen took stays when
  // `keep_write`, else it is lowered to the read lock.
  Result<void> catch_up_with_file(bool keep_write);
  bool shares_files() const { return on_disk(); }  // lives in a file other processes may open
  OtherProcesses& processes() { return processes_; }

  // ---- TreeCatalog (state.cpp, functions.cpp, spill.cpp, virtual_reads.cpp, schema/, vtab/)
  pool::Pool* pool_for(std::uint64_t tree_id) override;
  tree::PagedTree* tree(std::uint64_t tree_id) override { return open_tree(tree_id); }
  std::shared_ptr<const exec::TreeLayout> layout(std::uint64_t tree_id) override;
  expr::tree::ScalarBody user_scalar(std::string_view name, std::int32_t args) override;
  bool user_scalar_is_deterministic(std::string_view name, std::int32_t args) override;
  expr::tree::AggregateBody user_aggregate(std::string_view name, std::int32_t args) override;
  bool case_sensitive_like() override { return settings_.case_sensitive_like; }
  std::vector<std::uint64_t> covering_candidates(std::uint64_t table_tree) override;  // smallest first
  std::shared_ptr<exec::spill::Spill> spill() override;  // on the database's file system
  Result<bool> virtual_cursor(const exec::TableInfo& table, const sql::AccessPath& access,
                              exec::physical::params::Params& params, const sql::ColumnUse& columns,
                              exec::ops::collect::Sink& sink) override;
  using exec::TreeCatalog::virtual_rows_supplied;
  Result<std::optional<exec::RowSet>> virtual_rows_supplied(const exec::VirtualCall& call,
                                                            std::span<const tree::OwnedDatum> arguments) override;
  Result<std::optional<std::vector<std::int64_t>>> vector_candidates(std::string_view index, std::uint64_t table_tree,
                                                                     const Value& query, std::uint64_t k) override;

 private:
  // The steps of an open and of a schema load (state.cpp).
  DatabaseState(VfsRef vfs, DbPath path, std::unique_ptr<txn::VersionedStore> storage, bool memory, EngineCells cells);
  static Result<std::unique_ptr<DatabaseState>> make_new(VfsRef vfs, const DbPath& path, const OpenOptions& options,
                                                           bool memory, EngineCells cells = fresh_engine_state());
  static Result<std::unique_ptr<DatabaseState>> open_existing(VfsRef vfs, const DbPath& path,
                                                                const OpenOptions& options,
                                                                EngineCells cells = fresh_engine_state());
  static Result<std::unique_ptr<DatabaseState>> open_read_only(VfsRef vfs, const DbPath& path,
                                                                 const OpenOptions& options, EngineCells cells);
  Result<void> attach_catalog_tree();
  // A reader's catch-up that replays only the log's records past where the
  // last one ended, onto the same pool and trees (processes/catch_up.cpp).
  // False, with nothing changed, when the full reopen is needed instead.
  Result<bool> catch_up_in_place(bool had_txn);
  // After a reader's catch-up (`resumable`): where the next one may resume,
  // the first record of the oldest transaction its replay left unfinished
  // (`unfinished_from`: lsn, segment sequence) or else the log's end.
  void note_replayed_to(bool resumable, std::optional<std::pair<std::uint64_t, std::uint64_t>> unfinished_from);
  Result<void> open_table_trees(const std::vector<sql::TableInfo>& tables);
  void assemble(std::vector<sql::TableInfo> tables, std::vector<DatabaseCatalog> attached);
  // The batch's steps (batch.cpp, attach.cpp).
  Result<void> set_mark(const std::string& undo_name);
  Result<void> commit_transaction();
  Result<void> fold_when_due();
  Result<void> commit_attached(bool journal);
  void close_with_attached();
  // The close's fold, which marks the file as closed clean.
  void fold_at_close();
  bool on_disk() const;
  // The attached databases and their catalogs (attach.cpp).
  Result<DatabaseState*> make_temp_database();
  std::pair<DatabaseState*, std::uint64_t> foreign_tree(std::uint64_t tree_id);
  Result<std::vector<DatabaseCatalog>> attached_catalogs();
  Result<DatabaseCatalog> catalog_of(AttachedDatabases::Database& a, std::uint64_t slot);
  // VACUUM's steps (vacuum/vacuum.cpp).
  Result<void> write_back_rebuilt(const DbPath& rebuilt);
  Result<void> reopen_in_place();

  Imposters imposters_;
  VfsRef vfs_;
  DbPath path_;
  std::unique_ptr<txn::VersionedStore> storage_;
  bool memory_ = false;
  bool memory_vfs_ = false;       // vfs_ keeps its files in memory: asked once, at the open
  bool closed_ = false;           // a commit poisoned the log
  bool read_only_ = false;        // OpenOptions::read_only
  bool connects_modules_ = true;  // OpenOptions::connects_modules
  std::uint64_t folded_at_ = 0;   // the log's next lsn after the last fold
  std::optional<pool::FreeMap> unsettled_free_map_;
  const pool::Database* unsettled_for_ = nullptr;  // the storage the map was taken from
  std::uint64_t fold_after_bytes_ = 0;
  CatalogTrees catalog_trees_;
  ParsedTables parsed_tables_;  // the catalog's statements as last parsed (load_schemas, catch-ups)
  std::int64_t next_entry_id_ = 1;
  std::uint64_t next_tree_id_ = 2;
  std::uint64_t snapshot_word_ = 0;
  std::uint64_t catalog_writes_ = 0;
  BatchState batch_;
  std::unique_ptr<PlanCache> plans_;
  EngineSettings settings_;
  Sessions sessions_;
  std::optional<RecoveryReport> recovery_report_;
  Registrations registrations_;
  SavepointStack savepoints_;
  TempTriggers temp_triggers_;
  AttachedDatabases attached_;
  BuildStages build_stages_;
  std::shared_ptr<vtab::Modules> modules_;
  OtherProcesses processes_;
};

}  // namespace qv::engine
