#include "exec/packed_rows.h"

#include "base/varint.h"

namespace qv::exec {

void PackedRows::append(std::span<const Datum> row) {
  varint::append(bytes_, row.size());
  for (const Datum& d : row) d.encode_tagged(bytes_);
  ++count_;
}

void PackedRows::append(const OwnedRow& row) {
  varint::append(bytes_, row.size());
  for (const OwnedDatum& d : row) d.view().encode_tagged(bytes_);
  ++count_;
}

Result<void> PackedRows::append_row(const Batch& batch, std::uint64_t logical) {
  const std::size_t start = bytes_.size();
  varint::append(bytes_, batch.columns.size());
  const std::uint64_t physical = batch.physical(logical);
  for (const Vector& v : batch.columns) {
    Result<Datum> d = v.at(physical);
    if (!d) {
      bytes_.resize(start);
      return fail(std::move(d.error()));
    }
    d->encode_tagged(bytes_);
  }
  ++count_;
  return {};
}

void PackedRows::append_all(const RowSet& rows) {
  for (const OwnedRow& row : rows) append(row);
}

void PackedRows::clear() {
  bytes_ = ByteVec();
  count_ = 0;
}

Result<bool> PackedRows::read(std::size_t& at, std::vector<Datum>& out) const {
  out.clear();
  if (at >= bytes_.size()) return false;
  const ByteSpan all(bytes_.data(), bytes_.size());
  QV_TRY(varint::Decoded width, varint::decode(all.subspan(at)));
  at += width.length;
  out.reserve(static_cast<std::size_t>(width.value));
  for (std::uint64_t c = 0; c < width.value; ++c) {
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
