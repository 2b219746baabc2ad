#include "exec/set/distinct.h"

#include "base/budget.h"
#include "exec/sort/order.h"
#include "tree/types.h"

namespace qv::exec::ops {
namespace {

Result<void> emit_kept(RowSet& kept, collect::Sink& next) {
  const RowSet rows = std::exchange(kept, {});
  QV_TRY(bool stopped, collect::emit_rows(rows, next));
  (void)stopped;
  return next.finish();
}

}  // namespace

namespace order {

Result<bool> Distinct::push(const Batch& batch) {
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(key_width_, batch.width()));
  for (std::uint64_t r = 0; r < batch.logical_rows(); ++r) {
    probe_.clear();
    for (std::size_t i = 0; i < k; ++i) {
      QV_TRY(Datum d, batch.value(r, i));
      probe_.push_back(d);
    }
    seen_keys_.probe(probe_);
    if (seen_keys_.find()) continue;
    QV_TRY(OwnedRow row, batch::owned_row(batch, r));
    QV_TRY_VOID(budget::materialise(row_size(row) + seen_keys_.probe_size()));
    seen_keys_.insert(0);
    kept_.push_back(std::move(row));
  }
  return false;
}

Result<void> Distinct::finish() { return emit_kept(kept_, *next_); }

Result<void> Distinct::reset() {
  seen_keys_.clear();
  kept_.clear();
  return next_->reset();
}

}  // namespace order

namespace aggregate {

Result<bool> AdjacentDistinct::push(const Batch& batch) {
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(key_width_, batch.width()));
  for (std::uint64_t r = 0; r < batch.logical_rows(); ++r) {
    if (previous_) {
      if (k == 0) return false;
      bool same = true;
      for (std::size_t i = 0; i < k && same; ++i) {
        QV_TRY(Datum d, batch.value(r, i));
        const Datum held = i < previous_->size() ? (*previous_)[i].view() : Datum::null();
        const Collation c = i < collations_.size() ? collations_[i] : Collation::Binary;
        same = tree::types::compare_under(c, d, held) == 0;
      }
      if (same) continue;
    }
    QV_TRY(OwnedRow row, batch::owned_row(batch, r));
    previous_ = row;
    kept_.push_back(std::move(row));
  }
  return false;
}

Result<void> AdjacentDistinct::finish() { return emit_kept(kept_, *next_); }

Result<void> AdjacentDistinct::reset() {
  previous_.reset();
  kept_.clear();
  return next_->reset();
}

}  // namespace aggregate
}  // namespace qv::exec::ops
