#pragma once
// SpillMap: where each spilled page sits in the spill file, with the lsns
// the pool keeps for it, held densely enough that a transaction spilling
// millions of pages keeps about 13 bytes for each.
//
// Pages are grouped in blocks of 64 consecutive page numbers. A block keeps
// a bit a page and, for each page present, 12 bytes in page order: the
// slot (the offset divided by the page size) and the page lsn and
// dirty_from as distances from the block's base lsn. An entry that does not
// fit that form (an offset off the slot grid, a slot past 2^32 - 2, an lsn
// too far from the base) is kept whole beside the blocks; the answers are
// the same either way.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "pool/spill_entry.h"

namespace qv::pool {

class SpillMap {
 public:
  explicit SpillMap(std::uint64_t page_size);

  std::optional<SpillEntry> find(std::uint64_t page) const;
  bool contains(std::uint64_t page) const { return find(page).has_value(); }
  // Adds the page or replaces its entry.
  void put(std::uint64_t page, const SpillEntry& entry);
  // Removes the page, answering the entry it had.
  std::optional<SpillEntry> erase(std::uint64_t page);
  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();

  // Calls visit(page, entry) for every page from `from` on, in page order,
  // until visit answers false.
  template <class Visit>
  void each_from(std::uint64_t from, Visit&& visit) const;

  // The bytes the map's blocks and entries hold (its nodes' overhead aside).
  std::uint64_t bytes_held() const;

 private:
  static constexpr std::uint64_t kBlockPages = 64;
  // How far an lsn may lie below a block's first lsn and still be kept as a
  // distance from its base.
  static constexpr std::uint64_t kBaseMargin = std::uint64_t{1} << 31;
  static constexpr std::uint32_t kNoSlot = UINT32_MAX;  // never a kept slot
  static constexpr std::uint32_t kNone = UINT32_MAX;    // the distance of kNoLsn

  struct Packed {
    std::uint32_t slot = 0;
    std::uint32_t page_lsn = 0;  // distance from the block's base
    std::uint32_t dirty_from = 0;
  };
  struct Block {
    std::uint64_t present = 0;  // bit p: page (block * 64 + p) is here
    std::uint64_t base = 0;
    std::vector<Packed> packed;  // one per bit set, in page order
  };

  // The packed form of an entry relative to `base`, or nothing when it does not fit.
  std::optional<Packed> pack(const SpillEntry& entry, std::uint64_t base) const;
  SpillEntry unpack(const Packed& packed, std::uint64_t base) const;
  static std::size_t rank(std::uint64_t present, unsigned bit);
  // Removes the page from the blocks only.
  std::optional<SpillEntry> erase_packed(std::uint64_t page);

  std::uint64_t page_size_;
  std::map<std::uint64_t, Block> blocks_;      // by page / kBlockPages
  std::map<std::uint64_t, SpillEntry> whole_;  // entries that do not pack
  std::uint64_t size_ = 0;
};

template <class Visit>
void SpillMap::each_from(std::uint64_t from, Visit&& visit) const {
  auto whole = whole_.lower_bound(from);
  // Hands out the whole entries below `below`; false once visit stopped.
  auto whole_below = [&](std::uint64_t below) {
    for (; whole != whole_.end() && whole->first < below; ++whole)
      if (!visit(whole->first, whole->second)) return false;
    return true;
  };
  for (auto block = blocks_.lower_bound(from / kBlockPages); block != blocks_.end(); ++block) {
    const std::uint64_t first = block->first * kBlockPages;
    std::uint64_t present = block->second.present;
    for (std::size_t i = 0; present != 0; ++i, present &= present - 1) {
      const std::uint64_t page = first + static_cast<std::uint64_t>(std::countr_zero(present));
      if (page < from) continue;
      if (!whole_below(page)) return;
      if (!visit(page, unpack(block->second.packed[i], block->second.base))) return;
    }
  }
  for (; whole != whole_.end(); ++whole)
    if (!visit(whole->first, whole->second)) return;
}

}  // namespace qv::pool
