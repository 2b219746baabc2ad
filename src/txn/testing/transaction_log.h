#pragma once
// A tree log for tests that logs every record through a transaction of the
// engine and, when asked, keeps the undo of every row change in it as the
// key and row bytes in the tagged encoding.

#include <cstdint>
#include <optional>
#include <span>

#include "tree/tree_log.h"
#include "txn/versioned_store.h"

namespace qv::txn::testing {

class TransactionLog final : public tree::TreeLog {
 public:
  enum class Undo { Drop, Keep };
  explicit TransactionLog(Transaction& txn, Undo undo = Undo::Drop) : txn_(&txn), keeps_(undo == Undo::Keep) {}
  Result<std::uint64_t> log(const wal::Record& record) override { return txn_->log(record); }
  bool is_logging() const override { return keeps_; }
  void expect_undo(std::size_t) override {}
  Result<void> undo(std::uint64_t tree, std::span<const tree::Datum> key,
                    std::optional<tree::OwnedRow> old_row) override;
  Result<void> undo_from_page(std::uint64_t tree, std::span<const tree::Datum> key, tree::SharedImage image,
                              std::uint32_t kind, std::uint32_t index) override;

 private:
  Transaction* txn_;
  bool keeps_;
};

}  // namespace qv::txn::testing
