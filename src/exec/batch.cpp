/*
 * Reads values out of batches whose columns come in several forms: fixed-width integer or real
 * slots, text or blob slots that point into a heap, an encoded column, ready values, or one
 * constant. Forms are indexed by physical row, so Batch first maps logical rows through its
 * selection when it has one. Single reads go through at(), while gather() and read() share fill(),
 * which picks the form once per call and must agree with at() for the same row. A row past the end
 * yields 0, NULL or the constant, depending on the form.
 */
#include "exec/batch.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <limits>

namespace qv::exec {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The clamped product exceeds any real buffer size, so the bounds checks after it see a huge row
// number as past the end. A wrapped product could land on a valid slot and return another row's
// value.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

// The class code of a row: 2 bits a row, a row past the array reads 0; no
// array means every row holds a value of the column's own type.
std::uint8_t class_of(const std::optional<ByteSpan>& classes, std::uint64_t row) {
  if (!classes) return 1;
  const std::uint64_t byte = row / 4;
  if (byte >= classes->size()) return 0;
  // Four rows share a byte, lowest bits first: row 6 is in byte 1, shifted right by 4.
  return static_cast<std::uint8_t>(((*classes)[byte] >> (2 * (row % 4))) & 3);
}

// Reads `width` bytes at `offset`, or nothing when they run past the data.
std::optional<std::uint64_t> load(ByteSpan data, std::uint64_t offset, std::uint64_t width) {
  // The offset is compared first so that the subtraction cannot wrap; offset + width could
  // overflow and pass the check.
  if (offset > data.size() || data.size() - offset < width) return std::nullopt;
  return bytes::load_le(data.data() + offset, width);
}

// Every width but 1, 2 and 4 reads 8 bytes, which may be more than the slot holds. That is why
// read_slot compares the result with the width: a width of 3 gives 8 and reads as 0, while a width
// of 16 reads its first 8 bytes.
std::uint64_t read_width(std::uint64_t width) { return width == 1 || width == 2 || width == 4 ? width : 8; }

}  // namespace

namespace batch {

std::int64_t read_slot(ByteSpan data, std::uint64_t length, std::uint64_t width, std::int64_t base, std::uint64_t slot) {
  const ByteSpan window = data.first(std::min<std::uint64_t>(length, data.size()));
  const std::uint64_t start = saturating_mul(slot, width);
  if (start == kMax || start > window.size() || window.size() - start < width) return 0;
  const std::uint64_t w = read_width(width);
  if (w > width) return 0;
  const std::uint64_t raw = bytes::load_le(window.data() + start, w);
  // A base of 0 means the slot is a signed number, and shifting up and back down extends its sign.
  // With width 1 the byte 0xFF is shifted by 56 and becomes -1; with a base of 10 the same byte is
  // unsigned and gives 265.
  if (base == 0) {
    const unsigned shift = static_cast<unsigned>(64 - 8 * w);
    return shift == 0 ? static_cast<std::int64_t>(raw) : static_cast<std::int64_t>(raw << shift) >> shift;
  }
  // Added as unsigned because signed overflow is undefined, while unsigned addition wraps to the
  // right bit pattern.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(base) + raw);
}

std::uint64_t batch_bytes(const Batch& batch) {
  const std::uint64_t rows = batch.logical_rows();
  if (rows == 0 || batch.columns.empty()) return 0;
  std::uint64_t total = 0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < batch.columns.size(); ++c) {
      const Result<Datum> d = batch.value(r, c);
      // Text and blobs cost their length, so an empty one costs nothing. Everything else costs 8,
      // including NULL and a value that fails to read, so an error here never reaches the caller.
      const std::uint64_t cost = d && d->has_bytes() ? d->bytes().size() : 8;
      total = total > kMax - cost ? kMax : total + cost;
    }
  }
  return total;
}

Result<OwnedRow> owned_row(const Batch& batch, std::uint64_t logical) {
  OwnedRow row;
  row.reserve(batch.columns.size());
  // The selection is resolved once, since all columns share the same physical row.
  const std::uint64_t physical = batch.physical(logical);
  for (const Vector& v : batch.columns) {
    QV_TRY(Datum d, v.at(physical));
    row.push_back(OwnedDatum::from_datum(d));
  }
  return row;
}

}  // namespace batch

Vector Vector::from_column(const tree::MiniColumn& column, ByteSpan page) {
  // Only a column whose rows all hold its own type can be read as bare slots, so these forms are
  // built without a class array. Tagged and mixed columns stay encoded and are decoded row by row.
  if (column.all_typed()) {
    switch (column.type()) {
      case tree::PhysicalType::Int64: return Vector(Ints{column.slot_bytes(), column.width(), column.base(), {}});
      case tree::PhysicalType::Float64: return Vector(Reals{column.slot_bytes(), {}});
      case tree::PhysicalType::Text:
      case tree::PhysicalType::Blob:
        return Vector(Bytes{column.slot_bytes(), page, column.width(), column.type() == tree::PhysicalType::Text});
      case tree::PhysicalType::Tagged: break;
    }
  }
  return Vector(Column{column});
}

namespace {

// The readers of one physical row of each form, as at() gives it.
Datum int_at(const Vector::Ints& v, std::uint64_t row) {
  // Only class 1 is a value of the column's type; 0, 2 and 3 all read as NULL here. A row past the
  // class array is therefore NULL, whereas without the array a row past the data is 0.
  if (class_of(v.classes, row) != 1) return Datum::null();
  return Datum::integer(batch::read_slot(v.data, v.data.size(), v.width, v.base, row));
}

Datum real_at(const Vector::Reals& v, std::uint64_t row) {
  if (class_of(v.classes, row) != 1) return Datum::null();
  const std::uint64_t start = saturating_mul(row, 8);
  return Datum::real(std::bit_cast<double>(load(v.data, start, 8).value_or(0)));
}

Datum bytes_at(const Vector::Bytes& v, std::uint64_t row) {
  const std::uint64_t start = saturating_mul(row, v.width);
  // A slot outside the data gives NULL, unlike a slot whose body lies outside the heap, which
  // gives an empty value below.
  if (start == kMax || start > v.data.size() || v.data.size() - start < v.width) return Datum::null();
  const ByteSpan slot = v.data.subspan(start, v.width);
  const bool wide = v.width >= 8;
  // A slot is an offset followed by a length, 4 bytes each when it is at least 8 wide and 2 each
  // otherwise. A 4-byte slot 10 00 03 00 (hex) means 3 bytes from heap offset 16.
  const std::uint64_t part = wide ? 4 : 2;
  const std::uint64_t offset = load(slot, 0, part).value_or(0);
  const std::uint64_t length = load(slot, part, part).value_or(0);
  ByteSpan body;
  if (offset <= v.heap.size() && v.heap.size() - offset >= length) body = v.heap.subspan(offset, length);
  return v.text ? Datum::text(body) : Datum::blob(body);
}

Result<Datum> column_at(const tree::MiniColumn& c, std::uint64_t row) {
  // Checked before the cast to 32 bits, which would otherwise turn row 4294967296 into row 0.
  if (row >= c.rows()) return Datum::null();
  return c.value(static_cast<std::uint32_t>(row));
}

Datum values_at(const Vector::Values& v, std::uint64_t row) { return row < v.datums.size() ? v.datums[row] : Datum::null(); }

// Fills out[i] with the value of physical row row_of(i), one switch on the
// form for all of them.
template <typename RowOf>
Result<void> fill(const Vector::Form& form, std::span<Datum> out, RowOf row_of) {
  const std::size_t n = out.size();
  // The case numbers are the positions of the forms in the variant, as in at(). Reordering or
  // adding a form means changing both switches.
  switch (form.index()) {
    case 0: {
      const Vector::Ints& v = std::get<Vector::Ints>(form);
      const std::uint64_t w = v.width;
      // Rows with classes or odd widths take the careful reader. This test also keeps a width of 0
      // away from the division below.
      if (v.classes || (w != 1 && w != 2 && w != 4 && w != 8)) {
        for (std::size_t i = 0; i < n; ++i) out[i] = int_at(v, row_of(i));
        return {};
      }
      // Every row a value of a whole slot width: each slot read straight, one past the data 0.
      const std::uint64_t slots = v.data.size() / w;
      const unsigned shift = static_cast<unsigned>(64 - 8 * w);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t row = row_of(i);
        if (row >= slots) {
          out[i] = Datum::integer(0);
          continue;
        }
        // The row is below the slot count, so neither the product nor the read can leave the data.
        // Decoding from here on must match read_slot.
        const std::uint64_t raw = bytes::load_le(v.data.data() + row * w, w);
        const std::int64_t value = v.base != 0 ? static_cast<std::int64_t>(static_cast<std::uint64_t>(v.base) + raw)
                                   : shift == 0 ? static_cast<std::int64_t>(raw)
                                                : static_cast<std::int64_t>(raw << shift) >> shift;
        out[i] = Datum::integer(value);
      }
      return {};
    }
    case 1: {
      const Vector::Reals& v = std::get<Vector::Reals>(form);
      if (v.classes) {
        for (std::size_t i = 0; i < n; ++i) out[i] = real_at(v, row_of(i));
        return {};
      }
      // The division drops a partial last slot: 20 bytes hold 2 reals, and row 2 reads as 0.0,
      // just as real_at gives.
      const std::uint64_t slots = v.data.size() / 8;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t row = row_of(i);
        out[i] = Datum::real(std::bit_cast<double>(row < slots ? bytes::load_le(v.data.data() + row * 8, 8) : 0));
      }
      return {};
    }
    case 2: {
      const Vector::Bytes& v = std::get<Vector::Bytes>(form);
      for (std::size_t i = 0; i < n; ++i) out[i] = bytes_at(v, row_of(i));
      return {};
    }
    case 3: {
      const tree::MiniColumn& c = std::get<Vector::Column>(form).column;
      for (std::size_t i = 0; i < n; ++i) {
        // The first failed decode ends the call, leaving earlier entries written and later ones as
        // they were.
        QV_TRY(out[i], column_at(c, row_of(i)));
      }
      return {};
    }
    case 4: {
      const Vector::Values& v = std::get<Vector::Values>(form);
      for (std::size_t i = 0; i < n; ++i) out[i] = values_at(v, row_of(i));
      return {};
    }
    default: std::fill(out.begin(), out.end(), std::get<Vector::Constant>(form).datum); return {};
  }
}

}  // namespace

Result<Datum> Vector::at(std::uint64_t row) const {
  switch (form_.index()) {
    case 0: return int_at(std::get<Ints>(form_), row);
    case 1: return real_at(std::get<Reals>(form_), row);
    case 2: return bytes_at(std::get<Bytes>(form_), row);
    case 3: return column_at(std::get<Column>(form_).column, row);
    case 4: return values_at(std::get<Values>(form_), row);
    default: return std::get<Constant>(form_).datum;
  }
}

// Writes as many values as the shorter span holds; the rest of out is left untouched.
Result<void> Vector::gather(std::span<const std::uint32_t> rows, std::span<Datum> out) const {
  const std::span<Datum> slots = out.first(std::min(out.size(), rows.size()));
  return fill(form_, slots, [rows](std::size_t i) { return std::uint64_t{rows[i]}; });
}

Result<void> Vector::read(std::uint64_t first, std::span<Datum> out) const {
  return fill(form_, out, [first](std::size_t i) { return first + i; });
}

Result<void> Batch::values(std::size_t column, std::uint64_t first, std::span<Datum> out) const {
  const std::uint64_t logical = logical_rows();
  // Comparing first with the row count keeps the subtraction from wrapping. With 10 logical rows,
  // first 8 and room for 4, two values are read and the last two become NULL.
  const std::uint64_t inside = first >= logical ? 0 : std::min<std::uint64_t>(out.size(), logical - first);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(inside), out.end(), Datum::null());
  const std::span<Datum> slots = out.first(static_cast<std::size_t>(inside));
  if (column >= columns.size()) {
    std::fill(slots.begin(), slots.end(), Datum::null());
    return {};
  }
  // A selection lists physical rows, so its slice from first is already the row list to gather.
  // Without one, logical and physical rows are the same.
  if (selection) return columns[column].gather(selection->subspan(static_cast<std::size_t>(first), slots.size()), slots);
  return columns[column].read(first, slots);
}

Result<void> Batch::gather(std::size_t column, std::span<const std::uint32_t> logical, std::span<Datum> out) const {
  const std::span<Datum> slots = out.first(std::min(out.size(), logical.size()));
  if (column >= columns.size()) {
    std::fill(slots.begin(), slots.end(), Datum::null());
    return {};
  }
  if (!selection) return columns[column].gather(logical, slots);
  const std::span<const std::uint32_t> chosen = *selection;
  // Both lookups happen in one pass, with no temporary row list: with a selection of 4, 7, 9,
  // logical rows 2 and 0 read physical rows 9 and 4.
  return fill(columns[column].form(), slots, [logical, chosen](std::size_t i) {
    const std::uint32_t r = logical[i];
    return std::uint64_t{r < chosen.size() ? chosen[r] : 0};
  });
}

// A width of 0 becomes 1, since range() multiplies by it and would otherwise find every range
// empty.
DenseInts DenseInts::make(ByteSpan data, std::uint64_t length, std::uint64_t width) {
  return DenseInts{data, length, width == 0 ? 1 : width, 0};
}

// Takes rows first up to but not including end, while length counts bytes. With width 8 and length
// 40, range(1, 3) starts at byte 8 and has length 16. The data span still runs to its old end, so
// length is what limits the range; a reversed range gets length 0.
DenseInts DenseInts::range(std::uint64_t first, std::uint64_t end) const {
  const std::uint64_t start = std::min(length, saturating_mul(first, width));
  const std::uint64_t stop = std::min(length, saturating_mul(end, width));
  DenseInts out = *this;
  out.data = start <= data.size() ? data.subspan(start) : ByteSpan();
  out.length = stop > start ? stop - start : 0;
  return out;
}

}  // namespace qv::exec
