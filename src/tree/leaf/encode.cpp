#include "tree/leaf/encode.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "pool/page.h"
#include "tree/errors.h"
#include "tree/key.h"

namespace qv::tree {

Datum RowList::value(std::size_t row, std::size_t column) const {
  if (row >= rows_.size() || column >= rows_[row].size()) return Datum::null();
  return rows_[row][column];
}
Datum OwnedRowList::value(std::size_t row, std::size_t column) const {
  if (row >= rows_.size() || column >= rows_[row].size()) return Datum::null();
  return rows_[row][column].view();
}
Datum OwnedFlatRows::value(std::size_t row, std::size_t column) const {
  if (column >= columns_) return Datum::null();
  const std::size_t at = row * columns_ + column;
  return at < datums_.size() ? datums_[at].view() : Datum::null();
}
Datum Joined::value(std::size_t row, std::size_t column) const {
  const std::size_t n = first_.len();
  return row < n ? first_.value(row, column) : second_.value(row - n, column);
}

void encode_extent_tagged(ByteVec& out, const pool::ExtentRef& extent) {
  out.push_back(kTagExtent);
  const auto bytes = extent.encode();
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::uint8_t extent_kind_for(PhysicalType column, DatumKind value) {
  if (value == DatumKind::Blob && column != PhysicalType::Blob) return 2;
  if (value == DatumKind::Text && column == PhysicalType::Blob) return 1;
  return 0;
}

namespace {

struct Classified {
  ValueClass cls = ValueClass::Null;
  std::uint64_t heap = 0;
};

// A value of another type than its column's is an exception: it is kept
// tagged in the heap and its slot holds the offset, so that the column's
// slots stay of one width and a typed column reads without a type test.
[[gnu::always_inline]] inline ValueClass class_in(PhysicalType type, DatumKind kind) {
  if (kind == DatumKind::Null) return ValueClass::Null;
  switch (type) {
    case PhysicalType::Int64: return kind == DatumKind::Integer ? ValueClass::Typed : ValueClass::Exception;
    case PhysicalType::Float64:
      return kind == DatumKind::Integer || kind == DatumKind::Real ? ValueClass::Typed : ValueClass::Exception;
    case PhysicalType::Text: return kind == DatumKind::Text ? ValueClass::Typed : ValueClass::Exception;
    case PhysicalType::Blob: return kind == DatumKind::Blob ? ValueClass::Typed : ValueClass::Exception;
    case PhysicalType::Tagged: return ValueClass::Typed;
  }
  return ValueClass::Exception;
}

// How a value is stored, and the heap bytes it takes. A non-key text or blob
// over an eighth of a page goes out of line (a 16-byte extent reference), so
// that one large value does not leave the leaf room for only a few rows; key
// values always stay in the page, where searches compare them.
[[gnu::always_inline]] inline Classified classify(std::size_t column, PhysicalType type, const Datum& d, bool spill,
                                                  std::size_t key_columns, std::uint32_t page_size) {
  if (d.is_null()) return {};
  const std::uint64_t len = d.has_bytes() ? d.bytes().size() : 0;
  if (d.has_bytes() && spill && column >= key_columns && len > page_size / 8) return {ValueClass::Extent, 16};
  const ValueClass cls = class_in(type, d.kind());
  const std::uint64_t tagged = d.has_bytes() ? 5 + len : 9;
  if (cls == ValueClass::Exception) return {cls, tagged};
  switch (type) {
    case PhysicalType::Text:
    case PhysicalType::Blob: return {cls, len};
    case PhysicalType::Tagged: return {cls, tagged};
    default: return {cls, 0};
  }
}

struct ColumnStats {
  bool has_range = false;
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  std::uint16_t bound = 0;
  friend bool operator==(const ColumnStats&, const ColumnStats&) = default;
};

// What a column's slots must hold. A heap slot is 4 bytes (16-bit offset
// and length) unless the page or a value is too large for 16 bits; an integer
// column tracks its range, since its slots store each value less a base; any
// slot pointing into the heap needs 4 bytes.
[[gnu::always_inline]] inline void add_to_stats(ColumnStats& s, PhysicalType type, const Datum& d, const Classified& c,
                                                std::uint32_t page_size) {
  switch (type) {
    case PhysicalType::Text:
    case PhysicalType::Blob: {
      const bool wide = page_size > 65536 || (c.cls == ValueClass::Typed && d.bytes().size() > 65535);
      s.bound = std::max<std::uint16_t>(s.bound, wide ? 8 : 4);
      break;
    }
    case PhysicalType::Float64: s.bound = std::max<std::uint16_t>(s.bound, 8); break;
    case PhysicalType::Tagged: s.bound = std::max<std::uint16_t>(s.bound, 4); break;
    case PhysicalType::Int64:
      if (c.cls == ValueClass::Typed) {
        const std::int64_t v = d.as_integer();
        if (!s.has_range) {
          s.has_range = true;
          s.lo = s.hi = v;
        } else {
          s.lo = std::min(s.lo, v);
          s.hi = std::max(s.hi, v);
        }
      } else if (c.cls == ValueClass::Exception || c.cls == ValueClass::Extent) {
        s.bound = std::max<std::uint16_t>(s.bound, 4);
      }
      break;
  }
}

// One column's slot width and integer base. An integer column whose
// smallest value is 0 needs no base (a base anywhere widens every directory
// entry to 16 bytes); otherwise the base is the smallest value and the width
// covers the spread.
struct ColumnWidth {
  std::uint16_t width = 0;
  std::int64_t base = 0;
};

ColumnWidth column_width(const ColumnStats& s, PhysicalType type) {
  switch (type) {
    case PhysicalType::Int64:
      if (!s.has_range) return {std::max<std::uint16_t>(s.bound, 1), 0};
      if (s.lo == 0) return {std::max<std::uint16_t>(s.bound, static_cast<std::uint16_t>(layout::signed_width(s.hi))), 0};
      return {std::max<std::uint16_t>(
                  s.bound, static_cast<std::uint16_t>(layout::unsigned_width(static_cast<std::uint64_t>(s.hi) -
                                                                             static_cast<std::uint64_t>(s.lo)))),
              s.lo};
    case PhysicalType::Float64: return {std::max<std::uint16_t>(s.bound, 8), 0};
    default: return {std::max<std::uint16_t>(s.bound, 4), 0};
  }
}

// The slot width of each column, into `w`, whose vectors keep their room for the next call.
void widths_into(const std::vector<ColumnStats>& stats, const std::vector<ColumnSpec>& specs, layout::Widths& w) {
  w.widths.resize(specs.size());
  w.bases.assign(specs.size(), 0);
  for (std::size_t c = 0; c < specs.size(); ++c) {
    const ColumnWidth cw = column_width(stats[c], specs[c].type);
    w.widths[c] = cw.width;
    w.bases[c] = cw.base;
  }
}

layout::Widths widths_from(const std::vector<ColumnStats>& stats, const std::vector<ColumnSpec>& specs) {
  layout::Widths w;
  widths_into(stats, specs, w);
  return w;
}

std::uint64_t layout_of(std::uint64_t rows, const layout::Widths& w) {
  return layout::layout_size(rows, w.widths.size(), layout::entry_width(w.bases), w.widths, 8);
}

DbError too_wide(std::size_t columns, std::uint32_t page_size) {
  const std::string sentence = err::text("a row of ", columns, " columns does not fit one page of ", page_size,
                                         " bytes; a larger page size holds it");
  DbError e = err::misuse(sentence);
  e.context_mut().message = sentence;
  e.context_mut().requirement = "a table wider than one page holds";
  return e;
}

}  // namespace

std::uint64_t unspilled_heap_bytes(PhysicalType column, const Datum& d) {
  return classify(0, column, d, false, 0, 0).heap;
}

Result<LeafBuilder> LeafBuilder::make(std::uint32_t page_size, std::uint64_t tree_id, std::vector<ColumnSpec> specs,
                                      std::size_t key_columns) {
  if (specs.empty()) return fail(err::misuse("a leaf needs at least one column"));
  if (key_columns == 0 || key_columns > specs.size())
    return fail(err::misuse("key_columns must name a prefix of the columns"));
  if (page_size < leaf_header::kSize) return fail(err::misuse("page size is smaller than a leaf header"));
  for (std::size_t c = 0; c < key_columns; ++c) {
    if (specs[c].collation) QV_TRY_VOID(key::check_key_collation(c, *specs[c].collation));
  }
  LeafBuilder b;
  b.specs_ = std::move(specs);
  b.page_size_ = page_size;
  b.tree_id_ = tree_id;
  b.key_columns_ = key_columns;
  return b;
}

// A row can widen a column for all the rows before it (a larger integer, a
// longer text), so each row is kept only if the whole layout with it, heap
// included, stays within the budget.
FitResult LeafBuilder::fit_widths(const Rows& rows, std::size_t start, bool spill_allowed, double fill) const {
  const std::uint64_t budget = layout::fill_budget(fill, page_size_);
  const std::size_t columns = specs_.size();
  // The statistics of the rows taken; a row that does not fit ends the fit,
  // so a row's statistics are kept apart until it is taken.
  std::vector<ColumnStats> taken(columns);
  FitResult out;
  out.widths = widths_from(taken, specs_);
  // The widths with the row being tried: the taken rows' widths, the columns
  // the row changes worked out again (a width follows from its column's
  // statistics alone).
  layout::Widths w = out.widths;
  std::size_t entry = layout::entry_width(w.bases);
  // The columns the row being tried changes, and their statistics with it.
  std::vector<std::pair<std::size_t, ColumnStats>> changed;
  changed.reserve(columns);
  std::uint64_t heap = 0;
  const std::size_t total = rows.len();
  for (std::size_t r = start; r < total; ++r) {
    std::uint64_t row_heap = 0;
    changed.clear();
    for (std::size_t c = 0; c < columns; ++c) {
      const Datum d = rows.value(r, c);
      const Classified cl = classify(c, specs_[c].type, d, spill_allowed, key_columns_, page_size_);
      ColumnStats next = taken[c];
      add_to_stats(next, specs_[c].type, d, cl, page_size_);
      row_heap += cl.heap;
      if (next == taken[c]) continue;
      changed.emplace_back(c, next);
      const ColumnWidth cw = column_width(next, specs_[c].type);
      const bool base_moved = (w.bases[c] != 0) != (cw.base != 0);
      w.widths[c] = cw.width;
      w.bases[c] = cw.base;
      if (base_moved) entry = layout::entry_width(w.bases);
    }
    const std::uint64_t fixed = layout::layout_size(out.rows + 1, columns, entry, w.widths, 8);
    if (budget < fixed + heap + row_heap) break;
    for (const auto& [c, next] : changed) {
      taken[c] = next;
      out.widths.widths[c] = w.widths[c];
      out.widths.bases[c] = w.bases[c];
    }
    heap += row_heap;
    ++out.rows;
  }
  return out;
}

std::size_t LeafBuilder::fit(const Rows& rows, std::size_t start, bool spill_allowed, double fill) const {
  return fit_widths(rows, start, spill_allowed, fill).rows;
}

namespace {

// The widths to encode with: the given ones (a fit has measured the rows
// already), else measured here. Columns the given widths do not reach get a
// slot wide enough for any value of their type.
template <class RowsT>
layout::Widths encoding_widths(const RowsT& rows, std::size_t start, std::size_t count,
                               const std::vector<ColumnSpec>& specs, std::size_t key_columns, std::uint32_t page_size,
                               bool spill, const layout::Widths* given) {
  const std::size_t columns = specs.size();
  layout::Widths w;
  if (given) {
    w = *given;
  } else {
    std::vector<ColumnStats> stats(columns);
    for (std::size_t r = 0; r < count; ++r) {
      for (std::size_t c = 0; c < columns; ++c) {
        const Datum d = rows.value(start + r, c);
        add_to_stats(stats[c], specs[c].type, d, classify(c, specs[c].type, d, spill, key_columns, page_size),
                     page_size);
      }
    }
    w = widths_from(stats, specs);
  }
  w.widths.resize(columns, 0);
  w.bases.resize(columns, 0);
  for (std::size_t c = given ? given->widths.size() : columns; c < columns; ++c)
    w.widths[c] = specs[c].type == PhysicalType::Tagged ? 4 : 8;
  return w;
}

// Where each mini-column starts: after the header and the directory, each
// on an 8-byte boundary; `end` is the first byte the heap may not reach.
struct MiniColumns {
  std::vector<std::uint64_t> offsets;
  std::uint64_t end = 0;
};

Result<MiniColumns> place_mini_columns(std::size_t count, const layout::Widths& w, std::size_t entry,
                                       std::uint32_t page_size) {
  const std::size_t columns = w.widths.size();
  MiniColumns out;
  out.offsets.resize(columns);
  std::uint64_t s = leaf_header::kSize + columns * entry;
  for (std::size_t c = 0; c < columns; ++c) {
    out.offsets[c] = s;
    s = round8(s + layout::column_bytes(count, w.widths[c]));
  }
  if (s > page_size) return fail(too_wide(columns, page_size));
  out.end = s;
  return out;
}

// What one column's values turned out to be, for its directory flags and
// the page flags.
struct ColumnSummary {
  bool all_typed = true;
  bool exceptions = false;
  bool extents = false;
};

// A leaf image being filled: the mini-columns from the front, the heap from
// the end of the page down. Every write is checked against the page first,
// so that widths that do not match the rows fail instead of writing past it.
class LeafImage {
 public:
  LeafImage(ByteVec& image, std::uint32_t page_size) : image_(image), page_(image), page_size_(page_size) {}

  std::uint64_t heap_start() const { return heap_; }

  // One column's class array and slots, its texts, blobs, tagged values
  // and extent references going to the heap; the body is laid out once for
  // each column type, so that no value tests its column's type again.
  template <class RowsT>
  Result<ColumnSummary> write_column(const RowsT& rows, std::size_t start, std::size_t count, std::size_t c,
                                     PhysicalType type, std::uint64_t width, std::int64_t base, std::uint64_t offset,
                                     std::size_t key_columns, Spill* spiller) {
    switch (type) {
      case PhysicalType::Int64:
        return write_column_of<PhysicalType::Int64>(rows, start, count, c, width, base, offset, key_columns, spiller);
      case PhysicalType::Float64:
        return write_column_of<PhysicalType::Float64>(rows, start, count, c, width, base, offset, key_columns,
                                                      spiller);
      case PhysicalType::Text:
        return write_column_of<PhysicalType::Text>(rows, start, count, c, width, base, offset, key_columns, spiller);
      case PhysicalType::Blob:
        return write_column_of<PhysicalType::Blob>(rows, start, count, c, width, base, offset, key_columns, spiller);
      case PhysicalType::Tagged:
        return write_column_of<PhysicalType::Tagged>(rows, start, count, c, width, base, offset, key_columns,
                                                     spiller);
    }
    return fail(err::corrupt("unreachable: a column of no physical type"));
  }

 private:
  template <PhysicalType type, class RowsT>
  Result<ColumnSummary> write_column_of(const RowsT& rows, std::size_t start, std::size_t count, std::size_t c,
                                        std::uint64_t width, std::int64_t base, std::uint64_t offset,
                                        std::size_t key_columns, Spill* spiller) {
    ColumnSummary summary;
    const bool narrow = types::narrow_offset(type, width);
    const std::uint64_t class_size = class_array_bytes(count);
    for (std::size_t r = 0; r < count; ++r) {
      const std::size_t src = start + r < start ? std::numeric_limits<std::size_t>::max() : start + r;
      const Datum d = rows.value(src, c);
      const Classified cl = classify(c, type, d, spiller != nullptr, key_columns, page_size_);
      if (cl.cls != ValueClass::Typed) summary.all_typed = false;
      if (cl.cls == ValueClass::Exception) summary.exceptions = true;
      if (cl.cls == ValueClass::Extent) summary.extents = true;
      const std::uint64_t class_byte = offset + r / 4;
      if (class_byte >= page_size_) return fail(err::misuse("the class array does not fit"));
      image_[class_byte] |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(cl.cls) << (2 * (r % 4)));
      const Slot slot{offset + class_size + r * width, width, narrow};
      switch (cl.cls) {
        case ValueClass::Null: break;
        case ValueClass::Typed: QV_TRY_VOID(write_typed(type, base, slot, d)); break;
        case ValueClass::Exception: {
          QV_TRY(std::uint32_t at, place_tagged(d));
          QV_TRY_VOID(write_offset(slot, at, slot.narrow));
          break;
        }
        case ValueClass::Extent: {
          if (!spiller) return fail(err::corrupt("unreachable: an extent with no spiller"));
          QV_TRY(pool::ExtentRef ref, spiller->spill(r, c, d.bytes()));
          ref.kind = extent_kind_for(type, d.kind());
          QV_TRY(std::uint64_t at, reserve_heap(16));
          const auto enc = ref.encode();
          std::memcpy(image_.data() + at, enc.data(), 16);
          QV_TRY_VOID(write_offset(slot, static_cast<std::uint32_t>(at), slot.narrow));
          break;
        }
      }
    }
    return summary;
  }

 private:
  struct Slot {
    std::uint64_t at = 0;
    std::uint64_t width = 0;
    bool narrow = false;
    bool fits(std::uint32_t page_size) const { return at + width <= page_size; }
  };

  // Lowers the heap by n bytes and gives where they start.
  Result<std::uint64_t> reserve_heap(std::uint64_t n) {
    if (heap_ < n || heap_ > page_size_) return fail(err::misuse("the heap overflowed the page"));
    heap_ -= n;
    return heap_;
  }

  Result<std::uint32_t> place_tagged(const Datum& d) {
    QV_TRY(std::uint64_t at, reserve_heap(d.tagged_size()));
    d.write_tagged(image_.data() + at);
    return static_cast<std::uint32_t>(at);
  }

  Result<void> write_offset(const Slot& slot, std::uint32_t at, bool narrow) {
    if (!slot.fits(page_size_)) return fail(err::misuse("a slot runs past the page"));
    types::write_slot_offset(page_.subspan(slot.at, slot.width), at, narrow);
    return {};
  }

  // A value of the column's own type, in its slot (texts and blobs with their bytes in the heap).
  [[gnu::always_inline]] Result<void> write_typed(PhysicalType type, std::int64_t base, const Slot& slot, const Datum& d) {
    switch (type) {
      case PhysicalType::Int64:
        if (!slot.fits(page_size_)) return fail(err::misuse("an integer slot runs past the page"));
        layout::write_frame(base, page_.subspan(slot.at, slot.width), d.as_integer());
        return {};
      case PhysicalType::Float64: {
        if (!slot.fits(page_size_)) return fail(err::misuse("a slot runs past the page"));
        double v = 0;
        if (d.is_real()) {
          v = d.as_real();
        } else if (d.is_integer()) {
          v = static_cast<double>(d.as_integer());
        } else {
          return fail(err::corrupt("unreachable: a typed Float64 slot"));
        }
        bytes::store_le(image_.data() + slot.at, 8, std::bit_cast<std::uint64_t>(v));
        return {};
      }
      case PhysicalType::Text:
      case PhysicalType::Blob: {
        const std::uint64_t len = d.bytes().size();
        QV_TRY(std::uint64_t at, reserve_heap(len));
        if (len != 0) std::memcpy(image_.data() + at, d.bytes().data(), len);
        if (!slot.fits(page_size_)) return fail(err::misuse("a heap slot runs past the page"));
        types::write_heap_slot(page_.subspan(slot.at, slot.width), static_cast<std::uint32_t>(at),
                               static_cast<std::uint32_t>(len));
        return {};
      }
      case PhysicalType::Tagged: {
        QV_TRY(std::uint32_t at, place_tagged(d));
        return write_offset(slot, at, false);
      }
    }
    return {};
  }

  ByteVec& image_;
  MutByteSpan page_;
  std::uint32_t page_size_;
  std::uint64_t heap_ = page_size_;
};

// The leaf header past the common page header. A fresh leaf has no delta
// rows, so its delta area starts where the heap does.
void write_leaf_header(ByteVec& image, std::size_t count, std::size_t columns, std::size_t key_columns,
                       std::uint64_t heap_start, std::uint64_t first_key) {
  bytes::store_le(image.data() + leaf_header::kRows, 2, count);
  bytes::store_le(image.data() + leaf_header::kDeltaCount, 2, 0);
  bytes::store_le(image.data() + leaf_header::kColumns, 2, columns);
  bytes::store_le(image.data() + leaf_header::kKeyColumns, 2, key_columns);
  bytes::store_le(image.data() + leaf_header::kHeapStart, 4, heap_start);
  bytes::store_le(image.data() + leaf_header::kDeltaStart, 4, heap_start);
  bytes::store_le(image.data() + leaf_header::kMaxCts, 8, 0);
  bytes::store_le(image.data() + leaf_header::kFirstKey, 8, first_key);
}

// One directory entry a column: its type, flags, slot width, offset and
// (in a wide directory) its integer base. The key and all-typed flags are
// this image's own; an all-typed column lets readers skip its class array.
Result<void> write_directory(ByteVec& image, const std::vector<ColumnSpec>& specs, std::size_t key_columns,
                             const layout::Widths& w, const MiniColumns& minis, std::size_t entry,
                             const std::vector<bool>& all_typed, std::uint32_t page_size) {
  for (std::size_t c = 0; c < specs.size(); ++c) {
    const std::uint64_t at = leaf_header::kSize + c * entry;
    if (at + 1 >= page_size) return fail(err::misuse("the directory does not fit"));
    std::uint8_t flags = specs[c].flags & static_cast<std::uint8_t>(~(column_flag::kKeyColumn | column_flag::kAllTyped));
    if (c < key_columns) flags |= column_flag::kKeyColumn;
    if (all_typed[c]) flags |= column_flag::kAllTyped;
    image[at] = physical_type::code(specs[c].type);
    image[at + 1] = flags;
    bytes::store_le(image.data() + at + 2, 2, w.widths[c]);
    bytes::store_le(image.data() + at + 4, 4, minis.offsets[c]);
    if (entry == leaf_header::kWideEntry) bytes::store_le(image.data() + at + 8, 8, static_cast<std::uint64_t>(w.bases[c]));
  }
  return {};
}

// The encoding of encode_rows_with, over the rows' own class, so that a flat
// array of datums is read without a virtual call for each value.
template <class RowsT>
Result<ByteVec> encode_rows_of(const LeafBuilder& builder, const RowsT& rows, std::size_t start, std::size_t count,
                               Spill* spiller, const layout::Widths* given) {
  if (count >= 65536) return fail(err::misuse("a leaf cannot hold more than 65535 rows"));
  const std::vector<ColumnSpec>& specs = builder.specs();
  const std::uint32_t page_size = builder.page_size();
  const std::size_t key_columns = builder.key_columns();
  const std::size_t columns = specs.size();
  ByteVec image(page_size, 0);
  QV_TRY_VOID(pool::page::write_common(image, pool::PageKind::Leaf, 0, builder.tree_id()));

  const layout::Widths w =
      encoding_widths(rows, start, count, specs, key_columns, page_size, spiller != nullptr, given);
  const std::size_t entry = layout::entry_width(w.bases);
  QV_TRY(MiniColumns minis, place_mini_columns(count, w, entry, page_size));

  LeafImage leaf(image, page_size);
  std::vector<bool> all_typed(columns, true);
  bool exceptions = false;
  bool extents = false;
  for (std::size_t c = 0; c < columns; ++c) {
    QV_TRY(ColumnSummary summary, leaf.write_column(rows, start, count, c, specs[c].type, w.widths[c], w.bases[c],
                                                     minis.offsets[c], key_columns, spiller));
    all_typed[c] = summary.all_typed;
    exceptions = exceptions || summary.exceptions;
    extents = extents || summary.extents;
  }
  if (leaf.heap_start() < minis.end) return fail(err::misuse("the heap collided with the mini-columns"));

  std::uint64_t first_key = 0;
  if (count > 0) {
    const Datum d = rows.value(start, 0);
    if (d.is_integer()) first_key = static_cast<std::uint64_t>(d.as_integer());
  }
  write_leaf_header(image, count, columns, key_columns, leaf.heap_start(), first_key);
  QV_TRY_VOID(write_directory(image, specs, key_columns, w, minis, entry, all_typed, page_size));

  // Every leaf written here has a delta directory (the second leaf format).
  std::uint8_t page_flags = leaf_flag::kDeltaDirectory;
  if (entry == leaf_header::kWideEntry) page_flags |= leaf_flag::kWideDirectory;
  if (exceptions) page_flags |= leaf_flag::kExceptions;
  if (extents) page_flags |= leaf_flag::kExtents;
  image[pool::page::kFlagsOffset] = page_flags;
  return image;
}

// One column's statistics over all the rows, and the heap bytes its values
// take unspilled, for a column of one physical type.
template <PhysicalType type, class RowsT>
std::uint64_t measure_column_of(const RowsT& rows, std::size_t n, std::size_t c, std::size_t key_columns,
                                std::uint32_t page_size, ColumnStats& stats) {
  std::uint64_t heap = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const Datum d = rows.value(r, c);
    const Classified cl = classify(c, type, d, false, key_columns, page_size);
    add_to_stats(stats, type, d, cl, page_size);
    heap += cl.heap;
  }
  return heap;
}

template <class RowsT>
std::uint64_t measure_column(const RowsT& rows, std::size_t n, std::size_t c, PhysicalType type,
                             std::size_t key_columns, std::uint32_t page_size, ColumnStats& stats) {
  switch (type) {
    case PhysicalType::Int64:
      return measure_column_of<PhysicalType::Int64>(rows, n, c, key_columns, page_size, stats);
    case PhysicalType::Float64:
      return measure_column_of<PhysicalType::Float64>(rows, n, c, key_columns, page_size, stats);
    case PhysicalType::Text: return measure_column_of<PhysicalType::Text>(rows, n, c, key_columns, page_size, stats);
    case PhysicalType::Blob: return measure_column_of<PhysicalType::Blob>(rows, n, c, key_columns, page_size, stats);
    case PhysicalType::Tagged:
      return measure_column_of<PhysicalType::Tagged>(rows, n, c, key_columns, page_size, stats);
  }
  return 0;
}

// The measuring of measure_all_rows, over the rows' own class, a column at a
// time: a column's statistics depend on its own values alone, and the heap
// is a sum.
template <class RowsT>
PackedSize measure_rows_of(const LeafBuilder& builder, const RowsT& rows) {
  const std::vector<ColumnSpec>& specs = builder.specs();
  const std::size_t columns = specs.size();
  const std::size_t n = rows.len();
  std::vector<ColumnStats> stats(columns);
  PackedSize out;
  for (std::size_t c = 0; c < columns; ++c)
    out.heap += measure_column(rows, n, c, specs[c].type, builder.key_columns(), builder.page_size(), stats[c]);
  out.widths = widths_from(stats, specs);
  out.fixed = layout_of(n, out.widths);
  return out;
}

}  // namespace

Result<ByteVec> LeafBuilder::encode_rows_with(const Rows& rows, std::size_t start, std::size_t count, Spill* spiller,
                                              const layout::Widths* given) const {
  if (const auto* flat = dynamic_cast<const FlatRows*>(&rows)) {
    return encode_rows_of(*this, *flat, start, count, spiller, given);
  }
  return encode_rows_of(*this, rows, start, count, spiller, given);
}

Result<ByteVec> LeafBuilder::encode_rows(const Rows& rows, std::size_t start, std::size_t count, Spill* spiller) const {
  return encode_rows_with(rows, start, count, spiller, nullptr);
}

Result<ByteVec> LeafBuilder::encode_empty() const {
  const FlatRows none({}, specs_.size());
  return encode_rows_with(none, 0, 0, nullptr, nullptr);
}

Result<std::optional<PackedLeaf>> LeafBuilder::pack_rows(const Rows& rows, std::size_t start, double fill,
                                                         Spill* spiller) const {
  FitResult f = fit_widths(rows, start, spiller != nullptr, fill);
  if (f.rows == 0) return std::optional<PackedLeaf>();
  QV_TRY(ByteVec image, encode_rows_with(rows, start, f.rows, spiller, &f.widths));
  return std::optional<PackedLeaf>(PackedLeaf{std::move(image), f.rows});
}

PackedSize LeafBuilder::measure_all_rows(const Rows& rows) const {
  if (const auto* flat = dynamic_cast<const FlatRows*>(&rows)) return measure_rows_of(*this, *flat);
  return measure_rows_of(*this, rows);
}

// All the rows in one page or none, for the rewrites of one leaf's rows
// (compaction, merges, repacks, merged copies), where a partial leaf would be
// of no use: measured once, encoded only if they fit, never spilling.
Result<std::optional<ByteVec>> LeafBuilder::pack_all_rows_timed(const Rows& rows, PackTiming& timing,
                                                                double fill) const {
  const auto t0 = std::chrono::steady_clock::now();
  auto since = [](std::chrono::steady_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count();
    return ns > 0 ? static_cast<Nanos>(ns) : Nanos{0};
  };
  const PackedSize size = measure_all_rows(rows);
  const bool fits = layout::fill_budget(fill, page_size_) >= size.bytes();
  timing.fitting = stages::saturating_add(timing.fitting, since(t0));
  if (!fits) return std::optional<ByteVec>();
  const auto t1 = std::chrono::steady_clock::now();
  QV_TRY(ByteVec image, encode_rows_with(rows, 0, rows.len(), nullptr, &size.widths));
  timing.encoding = stages::saturating_add(timing.encoding, since(t1));
  return std::optional<ByteVec>(std::move(image));
}

Result<std::optional<ByteVec>> LeafBuilder::pack_all_rows(const Rows& rows, double fill) const {
  PackTiming scratch;
  return pack_all_rows_timed(rows, scratch, fill);
}

}  // namespace qv::tree
