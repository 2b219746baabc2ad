/*
 * Orders rows by sort keys, either all of them (Sort) or the best limit_ rows (TopN), and pushes
 * them on at finish. Sort compares key bytes made by append_key when packs accepts its keys, and
 * otherwise compares owned rows by value. A buffer that reaches the threshold is written as a
 * sorted run; finish then spills the rest and merges the runs, or emits from memory if nothing was
 * spilled. Ties go by arrival number, and in the merge by run number. TopN checks key values
 * against its worst kept row before it copies a row.
 */
#include "exec/sort/order.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <queue>
#include <span>

#include "base/budget.h"
#include "base/bytes.h"
#include "exec/sort/key_order.h"
#include "tree/key.h"
#include "tree/types.h"

namespace qv::exec::ops::order {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMergeChunk = 1024;


// Byte order, a proper prefix first: how BINARY orders texts, and every collation blobs.
inline std::weak_ordering compare_bytewise(ByteSpan a, ByteSpan b) {
  // Eight bytes read as a big-endian number order just as memcmp orders them; the load needs all
  // eight, so shorter values go straight to the comparison below.
  if (a.size() >= 8 && b.size() >= 8) {
    // Most values differ in their first eight bytes.
    const std::uint64_t x = bytes::load_be64(a.data()), y = bytes::load_be64(b.data());
    if (x != y) return x < y ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  const std::size_t common = std::min(a.size(), b.size());
  // An empty span may hold a null pointer, which memcmp must not be given even for a length of 0.
  const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.size() <=> b.size();
}

// The order of two values of one kind that orders by itself (integers,
// reals that are not NaN, texts under the collation, blobs), before the
// key's direction; nothing for NULLs, NaNs and values of two kinds.
inline std::optional<std::weak_ordering> compare_same_kind(const Datum& a, const Datum& b, Collation collation) {
  const DatumKind kind = a.kind();
  if (kind != b.kind()) return std::nullopt;
  switch (kind) {
    case DatumKind::Integer: return a.as_integer() <=> b.as_integer();
    case DatumKind::Real: {
      const double x = a.as_real(), y = b.as_real();
      // Without this check a NaN would come out equivalent to every real, since both comparisons
      // below are false for it.
      if (std::isnan(x) || std::isnan(y)) return std::nullopt;
      return x < y ? std::weak_ordering::less : x > y ? std::weak_ordering::greater : std::weak_ordering::equivalent;
    }
    case DatumKind::Text:
      if (collation.tag() == Collation::Binary) return compare_bytewise(a.bytes(), b.bytes());
      return collation.compare_bytes(a.bytes(), b.bytes());
    case DatumKind::Blob: return compare_bytewise(a.bytes(), b.bytes());
    case DatumKind::Null: break;
  }
  return std::nullopt;
}

inline std::weak_ordering compare_values(const Datum& a, const Datum& b, const SortKey& key) {
  // Two values of one kind are settled here without the general comparison. Writing 0 <=> c swaps
  // less and greater and leaves equivalent as it is.
  if (const std::optional<std::weak_ordering> same = compare_same_kind(a, b, key.collation))
    return key.descending ? 0 <=> *same : *same;
  const bool a_null = a.is_nullish();
  const bool b_null = b.is_nullish();
  if (a_null && b_null) return std::weak_ordering::equivalent;
  // The direction is not applied to NULLs: with nulls_first set, a NULL leaves first in a
  // descending sort too.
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
  // The first key that tells the rows apart decides; a later key matters only while all earlier
  // ones tie.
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
    // Tested before adding, so a huge total stays at kMax and cannot wrap to a small charge.
    total = total > kMax - cost ? kMax : total + cost;
  }
  return total;
}

bool key_bytes_apply(std::span<const SortKey> keys) {
  // Under these conditions append_key adds no leading byte and inverts nothing, so a key is the
  // plain encoding of its value. The test in packs is wider, because append_key covers the other
  // directions and NULL placements.
  return std::ranges::all_of(keys, [](const SortKey& k) {
    const auto tag = k.collation.tag();
    return !k.descending && k.nulls_first &&
           (tag == Collation::Binary || tag == Collation::NoCase || tag == Collation::RTrim);
  });
}

namespace {

// Whether every key has key bytes in any direction and NULL placement.
bool packs(std::span<const SortKey> keys) {
  return std::ranges::all_of(keys, [](const SortKey& k) {
    const auto tag = k.collation.tag();
    return tag == Collation::Binary || tag == Collation::NoCase || tag == Collation::RTrim;
  });
}

// Appends the key bytes of one value under its key: the value's
// self-delimiting encoding, every byte inverted for a descending key (no
// encoding is a prefix of another, so the inverted bytes order backwards);
// a NULL placed against its direction's default gets a leading byte.
void append_key(const Datum& value, const SortKey& key, ByteVec& out) {
  const bool null = value.is_nullish();
  if (key.nulls_first == key.descending) {
    // NULLs first while descending, or last while ascending.
    if (null) {
      // Every other value under this key starts with 0x01, so 0x00 puts the NULL before them and
      // 0x02 after them. The marker is the NULL's whole key and is not inverted.
      out.push_back(key.nulls_first ? 0x00 : 0x02);
      return;
    }
    out.push_back(0x01);
  }
  // Inversion starts here because out already holds the bytes of earlier keys, and perhaps the
  // 0x01 marker, which must stay as they are.
  const std::size_t at = out.size();
  tree::key::encode_into_with(value, key.collation, out);
  if (key.descending)
    for (std::size_t i = at; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(~out[i]);
}

}  // namespace

void sort_rows(std::vector<OwnedRow>& rows, std::span<const SortKey> keys) {
  if (rows.size() < 2) return;
  // Row numbers are stored in 32 bits, so a larger list takes the value comparison at the end.
  if (rows.size() < UINT32_MAX && packs(keys)) {
    // Every row's key bytes in one buffer: row i's run ends at ends[i].
    ByteVec encoded;
    encoded.reserve(rows.size() * 16);
    // Offsets are kept instead of spans because encoded may move as it grows. With ends of 5 and
    // 9, row 1's key is the four bytes from 5 up to 9.
    std::vector<std::size_t> ends(rows.size());
    std::vector<KeyEntry> entries(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::size_t start = encoded.size();
      for (const SortKey& key : keys) append_key(column_of(rows[i], key.column), key, encoded);
      ends[i] = encoded.size();
      entries[i] = KeyEntry{first_eight(ByteSpan(encoded).subspan(start)), static_cast<std::uint32_t>(i)};
    }
    // An unstable sort is enough: the comparison ends with the row number, so no two entries are
    // equal.
    std::ranges::sort(entries, key_less([&](std::uint32_t i) {
      const std::size_t start = i == 0 ? 0 : ends[i - 1];
      return ByteSpan(encoded.data() + start, ends[i] - start);
    }));
    std::vector<OwnedRow> sorted;
    sorted.reserve(rows.size());
    // Each number occurs once among the entries, so no row is moved from twice.
    for (const KeyEntry& e : entries) sorted.push_back(std::move(rows[e.number]));
    rows = std::move(sorted);
    return;
  }
  // No row number breaks ties here, so the sort itself has to be stable.
  std::ranges::stable_sort(rows, [&](const OwnedRow& a, const OwnedRow& b) { return compare_rows(a, b, keys) < 0; });
}

// ---- Sort

Sort::Sort(std::vector<SortKey> keys, collect::SinkPtr next, std::shared_ptr<spill::Spill> spill,
           std::uint64_t spill_threshold)
    : keys_(std::move(keys)), packed_(packs(keys_)), next_(std::move(next)), spill_(std::move(spill)),
      spill_threshold_(spill_threshold) {}

// Reads the whole row and charges the budget before it appends anything, so a failed read or a
// refused charge leaves no half-stored row. A row's number is its index in row_starts_,
// row_widths_ and key_starts_, which grow together.
Result<void> Sort::keep_packed(const Batch& batch, std::uint64_t logical) {
  if (row_starts_.size() >= UINT32_MAX) return fail(DbError::primary(PrimaryCode::TooBig));
  const std::uint64_t physical = batch.physical(logical);
  row_values_.clear();
  std::uint64_t size = 0;
  for (const Vector& v : batch.columns) {
    QV_TRY(Datum d, v.at(physical));
    // The same measure as row_size: a five-byte text beside an integer counts 5 + 8 = 13. Columns
    // that are dropped below count as well.
    size += d.has_bytes() ? d.bytes().size() : 8;
    row_values_.push_back(d);
  }
  QV_TRY_VOID(budget::materialise(size));
  // The key bytes are made from the full row, since a key may read a column past kept_ that is not
  // stored.
  const std::size_t keys_at = key_bytes_.size();
  for (const SortKey& key : keys_)
    append_key(key.column < row_values_.size() ? row_values_[key.column] : Datum::null(), key, key_bytes_);
  // Must come before row_starts_ grows, because its present size is this row's number.
  entries_.push_back(KeyEntry{first_eight(ByteSpan(key_bytes_).subspan(keys_at)),
                              static_cast<std::uint32_t>(row_starts_.size())});
  row_starts_.push_back(values_.size());
  const std::size_t width = std::min(row_values_.size(), kept_);
  for (std::size_t c = 0; c < width; ++c) row_values_[c].encode_tagged(values_);
  row_widths_.push_back(static_cast<std::uint32_t>(width));
  key_starts_.push_back(keys_at);
  buffered_bytes_ = buffered_bytes_ > kMax - size ? kMax : buffered_bytes_ + size;
  return {};
}

// Sorts entries_ in place and rewrites their prefixes, so entries_ no longer follows row numbers
// afterwards, while the other arrays still do. The callers clear the buffer once they have used
// the order.
std::vector<std::uint32_t> Sort::packed_order() {
  const std::size_t n = entries_.size();
  auto key_of = [&](std::size_t row) {
    const std::uint64_t start = key_starts_[row];
    const std::uint64_t end = row + 1 < n ? key_starts_[row + 1] : key_bytes_.size();
    return ByteSpan(key_bytes_.data() + start, static_cast<std::size_t>(end - start));
  };
  // Keys often share their first bytes (a text's common start): the entries' prefixes begin after them.
  const std::size_t skip = shared_prefix(n, key_of);
  // If all keys share their first 12 bytes, the stored prefixes are all equal and every comparison
  // would have to read whole keys. Prefixes taken from byte 12 on can tell the rows apart again.
  if (skip > 0)
    for (KeyEntry& e : entries_) e.prefix = first_eight(key_of(e.number).subspan(skip));
  std::ranges::sort(entries_, key_less(key_of, skip));
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = entries_[i].number;
  return order;
}

// Does not ask for a stop, since the last row to arrive may be the first to leave.
Result<bool> Sort::push(const Batch& batch) {
  const std::uint64_t n = batch.logical_rows();
  for (std::uint64_t r = 0; r < n; ++r) {
    if (packed_) {
      QV_TRY_VOID(keep_packed(batch, r));
    } else {
      QV_TRY(OwnedRow row, batch::owned_row(batch, r));
      const std::uint64_t size = row_size(row);
      QV_TRY_VOID(budget::materialise(size));
      buffer_.push_back(std::move(row));
      buffered_bytes_ = buffered_bytes_ > kMax - size ? kMax : buffered_bytes_ + size;
    }
    // Checked after each row, so one large batch can produce several runs. Without a spill_ the
    // buffer grows until finish.
    if (buffered_bytes_ >= spill_threshold_ && spill_) QV_TRY_VOID(spill_buffer());
  }
  return false;
}

// The packed arrays share one row numbering, so they have to be emptied together.
void Sort::clear_buffer() {
  values_.clear();
  row_starts_.clear();
  row_widths_.clear();
  key_bytes_.clear();
  key_starts_.clear();
  entries_.clear();
  buffer_.clear();
  buffered_bytes_ = 0;
}

Result<void> Sort::emit_buffer() {
  if (!packed_) {
    // Sorted before the rows are cut to kept_, because a key may read one of the columns cut off.
    sort_rows(buffer_, keys_);
    std::vector<OwnedRow> rows = std::move(buffer_);
    clear_buffer();
    for (OwnedRow& row : rows)
      if (row.size() > kept_) row.resize(kept_);
    QV_TRY(bool stopped, collect::emit_rows(rows, *next_));
    (void)stopped;
    return {};
  }
  const std::vector<std::uint32_t> order = packed_order();
  // The width below is taken from the first row in order, so there has to be one.
  if (order.empty()) return {};
  // Batches of borrowed values, column by column; a row shorter than the first reads NULL.
  const std::size_t width = row_widths_[order.front()];
  std::vector<std::vector<Datum>> columns(width);
  const ByteSpan all(values_);
  for (std::size_t start = 0; start < order.size(); start += kBatchRows) {
    const std::size_t count = std::min(kBatchRows, order.size() - start);
    // Filled with NULLs for each batch, so that a short row does not show a value left from the
    // batch before.
    for (std::vector<Datum>& column : columns) column.assign(count, Datum::null());
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t row = order[start + i];
      std::size_t at = static_cast<std::size_t>(row_starts_[row]);
      // Values have no index of their own: each one is reached by decoding those before it, so
      // even a value past width is decoded.
      for (std::size_t c = 0; c < row_widths_[row]; ++c) {
        QV_TRY(tree::DecodedDatum d, Datum::decode_tagged(all.subspan(at)));
        at += d.taken;
        if (c < width) columns[c][i] = d.datum;
      }
    }
    Batch batch;
    batch.rows = count;
    batch.columns.reserve(width);
    for (const std::vector<Datum>& column : columns) batch.columns.push_back(Vector::values(column));
    QV_TRY(bool stopped, next_->push(batch));
    if (stopped) break;
  }
  // The batches borrow from values_, so the store is emptied only after the last push.
  clear_buffer();
  return {};
}

// Writes the buffered rows as one sorted run. With nothing buffered it writes no run, so finish
// can call it whatever the last push left.
Result<void> Sort::spill_buffer() {
  if (buffered_rows() == 0 || !spill_) return {};
  ByteVec bytes;
  if (packed_) {
    // The run's rows are their key bytes (a blob), then their kept values;
    // they are made a chunk at a time.
    const std::vector<std::uint32_t> order = packed_order();
    const ByteSpan all(values_);
    std::vector<OwnedRow> chunk;
    for (std::size_t i = 0; i < order.size(); ++i) {
      std::size_t at = static_cast<std::size_t>(row_starts_[order[i]]);
      OwnedRow row;
      row.reserve(1 + row_widths_[order[i]]);
      // A key ends where the next row's begins, and the last one ends with the store: with starts
      // of 0 and 6 and 15 bytes in all, row 1 has bytes 6 up to 15.
      const std::uint64_t key_end = order[i] + 1 < key_starts_.size() ? key_starts_[order[i] + 1] : key_bytes_.size();
      row.push_back(OwnedDatum::blob(ByteSpan(key_bytes_).subspan(
          static_cast<std::size_t>(key_starts_[order[i]]), static_cast<std::size_t>(key_end - key_starts_[order[i]]))));
      for (std::size_t c = 0; c < row_widths_[order[i]]; ++c) {
        QV_TRY(tree::DecodedDatum d, Datum::decode_tagged(all.subspan(at)));
        at += d.taken;
        row.push_back(OwnedDatum::from_datum(d.datum));
      }
      chunk.push_back(std::move(row));
      // Limits how many rows exist as owned copies at once. 2500 rows are encoded as 1024, 1024
      // and 452, joined into one run.
      if (chunk.size() == kMergeChunk || i + 1 == order.size()) {
        const ByteVec part = spill::encode_run(chunk);
        bytes.insert(bytes.end(), part.begin(), part.end());
        chunk.clear();
      }
    }
  } else {
    // These rows are written with all their columns, since the merge compares them by value and
    // may need columns past kept_.
    sort_rows(buffer_, keys_);
    bytes = spill::encode_run(buffer_);
  }
  // The first run opens the file and later runs are appended to it, told apart by offset and size.
  if (!file_) {
    QV_TRY(std::unique_ptr<SpillFile> opened, spill_->open());
    file_ = std::move(opened);
  }
  QV_TRY(std::uint64_t offset, file_->append(bytes));
  runs_.push_back(SpillRun{offset, bytes.size()});
  clear_buffer();
  return {};
}

Result<void> Sort::finish() {
  if (runs_.empty() && !file_) {
    QV_TRY_VOID(emit_buffer());
    return next_->finish();
  }
  // What is still buffered arrived last and so becomes the last run, which the merge's tie rule
  // depends on.
  QV_TRY_VOID(spill_buffer());
  // merge takes over the file, so it is released when merge returns, also on an error.
  QV_TRY_VOID(merge(std::move(file_)));
  return next_->finish();
}

// Merges the runs through a heap ordered by row, then by run: ties go to the
// run written first, so equal keys leave in arrival order.
Result<void> Sort::merge(std::unique_ptr<SpillFile> file) {
  std::vector<spill::RunReader> readers;
  readers.reserve(runs_.size());
  for (const SpillRun& run : runs_) readers.emplace_back(run);
  // The current row of each run. The heap holds only run numbers, and its comparisons look the
  // rows up here.
  std::vector<OwnedRow> heads(readers.size());
  auto after = [&](std::size_t a, std::size_t b) {  // heap order: a leaves after b
    std::weak_ordering c = std::weak_ordering::equivalent;
    if (packed_) {
      // Rows lead with their key bytes.
      const ByteSpan x = heads[a].front().view().bytes(), y = heads[b].front().view().bytes();
      const std::size_t common = std::min(x.size(), y.size());
      const int m = common == 0 ? 0 : std::memcmp(x.data(), y.data(), common);
      c = m != 0 ? (m < 0 ? std::weak_ordering::less : std::weak_ordering::greater) : x.size() <=> y.size();
    } else {
      c = compare_rows(heads[a], heads[b], keys_);
    }
    // On equal keys the higher run number leaves later: with runs 0 and 1 tied, after(1, 0) is
    // true and run 0 goes first.
    return c != 0 ? c > 0 : a > b;
  };
  // A row as it is passed on: without its key bytes, and only the kept columns.
  auto passed_on = [&](OwnedRow row) {
    // The key bytes go first, because kept_ counts the row's own columns and the leading blob
    // would shift them by one.
    if (packed_) row.erase(row.begin());
    if (row.size() > kept_) row.resize(kept_);
    return row;
  };
  // A priority_queue has its greatest element on top; with after as the less-than, that is the row
  // to leave next.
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
    // The run number leaves the heap before its row is moved out, because the heap must not
    // compare an emptied row.
    heap.pop();
    out.push_back(passed_on(std::move(heads[i])));
    QV_TRY(std::optional<OwnedRow> head, readers[i].next(*file));
    if (head) {
      heads[i] = std::move(*head);
      // Put back only if the run had another row, so the loop ends when all runs are used up.
      heap.push(i);
    }
    if (out.size() >= kMergeChunk) {
      QV_TRY(bool stopped, collect::emit_rows(out, *next_));
      (void)stopped;  // a stop does not end the merge
      out.clear();
    }
  }
  // The rest may be empty, in which case emit_rows pushes nothing.
  QV_TRY(bool stopped, collect::emit_rows(out, *next_));
  (void)stopped;
  runs_.clear();
  return {};
}

Result<void> Sort::reset() {
  clear_buffer();
  runs_.clear();
  file_.reset();
  return next_->reset();
}

// ---- TopN

TopN::TopN(std::vector<SortKey> keys, std::uint64_t limit, collect::SinkPtr next)
    : keys_(std::move(keys)), next_(std::move(next)), limit_(limit) {
  // Capped so that a huge limit does not claim memory for rows that may not come: a limit of a
  // million reserves 1024.
  if (limit_ > 0) rows_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit_, 1024)));
}

// True when a leaves before b, which makes b the worse of the two. As the heap's less-than it
// keeps the last to leave on top, and in finish it sorts into output order.
bool TopN::worse(const Kept& a, const Kept& b) const {
  const std::weak_ordering c = compare_rows(a.row, b.row, keys_);
  return c != 0 ? c < 0 : a.arrival < b.arrival;
}

Result<void> TopN::keep(const Batch& batch, std::uint64_t logical) {
  QV_TRY(OwnedRow row, batch::owned_row(batch, logical));
  QV_TRY_VOID(budget::materialise(row_size(row)));
  rows_.push_back(Kept{std::move(row), arrivals_++});
  std::ranges::push_heap(rows_, [this](const Kept& a, const Kept& b) { return worse(a, b); });
  // Changing the heap moves or drops the row these values were borrowed from, so they are read
  // again from the new top, and only when the heap is full.
  worst_.clear();
  if (rows_.size() >= limit_)
    for (const SortKey& key : keys_) worst_.push_back(column_of(rows_.front().row, key.column));
  return {};
}

std::size_t TopN::next_better(std::size_t from, std::size_t count) const {
  const Datum* values = key_values_.data();
  const Datum* worst = worst_.data();
  const SortKey* keys = keys_.data();
  const std::size_t key_count = keys_.size();
  for (std::size_t at = from; at < count; ++at) {
    for (std::size_t j = 0; j < key_count; ++j) {
      // Key j of row at lies at j * count + at: with 100 rows, key 1 of row 7 is value 107.
      const std::weak_ordering c = compare_values(values[j * count + at], worst[j], keys[j]);
      if (c < 0) return at;
      // An earlier key already places this row after the worst one, so its later keys no longer
      // matter.
      if (c > 0) break;
    }
  }
  return count;
}

Result<bool> TopN::push(const Batch& batch) {
  // With a limit of 0 the heap would have no worst row to compare with, so no row gets past this
  // point.
  if (limit_ == 0) return true;
  const std::uint64_t n = batch.logical_rows();
  std::uint64_t r = 0;
  // Every row enters until the heap is full.
  for (; r < n && rows_.size() < limit_; ++r) QV_TRY_VOID(keep(batch, r));
  // Then a chunk of rows at a time: their key values are read column by
  // column, and only a row that orders before the worst kept one is copied
  // in, in its place.
  while (r < n) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n - r, kBatchRows));
    key_values_.resize(keys_.size() * count);
    for (std::size_t j = 0; j < keys_.size(); ++j)
      QV_TRY_VOID(batch.values(static_cast<std::size_t>(keys_[j].column), r,
                               std::span<Datum>(key_values_).subspan(j * count, count)));
    // The search goes on after the row just taken. Rows already passed over need no second look,
    // since the worst kept row only gets better.
    for (std::size_t at = next_better(0, count); at < count; at = next_better(at + 1, count)) {
      // pop_heap moves the worst row to the back, where it is removed; keep then adds the new one,
      // so the heap is at limit_ again.
      std::ranges::pop_heap(rows_, [this](const Kept& a, const Kept& b) { return worse(a, b); });
      rows_.pop_back();
      QV_TRY_VOID(keep(batch, r + at));
    }
    r += count;
  }
  return false;
}

Result<void> TopN::finish() {
  std::vector<Kept> kept = std::move(rows_);
  rows_.clear();
  worst_.clear();
  // The heap only guarantees its top, so the rows still need a full sort; the arrival number
  // settles equal keys.
  std::ranges::sort(kept, [this](const Kept& a, const Kept& b) { return worse(a, b); });
  std::vector<OwnedRow> out;
  out.reserve(kept.size());
  for (Kept& k : kept) out.push_back(std::move(k.row));
  QV_TRY(bool stopped, collect::emit_rows(out, *next_));
  (void)stopped;
  return next_->finish();
}

// Arrival numbers start again from 0 because no row of the earlier run is left to compare with.
Result<void> TopN::reset() {
  rows_.clear();
  worst_.clear();
  arrivals_ = 0;
  return next_->reset();
}

}  // namespace qv::exec::ops::order
