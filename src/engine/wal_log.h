#pragma once
// The engine's tree log is the versioned store's (txn/transaction_log.h):
// every tree change is logged through the running batch's transaction, and
// while undo is kept the key and earlier row of each change go into its undo
// list. Undoing puts rows back through the same logged write path (the
// restores are records of the rolling-back transaction, so recovery meets
// every page as the undo left it).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "pool/file.h"
#include "tree/tree.h"
#include "tree/tree_log.h"
#include "txn/transaction_log.h"
#include "txn/versioned_store.h"
#include "txn/logging.h"
#include "txn/undo.h"

namespace qv::engine {

// The batches log through the versioned store's tree log.
using WalLog = txn::TransactionLog;

// Puts undone rows back into the trees `find` gives by stored tree id, dropped
// trees included, logging each restore through the transaction. A change of
// a tree that is gone altogether (created and dropped in the batch) has
// nothing to go back to and is passed over.
class TreeRestore final : public txn::UndoSink {
 public:
  TreeRestore(pool::Database& db, txn::Transaction& txn, std::function<tree::PagedTree*(std::uint64_t)> find)
      : db_(&db), log_(txn, false), find_(std::move(find)) {}
  Result<void> restore(const txn::UndoChange& change) override;

 private:
  pool::Database* db_;
  WalLog log_;
  std::function<tree::PagedTree*(std::uint64_t)> find_;
};

}  // namespace qv::engine
