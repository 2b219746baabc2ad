#include "exec/packed_rows.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/bytes.h"
#include "base/varint.h"
#include "tree/datum.h"

namespace qv::exec {

void PackedRows::append(std::span<const Datum> row) {
  append_count(row.size());
  for (const Datum& d : row) d.encode_tagged(bytes_);
  ++count_;
}

void PackedRows::append(const OwnedRow& row) {
  append_count(row.size());
  for (const OwnedDatum& d : row) d.view().encode_tagged(bytes_);
  ++count_;
}

Result<void> PackedRows::append_row(const Batch& batch, std::uint64_t logical) {
  // Each value is encoded as it is read; a value that cannot be read takes
  // back what the row wrote, so that it leaves nothing behind.
  const std::uint64_t physical = batch.physical(logical);
  const std::size_t width = batch.columns.size();
  const std::size_t before = bytes_.size();
  make_room(kLongestCount + kSmallValue * width);
  append_count(width);
  for (const Vector& column : batch.columns) {
    Result<Datum> value = column.at(physical);
    if (!value) {
      bytes_.resize(before);
      return fail(std::move(value.error()));
    }
    value->encode_tagged(bytes_);
  }
  ++count_;
  return {};
}

void PackedRows::append_wide_count(std::size_t width) { varint::append(bytes_, width); }

void PackedRows::grow(std::size_t more) {
  bytes_.reserve(std::max({bytes_.capacity() * 2, bytes_.size() + more, kFirstRoom}));
}

void PackedRows::append_all(const RowSet& rows) {
  for (const OwnedRow& row : rows) append(row);
}

void PackedRows::clear() {
  // A small store keeps its room for the next run; a large one gives it back.
  if (bytes_.capacity() > kKeptRoom) {
    bytes_ = ByteVec();
  } else {
    bytes_.clear();
  }
  count_ = 0;
}

Result<bool> PackedRows::read(std::size_t& at, std::vector<Datum>& out) const {
  out.clear();
  if (at >= bytes_.size()) return false;
  const ByteSpan all(bytes_.data(), bytes_.size());
  std::uint64_t width = all[at];
  if (width < 0x80) {
    ++at;
  } else {
    QV_TRY(varint::Decoded wide, varint::decode(all.subspan(at)));
    at += wide.length;
    width = wide.value;
  }
  out.reserve(static_cast<std::size_t>(width));
  for (std::uint64_t c = 0; c < width; ++c) {
    // A number, text or blob is read in place; anything else goes through
    // the decoder, which reads it or says what is wrong.
    if (const std::optional<tree::DecodedDatum> whole = tree::decode_whole_value(all.subspan(at))) {
      at += whole->taken;
      out.push_back(whole->datum);
      continue;
    }
    QV_TRY(tree::DecodedDatum d, Datum::decode_tagged(all.subspan(at)));
    at += d.taken;
    out.push_back(d.datum);
  }
  return true;
}

Result<RowSet> PackedRows::unpacked() const {
  RowSet rows;
  rows.reserve(static_cast<std::size_t>(count_));
  std::vector<Datum> row;
  std::size_t at = 0;
  while (true) {
    QV_TRY(bool more, read(at, row));
    if (!more) break;
    OwnedRow owned;
    owned.reserve(row.size());
    for (const Datum& d : row) owned.push_back(OwnedDatum::from_datum(d));
    rows.push_back(std::move(owned));
  }
  return rows;
}

}  // namespace qv::exec
