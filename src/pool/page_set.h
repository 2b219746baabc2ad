#pragma once
// PageSet: a set of page numbers kept as one bit a page, in blocks of 16384
// pages made when one of their pages first joins. A transaction that touches
// every page of a large file keeps 2 KiB for each 16384 of them, whatever
// the order it touches them in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace qv::pool {

class PageSet {
 public:
  void insert(std::uint64_t page);
  void erase(std::uint64_t page);
  bool contains(std::uint64_t page) const;
  // The smallest page of the set at or above `page`.
  std::optional<std::uint64_t> next_from(std::uint64_t page) const;
  bool empty() const { return blocks_.empty(); }
  void clear() { blocks_.clear(); }

 private:
  static constexpr std::uint64_t kPagesPerBlock = 16384;
  static constexpr std::size_t kWords = kPagesPerBlock / 64;
  struct Block {
    std::array<std::uint64_t, kWords> words{};
    std::size_t count = 0;  // pages of the block in the set
  };

  std::map<std::uint64_t, std::unique_ptr<Block>> blocks_;  // by page / kPagesPerBlock
};

}  // namespace qv::pool
