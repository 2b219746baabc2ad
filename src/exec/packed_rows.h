#pragma once
// Rows held as one byte string: each row its value count (a varint) and its
// values in the tagged datum encoding, one after another. A one-integer row
// takes ten bytes where an owned row takes about a hundred; the rows are
// read back front to back.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "exec/batch.h"

namespace qv::exec {

class PackedRows {
 public:
  void append(std::span<const Datum> row);
  void append(const OwnedRow& row);
  // Appends one logical row of the batch.
  Result<void> append_row(const Batch& batch, std::uint64_t logical);
  void append_all(const RowSet& rows);

  std::uint64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::size_t byte_size() const { return bytes_.size(); }
  void clear();

  // Reads the row at byte offset `at` into `out` (its values borrow this
  // store's bytes) and moves `at` past it; false at the end.
  Result<bool> read(std::size_t& at, std::vector<Datum>& out) const;
  // Every row as owned values.
  Result<RowSet> unpacked() const;

 private:
  static constexpr std::size_t kLongestCount = 10;      // bytes of the longest value-count varint
  static constexpr std::size_t kFirstRoom = 256;        // the least a store grows to
  static constexpr std::size_t kKeptRoom = 64 * 1024;   // the most room a cleared store keeps
  static constexpr std::size_t kSmallValue = 9;         // bytes of a tagged integer or real, the room asked a value
  // Room for `more` bytes past the end, growing the store geometrically.
  void make_room(std::size_t more) {
    if (bytes_.capacity() - bytes_.size() < more) grow(more);
  }
  void grow(std::size_t more);
  // A row's value count, as a varint: one below 128 is its own byte.
  void append_count(std::size_t width) {
    if (width < 0x80) {
      bytes_.push_back(static_cast<std::uint8_t>(width));
    } else {
      append_wide_count(width);
    }
  }
  void append_wide_count(std::size_t width);

  ByteVec bytes_;
  std::uint64_t count_ = 0;
};

}  // namespace qv::exec
