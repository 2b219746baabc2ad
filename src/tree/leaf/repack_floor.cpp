#include "tree/leaf/repack_floor.h"

#include <algorithm>
#include <vector>

#include "tree/leaf/layout.h"

namespace qv::tree::leaf {
namespace {

// One column's part of the floor: its heap bytes and what sets its width.
struct ColumnFloor {
  std::uint64_t heap = 0;
  bool ranged = false;
  bool other_type = false;  // an integer column holds a value of another type
  std::int64_t lo = 0;
  std::int64_t hi = 0;

  void add_integer(std::int64_t v) {
    lo = ranged ? std::min(lo, v) : v;
    hi = ranged ? std::max(hi, v) : v;
    ranged = true;
  }
  void add(PhysicalType type, const Datum& d) {
    heap += unspilled_heap_bytes(type, d);
    if (type != PhysicalType::Int64 || d.is_null()) return;
    if (d.is_integer()) {
      add_integer(d.as_integer());
    } else {
      other_type = true;
    }
  }
};

// The column over the live rows, false when a value cannot be read. Sorted
// rows of a column whose every row holds its own type are read off their
// slots: an integer's frame, a text's or blob's length.
bool scan_column(const LiveOrder& order, std::size_t c, PhysicalType type, std::size_t page_size,
                 ColumnFloor& out) {
  const MiniColumn& reader = order.readers()[c];
  const std::size_t decoded = order.decoded_columns();
  const std::vector<Datum>& deltas = order.delta_datums();
  const bool typed = reader.type() == type && (reader.flags() & column_flag::kAllTyped) != 0 &&
                     (type == PhysicalType::Int64 || type == PhysicalType::Text || type == PhysicalType::Blob);
  const ByteSpan slots = reader.slot_bytes();
  const std::uint64_t width = reader.width();
  for (const LivePos& pos : order.order()) {
    if (pos.kind != kSortedRow) {
      if (c >= decoded) continue;  // a column the delta rows were not decoded for reads as null
      const std::size_t at = std::size_t{pos.index} * decoded + c;
      if (at >= deltas.size()) return false;
      out.add(type, deltas[at]);
      continue;
    }
    if (!typed) {
      const Result<Datum> read = reader.value(pos.index);
      if (!read) return false;
      out.add(type, *read);
      continue;
    }
    const std::uint64_t at = std::uint64_t{pos.index} * width;
    if (width == 0 || at > slots.size() || slots.size() - at < width) return false;
    const ByteSpan slot = slots.subspan(at, width);
    if (type == PhysicalType::Int64) {
      out.add_integer(layout::read_frame(reader.base(), slot, width));
    } else {
      const types::HeapSlot h = types::read_heap_slot(slot);
      if (std::uint64_t{h.offset} + h.length > page_size) return false;
      out.heap += h.length;
    }
  }
  return true;
}

}  // namespace

std::uint64_t repack_size_floor(const LeafBuilder& builder, const LiveOrder& order) {
  const std::vector<ColumnSpec>& specs = builder.specs();
  const std::size_t columns = specs.size();
  if (order.columns() != columns || order.readers().size() != columns) return 0;
  std::vector<std::uint16_t> widths(columns, 1);
  std::uint64_t heap = 0;
  bool based = false;
  for (std::size_t c = 0; c < columns; ++c) {
    const PhysicalType type = specs[c].type;
    ColumnFloor col;
    if (!scan_column(order, c, type, builder.page_size(), col)) return 0;
    heap += col.heap;
    switch (type) {
      case PhysicalType::Int64: {
        // As the packing picks it: from zero when the smallest value is
        // zero, else the spread above the smallest, kept as the base.
        std::uint16_t w = 1;
        if (col.ranged && col.lo == 0) {
          w = static_cast<std::uint16_t>(layout::signed_width(col.hi));
        } else if (col.ranged) {
          w = static_cast<std::uint16_t>(
              layout::unsigned_width(static_cast<std::uint64_t>(col.hi) - static_cast<std::uint64_t>(col.lo)));
        }
        if (col.other_type) w = std::max<std::uint16_t>(w, 4);
        widths[c] = w;
        based = based || (col.ranged && col.lo != 0);
        break;
      }
      case PhysicalType::Float64: widths[c] = 8; break;
      default: widths[c] = 4; break;
    }
  }
  const std::size_t entry = based ? leaf_header::kWideEntry : leaf_header::kNarrowEntry;
  const std::uint64_t fixed = layout::layout_size(order.size(), columns, entry, widths, 8);
  const std::uint64_t sum = fixed + heap;
  return sum < fixed ? UINT64_MAX : sum;
}

}  // namespace qv::tree::leaf
