#pragma once
// ImportedDatabase: the engine state of one open database. It owns the
// file's storage (the page store and its log under a transaction layer), the
// catalog tree and its entries, the open trees and their layouts by stored
// tree id, the catalog snapshot the binder sees, the running batch, the plan
// cache, the settings and the change counters. It is the executor's tree
// catalog; writes go through a WriteView it lends for one statement.
//
// One thread uses a state at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.h"
#include "base/result.h"
#include "catalog/schema_entry.h"
#include "catalog/snapshot.h"
#include "exec/physical/catalog.h"
#include "pool/file.h"
#include "scalar/user_function_body.h"
#include "sql/authorizer.h"
#include "sql/bind_rules.h"
#include "sql/function_registry.h"
#include "tree/tree.h"
#include "txn/engine.h"
#include "vfs/contract.h"

namespace qv::engine {

struct CompiledStatement;
class PlanCache;
namespace vtab {
struct Modules;
struct ModuleStageNanos;
}

// The settings statements consult, shared by every connection of a database.
struct EngineSettings {
  Limits limits;
  bool foreign_keys = false;
  bool query_only = false;
};

// The change counters of the session.
struct SessionCounters {
  std::int64_t last_insert_rowid = 0;
  std::int64_t changes = 0;        // rows the last write statement changed
  std::int64_t total_changes = 0;  // rows every write statement changed
};

// The open transaction: the explicit batch (BEGIN) or the implicit one a
// write statement opens and its own end commits. Statements nested inside
// another (a CREATE TABLE AS SELECT's insert, the engine's own SQL) join it.
struct BatchState {
  std::optional<txn::Transaction> txn;
  bool explicit_batch = false;
  std::uint32_t access_depth = 0;   // statements in progress
  std::uint64_t next_mark = 0;      // names the statement marks
  bool catalog_written = false;     // the batch changed the catalog: an undo reloads it
  std::set<std::string> deferred_checks;  // foreign-key checks that wait for COMMIT
};

// One open tree with its layout.
struct OpenTree {
  std::unique_ptr<tree::PagedTree> tree;
  std::shared_ptr<const exec::TreeLayout> layout;
};

// A function the application registered: its name folded to ASCII lower
// case, its argument count (-1: any), its flag word (sql::ExternalFunction's
// bits) and its body, a scalar's or an aggregate's.
struct UserFunction {
  std::string name;
  std::int32_t arity = -1;
  std::uint32_t flags = 0;
  expr::tree::ScalarBody scalar;
  expr::tree::AggregateBody aggregate;
};

// What the last open's log replay did; none when the open replayed nothing
// (a new database, or one in memory).
struct RecoveryReport {
  bool recovered = false;
  std::uint64_t records_scanned = 0;
  std::uint64_t records_applied = 0;
  std::uint64_t records_dropped = 0;         // named a tree the replay had no shape for
  std::uint64_t transactions_committed = 0;  // found in the log, not yet in the file
  std::uint64_t transactions_discarded = 0;  // never committed
};

struct OpenOptions {
  std::uint32_t page_size = 8192;
  std::uint64_t frames = 1024;
  wal::Synchronous synchronous = wal::Synchronous::Full;
  // Log bytes written since the last fold past which a commit folds the log.
  std::uint64_t fold_after_bytes = 4ull << 20;
};

class ImportedDatabase final : public exec::TreeCatalog {
 public:
  // A new database at the path, which must not exist.
  static Result<std::unique_ptr<ImportedDatabase>> create(VfsRef vfs, const DbPath& path, const OpenOptions& options);
  // The database at the path, created when there is no file (or an empty one).
  static Result<std::unique_ptr<ImportedDatabase>> open(VfsRef vfs, const DbPath& path, const OpenOptions& options);
  // A new database in memory.
  static Result<std::unique_ptr<ImportedDatabase>> in_memory(const OpenOptions& options);
  ~ImportedDatabase() override;
  ImportedDatabase(const ImportedDatabase&) = delete;
  ImportedDatabase& operator=(const ImportedDatabase&) = delete;

  // ---- the catalog
  const std::shared_ptr<const CatalogSnapshot>& catalog() const { return snapshot_; }
  std::int32_t schema_version() const { return schema_version_; }
  // Rebuilds the table definitions from the catalog entries, opens the trees
  // they name (keeping the handles of trees still named) and assembles a new
  // snapshot; the plan cache is emptied.
  Result<void> load_schemas();
  // Reads the catalog tree's entries afresh, then load_schemas.
  Result<void> reload_catalog();
  // The next stored tree id for a new table or index.
  std::uint64_t take_tree_id() { return next_tree_id_++; }
  // Inserts a catalog entry (logged in the batch); answers its entry id.
  Result<std::int64_t> insert_entry(const paged::SchemaEntry& entry);
  Result<void> delete_entry(std::int64_t id);
  const std::vector<std::pair<std::int64_t, paged::SchemaEntry>>& schema_entries() const { return entries_; }
  // A new empty tree of the layout, its root page logged whole; answers the root page.
  Result<std::uint64_t> make_empty_tree(std::uint64_t tree_id, const exec::BuiltLayout& layout);

  // ---- batches (batch.cpp)
  BatchState& batch() { return batch_; }
  // The running transaction, begun (as the implicit batch) when none runs.
  Result<txn::Transaction*> writing();
  bool in_explicit_batch() const { return batch_.explicit_batch; }
  Result<void> begin_batch();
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

  // ---- the pieces statements use
  EngineSettings& settings() { return settings_; }
  SessionCounters& counters() { return counters_; }
  PlanCache& plans() { return *plans_; }
  pool::Database& database() { return storage_->database(); }
  txn::Engine& storage() { return *storage_; }
  tree::PagedTree* open_tree(std::uint64_t tree_id);
  // Trees a DROP forgot in this batch: still reachable by undo until commit.
  tree::PagedTree* tree_for_undo(std::uint64_t tree_id);
  // Takes a tree out of the open set when its catalog entry goes.
  void forget_tree(std::uint64_t tree_id);
  bool memory() const { return memory_; }

  const std::optional<RecoveryReport>& recovery_report() const { return recovery_report_; }

  // ---- what the application adds to SQL (functions.cpp). Each empties the
  // plan cache, since statements bind against it.
  // flags: sql::ExternalFunction's kDirectOnly, kInnocuous, kDeterministic.
  // A function of the same name and argument count is replaced.
  void create_scalar_function(std::string_view name, std::int32_t arity, std::uint32_t flags,
                              expr::tree::ScalarBody body);
  void create_aggregate_function(std::string_view name, std::int32_t arity, std::uint32_t flags,
                                 expr::tree::AggregateBody body);
  // Whether a function of that name and argument count was there to remove.
  bool remove_function(std::string_view name, std::int32_t arity);
  // The functions as the binder sees them, in registration order.
  std::vector<sql::ExternalFunction> function_names() const;
  // A collation under the name (any case); one registered before under the
  // same name is replaced.
  Result<void> create_collation(std::string_view name, CollationComparator comparator);
  // The registered collations, each under its upper-cased name, in registration order.
  const std::vector<sql::RegisteredCollation>& collations() const { return collations_; }
  // The authorizer the binder asks; none allows everything.
  void set_authorizer(std::shared_ptr<sql::Authorizer> authorizer);
  sql::Authorizer& authorizer() const;
  // Whether compiled statements may be kept in the plan cache.
  bool statements_cacheable() const { return !authorizer_ || authorizer_->cacheable(); }

  // ---- TreeCatalog
  pool::Pool* pool_for(std::uint64_t tree_id) override;
  tree::PagedTree* tree(std::uint64_t tree_id) override { return open_tree(tree_id); }
  std::shared_ptr<const exec::TreeLayout> layout(std::uint64_t tree_id) override;
  expr::tree::ScalarBody user_scalar(std::string_view name, std::int32_t args) override;
  bool user_scalar_is_deterministic(std::string_view name, std::int32_t args) override;
  expr::tree::AggregateBody user_aggregate(std::string_view name, std::int32_t args) override;

 private:
  ImportedDatabase(VfsRef vfs, DbPath path, std::unique_ptr<txn::Engine> storage, bool memory);
  static Result<std::unique_ptr<ImportedDatabase>> make_new(VfsRef vfs, const DbPath& path, const OpenOptions& options,
                                                           bool memory);
  static Result<std::unique_ptr<ImportedDatabase>> open_existing(VfsRef vfs, const DbPath& path,
                                                                const OpenOptions& options);
  Result<void> attach_catalog_tree();
  Result<void> open_table_trees(const std::vector<sql::TableInfo>& tables);
  Result<void> release_dropped_trees(txn::Transaction& txn);
  void assemble(std::vector<sql::TableInfo> tables);
  Result<void> log_catalog_images();
  Result<void> apply_statistics(std::vector<sql::TableInfo>& tables);
  void add_function(UserFunction function);
  const UserFunction* find_function(std::string_view name, std::int32_t args, bool aggregate) const;

  VfsRef vfs_;
  DbPath path_;
  std::unique_ptr<txn::Engine> storage_;
  bool memory_ = false;
  bool closed_ = false;  // a commit poisoned the log
  std::uint64_t folded_at_ = 0;  // the log's next lsn after the last fold
  std::uint64_t fold_after_bytes_ = 0;
  std::unique_ptr<tree::PagedTree> catalog_tree_;
  std::shared_ptr<const exec::TreeLayout> catalog_layout_;
  std::vector<std::pair<std::int64_t, paged::SchemaEntry>> entries_;
  std::int64_t next_entry_id_ = 1;
  std::map<std::uint64_t, OpenTree> trees_;
  std::map<std::uint64_t, OpenTree> dropped_;
  std::uint64_t next_tree_id_ = 2;
  std::shared_ptr<const CatalogSnapshot> snapshot_;
  std::uint64_t snapshot_word_ = 0;
  std::int32_t schema_version_ = 0;
  BatchState batch_;
  std::unique_ptr<PlanCache> plans_;
  EngineSettings settings_;
  SessionCounters counters_;
  std::optional<RecoveryReport> recovery_report_;
  std::vector<UserFunction> functions_;
  std::vector<sql::RegisteredCollation> collations_;
  std::shared_ptr<sql::Authorizer> authorizer_;

  // ---- virtual tables (vtab/): the registry and the connected tables, and
  // the executor's reads of them.
 public:
  vtab::Modules& modules();
  // The calling thread's timings of writes through modules; recording clears them.
  vtab::ModuleStageNanos module_stage_nanos() const;
  void record_module_stages(bool on);
  Result<bool> virtual_cursor(const exec::TableInfo& table, const sql::AccessPath& access,
                              exec::physical::params::Params& params, const sql::ColumnUse& columns,
                              exec::ops::collect::Sink& sink) override;
  using exec::TreeCatalog::virtual_rows_supplied;
  Result<std::optional<exec::RowSet>> virtual_rows_supplied(const exec::VirtualCall& call,
                                                            std::span<const tree::OwnedDatum> arguments) override;

 private:
  std::shared_ptr<vtab::Modules> modules_;
};

}  // namespace qv::engine
