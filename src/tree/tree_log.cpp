#include "tree/tree_log.h"

#include "tree/leaf/read.h"

namespace qv::tree {

Result<std::uint64_t> CountingLog::log(const wal::Record&) {
  counter_ = counter_ > UINT64_MAX - 8 ? UINT64_MAX : counter_ + 8;
  return counter_;
}

Result<void> CountingLog::undo_from_page(std::uint64_t, std::span<const Datum>, SharedImage image, std::uint32_t kind,
                                         std::uint32_t index) {
  if (!image) return {};
  QV_TRY(OwnedRow row, leaf::row_from_page(*image, kind, index));
  (void)row;
  return {};
}

}  // namespace qv::tree
