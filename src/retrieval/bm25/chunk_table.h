#pragma once
// A map from chunk number to a value for one search's score sums: open
// addressing over a power-of-two slot table, the entries kept in insertion
// order in one list, so adding a chunk allocates nothing once the table has
// grown and emptying it keeps its room for the next query term.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qv::retrieval::bm25 {

template <class Value>
class ChunkTable {
 public:
  using Entry = std::pair<std::uint32_t, Value>;

  // The value of `chunk`, a value-initialised one when the chunk is new.
  Value& operator[](std::uint32_t chunk) {
    if (2 * (entries_.size() + 1) > slots_.size()) grow();
    std::size_t at = slot_of(chunk);
    while (slots_[at] != 0) {
      Entry& e = entries_[slots_[at] - 1];
      if (e.first == chunk) return e.second;
      at = (at + 1) & mask_;
    }
    entries_.emplace_back(chunk, Value{});
    slots_[at] = static_cast<std::uint32_t>(entries_.size());
    return entries_.back().second;
  }

  // Room for `n` chunks without growing on the way (a table holding entries
  // keeps them).
  void reserve(std::size_t n) {
    entries_.reserve(n);
    std::size_t size = slots_.empty() ? 64 : slots_.size();
    while (size < 2 * n) size *= 2;
    if (size != slots_.size()) rehash(size);
  }

  // Every chunk with its value, in the order the chunks were first added.
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

  void clear() {
    // Few entries in a large table: empty only their slots.
    if (entries_.size() * 8 < slots_.size()) {
      for (const Entry& e : entries_) {
        std::size_t at = slot_of(e.first);
        while (slots_[at] == 0 || entries_[slots_[at] - 1].first != e.first) at = (at + 1) & mask_;
        slots_[at] = 0;
      }
    } else {
      std::fill(slots_.begin(), slots_.end(), 0u);
    }
    entries_.clear();
  }

 private:
  std::size_t slot_of(std::uint32_t chunk) const {
    return static_cast<std::size_t>((std::uint64_t{chunk} * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }

  void grow() { rehash(slots_.empty() ? 64 : 2 * slots_.size()); }

  void rehash(std::size_t size) {
    slots_.assign(size, 0u);
    mask_ = size - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::size_t at = slot_of(entries_[i].first);
      while (slots_[at] != 0) at = (at + 1) & mask_;
      slots_[at] = static_cast<std::uint32_t>(i + 1);
    }
  }

  std::vector<std::uint32_t> slots_;  // 1 + entry index, 0 for an empty slot
  std::vector<Entry> entries_;
  std::size_t mask_ = 0;
};

}  // namespace qv::retrieval::bm25
