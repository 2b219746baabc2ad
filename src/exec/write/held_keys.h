#pragma once
// Index entries a write holds until it writes them, packed one after another
// in one buffer of tagged values: holding an entry costs its encoded bytes
// and two words, not an allocation per entry and per value, so the share of
// the cache a write holds fits several times as many entries and each
// write-out reaches more of them per leaf.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "tree/datum.h"

namespace qv::exec::dml {

class HeldKeys {
 public:
  // Appends one key; `place` is the caller's mark for it (rising).
  void add(std::span<const tree::OwnedDatum> key, std::size_t place = 0);
  void add(std::span<const tree::Datum> key, std::size_t place = 0);
  // Appends the key made of the row's values at the slots (a null for a slot
  // past the row's end).
  void add_picked(std::span<const tree::Datum> row, std::span<const std::uint64_t> slots, std::size_t place = 0);
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The mark of the last key.
  std::size_t last_place() const { return places_.back(); }
  void pop_back();
  void clear();
  // The bytes the keys take in memory.
  std::uint64_t held_bytes() const;
  // Key i's values into `out`, borrowing this store's bytes: valid while it
  // is not changed.
  Result<void> borrow(std::size_t i, std::vector<tree::Datum>& out) const;

 private:
  ByteVec bytes_;
  std::vector<std::size_t> ends_;  // where each key ends in the buffer
  std::vector<std::size_t> places_;
};

}  // namespace qv::exec::dml
