#pragma once
// FreeMap: the page-allocation bitmap, one bit per page (set = allocated),
// kept in a chain of free-map pages whose head the meta record names.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace qv::pool {

class Pool;

class FreeMap {
 public:
  FreeMap() = default;
  // No chain pages yet: every page counts as allocated until the map grows.
  static FreeMap empty(std::uint64_t page_size, std::vector<std::uint64_t> reserved);

  // Bits one chain page holds: (page size - 32) x 8.
  std::uint64_t bits_per_page() const;
  std::uint64_t capacity() const;

  // True also for a page past the map's end, which cannot be handed out.
  bool is_allocated(std::uint64_t page) const;
  // Whether the map holds a bit for the page.
  bool covers(std::uint64_t page) const { return locate(page).has_value(); }
  bool is_reserved(std::uint64_t page) const;
  std::uint64_t free_count() const;
  std::uint64_t free_count_below(std::uint64_t n) const;
  Result<void> allocate_at(std::uint64_t page);
  Result<void> free(std::uint64_t page);
  // The refusal free would give for the page, without freeing it.
  Result<void> may_free(std::uint64_t page) const;
  struct Run {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
  };
  // The first page of n consecutive free pages from the hint upward, now allocated; none when there is no room.
  Result<std::optional<std::uint64_t>> allocate_run(std::uint64_t n);
  // The first run of at least `least` free pages from the hint upward, taken
  // on while the pages after it are free, up to `most` pages; none when there is no room.
  Result<std::optional<Run>> allocate_run_up_to(std::uint64_t least, std::uint64_t most);
  // The first page from `start` on at which n pages hold no reserved page.
  std::uint64_t clear_of_reserved(std::uint64_t start, std::uint64_t n) const;
  // Appends chain pages at `end` (advanced in place) until the capacity covers max(target, end).
  Result<std::vector<std::uint64_t>> ensure(std::uint64_t target, std::uint64_t& end);
  Result<void> push_page(std::uint64_t page, ByteVec image);
  FreeMap reserving(std::vector<std::uint64_t> reserved) &&;

  const std::vector<std::pair<std::uint64_t, ByteVec>>& pages() const { return pages_; }
  const std::vector<std::uint64_t>& reserved() const { return reserved_; }
  std::uint64_t page_size() const { return page_size_; }
  std::uint64_t hint() const { return hint_; }
  // The first chain page, 0 when there is none.
  std::uint64_t head() const { return pages_.empty() ? 0 : pages_.front().first; }

 private:
  // Chain page index and byte of a page's bit, when the image holds it.
  std::optional<std::pair<std::size_t, std::size_t>> locate(std::uint64_t page) const;
  Result<void> set_bit(std::uint64_t page, bool value);

  std::vector<std::pair<std::uint64_t, ByteVec>> pages_;
  std::vector<std::uint64_t> reserved_;
  std::uint64_t page_size_ = 0;
  std::uint64_t hint_ = 0;
};

namespace free_map {
// Reads the chain from `head` through the pool; damage and loops are CORRUPT.
Result<FreeMap> load(Pool& pool, std::uint64_t head);
}  // namespace free_map

}  // namespace qv::pool
