/*
 * Combines rows by their full key. SetKeys gathers the distinct keys of its input with a count
 * each; SetOp filters its input against such a set for EXCEPT and INTERSECT, keeps one row per
 * key, and holds the rows until finish sends them on in key order. UNION ALL skips all this and
 * passes batches straight through.
 */
#include "exec/set/setop.h"

#include "base/budget.h"
#include "exec/sort/order.h"

namespace qv::exec::setop {
namespace {

Result<void> row_values(const Batch& batch, std::uint64_t r, std::vector<Datum>& out) {
  out.clear();
  for (std::size_t i = 0; i < batch.width(); ++i) {
    QV_TRY(Datum d, batch.value(r, i));
    out.push_back(d);
  }
  return {};
}

}  // namespace

bool SetKeys::contains(std::span<const Datum> row) {
  counts_.probe(row);
  return counts_.find() != nullptr;
}

bool SetKeys::remember(std::span<const Datum> row) {
  counts_.probe(row);
  if (std::uint64_t* count = counts_.find()) {
    // The count stays at its maximum rather than wrap to 0.
    if (*count != UINT64_MAX) ++*count;
    return false;
  }
  counts_.insert(1);
  return true;
}

Result<bool> SetKeys::push(const Batch& batch) {
  std::vector<Datum> values;
  for (std::uint64_t r = 0; r < batch.logical_rows(); ++r) {
    QV_TRY_VOID(row_values(batch, r, values));
    counts_.probe(values);
    if (std::uint64_t* count = counts_.find()) {
      if (*count != UINT64_MAX) ++*count;
      continue;
    }
    QV_TRY_VOID(budget::materialise(counts_.probe_size()));
    counts_.insert(1);
  }
  return false;
}

Result<bool> SetOp::push(const Batch& batch) {
  if (kind_ == Kind::UnionAll) return next_->push(batch);
  for (std::uint64_t r = 0; r < batch.logical_rows(); ++r) {
    QV_TRY_VOID(row_values(batch, r, probe_));
    if (kind_ == Kind::Except && right_.contains(probe_)) continue;
    if (kind_ == Kind::Intersect && !right_.contains(probe_)) continue;
    index_.probe(probe_);
    if (Entry* entry = index_.find()) {
      // Within one arm the first of equal rows stays; a later arm's row replaces it. Under a
      // collation that ignores case, 'a' from arm 0 gives way to 'A' from arm 1, and a further 'a'
      // of arm 1 is dropped.
      if (entry->arm == arm_) continue;
      QV_TRY(kept_[entry->row], batch::owned_row(batch, r));
      entry->arm = arm_;
      continue;
    }
    QV_TRY(OwnedRow row, batch::owned_row(batch, r));
    QV_TRY_VOID(budget::materialise(ops::order::row_size(row) + index_.probe_size()));
    // The position is taken before the row is appended, so it is the index the row is about to
    // get.
    index_.insert(Entry{kept_.size(), arm_});
    kept_.push_back(std::move(row));
  }
  return false;
}

Result<void> SetOp::finish() {
  RowSet ordered;
  ordered.reserve(kept_.size());
  index_.in_key_order([&](Entry& e) {
    if (e.row < kept_.size()) ordered.push_back(std::move(kept_[e.row]));
  });
  index_.clear();
  kept_.clear();
  // Whether the sink wants to stop does not matter here: its finish must run either way.
  QV_TRY(bool stopped, ops::collect::emit_rows(ordered, *next_));
  (void)stopped;
  return next_->finish();
}

Result<void> SetOp::reset() {
  index_.clear();
  kept_.clear();
  arm_ = 0;
  return next_->reset();
}

}  // namespace qv::exec::setop
