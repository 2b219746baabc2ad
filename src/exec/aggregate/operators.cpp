#include "exec/aggregate/operators.h"

#include <algorithm>
#include <numeric>

#include "base/budget.h"
#include "tree/types.h"

namespace qv::exec::ops::aggregate {
namespace {

std::vector<Accumulator> fresh(const std::vector<AggregateSpec>& specs) {
  std::vector<Accumulator> out;
  out.reserve(specs.size());
  for (const AggregateSpec& s : specs) out.push_back(s.accumulator());
  return out;
}

Collation collation_at(const std::vector<Collation>& collations, std::size_t i) {
  return i < collations.size() ? collations[i] : Collation::Binary;
}

std::uint64_t value_size(const Datum& d) { return d.has_bytes() ? d.bytes().size() : 8; }

DbError too_many_groups() {
  return DbError::with_text(code::kMisuse, "a GROUP BY has more groups than it can number");
}

}  // namespace

SimpleAggregate::SimpleAggregate(std::vector<AggregateSpec> specs, collect::SinkPtr next)
    : specs_(std::move(specs)), accumulators_(fresh(specs_)), next_(std::move(next)) {}

Result<bool> SimpleAggregate::push(const Batch& batch) {
  const std::uint64_t n = batch.logical_rows();
  for (std::size_t i = 0; i < specs_.size(); ++i) QV_TRY_VOID(specs_[i].feed_rows(accumulators_[i], batch, 0, n));
  return false;
}

Result<void> SimpleAggregate::finish() {
  OwnedRow row;
  for (const Accumulator& a : accumulators_) {
    QV_TRY(OwnedDatum d, a.finish());
    row.push_back(std::move(d));
  }
  if (row.empty()) {
    QV_TRY(bool stopped, collect::push_zero_width(1, *next_));
    (void)stopped;
  } else {
    const RowSet one{std::move(row)};
    QV_TRY(bool stopped, collect::emit_rows(one, *next_));
    (void)stopped;
  }
  return next_->finish();
}

Result<void> SimpleAggregate::reset() {
  accumulators_ = fresh(specs_);
  return next_->reset();
}

HashAggregate::HashAggregate(std::vector<expr::tree::EvalPtr> keys, std::vector<Collation> key_collations,
                             std::vector<AggregateSpec> specs, collect::SinkPtr next)
    : keys_(std::move(keys)), key_collations_(std::move(key_collations)), specs_(std::move(specs)),
      groups_([&] {
        std::vector<Collation> c;
        for (std::size_t i = 0; i < keys_.size(); ++i) c.push_back(collation_at(key_collations_, i));
        return c;
      }()),
      next_(std::move(next)) {
  hashed_ = groups_.hashed();
  const bool plain_counts = std::ranges::all_of(specs_, [](const AggregateSpec& s) {
    return s.kind.code == exec::aggregate::KindCode::CountStar && !s.argument && !s.filter && !s.distinct &&
           s.extra_args.empty() && s.order_by.empty();
  });
  if (plain_counts) counts_.emplace();
}

void HashAggregate::with_descending(std::vector<bool> flags) {
  descending_ = std::ranges::any_of(flags, [](bool f) { return f; }) ? std::move(flags) : std::vector<bool>{};
}

Result<std::uint32_t> HashAggregate::group_of(ByteSpan key) {
  if (const std::optional<std::uint32_t> found = table_.find(key)) return *found;
  std::uint64_t bytes = key.size();
  for (const Datum& d : probe_) bytes += value_size(d);
  QV_TRY_VOID(budget::materialise(bytes));
  if (group_count_ >= kMaxGroups || table_.arena_bytes() + key.size() >= (std::uint64_t{1} << 32))
    return fail(too_many_groups());
  ++group_count_;
  return table_.insert(key);
}

Result<bool> HashAggregate::push(const Batch& batch) {
  const std::size_t k = keys_.size();
  std::vector<expr::tree::Computed> computed(k);
  for (std::uint64_t r = 0; r < batch.logical_rows(); ++r) {
    probe_.clear();
    for (std::size_t j = 0; j < k; ++j) {
      QV_TRY(computed[j], keys_[j]->value(batch, r));
      probe_.push_back(computed[j].get());
    }
    std::uint32_t group = 0;
    const std::size_t before = group_count_;
    if (hashed_) {
      scratch_.clear();
      rowkey::encode(probe_, groups_.collations(), scratch_);
      QV_TRY(group, group_of(scratch_));
    } else {
      groups_.probe(probe_);
      if (const std::uint32_t* found = groups_.find()) {
        group = *found;
      } else {
        std::uint64_t bytes = groups_.probe_size();
        for (const Datum& d : probe_) bytes += value_size(d);
        QV_TRY_VOID(budget::materialise(bytes));
        if (group_count_ >= kMaxGroups) return fail(too_many_groups());
        group = static_cast<std::uint32_t>(group_count_++);
        groups_.insert(group);
      }
    }
    if (group_count_ != before) {
      for (const Datum& d : probe_) key_values_.push_back(OwnedDatum::from_datum(d));
      if (counts_)
        counts_->resize(counts_->size() + specs_.size(), 0);
      else
        for (const AggregateSpec& s : specs_) accumulators_.push_back(s.accumulator());
    }
    const std::size_t base = static_cast<std::size_t>(group) * specs_.size();
    if (counts_) {
      for (std::size_t i = 0; i < specs_.size(); ++i) {
        std::int64_t& n = (*counts_)[base + i];
        if (n != INT64_MAX) ++n;
      }
      continue;
    }
    for (std::size_t i = 0; i < specs_.size(); ++i) QV_TRY_VOID(specs_[i].feed(accumulators_[base + i], batch, r));
  }
  return false;
}

std::vector<std::uint32_t> HashAggregate::key_order() {
  if (hashed_) return table_.key_order();
  std::vector<std::uint32_t> order;
  order.reserve(group_count_);
  groups_.in_key_order([&](std::uint32_t g) { order.push_back(g); });
  return order;
}

Result<void> HashAggregate::finish() {
  const std::size_t k = keys_.size();
  std::vector<std::uint32_t> order = key_order();
  auto key_of = [&](std::uint32_t g) {
    return std::span<const OwnedDatum>(key_values_).subspan(static_cast<std::size_t>(g) * k, k);
  };
  if (!descending_.empty()) {
    std::ranges::stable_sort(order, [&](std::uint32_t a, std::uint32_t b) {
      const auto ka = key_of(a), kb = key_of(b);
      for (std::size_t j = 0; j < k; ++j) {
        std::weak_ordering c = tree::types::compare_under(collation_at(key_collations_, j), ka[j].view(), kb[j].view());
        if (c == 0) continue;
        const bool desc = j < descending_.size() && descending_[j];
        return desc ? c > 0 : c < 0;
      }
      return false;
    });
  }
  // Every result first: a failing one emits nothing.
  std::vector<OwnedDatum> results;
  if (counts_) {
    results.reserve(counts_->size());
    for (std::int64_t c : *counts_) results.push_back(OwnedDatum::integer(c));
  }
  results.reserve(accumulators_.size());
  for (const Accumulator& a : accumulators_) {
    QV_TRY(OwnedDatum d, a.finish());
    results.push_back(std::move(d));
  }
  const std::size_t n = specs_.size();
  for (std::size_t at = 0; at < order.size(); at += kBatchRows) {
    RowSet chunk;
    chunk.reserve(std::min(order.size() - at, kBatchRows));
    for (std::size_t i = at; i < std::min(order.size(), at + kBatchRows); ++i) {
      const std::uint32_t g = order[i];
      // Sized once: the keys, then the group's results.
      OwnedRow row;
      row.reserve(k + n);
      const auto key = key_of(g);
      row.insert(row.end(), key.begin(), key.end());
      for (std::size_t s = 0; s < n; ++s) row.push_back(std::move(results[static_cast<std::size_t>(g) * n + s]));
      chunk.push_back(std::move(row));
    }
    if (k + n == 0) {
      QV_TRY(bool stopped, collect::push_zero_width(chunk.size(), *next_));
      if (stopped) break;
      continue;
    }
    QV_TRY(bool stopped, collect::emit_rows(chunk, *next_));
    if (stopped) break;
  }
  return next_->finish();
}

Result<void> HashAggregate::reset() {
  table_.clear();
  groups_.clear();
  group_count_ = 0;
  key_values_.clear();
  accumulators_.clear();
  if (counts_) counts_->clear();
  return next_->reset();
}

StreamAggregate::StreamAggregate(std::vector<expr::tree::EvalPtr> keys, std::vector<Collation> key_collations,
                                 std::vector<AggregateSpec> specs, collect::SinkPtr next)
    : key_collations_(std::move(key_collations)), keys_(std::move(keys)), specs_(std::move(specs)),
      accumulators_(fresh(specs_)), next_(std::move(next)) {}

Result<void> StreamAggregate::start_group(std::optional<OwnedRow> key) {
  if (std::optional<OwnedRow> old = std::exchange(current_key_, std::nullopt)) {
    OwnedRow row = std::move(*old);
    for (const Accumulator& a : accumulators_) {
      QV_TRY(OwnedDatum d, a.finish());
      row.push_back(std::move(d));
    }
    pending_.push_back(std::move(row));
  }
  accumulators_ = fresh(specs_);
  current_key_ = std::move(key);
  return {};
}

Result<bool> StreamAggregate::push(const Batch& batch) {
  const std::size_t k = keys_.size();
  const std::uint64_t n = batch.logical_rows();
  std::uint64_t run_start = 0;
  // Rows of one group are fed together, so that dense columns go in as runs.
  auto feed_run = [&](std::uint64_t end) -> Result<void> {
    for (std::size_t i = 0; i < specs_.size(); ++i) QV_TRY_VOID(specs_[i].feed_rows(accumulators_[i], batch, run_start, end));
    run_start = end;
    return {};
  };
  for (std::uint64_t r = 0; r < n; ++r) {
    bool starts = !current_key_;
    OwnedRow key;
    for (std::size_t j = 0; j < k; ++j) {
      QV_TRY(expr::tree::Computed c, keys_[j]->value(batch, r));
      if (!starts) {
        const Datum held = j < current_key_->size() ? (*current_key_)[j].view() : Datum::null();
        if (tree::types::compare_under(collation_at(key_collations_, j), c.get(), held) != 0) starts = true;
      }
      key.push_back(std::move(c).into_owned());
    }
    if (!starts) continue;
    QV_TRY_VOID(feed_run(r));
    QV_TRY_VOID(start_group(std::move(key)));
  }
  QV_TRY_VOID(feed_run(n));
  return false;
}

Result<void> StreamAggregate::finish() {
  QV_TRY_VOID(start_group(std::nullopt));
  RowSet rows = std::exchange(pending_, {});
  if (!rows.empty() && rows.front().empty()) {
    QV_TRY(bool stopped, collect::push_zero_width(rows.size(), *next_));
    (void)stopped;
  } else {
    QV_TRY(bool stopped, collect::emit_rows(rows, *next_));
    (void)stopped;
  }
  return next_->finish();
}

Result<void> StreamAggregate::reset() {
  current_key_.reset();
  pending_.clear();
  accumulators_ = fresh(specs_);
  return next_->reset();
}

}  // namespace qv::exec::ops::aggregate
