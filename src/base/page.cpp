/*
 * Checks page sizes read from a database file and converts between page numbers, byte offsets and
 * file sizes. A PageSize can only come from the checked factories, whereas the functions in the
 * page namespace take a raw size and leave its validity to the caller.
 */
#include "base/page.h"

#include <algorithm>
#include <bit>

namespace qv {
namespace base {

Result<PageSize> PageSize::make(std::uint32_t size) {
  if (size < 512 || size > 65536) {
    return fail(DbError::detailed(code::kCorrupt, "page size is outside the 512..65536 range"));
  }
  if (!std::has_single_bit(size)) return fail(DbError::detailed(code::kCorrupt, "page size is not a power of two"));
  return PageSize(size);
}

Result<PageSize> PageSize::from_encoded(std::uint16_t encoded) {
  // 65536 does not fit in 16 bits, hence the special code.
  if (encoded == 1) return PageSize(65536);
  return make(encoded);
}

Result<std::uint32_t> PageSize::usable(std::uint8_t reserved) const {
  if (reserved > size_) return fail(DbError::detailed(code::kCorrupt, "reserved region is larger than the page"));
  const std::uint32_t usable = size_ - reserved;
  // A 512-byte page can reserve 32 bytes, leaving 480, but not 33.
  if (usable < 480) {
    return fail(DbError::detailed(code::kCorrupt, "usable page size is below the 480-byte minimum"));
  }
  return usable;
}

}  // namespace base

namespace page {

std::uint32_t page_count(std::uint32_t page_size, std::uint64_t byte_length) {
  if (page_size == 0) return 0;
  // A partial last page is not counted: 10000 bytes at 4096 give 2. The cap keeps the narrowing
  // cast from wrapping.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(byte_length / page_size, 4294967295u));
}

std::uint64_t page_offset(std::uint32_t page_size, PageId page) {
  // Pages count from 1, so page 3 at 4096 starts at 8192; page 0 would wrap around.
  return std::uint64_t{page_size} * (std::uint64_t{page.get()} - 1);
}

Result<std::uint64_t> offset_within_page(std::uint32_t page_size, PageId page, std::uint32_t offset) {
  if (offset >= page_size) return fail(DbError::detailed(code::kCorrupt, "offset reaches past the end of the page"));
  return page_offset(page_size, page) + offset;
}

std::uint64_t file_size(std::uint32_t page_size, std::uint32_t page_count) {
  return std::uint64_t{page_size} * page_count;
}

}  // namespace page
}  // namespace qv
