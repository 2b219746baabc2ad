#pragma once
// The page size of SQLite-format files and the geometry of pages in a file.

#include <cstdint>

#include "base/ids.h"
#include "base/result.h"

namespace qv {
namespace base {

class PageSize {
 public:
  // A power of two from 512 to 65536.
  static Result<PageSize> make(std::uint32_t size);
  // The 16-bit field of the file header, in which 1 stands for 65536.
  static Result<PageSize> from_encoded(std::uint16_t encoded);

  constexpr std::uint32_t get() const { return size_; }
  // Page size less the reserved bytes at the end of each page; at least 480.
  Result<std::uint32_t> usable(std::uint8_t reserved) const;

  friend constexpr bool operator==(PageSize, PageSize) = default;

 private:
  explicit constexpr PageSize(std::uint32_t size) : size_(size) {}
  std::uint32_t size_;
};

}  // namespace base

namespace page {

std::uint32_t page_count(std::uint32_t page_size, std::uint64_t byte_length);
std::uint64_t page_offset(std::uint32_t page_size, PageId page);
Result<std::uint64_t> offset_within_page(std::uint32_t page_size, PageId page, std::uint32_t offset);
std::uint64_t file_size(std::uint32_t page_size, std::uint32_t page_count);

}  // namespace page
}  // namespace qv
