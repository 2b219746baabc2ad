#include "exec/set/distinct.h"

#include "base/budget.h"
#include "exec/sort/order.h"
#include "tree/types.h"

namespace qv::exec::ops {
namespace {

// Hands on the rows of the batch a push kept, as a selection over it (no
// copies); true when the sink asks to stop.
Result<bool> pass_kept(const Batch& batch, const std::vector<std::uint32_t>& kept, collect::Sink& next) {
  if (kept.empty()) return false;
  Batch out;
  out.columns = batch.columns;
  out.rows = batch.rows;
  out.selection = std::span<const std::uint32_t>(kept);
  return next.push(out);
}

// What keeping a row of the batch would cost: text and blob lengths, 8 for any other value.
Result<std::uint64_t> row_cost(const Batch& batch, std::uint64_t r) {
  std::uint64_t total = 0;
  for (std::size_t c = 0; c < batch.width(); ++c) {
    QV_TRY(Datum d, batch.value(r, c));
    total += d.has_bytes() ? d.bytes().size() : 8;
  }
  return total;
}

}  // namespace

namespace order {

Result<bool> Distinct::push(const Batch& batch) {
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(key_width_, batch.width()));
  kept_.clear();
  for (std::uint64_t r = 0; r < batch.logical_rows(); ++r) {
    probe_.clear();
    for (std::size_t i = 0; i < k; ++i) {
      QV_TRY(Datum d, batch.value(r, i));
      probe_.push_back(d);
    }
    seen_keys_.probe(probe_);
    if (seen_keys_.find()) continue;
    QV_TRY(std::uint64_t cost, row_cost(batch, r));
    QV_TRY_VOID(budget::materialise(cost + seen_keys_.probe_size()));
    seen_keys_.insert(0);
    kept_.push_back(static_cast<std::uint32_t>(batch.physical(r)));
  }
  return pass_kept(batch, kept_, *next_);
}

Result<void> Distinct::finish() { return next_->finish(); }

Result<void> Distinct::reset() {
  seen_keys_.clear();
  kept_.clear();
  return next_->reset();
}

}  // namespace order

namespace aggregate {

Result<bool> AdjacentDistinct::push(const Batch& batch) {
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(key_width_, batch.width()));
  kept_.clear();
  // The last kept row of this batch, read from the batch; the previous batch's stays in previous_.
  std::optional<std::uint64_t> last;
  auto key_at = [&](std::size_t i) -> Result<Datum> {
    if (last) return batch.value(*last, i);
    return i < previous_.size() ? previous_[i].view() : Datum::null();
  };
  for (std::uint64_t r = 0; r < batch.logical_rows(); ++r) {
    if (last || started_) {
      if (k == 0) break;
      bool same = true;
      for (std::size_t i = 0; i < k && same; ++i) {
        QV_TRY(Datum d, batch.value(r, i));
        QV_TRY(Datum held, key_at(i));
        const Collation c = i < collations_.size() ? collations_[i] : Collation::Binary;
        same = tree::types::compare_under(c, d, held) == 0;
      }
      if (same) continue;
    }
    last = r;
    kept_.push_back(static_cast<std::uint32_t>(batch.physical(r)));
  }
  if (last) {
    // The batch goes away after the push: keep the key of its last kept row.
    previous_.clear();
    for (std::size_t i = 0; i < k; ++i) {
      QV_TRY(Datum d, batch.value(*last, i));
      previous_.push_back(OwnedDatum::from_datum(d));
    }
    started_ = true;
  }
  return pass_kept(batch, kept_, *next_);
}

Result<void> AdjacentDistinct::finish() { return next_->finish(); }

Result<void> AdjacentDistinct::reset() {
  previous_.clear();
  started_ = false;
  kept_.clear();
  return next_->reset();
}

}  // namespace aggregate
}  // namespace qv::exec::ops
