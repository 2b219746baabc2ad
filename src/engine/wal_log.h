#pragma once
// The engine's tree log: every tree change is logged through the running
// batch's transaction, and while undo is kept the key and earlier row of each
// change go into the transaction's undo list as tagged bytes, named by the
// stored tree id. Undoing puts rows back through the same logged write path
// (the restores are records of the rolling-back transaction, so recovery
// meets every page as the undo left it).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "pool/file.h"
#include "tree/tree.h"
#include "tree/tree_log.h"
#include "txn/versioned_store.h"
#include "txn/logging.h"
#include "txn/undo.h"

namespace qv::engine {

class WalLog final : public tree::TreeLog {
 public:
  explicit WalLog(txn::Transaction& txn, bool keep_undo = true) : txn_(&txn), keeps_(keep_undo) {}
  Result<std::uint64_t> log(const wal::Record& record) override;
  bool is_logging() const override { return keeps_; }
  void expect_undo(std::size_t) override {}
  Result<void> undo(std::uint64_t tree, std::span<const tree::Datum> key,
                    std::optional<tree::OwnedRow> old_row) override;
  Result<void> undo_from_page(std::uint64_t tree, std::span<const tree::Datum> key, tree::SharedImage image,
                              std::uint32_t kind, std::uint32_t index) override;

 private:
  txn::Transaction* txn_;
  bool keeps_;
};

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
