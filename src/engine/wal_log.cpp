#include "engine/wal_log.h"

#include <vector>

#include "tree/leaf/read.h"

namespace qv::engine {
namespace {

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

// The values of a tagged encoding, borrowing from its bytes.
Result<std::vector<tree::Datum>> decode(ByteSpan bytes) {
  std::vector<tree::Datum> values;
  while (!bytes.empty()) {
    QV_TRY(tree::DecodedDatum d, tree::Datum::decode_tagged(bytes));
    values.push_back(d.datum);
    bytes = bytes.subspan(d.taken);
  }
  return values;
}

}  // namespace

Result<std::uint64_t> WalLog::log(const wal::Record& record) {
  QV_TRY(txn::LogSession session, txn_->log_session());
  return txn::log(session, record);
}

Result<void> WalLog::undo(std::uint64_t tree, std::span<const tree::Datum> key, std::optional<tree::OwnedRow> old_row) {
  if (!keeps_) return {};
  std::optional<ByteVec> before;
  if (old_row) before = encode(*old_row);
  txn_->record_undo(tree, encode(key), std::move(before));
  return {};
}

Result<void> WalLog::undo_from_page(std::uint64_t tree, std::span<const tree::Datum> key, tree::SharedImage image,
                                    std::uint32_t kind, std::uint32_t index) {
  if (!keeps_) return {};
  QV_TRY(tree::OwnedRow old_row, tree::leaf::row_from_page(*image, kind, index));
  txn_->record_undo(tree, encode(key), encode(old_row));
  return {};
}

Result<void> TreeRestore::restore(const txn::UndoChange& change) {
  tree::PagedTree* tree = find_(change.tree);
  if (!tree) return {};
  if (change.before) {
    QV_TRY(std::vector<tree::Datum> row, decode(*change.before));
    QV_TRY(bool stored, tree->put(*db_, log_, row));
    (void)stored;
    return {};
  }
  QV_TRY(std::vector<tree::Datum> key, decode(change.key));
  QV_TRY(std::optional<tree::OwnedRow> old, tree->delete_key(*db_, log_, key));
  (void)old;
  return {};
}

}  // namespace qv::engine
