/*
 * Keeps the bitmap as an ordered chain of page images in memory and finds, marks and frees page
 * numbers in it. A page number splits into a chain position and a bit behind a 32-byte header, so
 * the order of the chain decides which pages an image describes. Searches start at a hint that
 * allocation moves on and free pulls back. The chain grows through ensure, or is read back by
 * free_map::load, which follows the right links. Changes stay in these images; no method here
 * writes them to the file.
 */
#include "pool/freemap.h"

#include <algorithm>
#include <set>

#include "pool/page.h"
#include "pool/pool.h"

namespace qv::pool {

namespace {
using pool_detail::sat_add;
using pool_detail::sat_mul;
DbError corrupt(std::string detail) { return DbError::detailed(code::kCorrupt, std::move(detail)); }
}  // namespace

FreeMap FreeMap::empty(std::uint64_t page_size, std::vector<std::uint64_t> reserved) {
  FreeMap map;
  map.page_size_ = page_size;
  map.reserved_ = std::move(reserved);
  return map;
}

FreeMap FreeMap::reserving(std::vector<std::uint64_t> reserved) && {
  reserved_ = std::move(reserved);
  return std::move(*this);
}

// A page size of 32 or less gives 0, where the subtraction would wrap. 4096 bytes give 4064 x 8 =
// 32512 bits.
std::uint64_t FreeMap::bits_per_page() const { return page_size_ > 32 ? (page_size_ - 32) * 8 : 0; }

std::uint64_t FreeMap::capacity() const { return sat_mul(bits_per_page(), pages_.size()); }

bool FreeMap::is_reserved(std::uint64_t page) const {
  return std::find(reserved_.begin(), reserved_.end(), page) != reserved_.end();
}

// With 4096-byte pages, page 32520 is bit 8 of chain image 1: byte 33, bit 0 within it.
std::optional<std::pair<std::size_t, std::size_t>> FreeMap::locate(std::uint64_t page) const {
  std::uint64_t bits = bits_per_page();
  if (bits == 0 || page >= capacity()) return std::nullopt;
  std::size_t index = static_cast<std::size_t>(page / bits);
  std::uint64_t byte = 32 + (page % bits) / 8;
  if (byte >= pages_[index].second.size()) return std::nullopt;
  return std::make_pair(index, static_cast<std::size_t>(byte));
}

bool FreeMap::is_allocated(std::uint64_t page) const {
  // Asked before the bit, so clearing a reserved page's bit does not make the page available.
  if (is_reserved(page)) return true;
  auto at = locate(page);
  if (!at) return true;
  return (pages_[at->first].second[at->second] >> (page % bits_per_page() % 8)) & 1;
}

std::uint64_t FreeMap::free_count() const { return free_count_below(capacity()); }

std::uint64_t FreeMap::free_count_below(std::uint64_t n) const {
  std::uint64_t end = std::min(n, capacity());
  std::uint64_t count = 0;
  for (std::uint64_t p = 0; p < end; ++p)
    if (!is_allocated(p)) ++count;
  return count;
}

Result<void> FreeMap::set_bit(std::uint64_t page, bool value) {
  auto at = locate(page);
  // is_allocated counts an uncovered page as taken, but a write to it has no bit to change and
  // fails.
  if (!at) return fail(corrupt(pool_detail::fmt("page {} is outside the free map", page)));
  std::uint8_t mask = static_cast<std::uint8_t>(1u << (page % bits_per_page() % 8));
  std::uint8_t& byte = pages_[at->first].second[at->second];
  byte = value ? (byte | mask) : (byte & ~mask);
  return {};
}

Result<void> FreeMap::allocate_at(std::uint64_t page) { return set_bit(page, true); }

Result<void> FreeMap::may_free(std::uint64_t page) const {
  if (page < 2) return fail(corrupt(pool_detail::fmt("page {} is a meta page", page)));
  if (!locate(page)) return fail(corrupt(pool_detail::fmt("page {} is outside the free map", page)));
  return {};
}

Result<void> FreeMap::free(std::uint64_t page) {
  QV_TRY_VOID(may_free(page));
  QV_TRY_VOID(set_bit(page, false));
  // Without this, a page freed below the hint would not be found by the next search.
  hint_ = std::min(hint_, page);
  return {};
}

Result<std::optional<std::uint64_t>> FreeMap::allocate_run(std::uint64_t n) {
  QV_TRY(std::optional<Run> run, allocate_run_up_to(n, n));
  if (!run) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(run->first);
}

// With the hint at 2, least 2, most 4, pages 2 and 4 taken and 5 to 9 free, the search restarts at
// 3, then at 5, takes 5 to 8 and leaves the hint at 9.
Result<std::optional<FreeMap::Run>> FreeMap::allocate_run_up_to(std::uint64_t least, std::uint64_t most) {
  if (least == 0) return std::optional<Run>();
  std::uint64_t cap = capacity();
  std::uint64_t start = std::max<std::uint64_t>(hint_, 2);
  while (true) {
    if (sat_add(start, least) > cap) return std::optional<Run>();
    std::optional<std::uint64_t> stop;
    for (std::uint64_t p = start; p < start + least; ++p) {
      if (is_allocated(p)) {
        stop = p;
        break;
      }
    }
    if (!stop) {
      std::uint64_t count = least;
      while (count < most && start + count < cap && !is_allocated(start + count)) ++count;
      for (std::uint64_t p = start; p < start + count; ++p) QV_TRY_VOID(set_bit(p, true));
      hint_ = start + count;
      return std::optional<Run>(Run{start, count});
    }
    // No run can contain the taken page, so the search resumes just after it.
    start = *stop + 1;
  }
}

std::uint64_t FreeMap::clear_of_reserved(std::uint64_t start, std::uint64_t n) const {
  std::vector<std::uint64_t> sorted = reserved_;
  // Ascending order makes one pass enough. For reserved 7 and 5, start 4 and n 3, page 5 moves
  // start to 6, then 7 moves it to 8.
  std::sort(sorted.begin(), sorted.end());
  for (std::uint64_t r : sorted)
    if (r >= start && r < sat_add(start, n)) start = sat_add(r, 1);
  return start;
}

Result<std::vector<std::uint64_t>> FreeMap::ensure(std::uint64_t target, std::uint64_t& end) {
  std::vector<std::uint64_t> made;
  std::uint64_t bits = bits_per_page();
  // With no bits per page the capacity would stay 0 and the loop below would not end.
  if (bits == 0) return made;
  // Tested afresh each round, since a chain page takes up a page itself and moves `end`.
  while (capacity() < std::max(target, end)) {
    std::uint64_t e = end;
    while (is_reserved(e)) e = sat_add(e, 1);
    std::uint64_t old_capacity = capacity();
    end = sat_add(e, 1);
    ByteVec image(page_size_, 0);
    QV_TRY_VOID(page::write_common(image, PageKind::FreeMap, 0, 0));
    if (!pages_.empty()) QV_TRY_VOID(page::set_right(pages_.back().second, e));
    pages_.emplace_back(e, std::move(image));
    made.push_back(e);
    // Pages below the old capacity keep their bits: a page that was free stays
    // free. Pages the old map did not cover, up to the new end, are taken
    // (they belong to the file already or are the new chain page itself).
    for (std::uint64_t p = old_capacity; p < end; ++p)
      if (locate(p)) QV_TRY_VOID(set_bit(p, true));
    // When `target` exceeds the capacity but `end` does not, the new chain page lies below the old
    // capacity, where the loop above does not reach.
    for (std::uint64_t chain : made)
      if (locate(chain)) QV_TRY_VOID(set_bit(chain, true));
  }
  return made;
}

Result<void> FreeMap::push_page(std::uint64_t page, ByteVec image) {
  // locate divides by one bits_per_page for the whole chain, so images of mixed sizes would
  // misplace bits.
  if (image.size() != page_size_)
    return fail(corrupt(pool_detail::fmt("free-map page {} is {} bytes, not {}", page, image.size(), page_size_)));
  QV_TRY(PageKind kind, page::kind_of(image));
  if (kind != PageKind::FreeMap) return fail(corrupt(pool_detail::fmt("page {} is not a free-map page", page)));
  pages_.emplace_back(page, std::move(image));
  return {};
}

namespace free_map {

Result<FreeMap> load(Pool& pool, std::uint64_t head) {
  FreeMap map = pool.new_free_map();
  std::set<std::uint64_t> visited;
  std::uint64_t count = 0;
  std::uint64_t limit = pool.page_count() == 0 ? 1 : pool.page_count();
  std::uint64_t next = head;
  while (next != 0) {
    if (!visited.insert(next).second)
      return fail(corrupt(
          "a free map chain that does not terminate: it returns to a page it has already                  read"));
    if (++count > limit)
      return fail(corrupt("a free map chain that does not terminate: it is longer than the file has pages"));
    QV_TRY(PageGuard guard, pool.fetch(next));
    ByteVec image(guard.bytes().begin(), guard.bytes().end());
    if (image.size() < 32) return fail(page::ends_before(24));
    // The link is read before the image is moved into the map. A link of 0 ends the chain, and a
    // head of 0 gives a map without chain pages.
    std::uint64_t right = bytes::load_le(image.data() + 24, 8);
    QV_TRY_VOID(map.push_page(next, std::move(image)));
    next = right;
  }
  return map;
}

}  // namespace free_map
}  // namespace qv::pool
