#pragma once
// TransactionLog: a tree log over one transaction of the versioned store.
// Every tree change is logged through the transaction and, while undo is
// kept, the key and earlier row of each change go into the transaction's
// undo list as tagged bytes (row_undo.h), named by the stored tree id. The
// engine's batches and the tests' trees log through it alike.

#include <cstdint>
#include <optional>
#include <span>

#include "tree/tree_log.h"
#include "txn/versioned_store.h"

namespace qv::txn {

class TransactionLog : public tree::TreeLog {
 public:
  explicit TransactionLog(Transaction& txn, bool keep_undo = true) : txn_(&txn), keeps_(keep_undo) {}
  Result<std::uint64_t> log(const wal::Record& record) override { return txn_->log(record); }
  bool is_logging() const override { return keeps_; }
  bool keeps_records() const override { return txn_->keeps_log_records(); }
  void expect_undo(std::size_t) override {}
  Result<void> undo(std::uint64_t tree, std::span<const tree::Datum> key,
                    std::optional<tree::OwnedRow> old_row) override;
  Result<void> undo_from_page(std::uint64_t tree, std::span<const tree::Datum> key, tree::SharedImage image,
                              std::uint32_t kind, std::uint32_t index) override;
  Result<void> undo_removed(std::uint64_t tree, const tree::RemovedRows& rows) override;

 private:
  Transaction* txn_;
  bool keeps_;
};

}  // namespace qv::txn
