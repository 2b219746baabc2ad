#pragma once
// A test double for rolling trees back through the real log: the undo sink
// that puts undone rows back into their trees. It writes through a tree log
// of the rolling-back transaction, so each restore reaches the log as a redo
// record of its own and recovery meets every page as the rollback left it.

#include <cstdint>
#include <map>

#include "pool/file.h"
#include "tree/tree.h"
#include "tree/tree_log.h"
#include "txn/undo.h"

namespace qv::txn::testing {

// Restores undone rows into the trees it was given: the row before the change
// is put back, or the key the change created is deleted.
class TreeUndo final : public UndoSink {
 public:
  // `log` logs through the rolling-back transaction and keeps no undo.
  TreeUndo(pool::Database& db, tree::TreeLog& log) : db_(&db), log_(&log) {}
  void add(tree::PagedTree& tree) { trees_[tree.tree_id()] = &tree; }
  Result<void> restore(const UndoChange& change) override;

 private:
  pool::Database* db_;
  tree::TreeLog* log_;
  std::map<std::uint64_t, tree::PagedTree*> trees_;
};

}  // namespace qv::txn::testing
