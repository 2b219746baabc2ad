/*
 * Maps page numbers to spill entries in little memory. Neighbouring pages share a block, which
 * holds a presence bitmask, a base lsn and a dense array of packed entries in page order; an entry
 * that cannot be packed is kept unpacked in whole_. A page lives in at most one of the two, which
 * put maintains by erasing the other form, and size_ counts both. A block's base is fixed by the
 * entry that creates it and lasts until the block's last entry is erased.
 */
#include "pool/spill_map.h"

#include <algorithm>
#include <bit>

namespace qv::pool {

SpillMap::SpillMap(std::uint64_t page_size) : page_size_(std::max<std::uint64_t>(page_size, 1)) {}

std::optional<SpillMap::Packed> SpillMap::pack(const SpillEntry& entry, std::uint64_t base) const {
  // The offset must be a whole number of slots. With 4096-byte pages and base 1000, offset 8192,
  // page_lsn 1500 and dirty_from 1200 pack as slot 2 and distances 500 and 200.
  if (entry.offset % page_size_ != 0 || entry.offset / page_size_ >= kNoSlot) return std::nullopt;
  auto distance = [&](std::uint64_t lsn) -> std::optional<std::uint32_t> {
    if (lsn == kNoLsn) return kNone;
    // kNone stands for kNoLsn, so a real distance that large is refused rather than unpacked later
    // as no lsn. An lsn below the base is refused because the subtraction would wrap.
    if (lsn < base || lsn - base >= kNone) return std::nullopt;
    return static_cast<std::uint32_t>(lsn - base);
  };
  const std::optional<std::uint32_t> page_lsn = distance(entry.page_lsn);
  const std::optional<std::uint32_t> dirty_from = distance(entry.dirty_from);
  if (!page_lsn || !dirty_from) return std::nullopt;
  return Packed{static_cast<std::uint32_t>(entry.offset / page_size_), *page_lsn, *dirty_from};
}

SpillEntry SpillMap::unpack(const Packed& packed, std::uint64_t base) const {
  auto lsn = [&](std::uint32_t distance) { return distance == kNone ? kNoLsn : base + distance; };
  return SpillEntry{packed.slot * page_size_, lsn(packed.dirty_from), lsn(packed.page_lsn)};
}

std::size_t SpillMap::rank(std::uint64_t present, unsigned bit) {
  // Counts the pages present below this bit, which is the entry's index in the packed array: for
  // present 10110 in binary and bit 4, the result is 2.
  return static_cast<std::size_t>(std::popcount(bit == 0 ? 0 : present & ((std::uint64_t{1} << bit) - 1)));
}

std::optional<SpillEntry> SpillMap::find(std::uint64_t page) const {
  if (auto block = blocks_.find(page / kBlockPages); block != blocks_.end()) {
    const unsigned bit = static_cast<unsigned>(page % kBlockPages);
    if (block->second.present >> bit & 1)
      return unpack(block->second.packed[rank(block->second.present, bit)], block->second.base);
  }
  if (auto whole = whole_.find(page); whole != whole_.end()) return whole->second;
  return std::nullopt;
}

void SpillMap::put(std::uint64_t page, const SpillEntry& entry) {
  const unsigned bit = static_cast<unsigned>(page % kBlockPages);
  auto block = blocks_.find(page / kBlockPages);
  if (block == blocks_.end()) {
    // The base sits below the first entry's lsns, so that entries spilled
    // later with somewhat older lsns still pack.
    std::uint64_t low = std::min(entry.page_lsn, entry.dirty_from);
    if (low == kNoLsn) low = 0;
    const std::uint64_t base = low > kBaseMargin ? low - kBaseMargin : 0;
    // If the first entry does not pack even against its own base, no block is made and the entry
    // goes to whole_.
    if (pack(entry, base)) block = blocks_.emplace(page / kBlockPages, Block{0, base, {}}).first;
  }
  const std::optional<Packed> packed = block == blocks_.end() ? std::nullopt : pack(entry, block->second.base);
  if (!packed) {
    // find looks in the block first, so a packed entry left behind would hide the newer one stored
    // in whole_.
    if (erase_packed(page)) --size_;
    if (whole_.insert_or_assign(page, entry).second) ++size_;
    return;
  }
  // The page may have been stored whole earlier; without this it would be counted twice.
  if (whole_.erase(page) != 0) --size_;
  Block& b = block->second;
  const std::size_t at = rank(b.present, bit);
  if (b.present >> bit & 1) {
    b.packed[at] = *packed;
    return;
  }
  // Inserting at the rank keeps the array in bit order. The array and the bitmask must change
  // together, or rank would point at the wrong entries.
  b.packed.insert(b.packed.begin() + static_cast<std::ptrdiff_t>(at), *packed);
  b.present |= std::uint64_t{1} << bit;
  ++size_;
}

std::optional<SpillEntry> SpillMap::erase_packed(std::uint64_t page) {
  auto block = blocks_.find(page / kBlockPages);
  if (block == blocks_.end()) return std::nullopt;
  Block& b = block->second;
  const unsigned bit = static_cast<unsigned>(page % kBlockPages);
  if (!(b.present >> bit & 1)) return std::nullopt;
  const std::size_t at = rank(b.present, bit);
  // Copied out before the array shifts and the block may be erased. The caller adjusts size_,
  // since put also uses this to move a page to whole_.
  const SpillEntry entry = unpack(b.packed[at], b.base);
  b.packed.erase(b.packed.begin() + static_cast<std::ptrdiff_t>(at));
  b.present &= ~(std::uint64_t{1} << bit);
  if (b.present == 0) blocks_.erase(block);
  return entry;
}

std::optional<SpillEntry> SpillMap::erase(std::uint64_t page) {
  std::optional<SpillEntry> entry = erase_packed(page);
  if (!entry) {
    if (auto whole = whole_.find(page); whole != whole_.end()) {
      entry = whole->second;
      whole_.erase(whole);
    }
  }
  if (entry) --size_;
  return entry;
}

void SpillMap::clear() {
  blocks_.clear();
  whole_.clear();
  size_ = 0;
}

std::uint64_t SpillMap::bytes_held() const {
  std::uint64_t bytes = 0;
  // Counts each packed array's capacity rather than its length, but not the maps' own bookkeeping,
  // so the total is an estimate.
  for (const auto& [key, block] : blocks_)
    bytes += sizeof key + sizeof block + block.packed.capacity() * sizeof(Packed);
  return bytes + whole_.size() * (sizeof(std::uint64_t) + sizeof(SpillEntry));
}

}  // namespace qv::pool
