#include "exec/sort/order.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <queue>

#include "base/budget.h"
#include "tree/key.h"
#include "tree/types.h"

namespace qv::exec::ops::order {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMergeChunk = 1024;

std::weak_ordering compare_values(const Datum& a, const Datum& b, const SortKey& key) {
  const bool a_null = a.is_nullish();
  const bool b_null = b.is_nullish();
  if (a_null && b_null) return std::weak_ordering::equivalent;
  if (a_null) return key.nulls_first ? std::weak_ordering::less : std::weak_ordering::greater;
  if (b_null) return key.nulls_first ? std::weak_ordering::greater : std::weak_ordering::less;
  const std::weak_ordering c = tree::types::compare_under(key.collation, a, b);
  return key.descending ? 0 <=> c : c;
}

Datum column_of(std::span<const OwnedDatum> row, std::uint64_t column) {
  return column < row.size() ? row[column].view() : Datum::null();
}

}  // namespace

std::weak_ordering compare_rows(std::span<const OwnedDatum> a, std::span<const OwnedDatum> b,
                                std::span<const SortKey> keys) {
  for (const SortKey& key : keys) {
    const std::weak_ordering c = compare_values(column_of(a, key.column), column_of(b, key.column), key);
    if (c != 0) return c;
  }
  return std::weak_ordering::equivalent;
}

std::uint64_t row_size(std::span<const OwnedDatum> row) {
  std::uint64_t total = 0;
  for (const OwnedDatum& d : row) {
    const Datum v = d.view();
    const std::uint64_t cost = v.has_bytes() ? v.bytes().size() : 8;
    total = total > kMax - cost ? kMax : total + cost;
  }
  return total;
}

bool key_bytes_apply(std::span<const SortKey> keys) {
  return std::ranges::all_of(keys, [](const SortKey& k) {
    const auto tag = k.collation.tag();
    return !k.descending && k.nulls_first &&
           (tag == Collation::Binary || tag == Collation::NoCase || tag == Collation::RTrim);
  });
}

void sort_rows(std::vector<OwnedRow>& rows, std::span<const SortKey> keys) {
  if (rows.size() < 2) return;
  if (key_bytes_apply(keys)) {
    // Every row's key bytes in one buffer: row i's run ends at ends[i].
    ByteVec encoded;
    encoded.reserve(rows.size() * 16);
    std::vector<std::size_t> ends(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (const SortKey& key : keys) tree::key::encode_into_with(column_of(rows[i], key.column), key.collation, encoded);
      ends[i] = encoded.size();
    }
    auto key_bytes = [&](std::size_t i) {
      const std::size_t start = i == 0 ? 0 : ends[i - 1];
      return std::span<const std::uint8_t>(encoded.data() + start, ends[i] - start);
    };
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0);
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
      const std::span<const std::uint8_t> x = key_bytes(a), y = key_bytes(b);
      const std::size_t common = std::min(x.size(), y.size());
      const int c = common == 0 ? 0 : std::memcmp(x.data(), y.data(), common);
      if (c != 0) return c < 0;
      if (x.size() != y.size()) return x.size() < y.size();
      return a < b;
    });
    std::vector<OwnedRow> sorted;
    sorted.reserve(rows.size());
    for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
    return;
  }
  std::ranges::stable_sort(rows, [&](const OwnedRow& a, const OwnedRow& b) { return compare_rows(a, b, keys) < 0; });
}

// ---- Sort

Result<bool> Sort::push(const Batch& batch) {
  const std::uint64_t n = batch.logical_rows();
  for (std::uint64_t r = 0; r < n; ++r) {
    QV_TRY(OwnedRow row, batch::owned_row(batch, r));
    const std::uint64_t size = row_size(row);
    QV_TRY_VOID(budget::materialise(size));
    buffer_.push_back(std::move(row));
    buffered_bytes_ = buffered_bytes_ > kMax - size ? kMax : buffered_bytes_ + size;
    if (buffered_bytes_ >= spill_threshold_ && spill_) QV_TRY_VOID(spill_buffer());
  }
  return false;
}

Result<void> Sort::spill_buffer() {
  if (buffer_.empty() || !spill_) return {};
  sort_rows(buffer_, keys_);
  const ByteVec bytes = spill::encode_run(buffer_);
  if (!file_) {
    QV_TRY(std::unique_ptr<SpillFile> opened, spill_->open());
    file_ = std::move(opened);
  }
  QV_TRY(std::uint64_t offset, file_->append(bytes));
  runs_.push_back(SpillRun{offset, bytes.size()});
  buffer_.clear();
  buffered_bytes_ = 0;
  return {};
}

Result<void> Sort::finish() {
  if (runs_.empty() && !file_) {
    sort_rows(buffer_, keys_);
    std::vector<OwnedRow> rows = std::move(buffer_);
    buffer_.clear();
    buffered_bytes_ = 0;
    QV_TRY(bool stopped, collect::emit_rows(rows, *next_));
    (void)stopped;
    return next_->finish();
  }
  QV_TRY_VOID(spill_buffer());
  QV_TRY_VOID(merge(std::move(file_)));
  return next_->finish();
}

// Merges the runs through a heap ordered by row, then by run: ties go to the
// run written first, so equal keys leave in arrival order.
Result<void> Sort::merge(std::unique_ptr<SpillFile> file) {
  std::vector<spill::RunReader> readers;
  readers.reserve(runs_.size());
  for (const SpillRun& run : runs_) readers.emplace_back(run);
  std::vector<OwnedRow> heads(readers.size());
  auto after = [&](std::size_t a, std::size_t b) {  // heap order: a leaves after b
    const std::weak_ordering c = compare_rows(heads[a], heads[b], keys_);
    return c != 0 ? c > 0 : a > b;
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(after)> heap(after);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    QV_TRY(std::optional<OwnedRow> head, readers[i].next(*file));
    if (head) {
      heads[i] = std::move(*head);
      heap.push(i);
    }
  }
  std::vector<OwnedRow> out;
  out.reserve(kMergeChunk);
  while (!heap.empty()) {
    const std::size_t i = heap.top();
    heap.pop();
    out.push_back(std::move(heads[i]));
    QV_TRY(std::optional<OwnedRow> head, readers[i].next(*file));
    if (head) {
      heads[i] = std::move(*head);
      heap.push(i);
    }
    if (out.size() >= kMergeChunk) {
      QV_TRY(bool stopped, collect::emit_rows(out, *next_));
      (void)stopped;  // a stop does not end the merge
      out.clear();
    }
  }
  QV_TRY(bool stopped, collect::emit_rows(out, *next_));
  (void)stopped;
  runs_.clear();
  return {};
}

Result<void> Sort::reset() {
  buffer_.clear();
  buffered_bytes_ = 0;
  runs_.clear();
  file_.reset();
  return next_->reset();
}

// ---- TopN

TopN::TopN(std::vector<SortKey> keys, std::uint64_t limit, collect::SinkPtr next)
    : keys_(std::move(keys)), next_(std::move(next)), limit_(limit) {
  if (limit_ > 0) rows_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit_, 1024)));
}

bool TopN::worse(const Kept& a, const Kept& b) const {
  const std::weak_ordering c = compare_rows(a.row, b.row, keys_);
  return c != 0 ? c < 0 : a.arrival < b.arrival;
}

Result<bool> TopN::push(const Batch& batch) {
  if (limit_ == 0) return true;
  const auto heap_less = [this](const Kept& a, const Kept& b) { return worse(a, b); };
  const std::uint64_t n = batch.logical_rows();
  for (std::uint64_t r = 0; r < n; ++r) {
    if (rows_.size() >= limit_) {
      // Only the key columns of the incoming row are read for the comparison.
      probe_.assign(batch.width(), OwnedDatum());
      for (const SortKey& key : keys_) {
        if (key.column >= batch.width()) continue;
        QV_TRY(Datum d, batch.value(r, static_cast<std::size_t>(key.column)));
        probe_[key.column] = OwnedDatum::from_datum(d);
      }
      if (compare_rows(probe_, rows_.front().row, keys_) >= 0) continue;
      std::ranges::pop_heap(rows_, heap_less);
      rows_.pop_back();
    }
    QV_TRY(OwnedRow row, batch::owned_row(batch, r));
    QV_TRY_VOID(budget::materialise(row_size(row)));
    rows_.push_back(Kept{std::move(row), arrivals_++});
    std::ranges::push_heap(rows_, heap_less);
  }
  return false;
}

Result<void> TopN::finish() {
  std::vector<Kept> kept = std::move(rows_);
  rows_.clear();
  std::ranges::sort(kept, [this](const Kept& a, const Kept& b) { return worse(a, b); });
  std::vector<OwnedRow> out;
  out.reserve(kept.size());
  for (Kept& k : kept) out.push_back(std::move(k.row));
  QV_TRY(bool stopped, collect::emit_rows(out, *next_));
  (void)stopped;
  return next_->finish();
}

Result<void> TopN::reset() {
  rows_.clear();
  arrivals_ = 0;
  return next_->reset();
}

}  // namespace qv::exec::ops::order
