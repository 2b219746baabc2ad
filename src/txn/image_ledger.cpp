/*
 * Tracks each page's highest image lsn, which counts only at or past a redo point that never moves
 * back.
 */
#include "txn/image_ledger.h"

#include <algorithm>

namespace qv::txn {

bool ImageLedger::covers(std::uint64_t page) const {
  const auto it = images_.find(page);
  return it != images_.end() && it->second >= redo_lsn_;
}

void ImageLedger::note(std::uint64_t page, std::uint64_t lsn) {
  auto [it, fresh] = images_.try_emplace(page, lsn);
  if (!fresh) it->second = std::max(it->second, lsn);
}

void ImageLedger::advance(std::uint64_t redo_lsn) {
  redo_lsn_ = std::max(redo_lsn_, redo_lsn);
  // An image exactly at the redo point stays, as in covers.
  std::erase_if(images_, [&](const auto& entry) { return entry.second < redo_lsn_; });
}

}  // namespace qv::txn
