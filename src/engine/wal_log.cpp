#include "engine/wal_log.h"

#include <vector>

#include "txn/row_undo.h"

namespace qv::engine {

Result<std::uint64_t> WalLog::log(const wal::Record& record) {
  QV_TRY(txn::LogSession session, txn_->log_session());
  return txn::log(session, record);
}

Result<void> WalLog::undo(std::uint64_t tree, std::span<const tree::Datum> key, std::optional<tree::OwnedRow> old_row) {
  if (keeps_) txn::record_row_undo(*txn_, tree, key, old_row);
  return {};
}

Result<void> WalLog::undo_from_page(std::uint64_t tree, std::span<const tree::Datum> key, tree::SharedImage image,
                                    std::uint32_t kind, std::uint32_t index) {
  if (!keeps_) return {};
  return txn::record_row_undo_from_page(*txn_, tree, key, *image, kind, index);
}

Result<void> TreeRestore::restore(const txn::UndoChange& change) {
  tree::PagedTree* tree = find_(change.tree);
  if (!tree) return {};
  if (change.before) {
    QV_TRY(std::vector<tree::Datum> row, txn::decode_undo_values(*change.before));
    QV_TRY(bool stored, tree->put(*db_, log_, row));
    (void)stored;
    return {};
  }
  QV_TRY(std::vector<tree::Datum> key, txn::decode_undo_values(change.key));
  QV_TRY(std::optional<tree::OwnedRow> old, tree->delete_key(*db_, log_, key));
  (void)old;
  return {};
}

}  // namespace qv::engine
