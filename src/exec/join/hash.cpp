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

// Encodes the keys of one logical row into `out`; false when one is NULL.
Result<bool> encode_row_keys(const std::vector<expr::tree::EvalPtr>& keys, const Batch& batch, std::uint64_t row,
                             ByteVec& out) {
  out.clear();
  bool all_present = true;
  for (const expr::tree::EvalPtr& key : keys) {
    QV_TRY(expr::tree::Computed v, key->value(batch, row));
    const Datum d = v.get();
    if (d.is_null()) all_present = false;
    if (all_present) tree::key::encode_into(d, out);
  }
  return all_present;
}

std::string_view bytes_of(const ByteVec& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

HashJoin::HashJoin(Kind kind, std::vector<expr::tree::EvalPtr> build_keys,
                   std::vector<expr::tree::EvalPtr> probe_keys, ops::collect::SinkPtr next)
    : build_keys_(std::move(build_keys)), probe_keys_(std::move(probe_keys)), next_(std::move(next)), kind_(kind) {}

Result<void> HashJoin::build(const Batch& batch) {
  QV_TRY_VOID(budget::materialise(batch::batch_bytes(batch)));
  const std::uint64_t n = batch.logical_rows();
  for (std::uint64_t r = 0; r < n; ++r) {
    QV_TRY(OwnedRow row, batch::owned_row(batch, r));
    QV_TRY_VOID(keep(std::move(row), batch, r));
  }
  return {};
}

Result<void> HashJoin::keep(OwnedRow row, const Batch& batch, std::uint64_t at) {
  if (rows_.size() > std::numeric_limits<std::uint32_t>::max()) return fail(too_many_build_rows());
  QV_TRY(bool keyed, encode_row_keys(build_keys_, batch, at, scratch_));
  const auto number = static_cast<std::uint32_t>(rows_.size());
  rows_.push_back(std::move(row));
  matched_.push_back(0);
  if (!keyed) return {};  // a NULL key never matches; right and full joins still emit the row
  const std::string_view bytes(reinterpret_cast<const char*>(scratch_.data()), scratch_.size());
  auto it = table_.find(bytes);
  if (it == table_.end()) it = table_.emplace(std::string(bytes), std::vector<std::uint32_t>{}).first;
  it->second.push_back(number);
  return {};
}

Result<void> HashJoin::build_materialised(RowSet rows) {
  if (rows.empty() || rows.front().empty()) return {};
  // The same charge as building the rows batch by batch.
  std::uint64_t bytes = 0;
  for (const OwnedRow& row : rows)
    for (const OwnedDatum& d : row) {
      const Datum v = d.view();
      const std::uint64_t cost = v.has_bytes() ? v.bytes().size() : 8;
      bytes = bytes > UINT64_MAX - cost ? UINT64_MAX : bytes + cost;
    }
  QV_TRY_VOID(budget::materialise(bytes));
  // The rows go in as batches of at most 2048 that show them for their keys;
  // each row then moves into the table (its values stay where they are).
  struct Builder final : ops::collect::Sink {
    HashJoin& join;
    RowSet& rows;
    std::size_t next = 0;
    Builder(HashJoin& j, RowSet& r) : join(j), rows(r) {}
    Result<bool> push(const Batch& batch) override {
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

Result<bool> HashJoin::flush(bool all) {
  if (gathered_.empty() || (!all && gathered_.size() < kBatchRows)) return false;
  const RowSet rows = std::exchange(gathered_, {});
  return store::emit_any_rows(rows, *next_);
}

Result<bool> HashJoin::push(const Batch& batch) {
  QV_TRY_VOID(budget::check());
  // An empty build side: an inner or semi join gives nothing for any probe row.
  if (table_.empty() && (kind_ == Kind::Inner || kind_ == Kind::Semi)) return true;
  probe_width_ = batch.width();
  const std::uint64_t inner_width = build_width();
  const std::uint64_t n = batch.logical_rows();
  gathered_.clear();
  static const std::vector<std::uint32_t> kNone;
  for (std::uint64_t r = 0; r < n; ++r) {
    QV_TRY(bool keyed, encode_row_keys(probe_keys_, batch, r, scratch_));
    // The table is not changed while a batch probes it: its list is read in place.
    const std::vector<std::uint32_t>* found = &kNone;
    if (keyed && !table_.empty()) {
      const std::string_view bytes(reinterpret_cast<const char*>(scratch_.data()), scratch_.size());
      if (const auto it = table_.find(bytes); it != table_.end()) found = &it->second;
    }
    const std::vector<std::uint32_t>& matches = *found;
    for (std::uint32_t m : matches) {
      matched_[m] = 1;
      QV_TRY(OwnedRow row, joined_rows(batch, r, probe_width_));
      const OwnedRow& inner = rows_[m];
      row.insert(row.end(), inner.begin(), inner.end());
      gathered_.push_back(std::move(row));
      QV_TRY(bool stop, flush(false));
      if (stop) return true;
    }
    if (matches.empty() && keeps_outer(kind_)) {
      QV_TRY(OwnedRow row, joined_rows(batch, r, probe_width_ + inner_width));
      gathered_.push_back(std::move(row));
      QV_TRY(bool stop, flush(false));
      if (stop) return true;
    }
  }
  return flush(true);
}

Result<void> HashJoin::finish() {
  if (keeps_inner(kind_)) {
    gathered_.clear();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (matched_[i]) continue;
      OwnedRow row(probe_width_);
      row.insert(row.end(), rows_[i].begin(), rows_[i].end());
      gathered_.push_back(std::move(row));
      QV_TRY(bool stop, flush(false));
      if (stop) break;
    }
    QV_TRY(bool stopped, flush(true));
    (void)stopped;
  }
  return next_->finish();
}

Result<void> HashJoin::reset() {
  table_.clear();
  rows_.clear();
  matched_.clear();
  scratch_.clear();
  gathered_.clear();
  return next_->reset();
}

// The inner rows' last step: each batch probes the outer rows' table.
class OuterBuildHashJoin::Probe final : public ops::collect::Sink {
 public:
  explicit Probe(OuterBuildHashJoin& join) : join_(join) {}
  Result<bool> push(const Batch& batch) override { return join_.probe(batch); }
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
  inner_in_ = std::make_unique<Probe>(*this);
  if (inner_test) inner_in_ = std::make_unique<ops::row::Filter>(std::move(inner_test), std::move(inner_in_));
}

OuterBuildHashJoin::~OuterBuildHashJoin() = default;

Result<bool> OuterBuildHashJoin::push(const Batch& batch) {
  QV_TRY_VOID(budget::check());
  QV_TRY_VOID(budget::materialise(batch::batch_bytes(batch)));
  const std::uint64_t n = batch.logical_rows();
  for (std::uint64_t r = 0; r < n; ++r) {
    // An outer row with a NULL key joins nothing: it is not kept.
    QV_TRY(bool keyed, encode_row_keys(outer_keys_, batch, r, scratch_));
    if (!keyed) continue;
    if (rows_.size() > std::numeric_limits<std::uint32_t>::max()) return fail(too_many_build_rows());
    const auto number = static_cast<std::uint32_t>(rows_.size());
    QV_TRY(OwnedRow row, joined_rows(batch, r, batch.width()));
    rows_.push_back(std::move(row));
    auto it = table_.find(bytes_of(scratch_));
    if (it == table_.end()) it = table_.emplace(std::string(bytes_of(scratch_)), std::vector<std::uint32_t>{}).first;
    it->second.push_back(number);
  }
  return false;
}

Result<bool> OuterBuildHashJoin::probe(const Batch& inner) {
  QV_TRY_VOID(budget::check());
  const std::uint64_t n = inner.logical_rows();
  gathered_.clear();
  for (std::uint64_t r = 0; r < n; ++r) {
    QV_TRY(bool keyed, encode_row_keys(inner_keys_, inner, r, scratch_));
    if (!keyed) continue;
    const auto it = table_.find(bytes_of(scratch_));
    if (it == table_.end()) continue;
    QV_TRY(OwnedRow inner_row, joined_rows(inner, r, inner.width()));
    for (std::uint32_t m : it->second) {
      OwnedRow row;
      row.reserve(rows_[m].size() + inner_row.size());
      row.insert(row.end(), rows_[m].begin(), rows_[m].end());
      row.insert(row.end(), inner_row.begin(), inner_row.end());
      gathered_.push_back(std::move(row));
      if (gathered_.size() >= kBatchRows) {
        const RowSet rows = std::exchange(gathered_, {});
        QV_TRY(bool stop, store::emit_any_rows(rows, *next_));
        if (stop) return true;
      }
    }
  }
  if (gathered_.empty()) return false;
  const RowSet rows = std::exchange(gathered_, {});
  return store::emit_any_rows(rows, *next_);
}

Result<void> OuterBuildHashJoin::finish() {
  if (!table_.empty()) {
    QV_TRY(bool stopped, read_inner_(*inner_in_));
    (void)stopped;
  }
  return next_->finish();
}

Result<void> OuterBuildHashJoin::reset() {
  table_.clear();
  rows_.clear();
  scratch_.clear();
  gathered_.clear();
  QV_TRY_VOID(inner_in_->reset());
  return next_->reset();
}

}  // namespace qv::exec::join::hash
