#pragma once
// A database for write-statement tests, playing the engine: tables and every
// index with a tree of its own on a memory file system, a write target over
// them, and a change log that keeps the before-image of every change so that
// a failed statement is undone as its error's unwind kind says. Statements
// are parsed, bound, keyed through an ordinary planned SELECT and handed to
// the write entries.

#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/snapshot.h"
#include "sql/bound/bound_statement.h"
#include "exec/write_target.h"
#include "exec/write/write.h"
#include "exec/testing/sql_harness.h"
#include "tree/removed_rows.h"
#include "tree/testing/tree_fixture.h"

namespace qv::exec::testing {

// Keeps the undo of every change; rolling back to a mark restores the rows.
// The rows one change removed from a leaf stay one entry in their packed
// encoding, as the engine's transaction log keeps them.
class UndoLog final : public tree::TreeLog {
 public:
  Result<std::uint64_t> log(const wal::Record& record) override;
  bool is_logging() const override { return !restoring_; }
  void expect_undo(std::size_t) override {}
  Result<void> undo(std::uint64_t tree, std::span<const Datum> key, std::optional<OwnedRow> old_row) override;
  Result<void> undo_from_page(std::uint64_t tree, std::span<const Datum> key, tree::SharedImage image,
                              std::uint32_t kind, std::uint32_t index) override;
  Result<void> undo_removed(std::uint64_t tree, const tree::RemovedRows& rows) override;

  std::size_t mark() const { return entries_.size(); }
  Result<void> roll_back_to(std::size_t mark, pool::Database& db, const std::map<std::uint64_t, tree::PagedTree*>& trees);

 private:
  struct Entry {
    std::uint64_t tree = 0;
    OwnedRow key;
    std::optional<OwnedRow> old_row;
    std::unique_ptr<tree::RemovedRows> removed;  // several rows, restored newest first
  };
  Result<void> restore(const Entry& entry, pool::Database& db, tree::PagedTree& tree);
  std::vector<Entry> entries_;
  std::uint64_t next_ = 0;
  bool restoring_ = false;
};

class DmlHarness final : public dml::WriteTarget, public dml::Trees {
 public:
  explicit DmlHarness(const std::vector<std::string>& creates, std::uint32_t page_size = 8192);

  struct Output {
    std::vector<OwnedRow> rows;  // a SELECT's rows or a write's RETURNING rows
    std::int64_t changes = 0;
  };
  // One statement; a failed one is undone by its unwind kind.
  Result<Output> exec(std::string_view sql);
  // Parses and binds one statement against the harness's schema.
  Result<sql::BoundStatement> bind(std::string_view sql);
  physical::params::Params& params() { return params_; }
  // The bulk road: rows built in memory, then the trees written from them;
  // none when the statement or the target does not qualify (the rows are
  // then left for the row road).
  Result<std::optional<dml::WriteOutcome>> bulk_insert(const sql::BoundInsert& insert,
                                                       std::optional<std::vector<OwnedRow>>& rows);
  // How many INSERTs took the bulk road.
  std::size_t bulk_runs() const { return bulk_runs_; }
  // Gives a table a new layout object, equal to the old, as the engine does
  // after a change of the table's schema.
  void renew_layout(std::uint32_t root);
  // Every row of a table or index tree, in key order.
  Result<std::vector<OwnedRow>> tree_rows(std::uint32_t root);
  const CatalogSnapshot& schema() const { return schema_; }
  std::int64_t last_insert_rowid() const { return last_insert_rowid_.value_or(0); }
  std::vector<std::string> deferred_checks;

  // ---- WriteTarget
  Result<dml::WriteParts> parts_for(std::uint32_t tree_id) override;
  std::shared_ptr<const TreeLayout> layout(std::uint32_t tree_id) override { return catalog_.layout(tree_id); }
  void add_changes(std::uint32_t count) override;
  void set_last_insert_rowid(std::int64_t rowid) override { last_insert_rowid_ = rowid; }
  dml::Counters counters() override { return {changes_, total_, last_insert_rowid_}; }
  bool defer_key_check(std::string_view identity, bool top_level) override;
  void set_immediate_key_checks(bool on) override { immediate_ = on; }
  TreeCatalog& catalog() override { return catalog_; }
  bool captures(std::uint32_t tree_id) override { return captured.contains(tree_id); }
  void capture(dml::CapturedChange change) override { changes.push_back(std::move(change)); }
  // Trees whose changes the session captures, the changes of the last write
  // in their order, and its outcome.
  std::set<std::uint32_t> captured;
  std::vector<dml::CapturedChange> changes;
  dml::WriteOutcome last_outcome;
  Result<void> defer_module_write(dml::ModuleWrite request) override {
    module_writes.push_back(std::move(request));
    return {};
  }
  std::vector<dml::ModuleWrite> module_writes;
  bool recursive_triggers() override { return recursive_triggers_; }
  // ---- Trees
  const tree::PagedTree* get(std::uint32_t tree_id) override { return get_mut(tree_id); }
  tree::PagedTree* get_mut(std::uint32_t tree_id) override;

 private:
  tree::testing::TreeFixture fixture_;
  UndoLog log_;
  CatalogSnapshot schema_;
  TestCatalog catalog_;
  physical::params::Params params_;
  std::int64_t changes_ = 0;
  std::int64_t total_ = 0;
  std::optional<std::int64_t> last_insert_rowid_;
  bool immediate_ = false;
  bool foreign_keys_ = false;
  bool recursive_triggers_ = false;
  std::size_t bulk_runs_ = 0;


  std::map<std::uint64_t, tree::PagedTree*> all_trees();
};

}  // namespace qv::exec::testing
