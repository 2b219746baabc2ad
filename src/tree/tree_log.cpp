/*
 * Turns a batch of removed rows into one undo per row, and gives the counting log its numbering
 * and its check of page rows.
 */
#include "tree/tree_log.h"

#include <vector>

#include "tree/leaf/read.h"

namespace qv::tree {

Result<void> TreeLog::undo_removed(std::uint64_t tree, const RemovedRows& rows) {
  std::vector<Datum> key;
  std::vector<Datum> row;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    QV_TRY_VOID(decode_tagged_values(rows.key(i), key));
    QV_TRY_VOID(rows.row_values(i, row));
    OwnedRow owned;
    owned.reserve(row.size());
    for (const Datum& d : row) owned.push_back(OwnedDatum::from_datum(d));
    QV_TRY_VOID(undo(tree, key, std::move(owned)));
  }
  return {};
}

Result<std::uint64_t> CountingLog::log(const wal::Record&) {
  // Saturates instead of wrapping: 16 becomes 24, but anything above UINT64_MAX - 8 becomes
  // UINT64_MAX.
  counter_ = counter_ > UINT64_MAX - 8 ? UINT64_MAX : counter_ + 8;
  return counter_;
}

Result<void> CountingLog::undo_from_page(std::uint64_t, std::span<const Datum>, SharedImage image, std::uint32_t kind,
                                         std::uint32_t index) {
  if (!image) return {};
  // Decoded only so that an unreadable row fails here; the result is dropped.
  QV_TRY(OwnedRow row, leaf::row_from_page(*image, kind, index));
  (void)row;
  return {};
}

}  // namespace qv::tree
