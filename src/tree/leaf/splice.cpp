/*
 * Merges a leaf's delta rows into its sorted rows by building a new page image that keeps each
 * column's width and base and the old heap as they stand. splice_size decides whether that is
 * possible and how large the result is, splice_measured builds the image from that size, and
 * splice_image runs the two in order. Runs of sorted rows are copied as raw slots and class codes,
 * while delta rows are encoded one value at a time, their heap bytes growing down from the old
 * heap start. Both passes walk the same LiveOrder and must agree on sizes, which the end of the
 * build checks.
 */
#include "tree/leaf/splice.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "pool/page.h"
#include "tree/datum.h"
#include "tree/errors.h"
#include "tree/leaf/layout.h"

namespace qv::tree::leaf::splice {
namespace {

// A class byte of four typed values.
constexpr std::uint8_t kFourTyped = 0x55;

// Callers test for null first, since a Tagged column answers true for it too. A Float64 column
// owns integers as well, because they are stored as doubles.
bool own_type(PhysicalType type, const Datum& d) {
  switch (type) {
    case PhysicalType::Int64: return d.is_integer();
    case PhysicalType::Float64: return d.is_integer() || d.is_real();
    case PhysicalType::Text: return d.is_text();
    case PhysicalType::Blob: return d.is_blob();
    case PhysicalType::Tagged: return true;
  }
  return false;
}

// Whether a delta row's datum fits the column's layout, adding the heap bytes it needs.
bool fits_layout(const MiniColumn& col, const Datum& d, std::uint32_t page_size, std::uint64_t& heap) {
  const std::uint64_t W = col.width();
  if (d.is_null()) return true;
  if (col.type() == PhysicalType::Int64 && d.is_integer()) return layout::fits_frame(col.base(), W, d.as_integer());
  if (col.type() == PhysicalType::Float64 && (d.is_integer() || d.is_real())) return W == 8;
  if ((col.type() == PhysicalType::Text && d.is_text()) || (col.type() == PhysicalType::Blob && d.is_blob())) {
    // A 4-byte slot serves only while the page is at most 65536 bytes and the value is shorter
    // than that; otherwise the slot must be 8 bytes wide.
    const bool narrow_ok = page_size <= 65536 && d.bytes().size() < 65536;
    if (W < (narrow_ok ? 4u : 8u)) return false;
    heap += d.bytes().size();
    return true;
  }
  // Tagged columns and values of a foreign type land here: the slot holds a heap offset, so it
  // needs 4 bytes. A 10-byte text in an integer column counts 15 heap bytes, a value without bytes
  // counts 9.
  if (W < 4) return false;
  heap += d.has_bytes() ? d.bytes().size() + 5 : 9;
  return true;
}

}  // namespace

std::uint8_t splices_of(const LeafRef& leaf) {
  if (leaf.page().size() <= pool::page::kFlagsOffset) return 0;
  return static_cast<std::uint8_t>((leaf.page()[pool::page::kFlagsOffset] & leaf_flag::kSpliceMask) >>
                                   leaf_flag::kSpliceShift);
}

// None means the leaf cannot be spliced as it is laid out; an error means the order does not
// belong to this leaf or lacks decoded delta rows.
Result<std::optional<SpliceSize>> splice_size(const LeafRef& leaf, const LiveOrder& order, std::uint32_t page_size,
                                              double fill) {
  const std::optional<SpliceSize> none;
  if (leaf.has_flag(leaf_flag::kExtents) || splices_of(leaf) >= 3) return none;
  const std::size_t n = order.size();
  // The build reads live row 0 for the first key and stores the row count in two bytes, hence the
  // limits on n.
  if (page_size != leaf.page().size() || n == 0 || n > 65535) return none;
  const std::size_t c = order.decoded_columns();
  const std::vector<Datum>& decoded = order.delta_datums();
  const std::vector<MiniColumn>& readers = order.readers();
  const std::size_t columns = leaf.columns();
  if (readers.size() != columns) return fail(err::misuse("a live row names a delta row that was not decoded"));
  for (const LivePos& pos : order.order()) {
    // Delta row i occupies datums [i * c, i * c + c): with c = 3, row 2 needs at least 9 decoded
    // datums.
    if (pos.kind == kDeltaRow && std::uint64_t{pos.index} * c + c > decoded.size())
      return fail(err::misuse("a live row names a delta row that was not decoded"));
  }
  std::uint64_t new_heap = 0;
  for (const LivePos& pos : order.order()) {
    if (pos.kind != kDeltaRow) continue;
    for (std::size_t col = 0; col < std::min(c, columns); ++col) {
      // Columns past the decoded ones read as null, which fits any layout and takes no heap.
      if (!fits_layout(readers[col], decoded[std::size_t{pos.index} * c + col], page_size, new_heap)) return none;
    }
  }
  const std::size_t E = leaf.entry_width();
  std::uint64_t P = layout::first_column_offset(columns, E);
  // Must follow the same steps and rounding as s in splice_measured, which fails when its end
  // differs from P.
  for (const MiniColumn& col : readers) P = round8(P + layout::column_bytes(n, col.width()));
  // The old heap counts in full, with the bytes of rows that are no longer live, because it is
  // copied whole.
  const std::uint64_t old_heap = page_size - std::min<std::uint64_t>(page_size, leaf.heap_start());
  if (layout::fill_budget(fill, page_size) < P + old_heap + new_heap) return none;
  return std::optional<SpliceSize>(SpliceSize{P, old_heap + new_heap});
}

Result<std::optional<ByteVec>> splice_image(const LeafRef& leaf, const LiveOrder& order, std::uint32_t page_size,
                                            double fill) {
  QV_TRY(std::optional<SpliceSize> size, splice_size(leaf, order, page_size, fill));
  if (!size) return std::optional<ByteVec>();
  QV_TRY(ByteVec image, splice_measured(leaf, order, page_size, *size));
  return std::optional<ByteVec>(std::move(image));
}

// Expects the size splice_size gave for the same leaf, order and page size; the limits tested
// there are not all tested again here.
Result<ByteVec> splice_measured(const LeafRef& leaf, const LiveOrder& order, std::uint32_t page_size,
                                const SpliceSize& size) {
  const std::size_t n = order.size();
  const std::size_t c = order.decoded_columns();
  const std::vector<Datum>& decoded = order.delta_datums();
  const std::vector<MiniColumn>& readers = order.readers();
  const std::size_t columns = leaf.columns();
  const std::size_t E = leaf.entry_width();
  const std::uint64_t P = size.fixed;

  // Building.
  ByteVec image(page_size, 0);
  QV_TRY_VOID(pool::page::write_common(image, pool::PageKind::Leaf, 0, leaf.tree_id()));
  if (leaf.heap_start() > page_size) return fail(err::misuse("the heap runs past the page"));
  // The heap keeps its place in the page, so the offsets inside copied slots stay valid without
  // being rewritten.
  std::memcpy(image.data() + leaf.heap_start(), leaf.page().data() + leaf.heap_start(), page_size - leaf.heap_start());
  std::uint64_t h = leaf.heap_start();
  bool exceptions = false;
  const std::uint64_t class_size = class_array_bytes(n);
  std::uint64_t s = layout::first_column_offset(columns, E);

  auto place = [&](ByteSpan bytes) -> Result<std::uint32_t> {
    // Comparing h with the size first keeps the unsigned subtraction from wrapping. With h = 8000,
    // 12 bytes go to 7988.
    if (h < bytes.size() || h - bytes.size() < s) return fail(err::misuse("a spliced page's regions overlap"));
    h -= bytes.size();
    if (!bytes.empty()) std::memcpy(image.data() + h, bytes.data(), bytes.size());
    return static_cast<std::uint32_t>(h);
  };
  // A value's tagged form, written straight into the heap.
  auto place_tagged = [&](const Datum& d) -> Result<std::uint32_t> {
    const std::size_t n = d.tagged_size();
    if (h < n || h - n < s) return fail(err::misuse("a spliced page's regions overlap"));
    h -= n;
    d.write_tagged(image.data() + h);
    return static_cast<std::uint32_t>(h);
  };

  for (std::size_t col = 0; col < columns; ++col) {
    const MiniColumn& old = readers[col];
    const std::uint64_t W = old.width();
    const std::uint64_t classes_at = s;
    const std::uint64_t slots_at = s + class_size;
    if (slots_at + n * W > page_size) return fail(err::misuse("a spliced run runs past the page"));
    bool all_typed = true;
    auto put_class = [&](std::size_t live, ValueClass cls) {
      // OR is enough because the image starts zeroed and each row's code is written once. Live row
      // 6 goes to byte 1, shifted by 4 bits.
      image[classes_at + live / 4] |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(cls) << (2 * (live % 4)));
      if (cls != ValueClass::Typed) all_typed = false;
      if (cls == ValueClass::Exception) exceptions = true;
    };
    std::size_t i = 0;
    while (i < n) {
      const LivePos pos = order.order()[i];
      if (pos.kind == kSortedRow) {
        // A run lasts while live rows are neighbours in the old page too. Sorted rows 4, 5, 6, 8
        // give a run of three, then one of one; a delta row also ends a run.
        std::size_t k = 1;
        while (i + k < n && order.order()[i + k].kind == kSortedRow && order.order()[i + k].index == pos.index + k) ++k;
        const std::uint64_t from = std::uint64_t{pos.index} * W;
        // The class bytes needed are those up to the run's last row: old rows 5 to 7 need (5 + 3 +
        // 3) / 4 = 2 bytes.
        if (from + k * W > old.slot_bytes().size() || (pos.index + k + 3) / 4 > old.class_bytes().size())
          return fail(err::misuse("a packed run runs past its column"));
        if (slots_at + (i + k) * W > page_size) return fail(err::misuse("a spliced run runs past the page"));
        // Raw slots can be copied because the column's base and width do not change.
        if (k * W != 0) std::memcpy(image.data() + slots_at + i * W, old.slot_bytes().data() + from, k * W);
        // The classes too: a byte of four at a time where the run keeps
        // its rows' places within a class byte, row by row at its ends.
        std::size_t r = 0;
        // Whole class bytes can move only if both positions agree modulo 4. With i = 6 and old row
        // 10, two rows go singly, then bytes start at live row 8 and old row 12.
        if (i % 4 == pos.index % 4) {
          for (; r < k && (i + r) % 4 != 0; ++r)
            put_class(i + r, old.class_unchecked(static_cast<std::uint32_t>(pos.index + r)));
          for (; r + 4 <= k; r += 4) {
            const std::uint8_t four = old.class_bytes()[(pos.index + r) / 4];
            // Plain assignment is right here, as all four places in the byte belong to this run.
            image[classes_at + (i + r) / 4] = four;
            if (four == kFourTyped) continue;
            for (std::size_t q = 0; q < 4; ++q) {
              const auto cls = static_cast<ValueClass>((four >> (2 * q)) & 3);
              if (cls != ValueClass::Typed) all_typed = false;
              if (cls == ValueClass::Exception) exceptions = true;
            }
          }
        }
        for (; r < k; ++r) put_class(i + r, old.class_unchecked(static_cast<std::uint32_t>(pos.index + r)));
        i += k;
        continue;
      }
      const Datum d = col < c ? decoded[std::size_t{pos.index} * c + col] : Datum::null();
      const MutByteSpan slot(image.data() + slots_at + i * W, W);
      if (d.is_null()) {
        // The slot stays zero from the fresh image.
        put_class(i, ValueClass::Null);
      } else if (own_type(old.type(), d)) {
        put_class(i, ValueClass::Typed);
        switch (old.type()) {
          case PhysicalType::Int64: layout::write_frame(old.base(), slot, d.as_integer()); break;
          case PhysicalType::Float64: {
            const double v = d.is_real() ? d.as_real() : static_cast<double>(d.as_integer());
            bytes::store_le(slot.data(), 8, std::bit_cast<std::uint64_t>(v));
            break;
          }
          case PhysicalType::Text:
          case PhysicalType::Blob: {
            QV_TRY(std::uint32_t at, place(d.bytes()));
            types::write_heap_slot(slot, at, static_cast<std::uint32_t>(d.bytes().size()));
            break;
          }
          case PhysicalType::Tagged: {
            QV_TRY(std::uint32_t at, place_tagged(d));
            types::write_slot_offset(slot, at, false);
            break;
          }
        }
      } else {
        // The slot holds the heap offset of the tagged value instead of the value itself.
        put_class(i, ValueClass::Exception);
        QV_TRY(std::uint32_t at, place_tagged(d));
        if (slots_at + i * W + W > page_size) return fail(err::misuse("a slot runs past the page"));
        types::write_slot_offset(slot, at, types::narrow_offset(old.type(), W));
      }
      ++i;
    }
    const std::uint64_t entry = leaf_header::kSize + col * E;
    if (entry + E > page_size || entry + E > leaf.page().size())
      return fail(err::misuse("the directory runs past the page"));
    std::memcpy(image.data() + entry, leaf.page().data() + entry, E);
    // Recomputed over the live rows, since MiniColumn::value skips the class codes when this flag
    // is set and would read a null as a typed value.
    image[entry + 1] = static_cast<std::uint8_t>((image[entry + 1] & ~column_flag::kAllTyped) |
                                                 (all_typed ? column_flag::kAllTyped : 0));
    bytes::store_le(image.data() + entry + 4, 4, classes_at);
    s = round8(slots_at + n * W);
  }
  // The columns must end where they were measured to and stay below the lowest heap byte written.
  if (s != P || s > h) return fail(err::misuse("a spliced page's regions overlap"));

  bytes::store_le(image.data() + leaf_header::kRows, 2, n);
  bytes::store_le(image.data() + leaf_header::kDeltaCount, 2, 0);
  bytes::store_le(image.data() + leaf_header::kColumns, 2, columns);
  bytes::store_le(image.data() + leaf_header::kKeyColumns, 2, leaf.key_columns());
  bytes::store_le(image.data() + leaf_header::kHeapStart, 4, h);
  // With no delta rows left, the delta directory is empty and starts where the heap does.
  bytes::store_le(image.data() + leaf_header::kDeltaStart, 4, h);
  QV_TRY(Datum first, order.value(0, 0));
  bytes::store_le(image.data() + leaf_header::kFirstKey, 8,
                  first.is_integer() ? static_cast<std::uint64_t>(first.as_integer()) : 0);
  // Flags are built afresh, so the delta and tombstone flags drop out: the image holds live rows
  // only, all sorted.
  std::uint8_t flags = leaf_flag::kDeltaDirectory;
  if (exceptions) flags |= leaf_flag::kExceptions;
  if (E == leaf_header::kWideEntry) flags |= leaf_flag::kWideDirectory;
  // splice_size turns away a leaf whose count is already 3, so the count stored here is at most 3.
  flags |= static_cast<std::uint8_t>((splices_of(leaf) + 1) << leaf_flag::kSpliceShift);
  if (image.size() <= pool::page::kFlagsOffset) return fail(err::corrupt("the page has no flag byte"));
  image[pool::page::kFlagsOffset] = flags;
  return image;
}

}  // namespace qv::tree::leaf::splice
