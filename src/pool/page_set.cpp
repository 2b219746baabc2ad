/*
 * Splits a page number into a block key, a word and a bit, and keeps in each block a count of its
 * set bits. Insertion and removal change the count just when a bit really flips, so a block can be
 * dropped when its last page leaves. The map's key order lets the search for the next page walk
 * upward.
 */
#include "pool/page_set.h"

#include <bit>

namespace qv::pool {

void PageSet::insert(std::uint64_t page) {
  std::unique_ptr<Block>& block = blocks_[page / kPagesPerBlock];
  if (!block) block = std::make_unique<Block>();
  // Page 16450 falls in block 1 at position 66, which is word 1, bit 2.
  const std::uint64_t at = page % kPagesPerBlock;
  std::uint64_t& word = block->words[at / 64];
  const std::uint64_t bit = std::uint64_t{1} << (at % 64);
  if (word & bit) return;
  word |= bit;
  ++block->count;
}

void PageSet::erase(std::uint64_t page) {
  const auto found = blocks_.find(page / kPagesPerBlock);
  if (found == blocks_.end()) return;
  Block& block = *found->second;
  const std::uint64_t at = page % kPagesPerBlock;
  std::uint64_t& word = block.words[at / 64];
  const std::uint64_t bit = std::uint64_t{1} << (at % 64);
  if (!(word & bit)) return;
  word &= ~bit;
  // An emptied block goes, so that an empty set holds nothing.
  if (--block.count == 0) blocks_.erase(found);
}

bool PageSet::contains(std::uint64_t page) const {
  const auto found = blocks_.find(page / kPagesPerBlock);
  if (found == blocks_.end()) return false;
  const std::uint64_t at = page % kPagesPerBlock;
  return (found->second->words[at / 64] >> (at % 64)) & 1;
}

std::optional<std::uint64_t> PageSet::next_from(std::uint64_t page) const {
  for (auto it = blocks_.lower_bound(page / kPagesPerBlock); it != blocks_.end(); ++it) {
    const std::uint64_t first = it->first * kPagesPerBlock;
    const std::uint64_t from = page > first ? page - first : 0;
    for (std::size_t w = from / 64; w < kWords; ++w) {
      std::uint64_t bits = it->second->words[w];
      // Hides the bits below the starting position, in the first word searched. Later blocks start
      // at 0, where the mask keeps everything.
      if (w == from / 64) bits &= ~std::uint64_t{0} << (from % 64);
      if (bits) return first + w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
    }
  }
  return std::nullopt;
}

}  // namespace qv::pool
