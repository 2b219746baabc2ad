// The whole-leaf check: delta rows, directory, mini-columns, flags,
// out-of-line references and key order. Reads only; the first fault wins.
#include <algorithm>
#include <limits>

#include "tree/errors.h"
#include "tree/leaf/read.h"

namespace qv::tree {

// The steps lean on one another: the delta rows are decoded before their directory is compared,
// the readers gathered in step 4 serve steps 5 to 7, and the search in step 8 needs the key order
// that step 7 has established. Keep that order when a check is added.
Result<void> LeafRef::integrity() const {
  const std::uint64_t R = rows_;
  const std::uint32_t D = delta_count_;
  const std::uint64_t S = delta_start_;
  const std::uint64_t H = heap_start_;
  const std::uint64_t C = columns_;
  const std::uint64_t E = entry_width_;

  // 1. Each delta row decodes and spans exactly its declared length.
  std::vector<std::uint32_t> offsets;
  offsets.reserve(D);
  std::uint64_t total = 0;
  for (std::uint32_t j = 0; j < D; ++j) {
    QV_TRY(std::uint32_t offset, delta_offset(j));
    QV_TRY(ByteSpan payload, delta_row(j));
    offsets.push_back(offset);
    // A row is charged two bytes beyond its payload, so payloads of 10, 12 and 8 bytes count as
    // 36. Step 2 holds this sum against the area.
    total += payload.size() + 2;
    std::uint64_t at = 0;
    for (std::uint64_t c = 0; c < C; ++c) {
      // A row that runs out of bytes before its last column gets an empty span, because a subspan
      // starting past the end is undefined.
      const ByteSpan rest = at >= payload.size() ? ByteSpan() : payload.subspan(static_cast<std::size_t>(at));
      Result<std::size_t> span = Datum::tagged_span(rest);
      if (!span) return fail(err::corrupt("delta row ", j, " column ", c, " is corrupt"));
      // Measuring the value does not vouch for the reference behind its tag, so it is decoded as
      // well and the result dropped.
      if (rest[0] == kTagExtent) {
        QV_TRY_VOID(pool::ExtentRef::decode(rest.subspan(1)));
      }
      at += *span;
    }
    // Bytes left over after the last column are as much a fault as a row that ends early.
    if (at != payload.size())
      return fail(err::corrupt("delta row ", j, " declares ", payload.size(), " bytes and decodes ", at));
  }

  // 2. The delta rows exactly fill their area.
  const std::uint64_t area_start = format2() ? S + 2 * std::uint64_t{D} : S;
  // A heap that starts at or below the area counts as an empty area; the plain unsigned
  // subtraction would wrap to a huge size.
  const std::uint64_t area = H > area_start ? H - area_start : 0;
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  // The sum alone can be fooled: two entries naming the same 10-byte payload add up to 24 and
  // would fill a 24-byte area, yet leave one distinct offset for two rows.
  if (total != area || offsets.size() < D)
    return fail(err::corrupt("the delta rows cover ", total, " bytes of a ", area, "-byte area"));

  // 3. The delta directory is in key order.
  if (format2() && D >= 2) {
    for (std::uint32_t j = 1; j < D; ++j) {
      QV_TRY(Row key, delta_key(j));
      QV_TRY(std::weak_ordering o, compare_delta_key(j - 1, key, key.size()));
      // Equal neighbours pass. The merges over live rows keep the first of a run of equal keys and
      // drop the rest.
      if (o > 0) return fail(err::corrupt("delta row ", j, " sorts before the row ahead of it in the directory"));
    }
  }

  // 4. Directory and mini-columns lie in their region, aligned.
  const std::uint64_t d = leaf_header::kSize + C * E;
  std::uint64_t m = S;
  if (has_flag(leaf_flag::kTombstones)) {
    const std::uint64_t T = bitmap_bytes(R);
    // Tested before the subtraction below, which would otherwise wrap and put the upper limit far
    // beyond the page.
    if (S < T) return fail(err::corrupt("the tombstone bitmap runs below the mini-columns"));
    m = S - T;
  }
  std::vector<MiniColumn> readers;
  readers.reserve(C);
  for (std::size_t c = 0; c < C; ++c) {
    QV_TRY(MiniColumn col, column(c));
    QV_TRY(std::uint32_t o, column_offset(c));
    // Summed in 64 bits, so an offset near the 32-bit limit cannot wrap round and pass as inside
    // the region.
    const std::uint64_t end = std::uint64_t{o} + col.class_bytes().size() + col.slot_bytes().size();
    if (o < d || end > m) return fail(err::corrupt("mini-column ", c, " lies outside [", d, ", ", m, ")"));
    if (o % 8 != 0) return fail(err::corrupt("mini-column ", c, " is not 8-byte aligned"));
    readers.push_back(col);
  }

  // 5. Flags against contents.
  bool any_exception = false;
  bool any_extent = false;
  for (const MiniColumn& col : readers) {
    if (!any_exception) {
      QV_TRY(any_exception, col.any_exception());
    }
    if (!any_extent) {
      QV_TRY(any_extent, col.any_extent());
    }
  }
  // The flag has to agree in both directions: set with no exception present is a fault too.
  if (has_flag(leaf_flag::kExceptions) != any_exception)
    return fail(err::corrupt("the exception flag disagrees with the class arrays"));
  if (any_extent) {
    if (!has_flag(leaf_flag::kExtents)) return fail(err::corrupt("the extent flag disagrees with what the leaf holds"));
  } else {
    // The extent flag speaks for delta rows as well, so they settle the matter when no mini-column
    // holds a reference.
    QV_TRY(bool in_deltas, any_delta_extent_unchecked_pub());
    if (has_flag(leaf_flag::kExtents) != in_deltas)
      return fail(err::corrupt("the extent flag disagrees with what the leaf holds"));
  }

  // 6. Out-of-line references of sorted rows decode.
  if (any_extent) {
    for (const MiniColumn& col : readers) {
      for (std::uint32_t r = 0; r < R; ++r) {
        QV_TRY(ValueClass cls, col.class_at(r));
        if (cls == ValueClass::Extent) {
          QV_TRY_VOID(col.extent(r));
        }
      }
    }
  }

  // 7. Sorted rows in strictly increasing key order.
  if (R >= 2) {
    QV_TRY(KeyView view, key_view());
    Row previous(key_columns_);
    for (std::size_t c = 0; c < key_columns_; ++c) {
      QV_TRY(previous[c], readers[c].value(0));
    }
    for (std::uint32_t k = 1; k < R; ++k) {
      // Row k is on the left and row k - 1 in `previous`, so anything but greater fails. Equal
      // keys, tolerated among delta rows, are a fault here.
      QV_TRY(std::weak_ordering o, compare_key_with(view, k, previous));
      if (o <= 0) return fail(err::corrupt("row ", k, " does not sort after the row before it"));
      for (std::size_t c = 0; c < key_columns_; ++c) {
        QV_TRY(previous[c], readers[c].value(k));
      }
    }
  }

  // 8. No delta row repeats the key of a live sorted row.
  for (std::uint32_t j = 0; j < D; ++j) {
    QV_TRY(Row key, delta_key(j));
    QV_TRY(SearchResult at, search(key));
    if (at.found) {
      // A tombstoned sorted row may share its key with a delta row, which is how a deleted key can
      // be present again.
      QV_TRY(bool dead, is_tombstoned(at.index));
      if (!dead) return fail(err::corrupt("delta row ", j, " duplicates a live sorted-region key"));
    }
  }
  return {};
}

}  // namespace qv::tree
