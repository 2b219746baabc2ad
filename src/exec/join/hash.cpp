/*
 * Joins two row streams by hashing one side's keys into a table and looking up the other side's
 * rows in it. A table entry is a row number, which indexes rows_ (and matched_ in HashJoin), so
 * these grow and are cleared together. HashJoin takes its build rows before the first push, then
 * probes with each pushed batch and adds unmatched build rows at finish. OuterBuildHashJoin stores
 * what is pushed and probes only at finish, when it reads the inner side. Both gather joined rows
 * in gathered_ and pass them to next_.
 */
#include "exec/join/hash.h"

#include <algorithm>
#include <limits>

#include "base/budget.h"
#include "exec/join/store.h"
#include "exec/sort/row.h"
#include "tree/key.h"

namespace qv::exec::join::hash {

namespace {

// Row numbers of the table are 32-bit: a build past that fails instead of wrapping.
DbError too_many_build_rows() {
  return DbError::with_text(code::kTooBig, "a hash join's build side holds more than 4294967296 rows");
}

}  // namespace

HashJoin::HashJoin(Kind kind, std::vector<expr::tree::EvalPtr> build_keys,
                   std::vector<expr::tree::EvalPtr> probe_keys, ops::collect::SinkPtr next)
    : build_keys_(std::move(build_keys)), probe_keys_(std::move(probe_keys)), next_(std::move(next)), kind_(kind) {}

Result<void> HashJoin::build(const Batch& batch) {
  // The batch is charged to the budget before its rows are copied, so a refused charge leaves
  // nothing kept.
  QV_TRY_VOID(budget::materialise(batch::batch_bytes(batch)));
  build_keys_.prepare(batch);
  const std::uint64_t n = batch.logical_rows();
  for (std::uint64_t r = 0; r < n; ++r) {
    QV_TRY(OwnedRow row, batch::owned_row(batch, r));
    QV_TRY_VOID(keep(std::move(row), batch, r));
  }
  return {};
}

// The row's number is its index in rows_, and matched_ gets one flag at the same index. kNone ends
// a chain of matches, so it can never be a row number. The keys are read from the batch, not from
// the row, which has already been moved away.
Result<void> HashJoin::keep(OwnedRow row, const Batch& batch, std::uint64_t at) {
  if (rows_.size() >= KeyTable::kNone) return fail(too_many_build_rows());
  const auto number = static_cast<std::uint32_t>(rows_.size());
  rows_.push_back(std::move(row));
  matched_.push_back(0);
  // A NULL key never matches; right and full joins still emit the row.
  QV_TRY(bool keyed, build_keys_.add(table_, batch, at, number));
  (void)keyed;
  return {};
}

Result<void> HashJoin::build_materialised(RowSet rows) {
  // With no rows, rows_ stays empty and build_width() falls back on the declared width.
  if (rows.empty() || rows.front().empty()) return {};
  // The same charge as building the rows batch by batch.
  std::uint64_t bytes = 0;
  for (const OwnedRow& row : rows)
    for (const OwnedDatum& d : row) {
      const Datum v = d.view();
      // A value with bytes costs its length, any other costs 8: a row of an integer and a 5-byte
      // text adds 13. The sum stops at UINT64_MAX instead of wrapping to a small charge.
      const std::uint64_t cost = v.has_bytes() ? v.bytes().size() : 8;
      bytes = bytes > UINT64_MAX - cost ? UINT64_MAX : bytes + cost;
    }
  QV_TRY_VOID(budget::materialise(bytes));
  // The rows go in as batches of at most 2048 that show them for their keys;
  // each row then moves into the table (its values stay where they are).
  struct Builder final : ops::collect::Sink {
    HashJoin& join;
    RowSet& rows;
    // Runs on across batches, while r restarts at 0 in each, so it pairs every batch row with its
    // owned row as long as the batches come in order.
    std::size_t next = 0;
    Builder(HashJoin& j, RowSet& r) : join(j), rows(r) {}
    Result<bool> push(const Batch& batch) override {
      join.build_keys_.prepare(batch);
      const std::uint64_t n = batch.logical_rows();
      for (std::uint64_t r = 0; r < n; ++r) QV_TRY_VOID(join.keep(std::move(rows[next++]), batch, r));
      return false;
    }
    Result<void> finish() override { return {}; }
    Result<void> reset() override { return {}; }
  } builder(*this, rows);
  rows_.reserve(rows_.size() + rows.size());
  QV_TRY(bool ignored, ops::collect::emit_rows(rows, builder));
  (void)ignored;
  return {};
}

Result<bool> HashJoin::push(const Batch& batch) {
  QV_TRY_VOID(budget::check());
  // An empty build side: an inner or semi join gives nothing for any probe row.
  if (table_.empty() && (kind_ == Kind::Inner || kind_ == Kind::Semi)) return true;
  // finish() pads with this width as well; if no batch was ever pushed, the declared one still
  // holds there.
  probe_width_ = batch.width();
  const std::uint64_t inner_width = build_width();
  const std::uint64_t n = batch.logical_rows();
  gathered_.start(probe_width_ + inner_width);
  probe_keys_.prepare(batch);
  for (std::uint64_t r = 0; r < n; ++r) {
    // The table is not changed while a batch probes it.
    QV_TRY(std::uint32_t m, probe_keys_.find(table_, batch, r));
    // Saved now because the loop below leaves m at kNone whether or not anything matched.
    const bool matched = m != KeyTable::kNone;
    for (; m != KeyTable::kNone; m = table_.next(m)) {
      matched_[m] = 1;
      // Probe columns come first: with 3 probe and 2 build columns, the probe row fills 0 to 2 and
      // the build row 3 to 4.
      QV_TRY_VOID(gathered_.put(0, batch, r, probe_width_));
      gathered_.put(probe_width_, rows_[m], inner_width);
      gathered_.end_row();
      if (gathered_.full()) {
        QV_TRY(bool stop, gathered_.push_into(*next_));
        if (stop) return true;
      }
    }
    if (!matched && keeps_outer(kind_)) {
      QV_TRY_VOID(gathered_.put(0, batch, r, probe_width_ + inner_width));
      gathered_.end_row();
      if (gathered_.full()) {
        QV_TRY(bool stop, gathered_.push_into(*next_));
        if (stop) return true;
      }
    }
  }
  // Sends on the rows short of a full batch, since the next push starts gathered_ afresh.
  return gathered_.push_into(*next_);
}

Result<void> HashJoin::finish() {
  if (keeps_inner(kind_)) {
    const std::uint64_t inner_width = build_width();
    gathered_.start(probe_width_ + inner_width);
    bool stopped = false;
    for (std::size_t i = 0; i < rows_.size() && !stopped; ++i) {
      // Rows that some probe row met have already gone out: flags 1, 0, 1 give only row 1 here,
      // with NULLs for the probe columns.
      if (matched_[i]) continue;
      gathered_.put_nulls(0, probe_width_);
      gathered_.put(probe_width_, rows_[i], inner_width);
      gathered_.end_row();
      if (gathered_.full()) {
        // A stop ends the loop and also skips the last push below, but next_ is still finished.
        QV_TRY(stopped, gathered_.push_into(*next_));
      }
    }
    if (!stopped) {
      QV_TRY(bool ignored, gathered_.push_into(*next_));
      (void)ignored;
    }
  }
  return next_->finish();
}

Result<void> HashJoin::reset() {
  // The build side is dropped too, so it has to be built again before another run; both widths
  // stay as they were.
  table_.clear();
  rows_.clear();
  matched_.clear();
  gathered_.start(0);
  return next_->reset();
}

// The inner rows' last step: each batch probes the outer rows' table.
class OuterBuildHashJoin::Probe final : public ops::collect::Sink {
 public:
  explicit Probe(OuterBuildHashJoin& join) : join_(join) {}
  Result<bool> push(const Batch& batch) override { return join_.probe(batch); }
  // The end of the inner rows is not passed on, because the join finishes next_ itself once the
  // reader returns.
  Result<void> finish() override { return {}; }
  Result<void> reset() override { return {}; }

 private:
  OuterBuildHashJoin& join_;
};

OuterBuildHashJoin::OuterBuildHashJoin(std::vector<expr::tree::EvalPtr> outer_keys,
                                       std::vector<expr::tree::EvalPtr> inner_keys, expr::tree::EvalPtr inner_test,
                                       InnerReader read_inner, ops::collect::SinkPtr next)
    : outer_keys_(std::move(outer_keys)),
      inner_keys_(std::move(inner_keys)),
      read_inner_(std::move(read_inner)),
      next_(std::move(next)) {
  // The probe holds a reference to this join, so the join must not move while inner_in_ lives. A
  // filter, when there is a test, wraps the probe and so sees the inner rows first.
  inner_in_ = std::make_unique<Probe>(*this);
  if (inner_test) inner_in_ = std::make_unique<ops::row::Filter>(std::move(inner_test), std::move(inner_in_));
}

OuterBuildHashJoin::~OuterBuildHashJoin() = default;

Result<bool> OuterBuildHashJoin::push(const Batch& batch) {
  QV_TRY_VOID(budget::check());
  QV_TRY_VOID(budget::materialise(batch::batch_bytes(batch)));
  outer_keys_.prepare(batch);
  const std::uint64_t n = batch.logical_rows();
  for (std::uint64_t r = 0; r < n; ++r) {
    if (rows_.size() >= KeyTable::kNone) return fail(too_many_build_rows());
    // An outer row with a NULL key joins nothing: it is not kept.
    QV_TRY(bool keyed, outer_keys_.add(table_, batch, r, static_cast<std::uint32_t>(rows_.size())));
    // The number offered was the next index in rows_, and skipping the row leaves it free: keys 5,
    // NULL, 7 are numbered 0, none, 1.
    if (!keyed) continue;
    QV_TRY(OwnedRow row, joined_rows(batch, r, batch.width()));
    rows_.push_back(std::move(row));
  }
  return false;
}

Result<bool> OuterBuildHashJoin::probe(const Batch& inner) {
  QV_TRY_VOID(budget::check());
  const std::uint64_t n = inner.logical_rows();
  // Needs at least one kept row; finish() reads the inner side only when the table is not empty.
  const std::uint64_t outer_width = rows_.front().size();
  const std::uint64_t inner_width = inner.width();
  gathered_.start(outer_width + inner_width);
  inner_keys_.prepare(inner);
  for (std::uint64_t r = 0; r < n; ++r) {
    QV_TRY(std::uint32_t m, inner_keys_.find(table_, inner, r));
    for (; m != KeyTable::kNone; m = table_.next(m)) {
      gathered_.put(0, rows_[m], outer_width);
      QV_TRY_VOID(gathered_.put(outer_width, inner, r, inner_width));
      gathered_.end_row();
      if (gathered_.full()) {
        QV_TRY(bool stop, gathered_.push_into(*next_));
        if (stop) return true;
      }
    }
  }
  return gathered_.push_into(*next_);
}

Result<void> OuterBuildHashJoin::finish() {
  // Without a keyed outer row nothing can join, so the inner side is not read at all.
  if (!table_.empty()) {
    QV_TRY(bool stopped, read_inner_(*inner_in_));
    (void)stopped;
  }
  return next_->finish();
}

Result<void> OuterBuildHashJoin::reset() {
  table_.clear();
  rows_.clear();
  gathered_.start(0);
  // Clears whatever state the inner test keeps; the probe's own reset does nothing, so next_ is
  // reset separately.
  QV_TRY_VOID(inner_in_->reset());
  return next_->reset();
}

}  // namespace qv::exec::join::hash
