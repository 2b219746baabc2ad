// Delta rows: whole rows kept outside the mini-columns, in either format.
#include <algorithm>
#include <bit>
#include <limits>

#include "pool/page.h"
#include "tree/errors.h"
#include "tree/leaf/read.h"
#include "tree/types.h"

namespace qv::tree {

namespace {
// Offsets are summed from lengths stored in the page. Saturating keeps an oversized one past the
// payload's end, where rest_at gives an empty span; wrapping would land back inside the row.
std::size_t sat_add(std::size_t a, std::size_t b) {
  const std::size_t s = a + b;
  return s < a ? std::numeric_limits<std::size_t>::max() : s;
}
ByteSpan rest_at(ByteSpan payload, std::size_t at) { return at >= payload.size() ? ByteSpan() : payload.subspan(at); }
// A u16 of the page read in place where it lies inside; the page reader,
// with its error, where it does not.
Result<std::uint16_t> u16_at(ByteSpan page, std::uint64_t at) {
  // Subtracting from the page size, after checking `at` against it, avoids the overflow that at +
  // 2 could have.
  if (at <= page.size() && page.size() - at >= 2)
    return static_cast<std::uint16_t>(types::load_le_field(page.data() + at, 2));
  return pool::page::read_u16(page, at);
}
}  // namespace

// Finds where row i's two-byte length starts. Format 2 has a table of u16 entries, each the row's
// distance back from the heap start: heap 4000 and entry 100 give offset 3900. The other format
// lays rows end to end, so the lengths of the i rows before it are walked.
Result<std::uint32_t> LeafRef::delta_offset(std::uint32_t i) const {
  if (i >= delta_count_) return fail(err::misuse("delta row ", i, " does not exist"));
  if (format2()) {
    QV_TRY(std::uint16_t e, u16_at(page_, std::uint64_t{delta_start_} + 2 * std::uint64_t{i}));
    // Checked before the subtraction below, which would wrap.
    if (e > heap_start_)
      return fail(err::corrupt("delta row ", i, " is ", e, " bytes from a heap that starts at ", heap_start_));
    // The row must leave room for its two length bytes before the heap and must not overlap the
    // entry table.
    if (e >= 2 && std::uint64_t{heap_start_} - e >= std::uint64_t{delta_start_} + 2 * std::uint64_t{delta_count_})
      return heap_start_ - e;
    return fail(err::corrupt("delta row ", i, " lies outside the delta area"));
  }
  std::uint64_t d = delta_start_;
  for (std::uint32_t k = 0; k < i; ++k) {
    QV_TRY(std::uint16_t n, pool::page::read_u16(page_, d));
    d += 2 + std::uint64_t{n};
    // Checked after each row, so the next length is not read from within the heap.
    if (d >= heap_start_) return fail(err::corrupt("delta row ", i, " runs into the heap"));
  }
  return static_cast<std::uint32_t>(d);
}

// A hint for format 2, where the entry table exists. A bad index or entry is passed over silently,
// since the real read of the row reports the error.
void LeafRef::prefetch_delta(std::uint32_t i) const {
  const std::uint64_t entry = std::uint64_t{delta_start_} + 2 * std::uint64_t{i};
  if (i >= delta_count_ || entry + 2 > page_.size()) return;
  const std::uint64_t e = types::load_le_field(page_.data() + entry, 2);
  if (e > heap_start_ || heap_start_ - e >= page_.size()) return;
  __builtin_prefetch(page_.data() + (heap_start_ - e));
}

Result<ByteSpan> LeafRef::delta_row(std::uint32_t i) const {
  ByteSpan in_place;
  // The quick path; when it declines, the steps below repeat the lookup with full checks and name
  // what is wrong.
  if (delta_row_in_place(i, in_place)) return in_place;
  QV_TRY(std::uint32_t offset, delta_offset(i));
  QV_TRY(std::uint16_t n, u16_at(page_, offset));
  const std::uint64_t end = std::uint64_t{offset} + 2 + n;
  // The length excludes its own two bytes, so the row ends at offset + 2 + n.
  if (end > heap_start_) return fail(err::corrupt("a delta row runs into the heap"));
  if (end > page_.size()) return fail(err::corrupt("delta row runs past the page"));
  return page_.subspan(offset + 2, n);
}

// Reads the value at the front of `rest`, which belongs to column c of row i, and sets `span` to
// the bytes it takes so that the caller can step to the next. The span is set on success; callers
// return at once on an error.
Result<Datum> LeafRef::delta_datum_at(std::uint32_t i, std::size_t c, ByteSpan rest, std::size_t* span) const {
  QV_TRY(std::uint8_t tag, Datum::tag_of(rest));
  if (tag != kTagExtent) {
    QV_TRY(DecodedDatum d, Datum::decode_tagged(rest));
    *span = d.taken;
    return d.datum;
  }
  // An out-of-line value has just a reference in the row. Its bytes come from the extents attached
  // to this leaf, looked up by row and column, so they must have been loaded beforehand.
  const std::optional<ByteSpan> bytes = extents_ ? extents_->get_delta(i, static_cast<std::uint32_t>(c)) : std::nullopt;
  if (!bytes)
    return fail(err::misuse("this value is stored out of line; read the leaf's extents through the tree first"));
  QV_TRY(pool::ExtentRef ref, pool::ExtentRef::decode(rest.subspan(1)));
  QV_TRY(ColumnSpec spec, this->spec(c));
  *span = 17;
  // The reference's kind 2 means a blob; kind 0 leaves the choice to the column's declared type;
  // other kinds give a text.
  const bool blob = ref.kind == 2 || (ref.kind == 0 && spec.type == PhysicalType::Blob);
  return blob ? Datum::blob(*bytes) : Datum::text(*bytes);
}

Result<Datum> LeafRef::delta_value(std::uint32_t i, std::size_t c) const {
  QV_TRY(ByteSpan payload, delta_row(i));
  std::size_t at = 0;
  // Values vary in length, so those before column c are stepped over one by one. To read several
  // columns, append_delta_prefix walks the row once.
  for (std::size_t k = 0; k < c; ++k) {
    QV_TRY(std::size_t span, Datum::tagged_span(rest_at(payload, at)));
    at = sat_add(at, span);
  }
  std::size_t span = 0;
  return delta_datum_at(i, c, rest_at(payload, at), &span);
}

// Appends the first n values, n capped at the leaf's column count, and returns how many were
// appended. On an error the values read before it stay in `out`.
Result<std::size_t> LeafRef::append_delta_prefix(std::uint32_t i, std::size_t n, std::vector<Datum>& out) const {
  ByteSpan payload;
  if (!delta_row_in_place(i, payload)) {
    QV_TRY(payload, delta_row(i));
  }
  n = std::min<std::size_t>(n, columns_);
  const std::uint8_t* const bytes = payload.data();
  const std::size_t size = payload.size();
  std::size_t at = 0;
  for (std::size_t c = 0; c < n; ++c) {
    // A value whose bytes are all in the row, read on its tag alone; any
    // other (out of line, cut short, damaged) as Datum::decode_tagged reads it.
    const std::size_t left = at < size ? size - at : 0;
    if (left != 0) {
      const std::uint8_t* const v = bytes + at;
      // In this switch `continue` moves on to the next column, while `break` falls through to
      // delta_datum_at below, which handles the value or reports its error.
      switch (v[0]) {
        case kTagNull:
          out.push_back(Datum::null());
          at += 1;
          continue;
        case kTagInteger:
          // A tag and eight value bytes; fewer means the row is cut short.
          if (left < 9) break;
          out.push_back(Datum::integer(static_cast<std::int64_t>(types::load_le_field(v + 1, 8))));
          at += 9;
          continue;
        case kTagReal:
          if (left < 9) break;
          out.push_back(Datum::real(std::bit_cast<double>(types::load_le_field(v + 1, 8))));
          at += 9;
          continue;
        case kTagText:
        case kTagBlob: {
          if (left < 5) break;
          const std::uint64_t length = types::load_le_field(v + 1, 4);
          // Compared by subtraction, with left known to be at least 5, so a huge stored length
          // cannot overflow: with 20 bytes left, the longest body accepted is 15.
          if (left - 5 < length) break;
          const ByteSpan body(v + 5, static_cast<std::size_t>(length));
          out.push_back(v[0] == kTagText ? Datum::text(body) : Datum::blob(body));
          at += 5 + static_cast<std::size_t>(length);
          continue;
        }
        default: break;
      }
    }
    std::size_t span = 0;
    QV_TRY(Datum d, delta_datum_at(i, c, rest_at(payload, at), &span));
    out.push_back(d);
    at = sat_add(at, span);
  }
  return n;
}

Result<Row> LeafRef::delta_prefix(std::uint32_t i, std::size_t n) const {
  Row out;
  out.reserve(std::min<std::size_t>(n, columns_));
  QV_TRY_VOID(append_delta_prefix(i, n, out));
  return out;
}

Result<Row> LeafRef::delta_key(std::uint32_t i) const { return delta_prefix(i, key_columns_); }
Result<Row> LeafRef::delta_values(std::uint32_t i) const { return delta_prefix(i, columns_); }

// The reference of an out-of-line value, or nothing when the value is held in the row. The
// extent's bytes need not be loaded for this.
Result<std::optional<pool::ExtentRef>> LeafRef::delta_extent_at(std::uint32_t i, std::size_t c) const {
  QV_TRY(ByteSpan payload, delta_row(i));
  std::size_t at = 0;
  for (std::size_t k = 0; k < c; ++k) {
    QV_TRY(std::size_t span, Datum::tagged_span(rest_at(payload, at)));
    at = sat_add(at, span);
  }
  const ByteSpan rest = rest_at(payload, at);
  QV_TRY(std::uint8_t tag, Datum::tag_of(rest));
  if (tag != kTagExtent) return std::optional<pool::ExtentRef>();
  QV_TRY(pool::ExtentRef ref, pool::ExtentRef::decode(rest.subspan(1)));
  return std::optional<pool::ExtentRef>(ref);
}

// Walks tags and spans up to the first reference, without decoding values, so it works before any
// extents are loaded.
Result<bool> LeafRef::delta_extents_in(std::uint32_t i) const {
  QV_TRY(ByteSpan payload, delta_row(i));
  std::size_t at = 0;
  while (at < payload.size()) {
    const ByteSpan rest = rest_at(payload, at);
    if (rest[0] == kTagExtent) return true;
    QV_TRY(std::size_t span, Datum::tagged_span(rest));
    at = sat_add(at, span);
  }
  return false;
}

Result<bool> LeafRef::any_delta_extent_unchecked_pub() const {
  for (std::uint32_t i = 0; i < delta_count_; ++i) {
    QV_TRY(bool any, delta_extents_in(i));
    if (any) return true;
  }
  return false;
}

// The result is the stored row's order relative to the probe, over at most k columns. A shorter
// probe is equivalent to any row that starts with it. Values are decoded one at a time, so columns
// after the first difference are not read.
Result<std::weak_ordering> LeafRef::compare_delta_key(std::uint32_t i, std::span<const Datum> probe,
                                                      std::size_t k) const {
  const std::size_t n = std::min({k, probe.size(), std::size_t{key_columns_}});
  ByteSpan payload;
  if (!delta_row_in_place(i, payload)) {
    QV_TRY(payload, delta_row(i));
  }
  std::size_t at = 0;
  for (std::size_t c = 0; c < n; ++c) {
    // Two integers compare alike under every collation: read in place.
    const ByteSpan rest = rest_at(payload, at);
    if (probe[c].is_integer() && rest.size() >= 9 && rest[0] == kTagInteger) {
      const auto stored = static_cast<std::int64_t>(types::load_le_field(rest.data() + 1, 8));
      const std::int64_t sought = probe[c].as_integer();
      if (stored != sought) {
        // Stored 5 against sought 3 in a descending column counts as less, as 5 comes first there.
        const bool less = descending(c) ? stored > sought : stored < sought;
        return less ? std::weak_ordering::less : std::weak_ordering::greater;
      }
      at += 9;
      continue;
    }
    std::size_t span = 0;
    QV_TRY(Datum d, delta_datum_at(i, c, rest, &span));
    const std::weak_ordering o = compare_column(c, d, probe[c]);
    if (o != 0) return o;
    at = sat_add(at, span);
  }
  return std::weak_ordering::equivalent;
}

// Gives a matching row or, in format 2, the insertion point. Format 2 rows are in key order and
// are halved. In the other format rows are in no key order, so they are scanned, and a miss gives
// the row count.
Result<SearchResult> LeafRef::delta_search(std::span<const Datum> probe, std::size_t k) const {
  const std::uint32_t d = delta_count_;
  if (!format2()) {
    for (std::uint32_t i = 0; i < d; ++i) {
      QV_TRY(std::weak_ordering o, compare_delta_key(i, probe, k));
      if (o == 0) return SearchResult{true, i};
    }
    return SearchResult{false, d};
  }
  if (d == 0) return SearchResult{false, 0};
  // While a row is compared, the rows the next step may compare are fetched:
  // the search waits for memory about once a step, not twice.
  prefetch_delta((d - 1) / 2);
  // Testing the last row first settles a key beyond the end in one comparison, as when keys arrive
  // ascending. Otherwise the answer lies in [0, d - 1], which is why hi can start at d - 1.
  QV_TRY(std::weak_ordering last, compare_delta_key(d - 1, probe, k));
  if (last < 0) return SearchResult{false, d};
  std::uint32_t lo = 0;
  std::uint32_t hi = d - 1;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    // The two rows fetched are the midpoints of the two halves that may come next: with lo 0 and
    // hi 15, mid is 7 and rows 3 and 11 are fetched.
    if (mid > lo) prefetch_delta(lo + (mid - lo) / 2);
    if (mid + 1 < hi) prefetch_delta(mid + 1 + (hi - mid - 1) / 2);
    QV_TRY(std::weak_ordering o, compare_delta_key(mid, probe, k));
    if (o < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The loop narrows to the first row not below the probe but does not record whether it was
  // equal, so it is compared once more.
  QV_TRY(std::weak_ordering o, compare_delta_key(lo, probe, k));
  return SearchResult{o == 0, lo};
}

// Fills missing columns with NULL rather than matching by prefix: probe (5) at width 2 looks for
// the key (5, NULL).
Result<SearchResult> LeafRef::delta_search_prefix(std::span<const Datum> probe, std::size_t width) const {
  if (probe.size() >= width) return delta_search(probe, width);
  std::vector<Datum> padded(probe.begin(), probe.end());
  padded.resize(width, Datum::null());
  return delta_search(padded, width);
}

// For probes taken in ascending order: rows before `start` must be known to be below the probe, as
// they are not looked at. Steps double from there, so from 10 it tries rows 10, 11, 13 and 17, and
// a nearby answer is found in few comparisons. Unordered rows cannot be skipped this way and get
// the full search.
Result<SearchResult> LeafRef::delta_search_from(std::span<const Datum> probe, std::size_t k, std::uint32_t start) const {
  if (!format2() || start == 0) return delta_search(probe, k);
  const std::uint32_t d = delta_count_;
  std::uint32_t lo = start;
  std::uint32_t last_tried = start;
  std::uint32_t gap = 1;
  std::uint32_t idx = start;
  while (idx < d) {
    last_tried = idx;
    QV_TRY(std::weak_ordering o, compare_delta_key(idx, probe, k));
    if (o >= 0) break;
    // Everything up to idx is below the probe, so the halving that follows starts after it.
    lo = idx + 1;
    idx += gap;
    gap *= 2;
  }
  // When the loop broke off, last_tried is a row not below the probe, so the answer is at or
  // before it.
  std::uint32_t hi = std::min(d, std::max(last_tried, lo));
  // The steps ran off the end without meeting such a row, so the rows up to d are still open.
  if (idx >= d) hi = d;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    QV_TRY(std::weak_ordering o, compare_delta_key(mid, probe, k));
    if (o < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo >= d) return SearchResult{false, lo};
  QV_TRY(std::weak_ordering o, compare_delta_key(lo, probe, k));
  return SearchResult{o == 0, lo};
}

// Row numbers in key order, which for format 2 is the order they are stored in.
Result<std::vector<std::uint32_t>> LeafRef::delta_in_key_order() const {
  std::vector<std::uint32_t> order(delta_count_);
  for (std::uint32_t i = 0; i < delta_count_; ++i) order[i] = i;
  if (format2() || delta_count_ < 2) return order;
  // Keys are decoded before sorting because the comparator has no way to return a read error.
  std::vector<Row> keys;
  keys.reserve(delta_count_);
  for (std::uint32_t i = 0; i < delta_count_; ++i) {
    QV_TRY(Row k, delta_key(i));
    keys.push_back(std::move(k));
  }
  // Stable, so rows with equal keys keep their stored order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return compare_row_keys(keys[a], keys[b]) < 0; });
  return order;
}

// Numbers of the rows equal to the probe on its first k columns, in key order in both formats.
Result<std::vector<std::uint32_t>> LeafRef::delta_matching(std::span<const Datum> probe, std::size_t k) const {
  std::vector<std::uint32_t> out;
  if (format2()) {
    QV_TRY(SearchResult first, delta_search(probe, k));
    // The matches start here and end at the first row above the probe, which the loop finds. If
    // nothing matches, lo does not move and the result is empty.
    std::uint32_t lo = first.index;
    std::uint32_t hi = delta_count_;
    const std::uint32_t start = lo;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      QV_TRY(std::weak_ordering o, compare_delta_key(mid, probe, k));
      if (o <= 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    for (std::uint32_t i = start; i < lo; ++i) out.push_back(i);
    return out;
  }
  for (std::uint32_t i = 0; i < delta_count_; ++i) {
    QV_TRY(std::weak_ordering o, compare_delta_key(i, probe, k));
    if (o == 0) out.push_back(i);
  }
  if (out.size() < 2) return out;
  // The matches agree on the compared columns but may differ in later key columns, so they are
  // sorted by the whole key.
  std::vector<Row> keys;
  for (std::uint32_t i : out) {
    QV_TRY(Row key, delta_key(i));
    keys.push_back(std::move(key));
  }
  // Sorts positions in `out`, because `keys` runs parallel to it and not to the row numbers:
  // matches {2, 5} whose keys are in reverse order give positions {1, 0} and so rows {5, 2}.
  std::vector<std::size_t> idx(out.size());
  for (std::size_t j = 0; j < idx.size(); ++j) idx[j] = j;
  std::stable_sort(idx.begin(), idx.end(),
                   [&](std::size_t a, std::size_t b) { return compare_row_keys(keys[a], keys[b]) < 0; });
  std::vector<std::uint32_t> sorted;
  for (std::size_t j : idx) sorted.push_back(out[j]);
  return sorted;
}

}  // namespace qv::tree
