#pragma once
// The entries of one tree being bulk-built (an index's key columns and its
// table's row identity, or a table's rows), kept flat: a cell per value and
// one byte heap for texts and blobs. The entries are ordered by the keys the
// tree itself encodes, checked for UNIQUE collisions, and handed to the tree
// builder in that order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "tree/datum.h"
#include "tree/leaf/encode.h"
#include "tree/tree.h"

namespace qv::engine::schema {

class IndexEntries {
 public:
  // The bytes each value takes in the entries, its text or blob aside.
  static constexpr std::size_t kCellBytes = 16;

  IndexEntries(std::size_t width, std::size_t expected_rows);

  std::size_t width() const { return width_; }
  std::size_t count() const { return width_ == 0 ? 0 : cells_.size() / width_; }
  // The bytes the entries hold, room reserved for more included.
  std::size_t held_bytes() const { return cells_.capacity() * sizeof(Cell) + heap_.capacity(); }
  // The bytes of the texts and blobs held.
  std::size_t value_bytes() const { return heap_.size(); }
  // Appends one entry: the first `width` values, NULL for the missing ones.
  void add(std::span<const tree::Datum> values);
  void add_owned(std::span<const tree::OwnedDatum> values);
  tree::Datum value(std::size_t entry, std::size_t column) const;

  // Drops every entry, keeping the room reserved for them.
  void clear();

  // The entries' keys as the tree encodes them (whose first `key_columns`
  // columns are its key), in order; entries with equal keys keep the order
  // they were added in.
  class SortedKeys;
  SortedKeys sorted_keys(const tree::PagedTree& shape, std::size_t key_columns) const;
  // The entry numbers in that order.
  std::vector<std::uint32_t> sorted_order(const tree::PagedTree& shape, std::size_t key_columns) const;
  // The first pair of neighbours in `order` whose first `compared` columns
  // are equal under the tree's key order; pairs with a NULL among those
  // columns never collide. None when there is no such pair.
  std::optional<std::size_t> first_collision(const tree::PagedTree& shape, std::span<const std::uint32_t> order,
                                             std::size_t compared) const;

 private:
  struct Cell {
    std::uint64_t payload = 0;  // the integer, the real's bits, or the byte length
    // The kind in the low byte; text and blob: where the bytes start in the heap above it.
    std::uint64_t place = 0;
    tree::DatumKind kind() const { return static_cast<tree::DatumKind>(place & 0xff); }
    std::uint64_t offset() const { return place >> 8; }
  };
  static_assert(sizeof(Cell) == kCellBytes);
  void add_cell(const tree::Datum& value);
  void row_into(std::size_t entry, std::size_t columns, std::vector<tree::Datum>& out) const;
  // The room a key is encoded in, kept from entry to entry.
  struct KeyRoom {
    ByteVec bytes;  // the key in its first `length` bytes
    std::size_t length = 0;
    ByteVec general;  // a value's bytes from the general encoder
    std::vector<tree::Datum> row;
    ByteSpan key() const { return ByteSpan(bytes.data(), length); }
    // Room for n more bytes past the key.
    std::uint8_t* more(std::size_t n);
  };
  // The key the tree encodes for the entry's first `columns` values, into the room.
  void key_into(const tree::PagedTree& shape, std::size_t entry, std::size_t columns, KeyRoom& room) const;

  std::size_t width_;
  std::vector<Cell> cells_;
  ByteVec heap_;
};

// Sorted keys: every entry's encoded key, its first sixteen bytes as two
// numbers (zero-padded), which decide most comparisons alone, and the bytes
// past them one after another in one buffer, which break their ties. Only the
// tails are kept: a whole copy of every key would outweigh the entries.
class IndexEntries::SortedKeys {
 public:
  // The bytes a sort takes for each entry, beside the entries and the tails:
  // its sort key twice over (the radix passes fill a second array), where its
  // tail starts and its length.
  static constexpr std::size_t kBytesPerEntry = 64;

  std::size_t count() const { return sorted_.size(); }
  // The number of the entry at that place in the order.
  std::uint32_t entry_at(std::size_t place) const { return sorted_[place].entry; }
  // The length of the key of the entry at that place.
  std::size_t length_at(std::size_t place) const { return length_of(sorted_[place].entry); }
  // The first and the next eight bytes of the key at that place as big-endian numbers, zeros past its end.
  std::uint64_t high_at(std::size_t place) const { return sorted_[place].high; }
  std::uint64_t low_at(std::size_t place) const { return sorted_[place].low; }
  // Appends the key of the entry at that place to `out`.
  void append_key(std::size_t place, ByteVec& out) const;
  // Whether the key at that place orders before (below zero), with (zero)
  // or after the key at `other_place` of `other`: the keys' bytes compared
  // unsigned, a proper prefix first.
  int compare(std::size_t place, const SortedKeys& other, std::size_t other_place) const;

 private:
  friend class IndexEntries;
  struct SortKey {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::uint32_t entry = 0;
  };
  static_assert(2 * sizeof(SortKey) + sizeof(std::uint64_t) + sizeof(std::uint8_t) <= kBytesPerEntry);
  std::size_t length_of(std::uint32_t entry) const;

  std::vector<SortKey> sorted_;
  ByteVec tails_;
  std::vector<std::uint64_t> starts_;
  // Key lengths, kept apart from the tails: a key of sixteen bytes or fewer has none.
  std::vector<std::uint8_t> short_length_;
};

// The entries in the order they were added.
class AddedEntries final : public tree::Rows {
 public:
  explicit AddedEntries(const IndexEntries& entries) : entries_(entries) {}
  std::size_t len() const override { return entries_.count(); }
  tree::Datum value(std::size_t row, std::size_t column) const override { return entries_.value(row, column); }

 private:
  const IndexEntries& entries_;
};

// The entries seen through an order: row i is entry order[i].
class OrderedEntries final : public tree::Rows {
 public:
  OrderedEntries(const IndexEntries& entries, std::span<const std::uint32_t> order)
      : entries_(entries), order_(order) {}
  std::size_t len() const override { return order_.size(); }
  tree::Datum value(std::size_t row, std::size_t column) const override;

 private:
  const IndexEntries& entries_;
  std::span<const std::uint32_t> order_;
};

}  // namespace qv::engine::schema
