/*
 * Packs removed rows into one byte buffer, each as its key followed by its values, with a pair of
 * offsets per row. A row ends where the next key starts, or at the end of the buffer, so rows can
 * only be appended.
 */
#include "tree/removed_rows.h"

#include <cstdint>

namespace qv::tree {

// Both vectors keep their capacity, so a cleared object can be refilled without allocating again.
void RemovedRows::clear() {
  bytes_.clear();
  starts_.clear();
}

void RemovedRows::reserve(std::size_t bytes, std::size_t rows) {
  bytes_.reserve(bytes);
  starts_.reserve(rows);
}

namespace {

std::size_t tagged_size_of(std::span<const Datum> values) {
  std::size_t size = 0;
  for (const Datum& d : values) size += d.tagged_size();
  return size;
}

// Writes the values one after another at `out`, which has room for them all.
std::uint8_t* write_tagged_values(std::span<const Datum> values, std::uint8_t* out) {
  for (const Datum& d : values) out += d.write_tagged(out);
  return out;
}

}  // namespace

// The row offset is set once the key is in, so values appended later belong to this row until
// another is started. The key must not borrow from this buffer, since resizing may move it.
void RemovedRows::start_row(std::span<const Datum> key) {
  Start start{bytes_.size(), 0};
  bytes_.resize(start.key + tagged_size_of(key));
  write_tagged_values(key, bytes_.data() + start.key);
  start.row = bytes_.size();
  starts_.push_back(start);
}

void RemovedRows::add_row(std::span<const Datum> key, std::span<const Datum> row) {
  // The buffer grows once for the key and the row together.
  const std::size_t at = bytes_.size();
  const std::size_t key_size = tagged_size_of(key);
  bytes_.resize(at + key_size + tagged_size_of(row));
  std::uint8_t* const key_at = bytes_.data() + at;
  write_tagged_values(row, write_tagged_values(key, key_at));
  starts_.push_back(Start{at, at + key_size});
}

// The index must be below the row count, and the span holds only until the buffer grows. With a
// 10-byte key and a 30-byte row stored first, this gives bytes 0 to 9 and the row 10 to 39.
ByteSpan RemovedRows::key(std::size_t i) const {
  return ByteSpan(bytes_).subspan(starts_[i].key, starts_[i].row - starts_[i].key);
}

ByteSpan RemovedRows::row(std::size_t i) const {
  return ByteSpan(bytes_).subspan(starts_[i].row, end_of(i) - starts_[i].row);
}

Result<void> RemovedRows::row_values(std::size_t i, std::vector<Datum>& out) const {
  return decode_tagged_values(row(i), out);
}

// Earlier contents of the output are dropped. On a decoding error it keeps the values read up to
// that point.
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
