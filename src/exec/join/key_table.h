#pragma once
// The table a hash join keeps its hashed side in: every kept row's number
// under its join key. A key that is one number holding an integer value (an
// integer, or a real equal to one) is kept as that integer, in a table of its
// own, compared as an integer; any other key (texts, blobs, fractions,
// several columns) is kept as its encoded key bytes in one arena. Both hash
// under the keyed SipHash with the table's own random keys. The two never
// meet: an encoded key that is not one integer never equals an integer.
// Rows of one key are chained in the order they were added. Both tables are
// open-addressed with linear probing and at most half full.

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/siphash.h"
#include "tree/datum.h"

namespace qv::exec::join::hash {

// A join key's lookup form: the integer it holds, or none when its encoded
// bytes stand for it.
std::optional<std::int64_t> integer_key(const tree::Datum& key);

class KeyTable {
 public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  KeyTable();

  // Row numbers are added in rising order, each at most once; rows skipped
  // (a NULL key) simply have no entry.
  void add(std::int64_t key, std::uint32_t row);
  void add(ByteSpan key, std::uint32_t row);
  // The first row kept under the key, or kNone; then next(row) until kNone.
  std::uint32_t find(std::int64_t key) const;
  std::uint32_t find(ByteSpan key) const;
  std::uint32_t next(std::uint32_t row) const { return row < next_.size() ? next_[row] : kNone; }

  bool empty() const { return integers_used_ == 0 && bytes_used_ == 0; }
  void clear();

 private:
  struct IntegerSlot {
    std::int64_t key = 0;
    std::uint32_t first = kNone;  // kNone: the slot is free
    std::uint32_t last = kNone;
  };
  struct BytesSlot {
    std::uint64_t hash = 0;
    std::uint64_t offset = 0;  // into the arena
    std::uint32_t length = 0;
    std::uint32_t first = kNone;
    std::uint32_t last = kNone;
  };

  std::size_t integer_slot(std::int64_t key) const;
  std::uint64_t bytes_hash(ByteSpan key) const;
  void chain(std::uint32_t& last, std::uint32_t row);
  void grow_integers();
  void grow_bytes();

  qv::hash::SipKeys keys_;
  std::vector<IntegerSlot> integers_;
  std::size_t integers_used_ = 0;
  std::vector<BytesSlot> bytes_;
  std::size_t bytes_used_ = 0;
  ByteVec arena_;
  std::vector<std::uint32_t> next_;
};

}  // namespace qv::exec::join::hash
