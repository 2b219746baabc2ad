#include "tree/removed_rows.h"

namespace qv::tree {

void RemovedRows::clear() {
  bytes_.clear();
  starts_.clear();
}

void RemovedRows::reserve(std::size_t bytes, std::size_t rows) {
  bytes_.reserve(bytes);
  starts_.reserve(rows);
}

void RemovedRows::start_row(std::span<const Datum> key) {
  Start start{bytes_.size(), 0};
  for (const Datum& d : key) d.encode_tagged(bytes_);
  start.row = bytes_.size();
  starts_.push_back(start);
}

void RemovedRows::add_row(std::span<const Datum> key, std::span<const Datum> row) {
  start_row(key);
  for (const Datum& d : row) add_value(d);
}

ByteSpan RemovedRows::key(std::size_t i) const {
  return ByteSpan(bytes_).subspan(starts_[i].key, starts_[i].row - starts_[i].key);
}

ByteSpan RemovedRows::row(std::size_t i) const {
  return ByteSpan(bytes_).subspan(starts_[i].row, end_of(i) - starts_[i].row);
}

Result<void> RemovedRows::row_values(std::size_t i, std::vector<Datum>& out) const {
  return decode_tagged_values(row(i), out);
}

Result<void> decode_tagged_values(ByteSpan bytes, std::vector<Datum>& out) {
  out.clear();
  while (!bytes.empty()) {
    QV_TRY(DecodedDatum d, Datum::decode_tagged(bytes));
    out.push_back(d.datum);
    bytes = bytes.subspan(d.taken);
  }
  return {};
}

}  // namespace qv::tree
