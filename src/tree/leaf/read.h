#pragma once
// LeafRef: a read view of one leaf page, and MiniColumn, the reader of one of
// its columns. The view borrows the page bytes, the tree's key order (one
// collation and one sort-order byte per key column) and optionally the leaf's
// resolved out-of-line values; it never writes the page. Its members are
// defined by topic: the header and single values here (read.cpp, with the
// copy of one row out of a page image), delta rows
// (delta.cpp), live rows and key location (live.cpp), key comparison and
// search (compare.cpp) and the integrity check (integrity.cpp).

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "pool/extent.h"
#include "pool/page.h"
#include "tree/datum.h"
#include "tree/leaf/layout.h"
#include "tree/types.h"
#include "value/collation.h"

namespace qv::tree {

class MiniColumn {
 public:
  Result<ValueClass> class_at(std::uint32_t row) const;
  // An integer, text or blob column whose every row holds its own type is
  // read here without a call (a scan's inner loop); the rest, and any slot
  // that fails its bounds, goes through the checked reader.
  Result<Datum> value(std::uint32_t row) const {
    if ((flags_ & column_flag::kAllTyped) != 0) {
      const std::uint64_t at = std::uint64_t{row} * width_;
      if (at + width_ <= slots_.size()) {
        const ByteSpan s = slots_.subspan(at, width_);
        if (type_ == PhysicalType::Int64) return Datum::integer(layout::read_frame(base_, s, width_));
        if (type_ == PhysicalType::Text || type_ == PhysicalType::Blob) {
          const types::HeapSlot h = types::read_heap_slot(s);
          if (std::uint64_t{h.offset} + h.length <= page_.size()) {
            const ByteSpan body = page_.subspan(h.offset, h.length);
            return type_ == PhysicalType::Text ? Datum::text(body) : Datum::blob(body);
          }
        }
      }
    }
    return checked_value(row);
  }
  Result<pool::ExtentRef> extent(std::uint32_t row) const;
  Result<types::HeapSlot> heap_slice(std::uint32_t row) const;
  Result<std::int64_t> int_unchecked(std::uint32_t row) const;
  Result<bool> any_extent() const;
  Result<bool> any_exception() const;
  bool all_typed() const;

  PhysicalType type() const { return type_; }
  std::uint16_t width() const { return width_; }
  std::int64_t base() const { return base_; }
  std::uint32_t rows() const { return rows_; }
  std::uint8_t flags() const { return flags_; }
  std::uint32_t column() const { return column_; }
  ByteSpan class_bytes() const { return classes_; }
  ByteSpan slot_bytes() const { return slots_; }
  // The raw class code of a row known to lie inside the class array.
  ValueClass class_unchecked(std::uint32_t row) const {
    return static_cast<ValueClass>((classes_[row / 4] >> (2 * (row % 4))) & 3);
  }

 private:
  friend class LeafRef;
  Result<Datum> checked_value(std::uint32_t row) const;
  Result<ByteSpan> slot(std::uint32_t row) const;
  Result<Datum> typed_value(std::uint32_t row) const;
  Result<Datum> tagged_at(std::uint32_t row, std::uint32_t offset) const;

  ByteSpan classes_;
  ByteSpan slots_;
  ByteSpan page_;
  std::uint16_t width_ = 0;
  std::int64_t base_ = 0;
  std::uint32_t rows_ = 0;
  const Extents* extents_ = nullptr;
  std::uint32_t column_ = 0;
  std::uint8_t flags_ = 0;
  PhysicalType type_ = PhysicalType::Tagged;
};

// Where one column's class array and slots lie in a leaf whose directory
// entry and arrays were found in bounds: `rows` class codes, then `rows`
// slots of `width` bytes.
struct ColumnSlots {
  const std::uint8_t* classes = nullptr;
  const std::uint8_t* slots = nullptr;
  std::int64_t base = 0;
  std::uint16_t width = 0;
  std::uint8_t flags = 0;
  PhysicalType type = PhysicalType::Tagged;
};

// Found at index, or absent with the insertion position index.
struct SearchResult {
  bool found = false;
  std::uint32_t index = 0;
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// A live row: kind 0 names a sorted row, kind 1 a delta row.
struct LivePos {
  std::uint32_t kind = 0;
  std::uint32_t index = 0;
  friend bool operator==(const LivePos&, const LivePos&) = default;
};
inline constexpr std::uint32_t kSortedRow = 0;
inline constexpr std::uint32_t kDeltaRow = 1;

// Where a key is: a sorted row, a delta row, or absent with the delta insertion position.
struct Location {
  enum class Kind : std::uint8_t { Sorted, Delta, Absent };
  Kind kind = Kind::Absent;
  std::uint32_t index = 0;
  friend bool operator==(const Location&, const Location&) = default;
};

// Where a search for a larger key may start.
struct LocateHint {
  std::uint32_t sorted = 0;
  std::uint32_t delta = 0;
};

// [start, end) of sorted rows.
struct RowRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

// The readers of the first (up to four) key columns of a leaf.
struct KeyView {
  std::array<MiniColumn, 4> columns;
  std::size_t fetched = 0;
  std::size_t key_columns = 0;
};

using Row = std::vector<Datum>;

// Live rows flat in key order.
struct LiveRows {
  std::vector<Datum> datums;
  std::size_t columns = 0;
  std::size_t size() const { return columns == 0 ? 0 : datums.size() / columns; }
};

class LiveOrder;

class LeafRef {
 public:
  static Result<LeafRef> parse(ByteSpan page);

  // The same view carrying the tree's key order / the leaf's resolved extents.
  LeafRef with_key_order(std::span<const Collation> collations, std::span<const std::uint8_t> sort_orders) const;
  LeafRef with_extents(const Extents* extents) const;

  ByteSpan page() const { return page_; }
  std::uint16_t rows() const { return rows_; }
  std::uint16_t delta_count() const { return delta_count_; }
  std::uint16_t columns() const { return columns_; }
  std::uint16_t key_columns() const { return key_columns_; }
  std::uint32_t heap_start() const { return heap_start_; }
  std::uint32_t delta_start() const { return delta_start_; }
  std::uint8_t flags() const { return flags_; }
  bool has_flag(std::uint8_t f) const { return (flags_ & f) != 0; }
  bool format2() const { return has_flag(leaf_flag::kDeltaDirectory); }
  std::size_t entry_width() const { return entry_width_; }
  const Extents* extents() const { return extents_; }
  std::span<const Collation> collations() const { return collations_; }
  std::span<const std::uint8_t> sort_orders() const { return sort_orders_; }
  std::uint64_t max_cts() const;
  std::uint64_t right_sibling() const;
  std::uint64_t first_key() const;
  std::uint64_t tree_id() const;

  // Key order of key column i: its collation when not BINARY, and whether it descends.
  std::optional<Collation> collation_of(std::size_t i) const;
  bool descending(std::size_t i) const { return i < sort_orders_.size() && sort_orders_[i] == 1; }
  // Two datums of key column i under the leaf's key order.
  std::weak_ordering compare_column(std::size_t i, const Datum& a, const Datum& b) const;

  // ---- columns and single values
  Result<ColumnSpec> spec(std::size_t c) const;
  Result<MiniColumn> column(std::size_t c) const;
  Result<std::uint16_t> column_width(std::size_t c) const;
  Result<std::int64_t> column_base(std::size_t c) const;
  // The u32 mini-column offset of a directory entry.
  Result<std::uint32_t> column_offset(std::size_t c) const;
  // Column c's arrays without a reader built; none when its entry names a
  // width its type does not take or arrays that leave the page (column()
  // says what is wrong).
  std::optional<ColumnSlots> column_slots(std::size_t c) const;
  Result<Datum> value(std::uint32_t row, std::size_t c) const;
  Result<pool::ExtentRef> extent_at(std::uint32_t row, std::size_t c) const;
  Result<ByteSpan> tombstones() const;
  Result<bool> is_tombstoned(std::uint32_t row) const;
  Result<std::uint32_t> tombstone_count() const;

  // ---- delta rows
  Result<std::uint32_t> delta_offset(std::uint32_t i) const;
  Result<ByteSpan> delta_row(std::uint32_t i) const;
  // Asks the processor to bring delta row i's first bytes in (format 2; a
  // hint only: nothing is read or checked, an entry out of the page is skipped).
  void prefetch_delta(std::uint32_t i) const;
  Result<Datum> delta_value(std::uint32_t i, std::size_t c) const;
  Result<Row> delta_key(std::uint32_t i) const;
  Result<Row> delta_values(std::uint32_t i) const;
  // The first n columns of row i (fewer when the row ends, never more than the columns).
  Result<Row> delta_prefix(std::uint32_t i, std::size_t n) const;
  Result<std::optional<pool::ExtentRef>> delta_extent_at(std::uint32_t i, std::size_t c) const;
  Result<bool> delta_extents_in(std::uint32_t i) const;
  Result<bool> any_delta_extent_unchecked_pub() const;
  Result<std::weak_ordering> compare_delta_key(std::uint32_t i, std::span<const Datum> probe, std::size_t k) const;
  Result<SearchResult> delta_search(std::span<const Datum> probe, std::size_t k) const;
  Result<SearchResult> delta_search_prefix(std::span<const Datum> probe, std::size_t width) const;
  Result<SearchResult> delta_search_from(std::span<const Datum> probe, std::size_t k, std::uint32_t start) const;
  Result<std::vector<std::uint32_t>> delta_matching(std::span<const Datum> probe, std::size_t k) const;
  Result<std::vector<std::uint32_t>> delta_in_key_order() const;

  // ---- live rows and key location
  Result<Datum> value_at(LivePos pos, std::size_t c) const;
  Result<std::uint32_t> live_rows() const;
  Result<std::uint32_t> live_count() const;
  Result<bool> wants_compaction() const;
  Result<std::optional<std::int64_t>> largest_live_int_key() const;
  Result<Location> locate_slot(std::span<const Datum> probe, std::size_t a, std::size_t b) const;
  Result<std::optional<LivePos>> locate(std::span<const Datum> probe, std::size_t a, std::size_t b) const;
  Result<Location> locate_new_key_slot(std::span<const Datum> probe, std::size_t a, std::size_t b) const;
  Result<Location> locate_from(std::span<const Datum> probe, std::size_t a, std::size_t b, LocateHint& hint) const;
  Result<LiveOrder> live_order_decoding(std::size_t asked) const;
  Result<LiveOrder> live_order() const;
  Result<LiveRows> live_source() const;
  Result<std::vector<Row>> live() const;
  Result<void> visit_live(std::span<const std::size_t> columns,
                          const std::function<Result<void>(std::span<const Datum>)>& visitor) const;
  Result<std::vector<Row>> live_between(std::optional<std::span<const Datum>> lower, bool lower_inclusive,
                                        std::optional<std::span<const Datum>> upper, bool upper_inclusive) const;
  Result<std::vector<Row>> live_matching(std::span<const Datum> probe, std::size_t k, std::size_t scan_limit) const;
  // The delta rows whose key begins with the probe (no wider than the key),
  // [start, end) of a leaf with a delta directory, which keeps them in key order.
  Result<RowRange> delta_run(std::span<const Datum> probe) const;
  // The live rows under one key prefix appended to `out` in key order, as
  // positions: the stored rows of `sorted` that are not removed merged with
  // the delta rows of `deltas` (the runs equal_run and delta_run give for the
  // prefix), a delta row standing for the stored row of its key and hiding a
  // later delta row of the same key. Nothing is copied out of the page.
  Result<void> live_run(RowRange sorted, RowRange deltas, std::vector<LivePos>& out) const;
  // The live rows live_between gives appended to `out` in key order, as
  // positions, nothing copied out of the page. False, with nothing added, on
  // a leaf without a delta directory or for a bound wider than the key,
  // which live_between reads whole.
  Result<bool> live_positions_between(std::optional<std::span<const Datum>> lower, bool lower_inclusive,
                                      std::optional<std::span<const Datum>> upper, bool upper_inclusive,
                                      std::vector<LivePos>& out) const;
  // The galloping search of the sorted rows from a start row.
  Result<SearchResult> gallop(const KeyView& view, std::span<const Datum> probe, std::uint32_t start) const;

  // ---- key comparison and search
  std::weak_ordering compare_row_keys(std::span<const Datum> a, std::span<const Datum> b) const;
  std::weak_ordering compare_row_to_bound(std::span<const Datum> row, std::span<const Datum> bound) const;
  Result<KeyView> key_view() const;
  Result<std::weak_ordering> compare_key_with(const KeyView& view, std::uint32_t row,
                                              std::span<const Datum> probe) const;
  Result<std::weak_ordering> compare_key(std::uint32_t row, std::span<const Datum> probe) const;
  Result<SearchResult> search(std::span<const Datum> probe) const;
  // The general binary search over rows [lo, hi) (no integer fast path).
  Result<SearchResult> search_general(std::span<const Datum> probe, std::uint32_t lo, std::uint32_t hi) const;
  Result<std::uint32_t> lower_bound(std::span<const Datum> probe) const;
  Result<std::uint32_t> upper_bound(std::span<const Datum> probe) const;
  Result<RowRange> equal_run(std::span<const Datum> probe, std::size_t scan_limit) const;

  // ---- the whole-leaf check
  Result<void> integrity() const;

 private:
  Result<std::uint32_t> bound(std::span<const Datum> probe, bool upper) const;
  Result<Datum> delta_datum_at(std::uint32_t i, std::size_t c, ByteSpan rest, std::size_t* span) const;
  // Delta row i of a format-2 leaf into `row` when its entry and bytes lie
  // where they must; false leaves delta_row to read it (or say what is wrong).
  // parse() keeps the heap inside the page and the delta directory below the
  // heap, so that only the row's own entry and length are tested here.
  bool delta_row_in_place(std::uint32_t i, ByteSpan& row) const {
    if (!format2() || i >= delta_count_) return false;
    const std::uint8_t* const page = page_.data();
    const std::uint64_t directory_end = std::uint64_t{delta_start_} + 2 * std::uint64_t{delta_count_};
    const std::uint64_t e = types::load_le_field(page + delta_start_ + 2 * std::uint64_t{i}, 2);
    if (e < 2 || e > heap_start_ - directory_end) return false;
    const std::uint64_t offset = heap_start_ - e;
    const std::uint64_t length = types::load_le_field(page + offset, 2);
    if (offset + 2 + length > heap_start_) return false;
    row = ByteSpan(page + offset + 2, static_cast<std::size_t>(length));
    return true;
  }
  // delta_prefix's values appended to `out` (no row of their own); answers how many.
  Result<std::size_t> append_delta_prefix(std::uint32_t i, std::size_t n, std::vector<Datum>& out) const;

  ByteSpan page_;
  std::uint16_t rows_ = 0;
  std::uint16_t delta_count_ = 0;
  std::uint16_t columns_ = 0;
  std::uint16_t key_columns_ = 0;
  std::uint32_t heap_start_ = 0;
  std::uint32_t delta_start_ = 0;
  std::uint8_t flags_ = 0;
  std::size_t entry_width_ = leaf_header::kNarrowEntry;
  std::span<const Collation> collations_;
  std::span<const std::uint8_t> sort_orders_;
  const Extents* extents_ = nullptr;
};

// The live rows of a leaf in key order, with the readers and decoded delta rows they need.
class LiveOrder {
 public:
  Result<Datum> value(std::size_t live_index, std::size_t column) const;
  Result<LiveRows> materialise() const;
  // Live rows [from, from + count) of the same page, in the same order.
  LiveOrder slice(std::size_t from, std::size_t count) const;
  std::size_t size() const { return order_.size(); }
  const std::vector<LivePos>& order() const { return order_; }
  // Datums decoded per delta row, and all of them, delta row after delta row.
  std::size_t decoded_columns() const { return decoded_; }
  const std::vector<Datum>& delta_datums() const { return delta_datums_; }
  std::size_t columns() const { return columns_.size(); }
  const std::vector<MiniColumn>& readers() const { return columns_; }

 private:
  friend class LeafRef;
  std::vector<MiniColumn> columns_;
  std::vector<Datum> delta_datums_;
  std::vector<LivePos> order_;
  std::size_t decoded_ = 0;
};

namespace leaf {
// The number of rows of a leaf whose header alone says how many are live: a
// page LeafRef::parse accepts, holding no delta rows, removed rows or
// out-of-line values, so that every sorted row is live. Any other page (not a
// leaf, a header parse refuses, a leaf with changes) answers nothing and is
// to be read through LeafRef::parse, which names what is wrong.
inline std::optional<std::uint16_t> header_live_rows(ByteSpan page) {
  using namespace leaf_header;
  if (page.size() < kSize) return std::nullopt;
  if (page[pool::page::kKindOffset] != pool::page_kind::code(pool::PageKind::Leaf)) return std::nullopt;
  const std::uint8_t flags = page[pool::page::kFlagsOffset];
  if ((flags & (leaf_flag::kDeltas | leaf_flag::kTombstones | leaf_flag::kExtents)) != 0) return std::nullopt;
  const std::uint8_t* const at = page.data();
  if (types::load_le_field(at + kDeltaCount, 2) != 0) return std::nullopt;
  const std::uint64_t columns = types::load_le_field(at + kColumns, 2);
  const std::uint64_t key_columns = types::load_le_field(at + kKeyColumns, 2);
  if (columns == 0 || key_columns == 0 || key_columns > columns) return std::nullopt;
  const std::uint64_t entry = (flags & leaf_flag::kWideDirectory) != 0 ? kWideEntry : kNarrowEntry;
  const std::uint64_t directory_end = kSize + columns * entry;
  const std::uint64_t heap_start = types::load_le_field(at + kHeapStart, 4);
  const std::uint64_t delta_start = types::load_le_field(at + kDeltaStart, 4);
  if (directory_end > page.size() || heap_start > page.size()) return std::nullopt;
  if (delta_start < directory_end || delta_start > heap_start) return std::nullopt;
  return static_cast<std::uint16_t>(types::load_le_field(at + kRows, 2));
}

// One row of a page image copied out, for undo: kind 0 a sorted row, 1 a delta row.
Result<OwnedRow> row_from_page(ByteSpan image, std::uint32_t kind, std::uint32_t index);
}  // namespace leaf

namespace leaf::compare {
// Over the first n columns (and the shorter row), BINARY and ascending.
std::weak_ordering compare_rows(std::span<const Datum> a, std::span<const Datum> b, std::size_t n);
std::weak_ordering compare_rows_under(std::span<const Datum> a, std::span<const Datum> b, std::size_t n,
                                      std::span<const Collation> collations, std::span<const std::uint8_t> sort_orders);
// One column's rule: a non-BINARY collation for two texts, else Datum::compare; reversed when descending.
std::weak_ordering compare_datums(const Datum& a, const Datum& b, const std::optional<Collation>& collation,
                                  bool descending);
}  // namespace leaf::compare

}  // namespace qv::tree
