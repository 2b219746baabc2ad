/*
 * Turns a row change into an undo entry on the transaction, with the key and the earlier row as
 * tagged bytes, or does nothing when the log was made to drop undo.
 */
#include "txn/testing/transaction_log.h"

#include "tree/leaf/read.h"

namespace qv::txn::testing {
namespace {

// No count precedes the values: decode_undo_values reads them until the bytes run out.
ByteVec encode(std::span<const tree::Datum> values) {
  ByteVec out;
  for (const tree::Datum& d : values) d.encode_tagged(out);
  return out;
}

ByteVec encode(const tree::OwnedRow& row) {
  ByteVec out;
  for (const tree::OwnedDatum& d : row) d.view().encode_tagged(out);
  return out;
}

}  // namespace

Result<void> TransactionLog::undo(std::uint64_t tree, std::span<const tree::Datum> key,
                                  std::optional<tree::OwnedRow> old_row) {
  if (!keeps_) return {};
  // Stays without a value when the change created the row.
  std::optional<ByteVec> before;
  if (old_row) before = encode(*old_row);
  txn_->record_undo(tree, encode(key), std::move(before));
  return {};
}

Result<void> TransactionLog::undo_from_page(std::uint64_t tree, std::span<const tree::Datum> key,
                                            tree::SharedImage image, std::uint32_t kind, std::uint32_t index) {
  if (!keeps_) return {};
  // A row that cannot be read ends the call before anything is recorded.
  QV_TRY(tree::OwnedRow old_row, tree::leaf::row_from_page(*image, kind, index));
  txn_->record_undo(tree, encode(key), encode(old_row));
  return {};
}

}  // namespace qv::txn::testing
