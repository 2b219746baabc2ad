#pragma once
// WriteView: the engine's write target for one INSERT, UPDATE or DELETE. It
// lends the open trees with the database and the running transaction's log,
// counts the statement's changes, and keeps the foreign-key checks the
// statement defers to its end.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/state.h"
#include "engine/vtab/followers.h"
#include "engine/wal_log.h"
#include "exec/write_target.h"

namespace qv::engine {

class WriteView final : public exec::dml::WriteTarget, public exec::dml::Trees {
 public:
  WriteView(DatabaseState& db, txn::Transaction& txn) : db_(&db), log_(txn) {}

  Result<exec::dml::WriteParts> parts_for(std::uint32_t tree_id) override;
  std::shared_ptr<const exec::TreeLayout> layout(std::uint32_t tree_id) override { return db_->layout(tree_id); }
  void add_changes(std::uint32_t count) override;
  void set_last_insert_rowid(std::int64_t rowid) override { last_insert_rowid_ = rowid; }
  exec::dml::Counters counters() override;
  bool defer_key_check(std::string_view identity, bool top_level) override;
  void set_immediate_key_checks(bool on) override { immediate_ = on; }
  exec::TreeCatalog& catalog() override { return *db_; }
  bool captures(std::uint32_t tree_id) override { return vtab::is_followed(*db_, tree_id); }
  void capture(exec::dml::CapturedChange change) override { captured_.push_back(std::move(change)); }
  Result<void> defer_module_write(exec::dml::ModuleWrite request) override;
  bool recursive_triggers() override { return db_->settings().recursive_triggers; }

  const tree::PagedTree* get(std::uint32_t tree_id) override { return db_->open_tree(tree_id); }
  tree::PagedTree* get_mut(std::uint32_t tree_id) override { return db_->open_tree(tree_id); }

  // What the statement leaves for its end: the rows it changed, the number
  // of times changes were added, and the rowid of its last insert.
  struct ChangeCounts {
    std::int64_t changes = 0;
    std::int64_t writes = 0;
    std::optional<std::int64_t> last_insert_rowid;
  };
  ChangeCounts change_counts() const { return {changes_, writes_, last_insert_rowid_}; }
  std::int64_t changes() const { return changes_; }
  std::optional<std::int64_t> last_insert_rowid() const { return last_insert_rowid_; }
  const std::vector<std::string>& deferred_checks() const { return deferred_; }
  // The writes into virtual tables that triggers asked for, in order.
  std::vector<exec::dml::ModuleWrite> take_module_writes() { return std::move(module_writes_); }
  // The row changes of followed tables, in the order they were made.
  std::vector<exec::dml::CapturedChange> take_captured() { return std::move(captured_); }

 private:
  DatabaseState* db_;
  WalLog log_;
  std::int64_t changes_ = 0;  // both saturate at the largest signed 64-bit value
  std::int64_t writes_ = 0;
  std::optional<std::int64_t> last_insert_rowid_;
  bool immediate_ = false;
  std::vector<std::string> deferred_;
  // The logs of the attached databases the statement writes, each over its
  // database's own transaction.
  struct AttachedLog {
    txn::Transaction* txn = nullptr;
    std::unique_ptr<WalLog> log;
  };
  std::map<DatabaseState*, AttachedLog> attached_logs_;
  std::vector<exec::dml::ModuleWrite> module_writes_;
  std::vector<exec::dml::CapturedChange> captured_;
};

}  // namespace qv::engine
