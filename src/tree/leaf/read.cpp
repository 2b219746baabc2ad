/*
 * Reads a B-tree leaf page in place: the header and column directory first, then single values,
 * extent references and tombstone bits. LeafRef::parse checks the page and caches the header
 * fields that the other methods use for their offset arithmetic. LeafRef::column turns a directory
 * entry into a MiniColumn, a bounded view of that column's class array and slots, whose methods
 * decode by row. LeafRef::value takes a shorter path through column_slots and falls back to the
 * MiniColumn when it cannot finish. Collations, sort orders and extents are not in the page, so
 * callers attach them to copies of a parsed leaf.
 */
#include "tree/leaf/read.h"

#include <array>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "base/bit_count.h"
#include "pool/page.h"
#include "tree/errors.h"
#include "tree/leaf/layout.h"
#include "tree/types.h"

namespace qv::tree {

namespace {
// A field that does not fit in the page reads as 0 rather than as an error, so a caller that must
// tell the two apart has to check the size first, as parse() does.
std::uint64_t le_at(ByteSpan page, std::size_t offset, std::size_t width) {
  return offset + width <= page.size() ? types::load_le_field(page.data() + offset, width) : 0;
}

// The slot widths each type code accepts, a bit for each width.
constexpr std::uint16_t widths(std::initializer_list<unsigned> accepted) {
  // Bit w stands for width w, so {4, 8} gives 16 + 256 = 272. The 16-bit result has room for
  // widths up to 15 only.
  std::uint16_t bits = 0;
  for (const unsigned w : accepted) bits = static_cast<std::uint16_t>(bits | (1u << w));
  return bits;
}
// Indexed by the raw type byte of a directory entry, so no byte value can index outside it. Codes
// not set below stay 0 and thus accept no width, which lets one lookup reject an unknown type and
// a bad width together.
constexpr std::array<std::uint16_t, 256> kWidthsOfCode = [] {
  std::array<std::uint16_t, 256> of{};
  of[physical_type::code(PhysicalType::Int64)] = widths({1, 2, 4, 8});
  of[physical_type::code(PhysicalType::Float64)] = widths({8});
  of[physical_type::code(PhysicalType::Text)] = widths({4, 8});
  of[physical_type::code(PhysicalType::Blob)] = widths({4, 8});
  of[physical_type::code(PhysicalType::Tagged)] = widths({4});
  return of;
}();

// The value encoded with its tag at `offset` of the page.
Result<Datum> tagged_datum(ByteSpan page, std::uint64_t offset) {
  // An offset past the end becomes an empty span, which leaves the outcome to decode_tagged and
  // keeps subspan within its bounds.
  const ByteSpan rest = offset <= page.size() ? page.subspan(offset) : ByteSpan();
  QV_TRY(DecodedDatum d, Datum::decode_tagged(rest));
  return d.datum;
}

// Whether a directory entry's type code and slot width are ones column_width accepts.
bool width_is_valid(std::uint8_t type_code, std::uint16_t w) {
  // The w < 16 test must come first: w is a raw 16-bit field from the page, and shifting by such a
  // value could exceed the width of the promoted integer.
  return w < 16 && (kWidthsOfCode[type_code] >> w & 1) != 0;
}
}  // namespace

// Checks run from the outside in: page size, page kind, counts, then the regions those counts
// imply. On success the directory ends at or before delta_start_, which is at or before
// heap_start_, which is within the page. Later methods index the directory without checking it
// again, so loosening a test here makes their raw reads unsound.
Result<LeafRef> LeafRef::parse(ByteSpan page) {
  using namespace leaf_header;
  // Has to precede the le_at calls, which would turn a truncated header into zeros.
  if (page.size() < kSize) return fail(err::corrupt("page is shorter than a leaf header"));
  QV_TRY(pool::PageKind kind, pool::page::kind_of(page));
  if (kind != pool::PageKind::Leaf) return fail(err::corrupt("page is not a leaf"));
  LeafRef leaf;
  leaf.page_ = page;
  leaf.flags_ = page[pool::page::kFlagsOffset];
  leaf.rows_ = static_cast<std::uint16_t>(le_at(page, kRows, 2));
  leaf.delta_count_ = static_cast<std::uint16_t>(le_at(page, kDeltaCount, 2));
  leaf.columns_ = static_cast<std::uint16_t>(le_at(page, kColumns, 2));
  leaf.key_columns_ = static_cast<std::uint16_t>(le_at(page, kKeyColumns, 2));
  leaf.heap_start_ = static_cast<std::uint32_t>(le_at(page, kHeapStart, 4));
  leaf.delta_start_ = static_cast<std::uint32_t>(le_at(page, kDeltaStart, 4));
  if (leaf.columns_ == 0) return fail(err::corrupt("a leaf with no columns cannot hold a row"));
  if (leaf.key_columns_ == 0 || leaf.key_columns_ > leaf.columns_)
    return fail(err::corrupt("key_columns ", leaf.key_columns_, " is not within 1..=", leaf.columns_));
  // The flag and the count must agree both ways: a set flag with count 0 is refused just like a
  // clear flag with count 3.
  if (leaf.has_flag(leaf_flag::kDeltas) != (leaf.delta_count_ != 0))
    return fail(err::corrupt("the delta flag disagrees with delta_count"));
  // Must be set before directory_end is computed, and the flag must not be ignored elsewhere: the
  // entry width is the stride of all directory arithmetic.
  leaf.entry_width_ = leaf.has_flag(leaf_flag::kWideDirectory) ? kWideEntry : kNarrowEntry;
  const std::uint64_t directory_end = kSize + std::uint64_t{leaf.columns_} * leaf.entry_width_;
  if (directory_end > page.size()) return fail(err::corrupt("the column directory runs past the page"));
  if (leaf.heap_start_ > page.size()) return fail(err::corrupt("heap_start runs past the page"));
  if (leaf.delta_start_ < directory_end || leaf.delta_start_ > leaf.heap_start_)
    return fail(err::corrupt("delta_start must lie between the directory and the heap"));
  if (!leaf.format2() && leaf.delta_count_ > kFormat1MaxDeltas)
    return fail(err::corrupt("a format 1 leaf holds ", leaf.delta_count_, " delta rows, over the limit of ",
                             kFormat1MaxDeltas));
  // Format 2 keeps two bytes per delta row starting at delta_start_, so 10 delta rows need 20
  // bytes below the heap. Format 1 has no such directory and needs 0.
  const std::uint64_t directory = leaf.format2() ? 2 * std::uint64_t{leaf.delta_count_} : 0;
  if (leaf.delta_start_ + directory > leaf.heap_start_)
    return fail(err::corrupt("a delta directory of ", leaf.delta_count_, " entries does not fit below the heap at ",
                             leaf.heap_start_));
  return leaf;
}

// Returns a copy and leaves this leaf unchanged. The copy refers to the caller's arrays, which
// must outlive it.
LeafRef LeafRef::with_key_order(std::span<const Collation> collations, std::span<const std::uint8_t> sort_orders) const {
  LeafRef out = *this;
  out.collations_ = collations;
  out.sort_orders_ = sort_orders;
  return out;
}

// The pointer is stored, not owned, so the extents must stay alive while this copy or a MiniColumn
// made from it is in use. Null means none are attached.
LeafRef LeafRef::with_extents(const Extents* extents) const {
  LeafRef out = *this;
  out.extents_ = extents;
  return out;
}

// This and the next three getters decode from the page at each call; parse() does not cache these
// fields.
std::uint64_t LeafRef::max_cts() const { return le_at(page_, leaf_header::kMaxCts, 8); }
std::uint64_t LeafRef::right_sibling() const { return le_at(page_, pool::page::kRightOffset, 8); }
std::uint64_t LeafRef::first_key() const { return le_at(page_, leaf_header::kFirstKey, 8); }
std::uint64_t LeafRef::tree_id() const { return le_at(page_, pool::page::kTreeOffset, 8); }

// A column past the end of the attached collations is treated like a Binary one: both yield no
// collation.
std::optional<Collation> LeafRef::collation_of(std::size_t i) const {
  if (i < collations_.size() && collations_[i].tag() != Collation::Binary) return collations_[i];
  return std::nullopt;
}

std::weak_ordering LeafRef::compare_column(std::size_t i, const Datum& a, const Datum& b) const {
  // Two integers compare alike under every collation: no collation looked up.
  if (a.is_integer() && b.is_integer()) {
    const std::weak_ordering o = a.as_integer() <=> b.as_integer();
    // Comparing 0 with an ordering reverses it. For a = 3 and b = 5, o is less, and a descending
    // column returns greater; equal values stay equivalent.
    return descending(i) ? 0 <=> o : o;
  }
  return leaf::compare::compare_datums(a, b, collation_of(i), descending(i));
}

// ---- directory entries

Result<ColumnSpec> LeafRef::spec(std::size_t c) const {
  if (c >= columns_) return fail(err::misuse("column ", c, " does not exist"));
  // A directory entry holds the type code in byte 0, flags in byte 1, the slot width in bytes 2-3
  // and the offset of the column's data in bytes 4-7. A wide entry adds a 64-bit base at byte 8.
  const std::uint64_t entry = leaf_header::kSize + std::uint64_t{c} * entry_width_;
  if (entry + entry_width_ > page_.size()) return fail(err::corrupt("directory entry runs past the page"));
  QV_TRY(PhysicalType type, physical_type::from_code(page_[entry]));
  ColumnSpec spec;
  spec.type = type;
  spec.flags = page_[entry + 1];
  return spec;
}

// Only the entry's place in the page is checked, not c against columns_, so callers must pass an
// existing column.
Result<std::uint16_t> LeafRef::column_width(std::size_t c) const {
  const std::uint64_t entry = leaf_header::kSize + std::uint64_t{c} * entry_width_;
  if (entry + 4 > page_.size()) return fail(err::corrupt("directory entry runs past the page"));
  // Decoded only for its error: an unknown type code is reported as such before the width is
  // judged.
  QV_TRY(PhysicalType type, physical_type::from_code(page_[entry]));
  (void)type;
  const auto w = static_cast<std::uint16_t>(types::load_le_field(page_.data() + entry + 2, 2));
  if (!width_is_valid(page_[entry], w)) return fail(err::corrupt("column ", c, " claims a slot width of ", w));
  return w;
}

Result<std::int64_t> LeafRef::column_base(std::size_t c) const {
  // Narrow entries have no room for a base, so theirs is 0 by definition.
  if (entry_width_ != leaf_header::kWideEntry) return std::int64_t{0};
  const std::uint64_t at = leaf_header::kSize + std::uint64_t{c} * entry_width_ + 8;
  QV_TRY(std::uint64_t b, pool::page::read_u64(page_, at));
  return static_cast<std::int64_t>(b);
}

Result<std::uint32_t> LeafRef::column_offset(std::size_t c) const {
  return pool::page::read_u32(page_, leaf_header::kSize + std::uint64_t{c} * entry_width_ + 4);
}

Result<MiniColumn> LeafRef::column(std::size_t c) const {
  if (c >= columns_) return fail(err::misuse("column ", c, " does not exist"));
  // parse() checked that the whole directory lies inside the page, and only
  // parse() gives a leaf its page and its columns.
  const std::uint64_t entry = leaf_header::kSize + std::uint64_t{c} * entry_width_;
  const std::uint8_t* const at = page_.data() + entry;
  auto width = static_cast<std::uint16_t>(types::load_le_field(at + 2, 2));
  // The common case costs one table lookup. On failure column_width repeats the test and its error
  // is returned from here.
  if (!width_is_valid(at[0], width)) {
    // column_width says what is wrong with the entry.
    QV_TRY(width, column_width(c));
  }
  MiniColumn col;
  // Stored codes are the enumerator's value plus one. The cast is sound only because
  // width_is_valid has already refused codes missing from the table.
  col.type_ = static_cast<PhysicalType>(at[0] - 1);
  col.flags_ = at[1];
  col.width_ = width;
  col.base_ = entry_width_ == leaf_header::kWideEntry ? static_cast<std::int64_t>(types::load_le_field(at + 8, 8)) : 0;
  const std::uint64_t offset = types::load_le_field(at + 4, 4);
  const std::uint64_t class_size = class_array_bytes(rows_);
  // The class array comes first and the slots follow it directly. Both ends are checked separately
  // so that the error names the part that does not fit; the sums are 64-bit, so a 32-bit offset
  // near its maximum cannot wrap.
  if (offset + class_size > page_.size()) return fail(err::corrupt("class array of column ", c, " runs past the page"));
  const std::uint64_t slot_size = std::uint64_t{rows_} * width;
  if (offset + class_size + slot_size > page_.size())
    return fail(err::corrupt("values of column ", c, " run past the page"));
  col.classes_ = page_.subspan(offset, class_size);
  col.slots_ = page_.subspan(offset + class_size, slot_size);
  col.page_ = page_;
  col.rows_ = rows_;
  col.extents_ = extents_;
  col.column_ = static_cast<std::uint32_t>(c);
  return col;
}

// Applies the same bounds as column() but answers nullopt instead of building an error, leaving
// the caller to ask column() for the reason. The pointers returned point into the page and are
// good only as long as its memory is.
std::optional<ColumnSlots> LeafRef::column_slots(std::size_t c) const {
  if (c >= columns_) return std::nullopt;
  // parse() checked that the whole directory lies inside the page.
  const std::uint8_t* const at = page_.data() + leaf_header::kSize + std::uint64_t{c} * entry_width_;
  const auto width = static_cast<std::uint16_t>(types::load_le_field(at + 2, 2));
  if (!width_is_valid(at[0], width)) return std::nullopt;
  const std::uint64_t offset = types::load_le_field(at + 4, 4);
  const std::uint64_t class_size = class_array_bytes(rows_);
  const std::uint64_t slot_size = std::uint64_t{rows_} * width;
  if (offset + class_size + slot_size > page_.size()) return std::nullopt;
  ColumnSlots out;
  out.classes = page_.data() + offset;
  out.slots = out.classes + class_size;
  out.base = entry_width_ == leaf_header::kWideEntry ? static_cast<std::int64_t>(types::load_le_field(at + 8, 8)) : 0;
  out.width = width;
  out.flags = at[1];
  out.type = static_cast<PhysicalType>(at[0] - 1);
  return out;
}

Result<Datum> LeafRef::value(std::uint32_t row, std::size_t c) const {
  // A sorted row's value read straight from its slot, as the column's
  // reader reads it, with no reader built; a value out of line, a row past
  // the end and a damaged entry go through that reader.
  if (row < rows_) {
    if (const std::optional<ColumnSlots> col = column_slots(c)) {
      const bool typed = (col->flags & column_flag::kAllTyped) != 0;
      // Four 2-bit classes share a byte, lowest bits first: row 5 is in byte 1, shifted right by
      // 2. An all-typed column skips the class array entirely.
      const auto cls = typed ? ValueClass::Typed
                             : static_cast<ValueClass>((col->classes[row / 4] >> (2 * (row % 4))) & 3);
      if (cls == ValueClass::Null) return Datum::null();
      const ByteSpan s(col->slots + std::uint64_t{row} * col->width, col->width);
      // An exception's slot holds not the value but the page offset of a tagged encoding, which
      // carries its own type and so need not match the column's.
      if (cls == ValueClass::Exception) {
        return tagged_datum(page_, types::read_slot_offset(s, types::narrow_offset(col->type, col->width)));
      }
      if (cls == ValueClass::Typed) {
        switch (col->type) {
          case PhysicalType::Int64: return Datum::integer(layout::read_frame(col->base, s, col->width));
          case PhysicalType::Float64: return Datum::real(std::bit_cast<double>(types::load_le_field(s.data(), 8)));
          case PhysicalType::Text:
          case PhysicalType::Blob: {
            const types::HeapSlot h = types::read_heap_slot(s);
            // Leaves only the switch, so control reaches the column reader below, where heap_slice
            // makes the same test and reports the corrupt slice.
            if (std::uint64_t{h.offset} + h.length > page_.size()) break;
            const ByteSpan body = page_.subspan(h.offset, h.length);
            return col->type == PhysicalType::Text ? Datum::text(body) : Datum::blob(body);
          }
          case PhysicalType::Tagged: return tagged_datum(page_, types::read_slot_offset(s, false));
        }
      }
    }
  }
  // Also reached for the Extent class, which no branch above handles: its bytes come from the
  // attached extents, not from this page.
  QV_TRY(MiniColumn col, column(c));
  return col.value(row);
}

Result<pool::ExtentRef> LeafRef::extent_at(std::uint32_t row, std::size_t c) const {
  QV_TRY(MiniColumn col, column(c));
  return col.extent(row);
}

// ---- tombstones

Result<ByteSpan> LeafRef::tombstones() const {
  // A leaf without the flag has no bitmap, and the empty span stands for no tombstones.
  if (!has_flag(leaf_flag::kTombstones)) return ByteSpan();
  const std::uint64_t size = bitmap_bytes(rows_);
  // The bitmap ends exactly at delta_start_, so its start is found by subtracting its size. This
  // test keeps that unsigned subtraction from wrapping.
  if (delta_start_ < size) return fail(err::corrupt("the tombstone bitmap runs below the mini-columns"));
  if (delta_start_ > page_.size()) return fail(err::corrupt("the tombstone bitmap runs past the page"));
  return page_.subspan(delta_start_ - size, size);
}

Result<bool> LeafRef::is_tombstoned(std::uint32_t row) const {
  if (!has_flag(leaf_flag::kTombstones)) return false;
  QV_TRY(ByteSpan bitmap, tombstones());
  if (row / 8 >= bitmap.size()) return fail(err::corrupt("row ", row, " is outside the tombstone bitmap"));
  // One bit per row, lowest bit first: row 10 is bit 2 of byte 1.
  return ((bitmap[row / 8] >> (row % 8)) & 1) != 0;
}

Result<std::uint32_t> LeafRef::tombstone_count() const {
  QV_TRY(ByteSpan bitmap, tombstones());
  return static_cast<std::uint32_t>(bits::count_ones(bitmap));
}

// ---- MiniColumn

Result<ValueClass> MiniColumn::class_at(std::uint32_t row) const {
  // The bound is the byte that holds the row's class, not rows_, so a row past the last one can
  // still pass when it shares that byte.
  if (row / 4 >= classes_.size()) return fail(err::corrupt("row ", row, " is outside the class array"));
  return class_unchecked(row);
}

Result<ByteSpan> MiniColumn::slot(std::uint32_t row) const {
  // Widened before multiplying, since a large row times the width could overflow 32 bits.
  const std::uint64_t at = std::uint64_t{row} * width_;
  if (at + width_ > slots_.size()) return fail(err::corrupt("row ", row, " is outside the value array"));
  return slots_.subspan(at, width_);
}

Result<types::HeapSlot> MiniColumn::heap_slice(std::uint32_t row) const {
  QV_TRY(ByteSpan s, slot(row));
  const types::HeapSlot h = types::read_heap_slot(s);
  // The slice's offset counts from the start of the page, not of the column. The sum is taken in
  // 64 bits so that a corrupt offset and length cannot wrap into range.
  if (std::uint64_t{h.offset} + h.length > page_.size())
    return fail(err::corrupt("row ", row, "'s heap slice runs past the page"));
  return h;
}

// What goes unchecked is the row's class: the caller must know it is Typed, or an exception's
// offset would be read as a number. The slot's bounds are still checked.
Result<std::int64_t> MiniColumn::int_unchecked(std::uint32_t row) const {
  QV_TRY(ByteSpan s, slot(row));
  return layout::read_frame(base_, s, width_);
}

Result<Datum> MiniColumn::tagged_at(std::uint32_t, std::uint32_t offset) const {
  const ByteSpan rest = offset <= page_.size() ? page_.subspan(offset) : ByteSpan();
  QV_TRY(DecodedDatum d, Datum::decode_tagged(rest));
  return d.datum;
}

// The caller must have established that the row is Typed, by its class or by the column's flag,
// because the slot is interpreted purely by the column's type.
Result<Datum> MiniColumn::typed_value(std::uint32_t row) const {
  switch (type_) {
    case PhysicalType::Int64: {
      QV_TRY(std::int64_t v, int_unchecked(row));
      return Datum::integer(v);
    }
    case PhysicalType::Float64: {
      QV_TRY(ByteSpan s, slot(row));
      // Reading 8 bytes is within the slot because column() accepts no other width for Float64.
      return Datum::real(std::bit_cast<double>(types::load_le_field(s.data(), 8)));
    }
    case PhysicalType::Text:
    case PhysicalType::Blob: {
      QV_TRY(types::HeapSlot h, heap_slice(row));
      const ByteSpan body = page_.subspan(h.offset, h.length);
      return type_ == PhysicalType::Text ? Datum::text(body) : Datum::blob(body);
    }
    case PhysicalType::Tagged: {
      QV_TRY(ByteSpan s, slot(row));
      return tagged_at(row, types::read_slot_offset(s, false));
    }
  }
  return Datum::null();
}

Result<Datum> MiniColumn::checked_value(std::uint32_t row) const {
  // The flag outranks the class array, which is not read at all in that case.
  if ((flags_ & column_flag::kAllTyped) != 0) return typed_value(row);
  QV_TRY(ValueClass cls, class_at(row));
  switch (cls) {
    case ValueClass::Null: return Datum::null();
    case ValueClass::Typed: return typed_value(row);
    case ValueClass::Exception: {
      QV_TRY(ByteSpan s, slot(row));
      return tagged_at(row, types::read_slot_offset(s, types::narrow_offset(type_, width_)));
    }
    case ValueClass::Extent: {
      // The page holds only a reference to an out-of-line value. The bytes must have been attached
      // through with_extents, and are looked up by row and column number.
      const std::optional<ByteSpan> bytes = extents_ ? extents_->get(row, column_) : std::nullopt;
      if (!bytes)
        return fail(err::misuse("this value is stored out of line; read the leaf's extents through the tree first"));
      QV_TRY(pool::ExtentRef ref, extent(row));
      // Kind 2 is a blob whatever the column's type, and kind 0 takes the column's type. Other
      // kinds are returned as text.
      const bool blob = ref.kind == 2 || (ref.kind == 0 && type_ == PhysicalType::Blob);
      return blob ? Datum::blob(*bytes) : Datum::text(*bytes);
    }
  }
  return Datum::null();
}

Result<pool::ExtentRef> MiniColumn::extent(std::uint32_t row) const {
  QV_TRY(ValueClass cls, class_at(row));
  // Without this test the slot of an inline value would be taken for an offset and unrelated page
  // bytes decoded as a reference.
  if (cls != ValueClass::Extent) return fail(err::misuse("that value is not stored out of line"));
  QV_TRY(ByteSpan s, slot(row));
  const std::uint64_t offset = types::read_slot_offset(s, types::narrow_offset(type_, width_));
  // A reference takes 16 bytes, and all of them must lie in the page.
  if (offset + 16 > page_.size()) return fail(err::corrupt("an extent reference runs past the page"));
  return pool::ExtentRef::decode(page_.subspan(offset, 16));
}

Result<bool> MiniColumn::any_extent() const {
  // Stops at the first match, so a column with no extents costs a full pass over its rows.
  for (std::uint32_t r = 0; r < rows_; ++r) {
    QV_TRY(ValueClass cls, class_at(r));
    if (cls == ValueClass::Extent) return true;
  }
  return false;
}

Result<bool> MiniColumn::any_exception() const {
  for (std::uint32_t r = 0; r < rows_; ++r) {
    QV_TRY(ValueClass cls, class_at(r));
    if (cls == ValueClass::Exception) return true;
  }
  return false;
}

bool MiniColumn::all_typed() const {
  // An empty column counts as all typed, and the flag settles the answer without a scan.
  if (rows_ == 0 || (flags_ & column_flag::kAllTyped) != 0) return true;
  // An 8-byte word covers 32 rows at 2 bits each. With 70 rows, two words cover rows 0 to 63 and
  // the loop below tests rows 64 to 69 singly, so class bits beyond the last row cannot affect the
  // result.
  const std::uint32_t words = rows_ / 32;
  for (std::uint32_t w = 0; w < words; ++w) {
    // A class array too short for the row count gives false rather than an error, which sends the
    // caller to the per-row path where class_at reports it.
    if (std::uint64_t{w} * 8 + 8 > classes_.size()) return false;
    if (types::load_le_field(classes_.data() + w * 8, 8) != kAllTypedWord) return false;
  }
  for (std::uint32_t r = words * 32; r < rows_; ++r) {
    if (r / 4 >= classes_.size() || class_unchecked(r) != ValueClass::Typed) return false;
  }
  return true;
}

// Rebuilds one row from a page image, column by column. Kind 0 takes index as a sorted row and
// kind 1 as a delta row; other kinds fail. The first value that cannot be read fails the whole
// row, so no partial row is returned.
Result<OwnedRow> leaf::row_from_page(ByteSpan image, std::uint32_t kind, std::uint32_t index) {
  QV_TRY(LeafRef leaf, LeafRef::parse(image));
  OwnedRow row;
  for (std::size_t c = 0; c < leaf.columns(); ++c) {
    if (kind == 0) {
      QV_TRY(MiniColumn column, leaf.column(c));
      QV_TRY(Datum d, column.value(index));
      row.push_back(OwnedDatum::from_datum(d));
    } else if (kind == 1) {
      QV_TRY(Datum d, leaf.delta_value(index, c));
      row.push_back(OwnedDatum::from_datum(d));
    } else {
      return fail(err::corrupt("an undo image names a row that is not there"));
    }
  }
  if (kind > 1) return fail(err::corrupt("an undo image names a row that is not there"));
  return row;
}

}  // namespace qv::tree
