/*
 * Hands the undo of tree changes to the row_undo recorders for the one transaction the log serves,
 * and merely reports success when undo is not kept.
 */
#include "txn/transaction_log.h"

#include "txn/row_undo.h"

namespace qv::txn {

Result<void> TransactionLog::undo(std::uint64_t tree, std::span<const tree::Datum> key,
                                  std::optional<tree::OwnedRow> old_row) {
  if (keeps_) record_row_undo(*txn_, tree, key, old_row);
  return {};
}

Result<void> TransactionLog::undo_removed(std::uint64_t tree, const tree::RemovedRows& rows) {
  if (keeps_) record_removed_rows_undo(*txn_, tree, rows);
  return {};
}

Result<void> TransactionLog::undo_from_page(std::uint64_t tree, std::span<const tree::Datum> key,
                                            tree::SharedImage image, std::uint32_t kind, std::uint32_t index) {
  // Leaving here keeps the image untouched: it is dereferenced only when undo is kept.
  if (!keeps_) return {};
  return record_row_undo_from_page(*txn_, tree, key, *image, kind, index);
}

}  // namespace qv::txn
