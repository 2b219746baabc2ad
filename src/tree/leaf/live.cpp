// Live rows (sorted rows that are not tombstoned, merged with delta rows, a
// delta row replacing the sorted row of its key) and the location of keys.
#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "tree/errors.h"
#include "tree/leaf/gallop.h"
#include "tree/leaf/layout.h"
#include "tree/leaf/read.h"
#include "tree/stages.h"

namespace qv::tree {

namespace {

struct Walk {
  std::vector<MiniColumn> readers;
  std::vector<Datum> delta_datums;  // c per delta row, by delta index
  std::size_t c = 0;
  std::vector<LivePos> order;
};

// Merges two key-ordered row lists; at equal keys the delta row wins.
std::vector<Row> merge_rows(const LeafRef& leaf, std::vector<Row> sorted, std::vector<Row> deltas) {
  // Neither list may repeat a key within itself, which is why callers pass the delta rows through
  // first_of_equal_keys. Sorted keys 1, 3, 5 with delta keys 3, 4 give 1, the delta row 3, 4, 5.
  std::vector<Row> out;
  out.reserve(sorted.size() + deltas.size());
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < sorted.size() && j < deltas.size()) {
    const std::weak_ordering o = leaf.compare_row_keys(sorted[i], deltas[j]);
    if (o < 0) {
      out.push_back(std::move(sorted[i++]));
    } else if (o > 0) {
      out.push_back(std::move(deltas[j++]));
    } else {
      out.push_back(std::move(deltas[j++]));
      // The replaced sorted row is stepped over; left in place it would sort below the next delta
      // row and be emitted after all.
      ++i;
    }
  }
  for (; i < sorted.size(); ++i) out.push_back(std::move(sorted[i]));
  for (; j < deltas.size(); ++j) out.push_back(std::move(deltas[j]));
  return out;
}

// Takes the readers from the caller, so a loop over many rows looks the columns up once. The first
// value that fails to read fails the row.
Result<Row> sorted_row(const std::vector<MiniColumn>& readers, std::uint32_t r) {
  Row row;
  row.reserve(readers.size());
  for (const MiniColumn& col : readers) {
    QV_TRY(Datum d, col.value(r));
    row.push_back(d);
  }
  return row;
}

// Readers come out in column order, so element c reads column c; the callers index by that.
Result<std::vector<MiniColumn>> all_readers(const LeafRef& leaf) {
  std::vector<MiniColumn> readers;
  readers.reserve(leaf.columns());
  for (std::size_t c = 0; c < leaf.columns(); ++c) {
    QV_TRY(MiniColumn col, leaf.column(c));
    readers.push_back(col);
  }
  return readers;
}

// Whether two keys differ in a first column that holds an integer in both:
// integers order alike under every collation and direction, so the keys
// are then unequal with no column compared under the leaf's key order.
bool keys_differ_at_first_integer(std::span<const Datum> a, std::span<const Datum> b) {
  // True settles that the keys differ, while false settles nothing: it also covers text, nulls,
  // empty keys and equal integers, so the caller must then compare in full.
  return !a.empty() && !b.empty() && a[0].is_integer() && b[0].is_integer() && a[0].as_integer() != b[0].as_integer();
}

// Drops each delta row whose key equals the one before it.
std::vector<Row> first_of_equal_keys(const LeafRef& leaf, std::vector<Row> rows) {
  // Compares a row with the last one kept, so equal keys must be neighbours and the input in key
  // order. Keys 3, 3, 7 leave the first 3 and the 7.
  std::vector<Row> out;
  for (Row& r : rows) {
    if (!out.empty() && leaf.compare_row_keys(out.back(), r) == 0) continue;
    out.push_back(std::move(r));
  }
  return out;
}

// The stored rows and the delta rows of a leaf with a delta directory that
// lie between the bounds, each bound no wider than the key.
struct BoundedRuns {
  // Both ranges are half-open. A lower bound beyond the upper one can leave start greater than
  // end; users loop while below end and so take nothing.
  RowRange sorted;
  RowRange deltas;
};

Result<BoundedRuns> runs_between(const LeafRef& leaf, std::optional<std::span<const Datum>> lower,
                                 bool lower_inclusive, std::optional<std::span<const Datum>> upper,
                                 bool upper_inclusive) {
  // A missing bound leaves its side at the full range, so no bounds at all select the whole leaf.
  BoundedRuns runs{RowRange{0, leaf.rows()}, RowRange{0, leaf.delta_count()}};
  if (lower) {
    QV_TRY(runs.sorted.start, lower_inclusive ? leaf.lower_bound(*lower) : leaf.upper_bound(*lower));
  }
  if (upper) {
    QV_TRY(runs.sorted.end, upper_inclusive ? leaf.upper_bound(*upper) : leaf.lower_bound(*upper));
  }
  // The same positions among the delta rows: first not less (or greater) than each bound.
  auto delta_position = [&](std::span<const Datum> b, bool after_equal) -> Result<std::uint32_t> {
    // Halves towards the first row not below the bound, or with `after_equal` the first row above
    // it. For delta keys 5, 8, 8, 9 and bound 8 the answers are 1 and 3.
    std::uint32_t lo = 0;
    std::uint32_t hi = leaf.delta_count();
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      QV_TRY(std::weak_ordering o, leaf.compare_delta_key(mid, b, b.size()));
      if (o < 0 || (after_equal && o == 0)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  if (lower) {
    // An exclusive lower bound starts after the rows equal to it, hence the negation; an inclusive
    // upper bound ends after them, hence none below.
    QV_TRY(runs.deltas.start, delta_position(*lower, !lower_inclusive));
  }
  if (upper) {
    QV_TRY(runs.deltas.end, delta_position(*upper, upper_inclusive));
  }
  return runs;
}

// The leading key columns of a leaf that hold integers alone (every sorted
// row's value typed, none null). Against a probe value that is an integer,
// such a column's value orders as compare_column orders two integers,
// whatever the collation: read from its slot, no value decoded.
struct RawIntegerKeys {
  // Caps how many leading key columns are read raw. A probe compared on more columns than this
  // takes the path in gallop_over that can decode.
  static constexpr std::size_t kMost = 4;
  std::array<ColumnSlots, kMost> columns;
  std::array<bool, kMost> descending{};
  std::size_t count = 0;

  static RawIntegerKeys of(const LeafRef& leaf) {
    RawIntegerKeys raw;
    const std::size_t n = std::min(std::size_t{leaf.key_columns()}, kMost);
    for (; raw.count < n; ++raw.count) {
      const std::optional<ColumnSlots> slots = leaf.column_slots(raw.count);
      // Stops at the first column that does not qualify, even if a later one would: a later column
      // matters only once those before it tie, so just an unbroken leading run can decide an
      // order.
      if (!slots || slots->type != PhysicalType::Int64 || (slots->flags & column_flag::kAllTyped) == 0) break;
      raw.columns[raw.count] = *slots;
      raw.descending[raw.count] = leaf.descending(raw.count);
    }
    return raw;
  }

  // How many of the probe's leading values are integers in such columns.
  std::size_t usable(std::span<const Datum> probe) const {
    // The count stops at the first value that is not an integer: with two raw columns, the probe
    // (7, 'x') gives 1 and (7, 9, 4) gives 2.
    std::size_t n = 0;
    while (n < count && n < probe.size() && probe[n].is_integer()) ++n;
    return n;
  }

  // Row against the probe over the first n columns, n at most usable(probe).
  std::weak_ordering order(std::uint32_t row, std::span<const Datum> probe, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) {
      const ColumnSlots& c = columns[i];
      // The row is widened before multiplying so the byte offset is not computed in 32 bits. No
      // range check is made here; gallop_rows passes rows below the count it was given.
      const std::int64_t v =
          layout::read_frame(c.base, ByteSpan(c.slots + std::uint64_t{row} * c.width, c.width), c.width);
      const std::weak_ordering o = v <=> probe[i].as_integer();
      // Comparing 0 with an ordering reverses it, so in a descending column the larger value
      // counts as less.
      if (o != 0) return descending[i] ? 0 <=> o : o;
    }
    return std::weak_ordering::equivalent;
  }
};

// LeafRef::gallop with the leaf's raw integer columns found once: a key
// whose compared columns all read so is searched with nothing decoded, one
// that ties on a leading run of them is compared whole.
Result<SearchResult> gallop_over(const LeafRef& leaf, const RawIntegerKeys& raw, const KeyView& view,
                                 std::span<const Datum> probe, std::uint32_t start) {
  // Probe values beyond the key columns take no part in the order, so they must not keep a search
  // from the raw path.
  const std::size_t compared = std::min(probe.size(), view.key_columns);
  const std::size_t n = raw.usable(probe);
  // Reading slots cannot fail, so this path needs no FallibleOrder. An empty probe has n equal to
  // `compared` too, but is left to the general comparison.
  if (n != 0 && n == compared) {
    const auto order = [&](std::uint32_t row) { return raw.order(row, probe, n); };
    return gallop_rows(order, start, leaf.rows());
  }
  std::optional<DbError> failed;
  const auto compare = [&](std::uint32_t row) -> Result<std::weak_ordering> {
    if (n != 0) {
      const std::weak_ordering o = raw.order(row, probe, n);
      // A difference in the raw run is final. With probe (7, 'x') on an integer and a text column,
      // rows led by 6 or 8 end here and just those led by 7 go on to the full comparison.
      if (o != 0) return o;
    }
    return leaf.compare_key_with(view, row, probe);
  };
  const SearchResult at = gallop_rows(FallibleOrder{compare, failed}, start, leaf.rows());
  // Must be tested before `at` is used: a failed comparison ends the search looking like a found
  // row.
  if (failed) return fail(std::move(*failed));
  return at;
}

}  // namespace

// Rows before `start` are not looked at, so a key lying there is reported absent. The raw columns
// are worked out anew on each call; loops in this file hold one RawIntegerKeys and call
// gallop_over themselves.
Result<SearchResult> LeafRef::gallop(const KeyView& view, std::span<const Datum> probe, std::uint32_t start) const {
  return gallop_over(*this, RawIntegerKeys::of(*this), view, probe, start);
}

// The index of a position counts sorted rows or delta rows according to its kind, so the two must
// never be separated.
Result<Datum> LeafRef::value_at(LivePos pos, std::size_t c) const {
  if (pos.kind == kSortedRow) return value(pos.index, c);
  return delta_value(pos.index, c);
}

// A quick count that compares no keys: a delta row replacing a live sorted row is counted beside
// it. With 10 sorted rows, 2 of them dead, and 3 delta rows it gives 11, even if one of the three
// is a replacement; live_count takes that one off.
Result<std::uint32_t> LeafRef::live_rows() const {
  QV_TRY(std::uint32_t dead, tombstone_count());
  // A tombstone count at or above the row count yields zero rather than an unsigned wrap.
  const std::uint32_t sorted = dead >= rows_ ? 0 : rows_ - dead;
  return sorted + delta_count_;
}

Result<bool> LeafRef::wants_compaction() const {
  if (rows_ == 0) return true;
  QV_TRY(std::uint32_t live, live_rows());
  // True when live rows, delta rows included, number less than half of the stored ones: of 100
  // sorted rows, 49 live ask for compaction and 50 do not. Doubling is done in 64 bits so it
  // cannot overflow.
  return 2 * std::uint64_t{live} < rows_;
}

Result<LiveOrder> LeafRef::live_order_decoding(std::size_t asked) const {
  LiveOrder out;
  // The merge compares whole keys, so at least the key columns are decoded however few were asked
  // for, and never more than the leaf has. Asking for 1 with 2 key columns and 5 columns gives 2.
  const std::size_t c = std::min<std::size_t>(std::max<std::size_t>(asked, key_columns_), columns_);
  out.decoded_ = c;
  QV_TRY(out.columns_, all_readers(*this));
  out.delta_datums_.reserve(std::size_t{delta_count_} * c);
  out.order_.reserve(std::size_t{rows_} + delta_count_);
  for (std::uint32_t j = 0; j < delta_count_; ++j) {
    const std::size_t before = out.delta_datums_.size();
    QV_TRY_VOID(append_delta_prefix(j, c, out.delta_datums_));
    // Pads a short row with nulls so that delta row j starts at exactly j * c. The lookups here
    // and in LiveOrder rely on that stride.
    out.delta_datums_.resize(before + c, Datum::null());
  }
  QV_TRY(std::vector<std::uint32_t> deltas, delta_in_key_order());
  QV_TRY(KeyView view, key_view());
  const RawIntegerKeys raw = RawIntegerKeys::of(*this);
  const bool tombs = has_flag(leaf_flag::kTombstones);
  auto append_sorted = [&](std::uint32_t from, std::uint32_t to) -> Result<void> {
    for (std::uint32_t r = from; r < to; ++r) {
      if (tombs) {
        QV_TRY(bool dead, is_tombstoned(r));
        if (dead) continue;
      }
      // Only the position is recorded; the values of sorted rows are read later through the
      // readers.
      out.order_.push_back(LivePos{kSortedRow, r});
    }
    return {};
  };
  // First sorted row not yet dealt with. Delta rows are visited in key order, so it only moves
  // forward and each search can start from it. For sorted keys 10, 20, 30 and delta keys 20, 25
  // the result is 10, delta 20, delta 25, 30.
  std::uint32_t s = 0;
  std::optional<std::uint32_t> previous;
  const std::size_t k = std::min<std::size_t>(key_columns_, c);
  for (std::uint32_t j : deltas) {
    // A view into the flat array, which is complete before this loop; growing it from here on
    // would leave such views dangling.
    const std::span<const Datum> key(out.delta_datums_.data() + std::size_t{j} * c, k);
    if (previous) {
      const std::span<const Datum> prev(out.delta_datums_.data() + std::size_t{*previous} * c, k);
      // The cheap integer test goes first and spares most distinct integer keys the full
      // comparison. The first delta row of a run of equal keys is the one kept.
      if (!keys_differ_at_first_integer(prev, key) && compare_row_keys(prev, key) == 0) continue;
    }
    // Recorded ahead of the shortcut below, so that repeated keys past the last sorted row are
    // dropped as well.
    previous = j;
    // Past the last sorted row (all of a leaf of delta rows alone) the key
    // goes at the end with nothing searched.
    if (s >= rows_) {
      out.order_.push_back(LivePos{kDeltaRow, j});
      continue;
    }
    QV_TRY(SearchResult at, gallop_over(*this, raw, view, key, s));
    QV_TRY_VOID(append_sorted(s, at.index));
    out.order_.push_back(LivePos{kDeltaRow, j});
    // A found row is stepped over whether live or tombstoned, since the delta row now stands for
    // its key.
    s = at.found ? at.index + 1 : at.index;
  }
  // The sorted rows above the last delta key, or all of them when there are no delta rows.
  QV_TRY_VOID(append_sorted(s, rows_));
  return out;
}

Result<LiveOrder> LeafRef::live_order() const { return live_order_decoding(columns_); }

// Arrives at the size live_order would have without building the list, by walking the delta keys
// through the sorted rows in the same way.
Result<std::uint32_t> LeafRef::live_count() const {
  QV_TRY(std::uint32_t dead, tombstone_count());
  const std::uint32_t sorted = dead >= rows_ ? 0 : rows_ - dead;
  if (delta_count_ == 0) return sorted;
  QV_TRY(std::vector<std::uint32_t> deltas, delta_in_key_order());
  QV_TRY(KeyView view, key_view());
  const RawIntegerKeys raw = RawIntegerKeys::of(*this);
  std::uint32_t taken = 0;
  std::uint32_t replacing = 0;
  std::uint32_t s = 0;
  std::optional<Row> previous;
  for (std::uint32_t j : deltas) {
    QV_TRY(Row key, delta_key(j));
    if (previous && compare_row_keys(*previous, key) == 0) continue;
    ++taken;
    QV_TRY(SearchResult at, gallop_over(*this, raw, view, key, s));
    if (at.found) {
      QV_TRY(bool dead_row, is_tombstoned(at.index));
      // A tombstoned match was already left out of `sorted`, so subtracting it again would count
      // it twice.
      if (!dead_row) ++replacing;
    }
    s = at.found ? at.index + 1 : at.index;
    // The key is moved away last, after the search that reads it.
    previous = std::move(key);
  }
  // Sorted live rows, less those replaced, plus the distinct delta keys: 8 live, 3 replaced and 4
  // taken give 9. The guard keeps the subtraction from wrapping should the counts disagree.
  return replacing > sorted ? taken : sorted - replacing + taken;
}

// Looks at the last live sorted row alone, so it depends on column 0 sorting in ascending order.
// If that row does not start with an integer, the sorted rows contribute nothing. Empty when no
// integer is found.
Result<std::optional<std::int64_t>> LeafRef::largest_live_int_key() const {
  std::optional<std::int64_t> best;
  // The test comes before the decrement, so the body sees rows_ - 1 down to 0 and is skipped for a
  // leaf with no sorted rows.
  for (std::uint32_t r = rows_; r-- > 0;) {
    QV_TRY(bool dead, is_tombstoned(r));
    if (dead) continue;
    QV_TRY(Datum d, value(r, 0));
    if (d.is_integer()) best = d.as_integer();
    break;
  }
  auto consider = [&](std::uint32_t j) -> Result<void> {
    QV_TRY(Datum d, delta_value(j, 0));
    if (d.is_integer() && (!best || d.as_integer() > *best)) best = d.as_integer();
    return {};
  };
  if (delta_count_ != 0) {
    if (format2()) {
      // With a delta directory the rows are in key order and the last one is enough; without it
      // the largest may be anywhere.
      QV_TRY_VOID(consider(delta_count_ - 1));
    } else {
      for (std::uint32_t j = 0; j < delta_count_; ++j) QV_TRY_VOID(consider(j));
    }
  }
  return best;
}

// Delta rows are searched first because one of them overrides the sorted row of its key. At most
// `a` probe values are used. An absent result carries the position among the delta rows, not among
// the sorted ones.
Result<Location> LeafRef::locate_slot(std::span<const Datum> probe, std::size_t a, std::size_t b) const {
  const std::span<const Datum> p = probe.first(std::min(a, probe.size()));
  const auto t0 = stages::clock();
  Result<SearchResult> in_delta = delta_search_prefix(p, b);
  const Nanos delta_time = stages::elapsed(t0);
  if (!in_delta) return fail(std::move(in_delta).error());
  if (in_delta->found) {
    stages::add_locate(delta_time, 0);
    return Location{Location::Kind::Delta, in_delta->index};
  }
  const auto t1 = stages::clock();
  Result<SearchResult> in_sorted = search(p);
  const Nanos sorted_time = stages::elapsed(t1);
  // Times are added before the sorted search is checked for failure, so a failed one is still
  // counted; a failed delta search has returned by now and adds nothing.
  stages::add_locate(delta_time, sorted_time);
  if (!in_sorted) return fail(std::move(in_sorted).error());
  if (in_sorted->found) {
    QV_TRY(bool dead, is_tombstoned(in_sorted->index));
    // A tombstoned match falls through and is reported absent, with the delta position.
    if (!dead) return Location{Location::Kind::Sorted, in_sorted->index};
  }
  return Location{Location::Kind::Absent, in_delta->index};
}

// Narrows locate_slot to a yes or no with a position; where an absent key would go is dropped.
Result<std::optional<LivePos>> LeafRef::locate(std::span<const Datum> probe, std::size_t a, std::size_t b) const {
  QV_TRY(Location at, locate_slot(probe, a, b));
  switch (at.kind) {
    case Location::Kind::Sorted: return std::optional<LivePos>(LivePos{kSortedRow, at.index});
    case Location::Kind::Delta: return std::optional<LivePos>(LivePos{kDeltaRow, at.index});
    case Location::Kind::Absent: break;
  }
  return std::optional<LivePos>();
}

// Leaves the sorted rows unsearched, so Absent means just that no delta row has the key. The
// caller must already know that no live sorted row does.
Result<Location> LeafRef::locate_new_key_slot(std::span<const Datum> probe, std::size_t a, std::size_t b) const {
  QV_TRY(SearchResult in_delta, delta_search_prefix(probe.first(std::min(a, probe.size())), b));
  return Location{in_delta.found ? Location::Kind::Delta : Location::Kind::Absent, in_delta.index};
}

// Suits a run of probes in strictly ascending key order sharing one hint: what lies before the
// hint is not searched, so a smaller or repeated key in the sorted rows would be missed. Start a
// new run with a fresh hint.
Result<Location> LeafRef::locate_from(std::span<const Datum> probe, std::size_t a, std::size_t b,
                                      LocateHint& hint) const {
  const std::span<const Datum> p = probe.first(std::min(a, probe.size()));
  SearchResult in_delta;
  // A probe shorter than `b` is searched without the delta hint and leaves it unchanged.
  if (a < b) {
    QV_TRY(in_delta, delta_search_prefix(p, b));
  } else {
    QV_TRY(in_delta, delta_search_from(p, a, hint.delta));
    hint.delta = in_delta.index;
  }
  if (in_delta.found) return Location{Location::Kind::Delta, in_delta.index};
  QV_TRY(KeyView view, key_view());
  // The hint is clamped to the row count, so one at or past the end simply finds nothing.
  QV_TRY(SearchResult at, gallop(view, p.first(std::min(a, b)), std::min<std::uint32_t>(rows_, hint.sorted)));
  if (at.found) {
    QV_TRY(bool dead, is_tombstoned(at.index));
    if (!dead) {
      // Moves past the row just located. A miss or a tombstoned match leaves the hint behind,
      // which costs the next gallop some extra steps but skips no row.
      hint.sorted = at.index + 1;
      return Location{Location::Kind::Sorted, at.index};
    }
  }
  return Location{Location::Kind::Absent, in_delta.index};
}

Result<LiveRows> LeafRef::live_source() const {
  QV_TRY(LiveOrder order, live_order());
  return std::move(order).materialise();
}

Result<std::vector<Row>> LeafRef::live() const {
  QV_TRY(LiveOrder order, live_order());
  std::vector<Row> out;
  out.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    Row row;
    row.reserve(columns_);
    for (std::size_t c = 0; c < columns_; ++c) {
      QV_TRY(Datum d, order.value(i, c));
      row.push_back(d);
    }
    out.push_back(std::move(row));
  }
  return out;
}

Result<void> LeafRef::visit_live(std::span<const std::size_t> cols,
                                 const std::function<Result<void>(std::span<const Datum>)>& visitor) const {
  std::size_t asked = 0;
  // One past the highest column wanted, not the number of columns: asking for 4 and 0 needs a
  // prefix of 5 decoded.
  for (std::size_t c : cols) asked = std::max(asked, c + 1);
  QV_TRY(LiveOrder order, live_order_decoding(asked));
  // One buffer serves all rows and is overwritten each time, so a visitor that keeps values beyond
  // its call must copy them.
  Row row(cols.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (std::size_t k = 0; k < cols.size(); ++k) {
      QV_TRY(row[k], order.value(i, cols[k]));
    }
    // A failure from the visitor ends the walk and becomes the result.
    QV_TRY_VOID(visitor(row));
  }
  return {};
}

Result<std::vector<Row>> LeafRef::live_between(std::optional<std::span<const Datum>> lower, bool lower_inclusive,
                                               std::optional<std::span<const Datum>> upper,
                                               bool upper_inclusive) const {
  // A bound wider than the key also weighs non-key values. A sorted row could then lie inside the
  // bounds and the delta row replacing it outside, and cutting the runs before merging would bring
  // the replaced row back.
  const bool narrow = (!lower || lower->size() <= key_columns_) && (!upper || upper->size() <= key_columns_);
  if (!format2() || !narrow) {
    // Merges first and filters afterwards, so a replaced row is gone before any bound is applied.
    // This builds every live row, however few are kept.
    QV_TRY(std::vector<Row> rows, live());
    std::vector<Row> out;
    for (Row& r : rows) {
      if (lower) {
        const std::weak_ordering o = compare_row_to_bound(r, *lower);
        if (o < 0 || (o == 0 && !lower_inclusive)) continue;
      }
      if (upper) {
        const std::weak_ordering o = compare_row_to_bound(r, *upper);
        if (o > 0 || (o == 0 && !upper_inclusive)) continue;
      }
      out.push_back(std::move(r));
    }
    return out;
  }
  // The bounds look at key columns alone, so a sorted row and the delta row of the same key are
  // both inside or both outside, and merging just these runs is enough. Rows outside them are not
  // decoded.
  QV_TRY(BoundedRuns runs, runs_between(*this, lower, lower_inclusive, upper, upper_inclusive));
  QV_TRY(std::vector<MiniColumn> readers, all_readers(*this));
  std::vector<Row> sorted;
  for (std::uint32_t r = runs.sorted.start; r < runs.sorted.end; ++r) {
    QV_TRY(bool dead, is_tombstoned(r));
    if (dead) continue;
    QV_TRY(Row row, sorted_row(readers, r));
    sorted.push_back(std::move(row));
  }
  std::vector<Row> deltas;
  for (std::uint32_t j = runs.deltas.start; j < runs.deltas.end; ++j) {
    QV_TRY(Row row, delta_values(j));
    deltas.push_back(std::move(row));
  }
  return merge_rows(*this, std::move(sorted), first_of_equal_keys(*this, std::move(deltas)));
}

// Returns false with `out` untouched when the bounds cannot be resolved to runs, and the caller
// has to get the rows another way, such as live_between. On true the positions are appended after
// whatever `out` already held.
Result<bool> LeafRef::live_positions_between(std::optional<std::span<const Datum>> lower, bool lower_inclusive,
                                             std::optional<std::span<const Datum>> upper, bool upper_inclusive,
                                             std::vector<LivePos>& out) const {
  const bool narrow = (!lower || lower->size() <= key_columns_) && (!upper || upper->size() <= key_columns_);
  if (!format2() || !narrow) return false;
  QV_TRY(BoundedRuns runs, runs_between(*this, lower, lower_inclusive, upper, upper_inclusive));
  QV_TRY_VOID(live_run(runs.sorted, runs.deltas, out));
  return true;
}

Result<std::vector<Row>> LeafRef::live_matching(std::span<const Datum> probe, std::size_t k,
                                                std::size_t scan_limit) const {
  // From here on the probe is its first k values at most, for sorted and delta rows alike.
  const std::span<const Datum> p = probe.first(std::min(k, probe.size()));
  QV_TRY(RowRange run, equal_run(p, scan_limit));
  QV_TRY(std::vector<MiniColumn> readers, all_readers(*this));
  std::vector<Row> sorted;
  for (std::uint32_t r = run.start; r < run.end; ++r) {
    QV_TRY(bool dead, is_tombstoned(r));
    if (dead) continue;
    QV_TRY(Row row, sorted_row(readers, r));
    sorted.push_back(std::move(row));
  }
  QV_TRY(std::vector<std::uint32_t> matching, delta_matching(p, p.size()));
  std::vector<Row> deltas;
  for (std::uint32_t j : matching) {
    QV_TRY(Row row, delta_values(j));
    deltas.push_back(std::move(row));
  }
  // Dropping repeats and merging both compare neighbours, so they count on delta_matching listing
  // the rows in key order.
  return merge_rows(*this, std::move(sorted), first_of_equal_keys(*this, std::move(deltas)));
}

// Finds the half-open run of delta rows whose keys start with the probe. For rows led by 4, 7, 7,
// 9 and probe 7, the halving ends at row 1, the look at row 2 matches, and the second halving
// stops at 3, giving 1 to 3.
Result<RowRange> LeafRef::delta_run(std::span<const Datum> probe) const {
  if (!format2()) return fail(err::misuse("only a leaf with a delta directory keeps its delta rows in key order"));
  const std::size_t k = probe.size();
  // A probe led by an integer is compared with a row led by one in place:
  // their first values decide unless they are equal and the probe has more.
  const std::size_t compared = std::min(k, std::size_t{key_columns_});
  const bool integer_first = compared != 0 && probe[0].is_integer();
  // The zero is a filler: `sought` is read only when `integer_first` holds.
  const std::int64_t sought = integer_first ? probe[0].as_integer() : 0;
  const bool descends = descending(0);
  auto compare_row = [&](std::uint32_t i) -> Result<std::weak_ordering> {
    ByteSpan row;
    // Nine bytes are the tag and its 8-byte integer. Any other row, or one that cannot be read in
    // place, goes to the general comparison below.
    if (integer_first && delta_row_in_place(i, row) && row.size() >= 9 && row[0] == kTagInteger) {
      const auto stored = static_cast<std::int64_t>(types::load_le_field(row.data() + 1, 8));
      if (stored != sought)
        return (descends ? stored > sought : stored < sought) ? std::weak_ordering::less : std::weak_ordering::greater;
      if (compared == 1) return std::weak_ordering::equivalent;
    }
    return compare_delta_key(i, probe, k);
  };
  std::uint32_t lo = 0;
  std::uint32_t hi = delta_count_;
  bool equal_at_hi = false;  // the row at `hi` is under the probe (known once hi has moved)
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    QV_TRY(std::weak_ordering o, compare_row(mid));
    if (o < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
      // Remembers the outcome for the row `hi` now names. Since the loop ends with lo equal to hi,
      // this tells whether that row matches without comparing it again.
      equal_at_hi = o == 0;
    }
  }
  // The search ends on the first row not below the probe, the last `hi` compared.
  if (!equal_at_hi) return RowRange{lo, lo};
  // Most prefixes hold one row: the next row is looked at before the rest is halved.
  std::uint32_t end = lo + 1;
  if (end < delta_count_) {
    QV_TRY(std::weak_ordering next, compare_row(end));
    if (next <= 0) {
      // Row `end` is known to match, so the search goes on behind it.
      std::uint32_t from = end + 1;
      std::uint32_t to = delta_count_;
      while (from < to) {
        const std::uint32_t mid = from + (to - from) / 2;
        QV_TRY(std::weak_ordering o, compare_row(mid));
        if (o <= 0) {
          from = mid + 1;
        } else {
          to = mid;
        }
      }
      end = from;
    }
  }
  return RowRange{lo, end};
}

// Appends the live positions of the two runs in key order, walking the stored rows one at a time
// beside the delta rows. Like live_order it lets the first of equal delta keys win over the rest
// and over a stored row.
Result<void> LeafRef::live_run(RowRange sorted, RowRange deltas, std::vector<LivePos>& out) const {
  const bool tombs = has_flag(leaf_flag::kTombstones);
  auto is_live = [&](std::uint32_t r) -> Result<bool> {
    if (!tombs) return true;
    QV_TRY(bool dead, is_tombstoned(r));
    return !dead;
  };
  std::uint32_t s = sorted.start;
  // Both ends are cut to what the leaf holds, so a range reaching too far is shortened rather than
  // read out of bounds.
  const std::uint32_t stored_end = std::min<std::uint32_t>(sorted.end, rows_);
  const std::uint32_t delta_end = std::min<std::uint32_t>(deltas.end, delta_count_);
  if (deltas.start < delta_end) {
    // One delta row beside no live stored row (a key put since the leaf was
    // built) needs no key compared.
    bool stored_live = false;
    for (std::uint32_t r = s; r < stored_end && !stored_live; ++r) {
      QV_TRY(stored_live, is_live(r));
    }
    // The count matters: two or more delta rows may repeat a key, so they go through the merge
    // even with no live stored row.
    if (!stored_live && delta_end - deltas.start == 1) {
      out.push_back(LivePos{kDeltaRow, deltas.start});
      return {};
    }
    // Each delta row's key decoded once, `k` datums a row.
    const std::size_t k = std::min<std::size_t>(key_columns_, columns_);
    std::vector<Datum> keys;
    keys.reserve(std::size_t{delta_end - deltas.start} * k);
    for (std::uint32_t j = deltas.start; j < delta_end; ++j) {
      const std::size_t before = keys.size();
      QV_TRY_VOID(append_delta_prefix(j, k, keys));
      // Keeps every key exactly k datums long, which key_of depends on to find row j at (j -
      // start) * k.
      keys.resize(before + k, Datum::null());
    }
    auto key_of = [&](std::uint32_t j) {
      return std::span<const Datum>(keys.data() + std::size_t{j - deltas.start} * k, k);
    };
    QV_TRY(KeyView view, key_view());
    std::optional<std::uint32_t> kept;  // the last delta row taken
    for (std::uint32_t j = deltas.start; j < delta_end; ++j) {
      const std::span<const Datum> key = key_of(j);
      if (kept && compare_row_keys(key_of(*kept), key) == 0) continue;
      // Compared against the last row taken rather than the last one seen, so a whole run of equal
      // keys collapses to its first.
      kept = j;
      while (s < stored_end) {
        QV_TRY(bool live, is_live(s));
        if (!live) {
          ++s;
          continue;
        }
        QV_TRY(std::weak_ordering o, compare_key_with(view, s, key));
        // The stored row sorts above this delta row, so it stays at `s` to be weighed against the
        // next one.
        if (o > 0) break;
        if (o < 0) out.push_back(LivePos{kSortedRow, s});
        ++s;  // below the delta row, or replaced by it
        if (o == 0) break;
      }
      out.push_back(LivePos{kDeltaRow, j});
    }
  }
  // What remains above the last delta row; with no delta rows in range this loop does all the
  // work.
  for (; s < stored_end; ++s) {
    QV_TRY(bool live, is_live(s));
    if (live) out.push_back(LivePos{kSortedRow, s});
  }
  return {};
}

// An index beyond the live rows is an error, but a column the leaf does not have reads as null.
Result<Datum> LiveOrder::value(std::size_t live_index, std::size_t column) const {
  if (live_index >= order_.size()) return fail(err::corrupt("live row ", live_index, " does not exist"));
  const LivePos pos = order_[live_index];
  if (column >= columns_.size()) return Datum::null();
  if (pos.kind == kSortedRow) return columns_[column].value(pos.index);
  // A delta row has values just for the decoded prefix and reads as null beyond it, while a sorted
  // row still gives its stored value. Whoever builds the order must therefore ask for every column
  // to be read.
  if (column >= decoded_) return Datum::null();
  // With 3 decoded columns, column 1 of delta row 2 is at 2 * 3 + 1 = 7.
  const std::size_t at = std::size_t{pos.index} * decoded_ + column;
  if (at >= delta_datums_.size()) return fail(err::corrupt("live row ", live_index, " does not exist"));
  return delta_datums_[at];
}

LiveOrder LiveOrder::slice(std::size_t from, std::size_t count) const {
  LiveOrder out;
  out.columns_ = columns_;
  // Copied whole, not cut: positions in the slice still carry the leaf's delta indexes, which
  // would point at the wrong datums in a shortened array.
  out.delta_datums_ = delta_datums_;
  out.decoded_ = decoded_;
  const std::size_t start = std::min(from, order_.size());
  // The count is limited by what is left before it is added, so a huge count cannot overflow. From
  // 8 for 5 rows out of 10 gives rows 8 and 9.
  const std::size_t end = start + std::min(count, order_.size() - start);
  out.order_.assign(order_.begin() + static_cast<std::ptrdiff_t>(start),
                    order_.begin() + static_cast<std::ptrdiff_t>(end));
  return out;
}

Result<LiveRows> LiveOrder::materialise() const {
  LiveRows out;
  const std::size_t columns = columns_.size();
  const std::size_t n = order_.size();
  out.columns = columns;
  // Starting from nulls leaves the undecoded columns of delta rows as null with no branch for
  // them, the same answer LiveOrder::value gives.
  out.datums.assign(n * columns, Datum::null());
  // Column after column: each column's reader stays at hand for all its rows.
  for (std::size_t c = 0; c < columns; ++c) {
    const MiniColumn& reader = columns_[c];
    for (std::size_t i = 0; i < n; ++i) {
      // The result is laid out row after row although it is filled by column, so successive writes
      // are `columns` datums apart.
      Datum& to = out.datums[i * columns + c];
      const LivePos pos = order_[i];
      if (pos.kind == kSortedRow) {
        QV_TRY(to, reader.value(pos.index));
      } else if (c < decoded_) {
        const std::size_t at = std::size_t{pos.index} * decoded_ + c;
        if (at >= delta_datums_.size()) return fail(err::corrupt("live row ", i, " does not exist"));
        to = delta_datums_[at];
      }
    }
  }
  return out;
}

}  // namespace qv::tree
