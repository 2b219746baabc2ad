#include "tree/leaf/encode.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "pool/page.h"
#include "tree/errors.h"
#include "tree/key.h"

namespace qv::tree {

Datum FlatRows::value(std::size_t row, std::size_t column) const {
  if (column >= columns_) return Datum::null();
  const std::size_t at = row * columns_ + column;
  return at < datums_.size() ? datums_[at] : Datum::null();
}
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

ValueClass class_in(PhysicalType type, DatumKind kind) {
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

Classified classify(std::size_t column, PhysicalType type, const Datum& d, bool spill, std::size_t key_columns,
                    std::uint32_t page_size) {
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
};

void add_to_stats(ColumnStats& s, PhysicalType type, const Datum& d, const Classified& c, std::uint32_t page_size) {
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

layout::Widths widths_from(const std::vector<ColumnStats>& stats, const std::vector<ColumnSpec>& specs) {
  layout::Widths w;
  w.widths.resize(specs.size());
  w.bases.assign(specs.size(), 0);
  for (std::size_t c = 0; c < specs.size(); ++c) {
    const ColumnStats& s = stats[c];
    switch (specs[c].type) {
      case PhysicalType::Int64:
        if (!s.has_range) {
          w.widths[c] = std::max<std::uint16_t>(s.bound, 1);
        } else if (s.lo == 0) {
          w.widths[c] = std::max<std::uint16_t>(s.bound, static_cast<std::uint16_t>(layout::signed_width(s.hi)));
        } else {
          w.bases[c] = s.lo;
          const std::uint64_t diff = static_cast<std::uint64_t>(s.hi) - static_cast<std::uint64_t>(s.lo);
          w.widths[c] = std::max<std::uint16_t>(s.bound, static_cast<std::uint16_t>(layout::unsigned_width(diff)));
        }
        break;
      case PhysicalType::Float64: w.widths[c] = std::max<std::uint16_t>(s.bound, 8); break;
      default: w.widths[c] = std::max<std::uint16_t>(s.bound, 4); break;
    }
  }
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

FitResult LeafBuilder::fit_widths(const Rows& rows, std::size_t start, bool spill_allowed, double fill) const {
  const std::uint64_t budget = layout::fill_budget(fill, page_size_);
  const std::size_t columns = specs_.size();
  std::vector<ColumnStats> committed(columns);
  std::vector<ColumnStats> trial(columns);
  FitResult out;
  out.widths = widths_from(committed, specs_);
  std::uint64_t heap = 0;
  const std::size_t total = rows.len();
  for (std::size_t r = start; r < total; ++r) {
    trial = committed;
    std::uint64_t row_heap = 0;
    for (std::size_t c = 0; c < columns; ++c) {
      const Datum d = rows.value(r, c);
      const Classified cl = classify(c, specs_[c].type, d, spill_allowed, key_columns_, page_size_);
      add_to_stats(trial[c], specs_[c].type, d, cl, page_size_);
      row_heap += cl.heap;
    }
    layout::Widths w = widths_from(trial, specs_);
    if (budget < layout_of(out.rows + 1, w) + heap + row_heap) break;
    committed.swap(trial);
    out.widths = std::move(w);
    heap += row_heap;
    ++out.rows;
  }
  return out;
}

std::size_t LeafBuilder::fit(const Rows& rows, std::size_t start, bool spill_allowed, double fill) const {
  return fit_widths(rows, start, spill_allowed, fill).rows;
}

Result<ByteVec> LeafBuilder::encode_rows_with(const Rows& rows, std::size_t start, std::size_t count, Spill* spiller,
                                              const layout::Widths* given) const {
  if (count >= 65536) return fail(err::misuse("a leaf cannot hold more than 65535 rows"));
  const std::size_t columns = specs_.size();
  ByteVec image(page_size_, 0);
  QV_TRY_VOID(pool::page::write_common(image, pool::PageKind::Leaf, 0, tree_id_));

  layout::Widths w;
  if (given) {
    w = *given;
  } else {
    std::vector<ColumnStats> stats(columns);
    for (std::size_t r = 0; r < count; ++r) {
      for (std::size_t c = 0; c < columns; ++c) {
        const Datum d = rows.value(start + r, c);
        add_to_stats(stats[c], specs_[c].type, d,
                     classify(c, specs_[c].type, d, spiller != nullptr, key_columns_, page_size_), page_size_);
      }
    }
    w = widths_from(stats, specs_);
  }
  w.widths.resize(columns, 0);
  w.bases.resize(columns, 0);
  for (std::size_t c = given ? given->widths.size() : columns; c < columns; ++c)
    w.widths[c] = specs_[c].type == PhysicalType::Tagged ? 4 : 8;
  const std::size_t entry = layout::entry_width(w.bases);

  // Mini-column offsets.
  std::vector<std::uint64_t> offsets(columns);
  std::uint64_t s = leaf_header::kSize + columns * entry;
  for (std::size_t c = 0; c < columns; ++c) {
    offsets[c] = s;
    s = round8(s + layout::column_bytes(count, w.widths[c]));
  }
  if (s > page_size_) return fail(too_wide(columns, page_size_));
  const std::uint64_t layout_size = s;
  const std::uint64_t class_size = class_array_bytes(count);

  std::uint64_t h = page_size_;
  bool exceptions = false;
  bool extents = false;
  std::vector<bool> all_typed(columns, true);
  const MutByteSpan page(image);

  auto place_tagged = [&](const Datum& d) -> Result<std::uint32_t> {
    const std::uint64_t n = d.tagged_size();
    if (h < n || h > page_size_) return fail(err::misuse("the heap overflowed the page"));
    ByteVec enc;
    enc.reserve(n);
    d.encode_tagged(enc);
    h -= n;
    std::memcpy(image.data() + h, enc.data(), n);
    return static_cast<std::uint32_t>(h);
  };

  for (std::size_t c = 0; c < columns; ++c) {
    const PhysicalType type = specs_[c].type;
    const std::uint64_t width = w.widths[c];
    const bool narrow = types::narrow_offset(type, width);
    for (std::size_t r = 0; r < count; ++r) {
      const std::size_t src = start + r < start ? std::numeric_limits<std::size_t>::max() : start + r;
      const Datum d = rows.value(src, c);
      const Classified cl = classify(c, type, d, spiller != nullptr, key_columns_, page_size_);
      if (cl.cls != ValueClass::Typed) all_typed[c] = false;
      if (cl.cls == ValueClass::Exception) exceptions = true;
      if (cl.cls == ValueClass::Extent) extents = true;
      const std::uint64_t class_byte = offsets[c] + r / 4;
      if (class_byte >= page_size_) return fail(err::misuse("the class array does not fit"));
      image[class_byte] |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(cl.cls) << (2 * (r % 4)));
      const std::uint64_t slot_at = offsets[c] + class_size + r * width;
      const bool slot_fits = slot_at + width <= page_size_;
      switch (cl.cls) {
        case ValueClass::Null: break;
        case ValueClass::Typed:
          switch (type) {
            case PhysicalType::Int64:
              if (!slot_fits) return fail(err::misuse("an integer slot runs past the page"));
              layout::write_frame(w.bases[c], page.subspan(slot_at, width), d.as_integer());
              break;
            case PhysicalType::Float64: {
              if (!slot_fits) return fail(err::misuse("a slot runs past the page"));
              double v = 0;
              if (d.is_real()) {
                v = d.as_real();
              } else if (d.is_integer()) {
                v = static_cast<double>(d.as_integer());
              } else {
                return fail(err::corrupt("unreachable: a typed Float64 slot"));
              }
              bytes::store_le(image.data() + slot_at, 8, std::bit_cast<std::uint64_t>(v));
              break;
            }
            case PhysicalType::Text:
            case PhysicalType::Blob: {
              const std::uint64_t len = d.bytes().size();
              if (h < len || h > page_size_) return fail(err::misuse("the heap overflowed the page"));
              if (len != 0) std::memcpy(image.data() + h - len, d.bytes().data(), len);
              h -= len;
              if (!slot_fits) return fail(err::misuse("a heap slot runs past the page"));
              types::write_heap_slot(page.subspan(slot_at, width), static_cast<std::uint32_t>(h),
                                     static_cast<std::uint32_t>(len));
              break;
            }
            case PhysicalType::Tagged: {
              QV_TRY(std::uint32_t at, place_tagged(d));
              if (!slot_fits) return fail(err::misuse("a slot runs past the page"));
              types::write_slot_offset(page.subspan(slot_at, width), at, false);
              break;
            }
          }
          break;
        case ValueClass::Exception: {
          QV_TRY(std::uint32_t at, place_tagged(d));
          if (!slot_fits) return fail(err::misuse("a slot runs past the page"));
          types::write_slot_offset(page.subspan(slot_at, width), at, narrow);
          break;
        }
        case ValueClass::Extent: {
          if (!spiller) return fail(err::corrupt("unreachable: an extent with no spiller"));
          QV_TRY(pool::ExtentRef ref, spiller->spill(r, c, d.bytes()));
          ref.kind = extent_kind_for(type, d.kind());
          if (h < 16 || h > page_size_) return fail(err::misuse("the heap overflowed the page"));
          const auto enc = ref.encode();
          h -= 16;
          std::memcpy(image.data() + h, enc.data(), 16);
          if (!slot_fits) return fail(err::misuse("a slot runs past the page"));
          types::write_slot_offset(page.subspan(slot_at, width), static_cast<std::uint32_t>(h), narrow);
          break;
        }
      }
    }
  }
  if (h < layout_size) return fail(err::misuse("the heap collided with the mini-columns"));

  bytes::store_le(image.data() + leaf_header::kRows, 2, count);
  bytes::store_le(image.data() + leaf_header::kDeltaCount, 2, 0);
  bytes::store_le(image.data() + leaf_header::kColumns, 2, columns);
  bytes::store_le(image.data() + leaf_header::kKeyColumns, 2, key_columns_);
  bytes::store_le(image.data() + leaf_header::kHeapStart, 4, h);
  bytes::store_le(image.data() + leaf_header::kDeltaStart, 4, h);
  bytes::store_le(image.data() + leaf_header::kMaxCts, 8, 0);
  std::uint64_t first_key = 0;
  if (count > 0) {
    const Datum d = rows.value(start, 0);
    if (d.is_integer()) first_key = static_cast<std::uint64_t>(d.as_integer());
  }
  bytes::store_le(image.data() + leaf_header::kFirstKey, 8, first_key);

  for (std::size_t c = 0; c < columns; ++c) {
    const std::uint64_t at = leaf_header::kSize + c * entry;
    if (at + 1 >= page_size_) return fail(err::misuse("the directory does not fit"));
    std::uint8_t flags = specs_[c].flags & static_cast<std::uint8_t>(~(column_flag::kKeyColumn | column_flag::kAllTyped));
    if (c < key_columns_) flags |= column_flag::kKeyColumn;
    if (all_typed[c]) flags |= column_flag::kAllTyped;
    image[at] = physical_type::code(specs_[c].type);
    image[at + 1] = flags;
    bytes::store_le(image.data() + at + 2, 2, w.widths[c]);
    bytes::store_le(image.data() + at + 4, 4, offsets[c]);
    if (entry == leaf_header::kWideEntry) bytes::store_le(image.data() + at + 8, 8, static_cast<std::uint64_t>(w.bases[c]));
  }
  std::uint8_t page_flags = leaf_flag::kDeltaDirectory;
  if (entry == leaf_header::kWideEntry) page_flags |= leaf_flag::kWideDirectory;
  if (exceptions) page_flags |= leaf_flag::kExceptions;
  if (extents) page_flags |= leaf_flag::kExtents;
  image[pool::page::kFlagsOffset] = page_flags;
  return image;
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

Result<std::optional<ByteVec>> LeafBuilder::pack_all_rows_timed(const Rows& rows, PackTiming& timing,
                                                                double fill) const {
  const auto t0 = std::chrono::steady_clock::now();
  auto since = [](std::chrono::steady_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count();
    return ns > 0 ? static_cast<Nanos>(ns) : Nanos{0};
  };
  const std::size_t columns = specs_.size();
  const std::size_t n = rows.len();
  std::vector<ColumnStats> stats(columns);
  std::uint64_t heap = 0;
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      const Datum d = rows.value(r, c);
      const Classified cl = classify(c, specs_[c].type, d, false, key_columns_, page_size_);
      add_to_stats(stats[c], specs_[c].type, d, cl, page_size_);
      heap += cl.heap;
    }
  }
  const layout::Widths w = widths_from(stats, specs_);
  const bool fits = layout::fill_budget(fill, page_size_) >= layout_of(n, w) + heap;
  timing.fitting = stages::saturating_add(timing.fitting, since(t0));
  if (!fits) return std::optional<ByteVec>();
  const auto t1 = std::chrono::steady_clock::now();
  QV_TRY(ByteVec image, encode_rows_with(rows, 0, n, nullptr, &w));
  timing.encoding = stages::saturating_add(timing.encoding, since(t1));
  return std::optional<ByteVec>(std::move(image));
}

Result<std::optional<ByteVec>> LeafBuilder::pack_all_rows(const Rows& rows, double fill) const {
  PackTiming scratch;
  return pack_all_rows_timed(rows, scratch, fill);
}

}  // namespace qv::tree
