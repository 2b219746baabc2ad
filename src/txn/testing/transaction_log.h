#pragma once
// The versioned store's tree log as tests make it: undo is dropped unless
// a test asks for it to be kept.

#include "txn/transaction_log.h"

namespace qv::txn::testing {

class TransactionLog final : public txn::TransactionLog {
 public:
  enum class Undo { Drop, Keep };
  explicit TransactionLog(Transaction& txn, Undo undo = Undo::Drop) : txn::TransactionLog(txn, undo == Undo::Keep) {}
};

}  // namespace qv::txn::testing
