#pragma once
// The whole storage stack as an embedder assembles it today: a txn::VersionedStore
// over one database file and its segmented log, holding one PagedTree.
//
// Opening runs the writer's open sequence (txn/open_sequence.h) with the
// replay of the one tree and the pages it uses, then assembles the store
// over it.
//
// A stack holds the data file's write lock from its open (or creation) to
// its end, as an embedder that alone writes the file does: the pool writes
// pages back whenever it evicts, and the store's transactions take no lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "tree/tree.h"
#include "txn/versioned_store.h"
#include "wal/recover.h"

namespace qv::txn::testing {

struct TreeSpec {
  std::uint64_t id = 9;
  std::vector<tree::ColumnSpec> layout;
  std::size_t key_columns = 1;
};

// Blob key, Int64 number, Blob value.
std::vector<tree::ColumnSpec> key_number_value_layout();

// What the last open's recovery reported (the kept segment is not kept here).
struct RecoveryCounts {
  std::uint64_t end_lsn = 0;
  std::uint64_t end_sequence = 0;
  std::uint64_t records_scanned = 0;
  std::uint64_t records_applied = 0;
  std::uint64_t transactions_committed = 0;
  std::uint64_t transactions_discarded = 0;
  std::uint64_t pages_claimed = 0;
  std::uint64_t pages_freed = 0;
};

class Stack {
 public:
  // A new file holding one empty tree, committed and checkpointed.
  static Result<Stack> create(VfsRef vfs, const DbPath& path, const StoreOptions& options, TreeSpec tree);
  // Recovers an existing file whose tree has its root at `root` and opens it.
  // A failing step keeps its code; its detail names the step.
  static Result<Stack> open(VfsRef vfs, const DbPath& path, const StoreOptions& options, TreeSpec tree,
                            std::uint64_t root);

  VersionedStore& engine() { return *engine_; }
  pool::Database& db() { return engine_->database(); }
  tree::PagedTree& tree() { return *tree_; }
  std::uint64_t root() const { return tree_->root(); }
  const RecoveryCounts& recovery() const { return recovery_; }

 private:
  Stack(std::unique_ptr<VersionedStore> engine, tree::PagedTree tree, RecoveryCounts recovery)
      : engine_(std::move(engine)), tree_(std::move(tree)), recovery_(recovery) {}

  std::unique_ptr<VersionedStore> engine_;
  std::optional<tree::PagedTree> tree_;
  RecoveryCounts recovery_;
};

}  // namespace qv::txn::testing
