// Key comparison and search among the sorted rows of a leaf.
#include <algorithm>
#include <compare>
#include <cstdint>
#include <optional>
#include <utility>

#include "tree/leaf/gallop.h"
#include "tree/leaf/layout.h"
#include "tree/leaf/read.h"

namespace qv::tree {

namespace leaf::compare {

// The collation is consulted for two texts alone; mixed kinds, numbers and blobs fall to
// Datum::compare. Putting the literal 0 on the left swaps less and greater and leaves equivalent
// as it is.
std::weak_ordering compare_datums(const Datum& a, const Datum& b, const std::optional<Collation>& collation,
                                  bool descending) {
  std::weak_ordering o = (collation && collation->tag() != Collation::Binary && a.is_text() && b.is_text())
                             ? collation->compare_bytes(a.bytes(), b.bytes())
                             : Datum::compare(a, b);
  return descending ? 0 <=> o : o;
}

// Compares at most the columns both rows have, so a row that is a prefix of the other is
// equivalent to it. Columns past the end of the lists compare without a collation, respectively
// ascending.
std::weak_ordering compare_rows_under(std::span<const Datum> a, std::span<const Datum> b, std::size_t n,
                                      std::span<const Collation> collations,
                                      std::span<const std::uint8_t> sort_orders) {
  const std::size_t m = std::min({n, a.size(), b.size()});
  for (std::size_t i = 0; i < m; ++i) {
    const std::optional<Collation> c = i < collations.size() ? std::optional<Collation>(collations[i]) : std::nullopt;
    const bool desc = i < sort_orders.size() && sort_orders[i] == 1;
    const std::weak_ordering o = compare_datums(a[i], b[i], c, desc);
    if (o != 0) return o;
  }
  return std::weak_ordering::equivalent;
}

std::weak_ordering compare_rows(std::span<const Datum> a, std::span<const Datum> b, std::size_t n) {
  return compare_rows_under(a, b, n, {}, {});
}

}  // namespace leaf::compare

namespace {

// Key column 0 read as raw integers, for leaves keyed by a plain Int64 column.
struct IntColumn {
  ByteSpan slots;
  std::size_t width = 0;
  std::int64_t base = 0;

  // A row below the leaf's row count: the column's slots hold every such row whole.
  std::int64_t at_known(std::uint32_t row) const {
    return layout::read_frame(base, slots.subspan(std::uint64_t{row} * width, width), width);
  }
};

// The integer key column when the fast-path conditions hold for a probe
// whose first datum is an Integer. A column that cannot be read takes no
// fast path: the general search reads it again and says what is wrong.
std::optional<IntColumn> int_key_column(const LeafRef& leaf, std::span<const Datum> probe) {
  // At least 8 rows are required, so callers holding a column may compute rows - 1 without
  // wrapping.
  if (probe.empty() || !probe[0].is_integer() || leaf.rows() < 8) return std::nullopt;
  // Raw values are compared ascending, so a column with a collation or a descending order must
  // take the general path.
  if (leaf.collation_of(0) || leaf.descending(0)) return std::nullopt;
  // A column flagged as holding only integers is read where it lies, no reader built.
  if (const std::optional<ColumnSlots> slots = leaf.column_slots(0);
      slots && slots->type == PhysicalType::Int64 && (slots->flags & column_flag::kAllTyped) != 0)
    return IntColumn{ByteSpan(slots->slots, std::uint64_t{leaf.rows()} * slots->width), slots->width, slots->base};
  const Result<MiniColumn> col = leaf.column(0);
  // A single value of another kind would have no raw integer to compare, hence the demand that all
  // be typed.
  if (!col || col->type() != PhysicalType::Int64 || !col->all_typed()) return std::nullopt;
  return IntColumn{col->slot_bytes(), col->width(), col->base()};
}

__extension__ using U128 = unsigned __int128;

// The distance from b up to a, right whenever a >= b even where signed subtraction would overflow:
// INT64_MAX and INT64_MIN give 2^64 - 1.
std::uint64_t udiff(std::int64_t a, std::int64_t b) { return static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b); }

// a * b / c (c > 0), saturating: in 64 bits when the product fits, as nearly always.
std::uint64_t scaled(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product / c;
  const U128 q = static_cast<U128>(a) * b / c;
  return q > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(q);
}

// The guided probe point between lo and hi (exclusive, at most the leaf's rows) for integer g.
std::uint32_t guided_point(const IntColumn& col, std::uint32_t lo, std::uint32_t hi, std::int64_t g) {
  // Needs lo < hi. Assumes values spread evenly between the end rows: with lo 0, hi 11, values 100
  // and 200 at the ends and g 150, t is 10 and the guess is 50 * 10 / 100, row 5.
  const std::int64_t a = col.at_known(lo);
  const std::int64_t b = col.at_known(hi - 1);
  // Also covers a single row and a run of equal values, where the division below would be by zero.
  if (a >= b) return lo + (hi - lo) / 2;
  if (g <= a) return lo;
  if (g >= b) return hi - 1;
  const std::uint64_t t = hi - 1 - lo;
  return lo + static_cast<std::uint32_t>(std::min(t, scaled(udiff(g, a), t, udiff(b, a))));
}

// The first of rows [0, n) whose integer is not below g (above g when
// `upper`): guided steps first, then halving.
std::uint32_t int_bound(const IntColumn& col, std::uint32_t n, std::int64_t g, bool upper) {
  // Rows before lo are known to lie left of the bound and rows from hi on are at or past it; f
  // stays in [lo, hi), so each step shrinks the gap.
  std::uint32_t lo = 0;
  std::uint32_t hi = n;
  for (int step = 0; lo < hi; ++step) {
    std::uint32_t f = lo + (hi - lo) / 2;
    // Guided steps are capped because they can crawl: for an upper bound with g equal to the value
    // at lo, the guess is lo itself and the step gains one row. Halving then keeps the rest
    // logarithmic.
    if (step < 4) f = guided_point(col, lo, hi, g);
    const std::int64_t x = col.at_known(f);
    const bool right = upper ? x > g : x >= g;
    if (right) {
      hi = f;
    } else {
      lo = f + 1;
    }
  }
  return lo;
}

}  // namespace

std::weak_ordering LeafRef::compare_row_keys(std::span<const Datum> a, std::span<const Datum> b) const {
  const std::size_t m = std::min({std::size_t{key_columns_}, a.size(), b.size()});
  for (std::size_t i = 0; i < m; ++i) {
    const std::weak_ordering o = compare_column(i, a[i], b[i]);
    if (o != 0) return o;
  }
  return std::weak_ordering::equivalent;
}

// A bound shorter than the row matches as a prefix, while a row shorter than the bound sorts
// before it: row (3, 7) equals bound (3), but row (3) is less than bound (3, 7).
std::weak_ordering LeafRef::compare_row_to_bound(std::span<const Datum> row, std::span<const Datum> bound) const {
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i >= bound.size()) return std::weak_ordering::equivalent;
    const std::weak_ordering o = compare_column(i, row[i], bound[i]);
    if (o != 0) return o;
  }
  return row.size() < bound.size() ? std::weak_ordering::less : std::weak_ordering::equivalent;
}

// Opens up to the first four key columns once, so a search does not reopen them for each row it
// compares.
Result<KeyView> LeafRef::key_view() const {
  KeyView view;
  view.key_columns = key_columns_;
  view.fetched = std::min<std::size_t>(4, key_columns_);
  for (std::size_t i = 0; i < view.fetched; ++i) {
    QV_TRY(view.columns[i], column(i));
  }
  return view;
}

// The result is the stored row's order relative to the probe. A probe with fewer datums than key
// columns is compared on those it has, so rows sharing that prefix are equivalent.
Result<std::weak_ordering> LeafRef::compare_key_with(const KeyView& view, std::uint32_t row,
                                                     std::span<const Datum> probe) const {
  const std::size_t n = std::min(probe.size(), view.key_columns);
  for (std::size_t i = 0; i < n; ++i) {
    Datum d;
    if (i < view.fetched) {
      QV_TRY(d, view.columns[i].value(row));
    } else {
      // Columns beyond those held by the view are opened again for each comparison that gets this
      // far.
      QV_TRY(MiniColumn col, column(i));
      QV_TRY(d, col.value(row));
    }
    const std::weak_ordering o = compare_column(i, d, probe[i]);
    if (o != 0) return o;
  }
  return std::weak_ordering::equivalent;
}

// Builds a view for one comparison; loops over rows should hold a view and call compare_key_with.
Result<std::weak_ordering> LeafRef::compare_key(std::uint32_t row, std::span<const Datum> probe) const {
  QV_TRY(KeyView view, key_view());
  return compare_key_with(view, row, probe);
}

Result<SearchResult> LeafRef::search_general(std::span<const Datum> probe, std::uint32_t lo, std::uint32_t hi) const {
  QV_TRY(KeyView view, key_view());
  const auto compare = [&](std::uint32_t row) { return compare_key_with(view, row, probe); };
  // Carries a comparison's error out of the search. The position found means nothing once this is
  // set, so it is checked before returning.
  std::optional<DbError> failed;
  const SearchResult at = halve_rows(FallibleOrder{compare, failed}, lo, hi);
  if (failed) return fail(std::move(*failed));
  return at;
}

// Gives a matching row, or the row where the probe would be inserted. With duplicates the match
// need not be the first; lower_bound finds that. A single integer key is searched by interpolation
// for up to four steps, and whatever range remains is halved.
Result<SearchResult> LeafRef::search(std::span<const Datum> probe) const {
  const std::uint32_t n = rows_;
  if (key_columns_ == 1 && probe.size() == 1) {
    const std::optional<IntColumn> ic = int_key_column(*this, probe);
    if (ic) {
      // Every row read below lies in [0, n): the column holds it.
      const std::int64_t g = probe[0].as_integer();
      std::uint32_t lo = 0;
      std::uint32_t hi = n - 1;
      const std::int64_t first = ic->at_known(0);
      if (g < first) return SearchResult{false, 0};
      const std::int64_t last = ic->at_known(hi);
      if (g > last) return SearchResult{false, n};
      std::int64_t vlo = first;
      std::int64_t vhi = last;
      for (int step = 0; step < 4 && lo <= hi; ++step) {
        // The loop keeps vlo <= g <= vhi, so equal ends mean the whole range holds g. Leaving here
        // also keeps the divisor below above zero.
        if (vhi == vlo) return SearchResult{g == vlo, lo};
        const std::uint64_t span = hi - lo;
        const std::uint64_t q = scaled(udiff(g, vlo), span, udiff(vhi, vlo));
        // With lo 0, hi 9, vlo 10, vhi 100 and g 40 this tries row 30 * 9 / 90 = 3. The cap keeps
        // m within [lo, hi].
        const std::uint32_t m = lo + static_cast<std::uint32_t>(std::min(span, q));
        const std::int64_t vm = ic->at_known(m);
        if (vm == g) return SearchResult{true, m};
        if (vm > g) {
          // Row numbers are unsigned, so m - 1 must not be taken at row 0.
          if (m == 0) return SearchResult{false, 0};
          hi = m - 1;
          if (hi < lo) return SearchResult{false, lo};
          vhi = ic->at_known(hi);
          // g lies between rows m - 1 and m, so it would be inserted at m.
          if (vhi < g) return SearchResult{false, m};
        } else {
          lo = m + 1;
          if (lo > hi) return SearchResult{false, lo};
          vlo = ic->at_known(lo);
          // Row m is below g and row m + 1 above it, so lo is the insertion point.
          if (g < vlo) return SearchResult{false, lo};
        }
      }
      if (lo > hi) return SearchResult{false, lo};
      // hi is inclusive in this function but exclusive in search_general.
      return search_general(probe, lo, hi + 1);
    }
  }
  return search_general(probe, 0, n);
}

// The first row not below the probe or, when `upper`, the first above it. A probe of fewer columns
// than the key treats all rows with that prefix as equal, so the two bounds enclose the whole
// group.
Result<std::uint32_t> LeafRef::bound(std::span<const Datum> probe, bool upper) const {
  const std::uint32_t n = rows_;
  if (n == 0) return std::uint32_t{0};
  const std::optional<IntColumn> ic = int_key_column(*this, probe);
  std::uint32_t lo = 0;
  std::uint32_t hi = n;
  if (ic && probe.size() == 1) return int_bound(*ic, n, probe[0].as_integer(), upper);
  QV_TRY(KeyView view, key_view());
  for (int step = 0; lo < hi; ++step) {
    std::uint32_t f = lo + (hi - lo) / 2;
    // With a longer probe the first column just suggests where to look; the full comparison below
    // still decides which side to keep.
    if (ic && step < 4) f = guided_point(*ic, lo, hi, probe[0].as_integer());
    QV_TRY(std::weak_ordering o, compare_key_with(view, f, probe));
    const bool left = o < 0 || (upper && o == 0);
    if (left) {
      lo = f + 1;
    } else {
      hi = f;
    }
  }
  return lo;
}

Result<std::uint32_t> LeafRef::lower_bound(std::span<const Datum> probe) const { return bound(probe, false); }
Result<std::uint32_t> LeafRef::upper_bound(std::span<const Datum> probe) const { return bound(probe, true); }

// The half-open range of rows equal to the probe, empty at the insertion point when there are
// none. A run is first walked row by row, then its end is searched for once scan_limit rows are
// known equal: from start 10 with a limit of 8, rows 11 to 17 are walked.
Result<RowRange> LeafRef::equal_run(std::span<const Datum> probe, std::size_t scan_limit) const {
  const std::uint32_t n = rows_;
  const std::optional<IntColumn> ic = int_key_column(*this, probe);
  if (ic && probe.size() == 1) {
    // One integer over a plain integer column: the raw values compared, the column read once.
    const std::int64_t g = probe[0].as_integer();
    const std::uint32_t start = int_bound(*ic, n, g, false);
    if (start >= n || ic->at_known(start) != g) return RowRange{start, start};
    std::uint32_t row = start + 1;
    while (row < n && row - start < scan_limit) {
      if (ic->at_known(row) != g) return RowRange{start, row};
      ++row;
    }
    if (row >= n) return RowRange{start, n};
    // Reached when the run outlasted the walk with rows still left.
    return RowRange{start, std::min(n, int_bound(*ic, n, g, true))};
  }
  QV_TRY(std::uint32_t start, lower_bound(probe));
  if (start >= n) return RowRange{start, start};
  // Held for the whole walk, so that testing a row costs no new column lookups for the first key
  // columns.
  QV_TRY(KeyView view, key_view());
  auto equals = [&](std::uint32_t row) -> Result<bool> {
    QV_TRY(std::weak_ordering o, compare_key_with(view, row, probe));
    return o == 0;
  };
  QV_TRY(bool first, equals(start));
  if (!first) return RowRange{start, start};
  std::uint32_t row = start + 1;
  while (row < n && row - start < scan_limit) {
    QV_TRY(bool eq, equals(row));
    if (!eq) return RowRange{start, row};
    ++row;
  }
  if (row >= n) return RowRange{start, n};
  // The walk ended without meeting a different row, so the end may be far off and is found by
  // search.
  QV_TRY(std::uint32_t end, upper_bound(probe));
  return RowRange{start, std::min(n, end)};
}

}  // namespace qv::tree
