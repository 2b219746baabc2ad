/*
 * Maps join keys to chains of row numbers. A slot holds the first and last row of its key, and
 * next_ links one row to the following one, so adding a row appends at the tail and find returns
 * the head to walk from. Adding grows the slot array before it probes, which leaves free slots to
 * stop the probe loops. Keys are not removed singly, so reaching a free slot proves a key absent.
 */
#include "exec/join/key_table.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

#include "base/key_hash.h"

namespace qv::exec::join::hash {
namespace {

constexpr std::size_t kFirstSlots = 16;
constexpr double kTwo63 = 9223372036854775808.0;

std::string_view text_of(ByteSpan bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

}  // namespace

std::optional<std::int64_t> integer_key(const tree::Datum& key) {
  if (key.is_integer()) return key.as_integer();
  if (!key.is_real()) return std::nullopt;
  // A real equals an integer only when it holds one exactly; -0.0 is 0.
  const double x = key.as_real();
  // NaN fails the range test, and 2^63 is shut out because the cast could not hold it, while -2^63
  // passes. 2.5 truncates to 2 and so stays a bytes key.
  if (!(x >= -kTwo63 && x < kTwo63) || std::trunc(x) != x) return std::nullopt;
  return static_cast<std::int64_t>(x);
}

KeyTable::KeyTable() : keys_(qv::hash::table_keys()) {}

std::size_t KeyTable::integer_slot(std::int64_t key) const {
  return static_cast<std::size_t>(qv::hash::keyed_hash(keys_, static_cast<std::uint64_t>(key))) &
         (integers_.size() - 1);
}

std::uint64_t KeyTable::bytes_hash(ByteSpan key) const { return qv::hash::keyed_hash(keys_, key); }

// Rows rise, so making room for `row` also covers next_[last]. `last` refers into the slot: after
// rows 3 and 7, next_[3] is 7 and the slot's tail is 7, whose own link still reads kNone.
void KeyTable::chain(std::uint32_t& last, std::uint32_t row) {
  if (next_.size() <= row) next_.resize(std::max<std::size_t>(row + 1, 2 * next_.size()), kNone);
  next_[last] = row;
  last = row;
}

void KeyTable::grow_integers() {
  // Sizes run 16, 32, 64: a power of two is what lets `size - 1` serve as the probe mask.
  const std::size_t slots = std::max(kFirstSlots, 2 * integers_.size());
  std::vector<IntegerSlot> old = std::exchange(integers_, std::vector<IntegerSlot>(slots));
  for (const IntegerSlot& slot : old) {
    if (slot.first == kNone) continue;
    std::size_t at = integer_slot(slot.key);
    while (integers_[at].first != kNone) at = (at + 1) & (integers_.size() - 1);
    integers_[at] = slot;
  }
}

void KeyTable::grow_bytes() {
  const std::size_t slots = std::max(kFirstSlots, 2 * bytes_.size());
  std::vector<BytesSlot> old = std::exchange(bytes_, std::vector<BytesSlot>(slots));
  for (const BytesSlot& slot : old) {
    if (slot.first == kNone) continue;
    // The stored hash places the slot under the wider mask without reading the arena, whose
    // offsets stay valid.
    std::size_t at = static_cast<std::size_t>(slot.hash) & (bytes_.size() - 1);
    while (bytes_[at].first != kNone) at = (at + 1) & (bytes_.size() - 1);
    bytes_[at] = slot;
  }
}

void KeyTable::add(std::int64_t key, std::uint32_t row) {
  // Growth must come before the slot is computed, since it changes the mask. With 16 slots the
  // eighth key fits (16 > 16 is false) and the ninth doubles the table.
  if (2 * (integers_used_ + 1) > integers_.size()) grow_integers();
  std::size_t at = integer_slot(key);
  for (;;) {
    IntegerSlot& slot = integers_[at];
    if (slot.first == kNone) {
      slot = IntegerSlot{key, row, row};
      ++integers_used_;
      return;
    }
    if (slot.key == key) return chain(slot.last, row);
    at = (at + 1) & (integers_.size() - 1);
  }
}

void KeyTable::add(ByteSpan key, std::uint32_t row) {
  if (2 * (bytes_used_ + 1) > bytes_.size()) grow_bytes();
  const std::uint64_t h = bytes_hash(key);
  std::size_t at = static_cast<std::size_t>(h) & (bytes_.size() - 1);
  for (;;) {
    BytesSlot& slot = bytes_[at];
    if (slot.first == kNone) {
      slot = BytesSlot{h, arena_.size(), static_cast<std::uint32_t>(key.size()), row, row};
      arena_.insert(arena_.end(), key.begin(), key.end());
      ++bytes_used_;
      return;
    }
    if (slot.hash == h && slot.length == key.size() &&
        text_of(ByteSpan(arena_).subspan(slot.offset, slot.length)) == text_of(key))
      return chain(slot.last, row);
    at = (at + 1) & (bytes_.size() - 1);
  }
}

std::uint32_t KeyTable::find(std::int64_t key) const {
  // With no slots allocated, the mask would wrap to all ones and the index would fall outside the
  // vector.
  if (integers_used_ == 0) return kNone;
  std::size_t at = integer_slot(key);
  for (;;) {
    const IntegerSlot& slot = integers_[at];
    if (slot.first == kNone) return kNone;
    if (slot.key == key) return slot.first;
    at = (at + 1) & (integers_.size() - 1);
  }
}

std::uint32_t KeyTable::find(ByteSpan key) const {
  if (bytes_used_ == 0) return kNone;
  const std::uint64_t h = bytes_hash(key);
  std::size_t at = static_cast<std::size_t>(h) & (bytes_.size() - 1);
  for (;;) {
    const BytesSlot& slot = bytes_[at];
    if (slot.first == kNone) return kNone;
    if (slot.hash == h && slot.length == key.size() &&
        text_of(ByteSpan(arena_).subspan(slot.offset, slot.length)) == text_of(key))
      return slot.first;
    at = (at + 1) & (bytes_.size() - 1);
  }
}

void KeyTable::clear() {
  integers_.clear();
  integers_used_ = 0;
  bytes_.clear();
  bytes_used_ = 0;
  arena_.clear();
  next_.clear();
}

}  // namespace qv::exec::join::hash
