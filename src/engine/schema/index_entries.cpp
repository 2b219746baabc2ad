/*
 * Holds the entries of an index build in compact form and puts them in the order of the tree to
 * come. Each value becomes one fixed-size cell, with the bytes of texts and blobs in a heap shared
 * by all cells. To sort, each entry's key is encoded as the tree would encode it and split into a
 * 16-byte head, kept as two integers, and a tail. The sorted entry numbers then drive both the
 * UNIQUE check and the view the tree builder reads, so the cells themselves stay where they were
 * added.
 */
#include "engine/schema/index_entries.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "exec/sort/prefix_radix.h"
#include "tree/key.h"
#include "tree/keyenc.h"
#include "value/collation.h"

namespace qv::engine::schema {

// The row count is only a hint that sizes the first allocation, at 16 heap bytes a row; more rows
// or longer texts just make the vectors grow.
IndexEntries::IndexEntries(std::size_t width, std::size_t expected_rows) : width_(width) {
  cells_.reserve(width * expected_rows);
  heap_.reserve(16 * expected_rows);
}

// The kind takes the low 8 bits of the place and the heap offset the bits above. A 5-byte text
// added when the heap holds 32 bytes gets 32 << 8 | kind as its place and 5 as its payload. An
// offset is kept rather than a pointer because the heap may move as it grows.
void IndexEntries::add_cell(const tree::Datum& value) {
  Cell cell;
  cell.place = static_cast<std::uint64_t>(value.kind());
  switch (value.kind()) {
    case tree::DatumKind::Null: break;
    case tree::DatumKind::Integer: cell.payload = static_cast<std::uint64_t>(value.as_integer()); break;
    case tree::DatumKind::Real: cell.payload = std::bit_cast<std::uint64_t>(value.as_real()); break;
    case tree::DatumKind::Text:
    case tree::DatumKind::Blob: {
      const ByteSpan bytes = value.bytes();
      cell.place |= static_cast<std::uint64_t>(heap_.size()) << 8;
      cell.payload = bytes.size();
      heap_.insert(heap_.end(), bytes.begin(), bytes.end());
      break;
    }
  }
  cells_.push_back(cell);
}

// A short row is filled up with NULLs and values past the width are dropped, so each call adds
// exactly width_ cells and entry * width_ finds the row.
void IndexEntries::add(std::span<const tree::Datum> values) {
  for (std::size_t c = 0; c < width_; ++c) add_cell(c < values.size() ? values[c] : tree::Datum::null());
}

void IndexEntries::add_owned(std::span<const tree::OwnedDatum> values) {
  for (std::size_t c = 0; c < width_; ++c) add_cell(c < values.size() ? values[c].view() : tree::Datum::null());
}

// Out-of-range places read as NULL. For texts and blobs the span points into heap_, which a later
// add may reallocate.
tree::Datum IndexEntries::value(std::size_t entry, std::size_t column) const {
  // An entry past the last starts past the cells (no division to find the count).
  if (column >= width_ || entry >= cells_.size() || entry * width_ + column >= cells_.size()) return tree::Datum::null();
  const Cell& cell = cells_[entry * width_ + column];
  switch (cell.kind()) {
    case tree::DatumKind::Null: return tree::Datum::null();
    case tree::DatumKind::Integer: return tree::Datum::integer(static_cast<std::int64_t>(cell.payload));
    case tree::DatumKind::Real: return tree::Datum::real(std::bit_cast<double>(cell.payload));
    case tree::DatumKind::Text:
    case tree::DatumKind::Blob: {
      const ByteSpan bytes(heap_.data() + cell.offset(), static_cast<std::size_t>(cell.payload));
      return cell.kind() == tree::DatumKind::Text ? tree::Datum::text(bytes) : tree::Datum::blob(bytes);
    }
  }
  return tree::Datum::null();
}

void IndexEntries::row_into(std::size_t entry, std::size_t columns, std::vector<tree::Datum>& out) const {
  out.clear();
  for (std::size_t c = 0; c < columns; ++c) out.push_back(value(entry, c));
}

// Gives a place to write n bytes after the current key without advancing the length: the caller
// adds what it really wrote. The pointer holds only until the next call, which may resize. With
// 100 bytes of room, 90 used and 20 wanted, the room becomes max(110, 200) = 200.
std::uint8_t* IndexEntries::KeyRoom::more(std::size_t n) {
  if (bytes.size() - length < n) bytes.resize(std::max(length + n, 2 * bytes.size()));
  return bytes.data() + length;
}

// The room is reused from entry to entry, so the key in it lasts only until the next call. The
// entry must exist, since its cells are reached here without the bounds check of value().
void IndexEntries::key_into(const tree::PagedTree& shape, std::size_t entry, std::size_t columns,
                            KeyRoom& room) const {
  room.length = 0;
  const auto add_general = [&] {
    std::memcpy(room.more(room.general.size()), room.general.data(), room.general.size());
    room.length += room.general.size();
  };
  if (shape.key_form() != tree::KeyEncoding::Tagged) {
    row_into(entry, columns, room.row);
    room.general.clear();
    shape.key_form().encode_into(room.row, shape.key_collations(), shape.key_order(), room.general);
    add_general();
    return;
  }
  // The tagged form column by column, as the key form joins them: integers,
  // and texts and blobs under BINARY, written in place, any other value
  // through the general encoder; a descending column's bytes inverted.
  const std::span<const Collation> collations = shape.key_collations();
  const std::span<const std::uint8_t> orders = shape.key_order();
  const Cell* cells = cells_.data() + entry * width_;
  for (std::size_t c = 0; c < columns; ++c) {
    const std::size_t from = room.length;
    const Collation collation = c < collations.size() ? collations[c] : Collation();
    const tree::DatumKind kind = c < width_ ? cells[c].kind() : tree::DatumKind::Null;
    if (kind == tree::DatumKind::Integer) {
      tree::key::write_integer(static_cast<std::int64_t>(cells[c].payload), room.more(tree::key::kNumberBytes));
      room.length += tree::key::kNumberBytes;
    } else if (kind == tree::DatumKind::Blob || (kind == tree::DatumKind::Text && collation.tag() == Collation::Binary)) {
      const ByteSpan bytes(heap_.data() + cells[c].offset(), static_cast<std::size_t>(cells[c].payload));
      const tree::Datum d = kind == tree::DatumKind::Text ? tree::Datum::text(bytes) : tree::Datum::blob(bytes);
      // The bound reserves enough for the longest encoding; the length grows only by the bytes
      // written.
      room.length += tree::key::write_bytes(d, room.more(tree::key::bytes_bound(bytes.size())));
    } else {
      room.general.clear();
      tree::key::encode_into_with(value(entry, c), collation, room.general);
      add_general();
    }
    // Inverting turns the byte order around: 0x01 and 0x02 become 0xFE and 0xFD, so the larger
    // value sorts first. Only the bytes from this column's start are touched.
    if (c < orders.size() && orders[c] == 1) {
      for (std::size_t k = from; k < room.length; ++k) room.bytes[k] = static_cast<std::uint8_t>(~room.bytes[k]);
    }
  }
}

// Both go together, since the cells hold offsets into the heap.
void IndexEntries::clear() {
  cells_.clear();
  heap_.clear();
}

// A 20-byte key has a 4-byte tail and gives 16 + 4; a key of 16 bytes or fewer has no tail, so its
// length is kept apart. The last entry works too, because starts_ has one closing element more
// than there are entries.
std::size_t IndexEntries::SortedKeys::length_of(std::uint32_t entry) const {
  const std::size_t tail = starts_[entry + 1] - starts_[entry];
  return tail > 0 ? 16 + tail : short_length_[entry];
}

// Rebuilds the encoded key from its parts. The length cuts off the zero padding: a 9-byte key
// gives back 9 bytes of the head, not 16.
void IndexEntries::SortedKeys::append_key(std::size_t place, ByteVec& out) const {
  const SortKey& k = sorted_[place];
  const std::size_t length = length_of(k.entry);
  std::uint8_t head[16];
  bytes::store_be64(head, k.high);
  bytes::store_be64(head + 8, k.low);
  out.insert(out.end(), head, head + std::min<std::size_t>(length, 16));
  if (length > 16) {
    const std::uint8_t* tail = tails_.data() + starts_[k.entry];
    out.insert(out.end(), tail, tail + (length - 16));
  }
}

// Orders keys of two separately sorted sets, so it must agree with the comparison in sorted_keys,
// except that equal keys give 0 here instead of falling back to the entry number.
int IndexEntries::SortedKeys::compare(std::size_t place, const SortedKeys& other, std::size_t other_place) const {
  const SortKey& a = sorted_[place];
  const SortKey& b = other.sorted_[other_place];
  if (a.high != b.high) return a.high < b.high ? -1 : 1;
  if (a.low != b.low) return a.low < b.low ? -1 : 1;
  // Equal so far (padding included): the shorter key is a prefix of the longer.
  const std::size_t la = length_of(a.entry);
  const std::size_t lb = other.length_of(b.entry);
  if (la > 16 && lb > 16) {
    const int c = std::memcmp(tails_.data() + starts_[a.entry], other.tails_.data() + other.starts_[b.entry],
                              std::min(la, lb) - 16);
    if (c != 0) return c;
  }
  if (la != lb) return la < lb ? -1 : 1;
  return 0;
}

IndexEntries::SortedKeys IndexEntries::sorted_keys(const tree::PagedTree& shape, std::size_t key_columns) const {
  const std::size_t n = count();
  SortedKeys keys;
  keys.starts_.reserve(n + 1);
  keys.sorted_.reserve(n);
  keys.short_length_.assign(n, 0);
  KeyRoom room;
  // The tails take the first `tails_used` bytes, their room growing twice over when it runs out.
  std::size_t tails_used = 0;
  for (std::size_t e = 0; e < n; ++e) {
    keys.starts_.push_back(tails_used);
    key_into(shape, e, key_columns, room);
    const ByteSpan key = room.key();
    const std::size_t length = key.size();
    // Zero padding makes a 2-byte key and the same key followed by a zero byte share one head; the
    // stored lengths, 2 and 3, tell them apart.
    std::uint8_t head[16] = {};
    if (length > 0) std::memcpy(head, key.data(), std::min<std::size_t>(length, 16));
    SortedKeys::SortKey sort_key;
    // Loaded big-endian, the two integers compare just as the 16 bytes would under memcmp.
    sort_key.high = bytes::load_be64(head);
    sort_key.low = bytes::load_be64(head + 8);
    if (length > 16) {
      const std::size_t tail = length - 16;
      if (keys.tails_.size() - tails_used < tail) keys.tails_.resize(std::max(tails_used + tail, 2 * keys.tails_.size()));
      std::memcpy(keys.tails_.data() + tails_used, key.data() + 16, tail);
      tails_used += tail;
    } else {
      keys.short_length_[e] = static_cast<std::uint8_t>(length);
    }
    sort_key.entry = static_cast<std::uint32_t>(e);
    keys.sorted_.push_back(sort_key);
  }
  // Drops the spare room left by doubling; the start pushed next closes the last entry's tail.
  keys.tails_.resize(tails_used);
  keys.starts_.push_back(tails_used);
  const ByteVec& tails = keys.tails_;
  const std::vector<std::uint64_t>& starts = keys.starts_;
  const auto high_of = [](const SortedKeys::SortKey& k) { return k.high; };
  const auto low_of = [](const SortedKeys::SortKey& k) { return k.low; };
  exec::ops::order::radix_sort_by_prefixes(keys.sorted_, high_of, low_of, [&](const SortedKeys::SortKey& a,
                                                                              const SortedKeys::SortKey& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    // Equal so far (padding included): the shorter key is a prefix of the longer.
    const std::size_t la = keys.length_of(a.entry);
    const std::size_t lb = keys.length_of(b.entry);
    if (la > 16 && lb > 16) {
      const int c = std::memcmp(tails.data() + starts[a.entry], tails.data() + starts[b.entry], std::min(la, lb) - 16);
      if (c != 0) return c < 0;
    }
    if (la != lb) return la < lb;
    // Equal keys keep the order they were added in, which makes the result the same on each run.
    return a.entry < b.entry;
  });
  return keys;
}

std::vector<std::uint32_t> IndexEntries::sorted_order(const tree::PagedTree& shape, std::size_t key_columns) const {
  const SortedKeys keys = sorted_keys(shape, key_columns);
  std::vector<std::uint32_t> order;
  order.reserve(keys.count());
  for (std::size_t i = 0; i < keys.count(); ++i) order.push_back(keys.entry_at(i));
  return order;
}

// Returns the place in the order, not the entry number, of the first of two colliding neighbours:
// if entries 1 and 7 collide in the order 4, 1, 7, the result is 1. Looking at neighbours is
// enough only when the order sorts by these leading columns first, so that equal keys lie side by
// side.
std::optional<std::size_t> IndexEntries::first_collision(const tree::PagedTree& shape,
                                                         std::span<const std::uint32_t> order,
                                                         std::size_t compared) const {
  if (order.size() < 2) return std::nullopt;
  auto has_null = [&](std::uint32_t e) {
    for (std::size_t c = 0; c < compared; ++c)
      if (value(e, c).is_null()) return true;
    return false;
  };
  KeyRoom rooms[2];
  KeyRoom* previous = &rooms[0];
  KeyRoom* key = &rooms[1];
  bool previous_valid = false;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (has_null(order[i])) {
      // An entry with a NULL among the compared columns collides with nothing, so the one after it
      // has no predecessor to be compared with.
      previous_valid = false;
      continue;
    }
    key_into(shape, order[i], compared, *key);
    if (previous_valid && std::ranges::equal(key->key(), previous->key())) return i - 1;
    // Swapping the pointers keeps this key for the next round and reuses the other buffer without
    // copying.
    std::swap(previous, key);
    previous_valid = true;
  }
  return std::nullopt;
}

// Translates a row of the sorted view into its entry number, so the builder reads in tree order
// while no cell is moved.
tree::Datum OrderedEntries::value(std::size_t row, std::size_t column) const {
  if (row >= order_.size()) return tree::Datum::null();
  return entries_.value(order_[row], column);
}

}  // namespace qv::engine::schema
