#include "exec/batch.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace qv::exec {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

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
  return static_cast<std::uint8_t>(((*classes)[byte] >> (2 * (row % 4))) & 3);
}

// Reads `width` bytes at `offset`, or nothing when they run past the data.
std::optional<std::uint64_t> load(ByteSpan data, std::uint64_t offset, std::uint64_t width) {
  if (offset > data.size() || data.size() - offset < width) return std::nullopt;
  return bytes::load_le(data.data() + offset, width);
}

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
  if (base == 0) {
    const unsigned shift = static_cast<unsigned>(64 - 8 * w);
    return shift == 0 ? static_cast<std::int64_t>(raw) : static_cast<std::int64_t>(raw << shift) >> shift;
  }
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(base) + raw);
}

std::uint64_t batch_bytes(const Batch& batch) {
  const std::uint64_t rows = batch.logical_rows();
  if (rows == 0 || batch.columns.empty()) return 0;
  std::uint64_t total = 0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < batch.columns.size(); ++c) {
      const Result<Datum> d = batch.value(r, c);
      const std::uint64_t cost = d && d->has_bytes() ? d->bytes().size() : 8;
      total = total > kMax - cost ? kMax : total + cost;
    }
  }
  return total;
}

Result<OwnedRow> owned_row(const Batch& batch, std::uint64_t logical) {
  OwnedRow row;
  row.reserve(batch.columns.size());
  const std::uint64_t physical = batch.physical(logical);
  for (const Vector& v : batch.columns) {
    QV_TRY(Datum d, v.at(physical));
    row.push_back(OwnedDatum::from_datum(d));
  }
  return row;
}

}  // namespace batch

Vector Vector::from_column(const tree::MiniColumn& column, ByteSpan page) {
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

Result<Datum> Vector::at(std::uint64_t row) const {
  switch (form_.index()) {
    case 0: {
      const Ints& v = std::get<Ints>(form_);
      if (class_of(v.classes, row) != 1) return Datum::null();
      return Datum::integer(batch::read_slot(v.data, v.data.size(), v.width, v.base, row));
    }
    case 1: {
      const Reals& v = std::get<Reals>(form_);
      if (class_of(v.classes, row) != 1) return Datum::null();
      const std::uint64_t start = saturating_mul(row, 8);
      return Datum::real(std::bit_cast<double>(load(v.data, start, 8).value_or(0)));
    }
    case 2: {
      const Bytes& v = std::get<Bytes>(form_);
      const std::uint64_t start = saturating_mul(row, v.width);
      if (start == kMax || start > v.data.size() || v.data.size() - start < v.width) return Datum::null();
      const ByteSpan slot = v.data.subspan(start, v.width);
      const bool wide = v.width >= 8;
      const std::uint64_t part = wide ? 4 : 2;
      const std::uint64_t offset = load(slot, 0, part).value_or(0);
      const std::uint64_t length = load(slot, part, part).value_or(0);
      ByteSpan body;
      if (offset <= v.heap.size() && v.heap.size() - offset >= length) body = v.heap.subspan(offset, length);
      return v.text ? Datum::text(body) : Datum::blob(body);
    }
    case 3: {
      const tree::MiniColumn& c = std::get<Column>(form_).column;
      if (row >= c.rows()) return Datum::null();
      return c.value(static_cast<std::uint32_t>(row));
    }
    case 4: {
      const Values& v = std::get<Values>(form_);
      return row < v.datums.size() ? v.datums[row] : Datum::null();
    }
    default: return std::get<Constant>(form_).datum;
  }
}

DenseInts DenseInts::make(ByteSpan data, std::uint64_t length, std::uint64_t width) {
  return DenseInts{data, length, width == 0 ? 1 : width, 0};
}

DenseInts DenseInts::range(std::uint64_t first, std::uint64_t end) const {
  const std::uint64_t start = std::min(length, saturating_mul(first, width));
  const std::uint64_t stop = std::min(length, saturating_mul(end, width));
  DenseInts out = *this;
  out.data = start <= data.size() ? data.subspan(start) : ByteSpan();
  out.length = stop > start ? stop - start : 0;
  return out;
}

}  // namespace qv::exec
