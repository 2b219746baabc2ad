/*
 * Writes into each installed image the little-endian stamp that page_lsn later reads back, so a
 * page's replay state lives in its own bytes.
 */
#include "wal/testing/page_redo.h"

#include <algorithm>
#include <string>
#include <variant>

namespace qv::wal::testing {

Result<std::optional<std::uint64_t>> PageRedo::page_lsn(std::uint64_t page) {
  // Checked before the map, so a damaged page fails even if it has bytes there.
  if (damaged.contains(page))
    return fail(DbError::detailed(code::kCorrupt, "page " + std::to_string(page) + " is damaged"));
  auto it = pages.find(page);
  // The size test also keeps the eight-byte load in bounds.
  if (it == pages.end() || it->second.size() < 8) return std::nullopt;
  return bytes::load_le(it->second.data(), 8);
}

Result<void> PageRedo::redo(const Record& record, const std::vector<bool>& needs) {
  if (const auto* image = std::get_if<PageImage>(&record.body)) {
    if (needs.empty() || !needs[0]) return {};
    ByteVec bytes(image->image.begin(), image->image.end());
    if (bytes.size() >= 8) bytes::store_le(bytes.data(), 8, record.lsn);
    pages[image->page] = std::move(bytes);
    damaged.erase(image->page);
    return {};
  }
  if (record.pages().count != 0)
    return fail(DbError::detailed(code::kMisuse, "the page-image target cannot replay row records"));
  ++pageless;
  return {};
}

ByteVec page_of(std::uint8_t fill, std::size_t size) {
  // At least eight bytes, so the stamp fits: size 3 gives eight zeros and no fill.
  ByteVec bytes(std::max<std::size_t>(size, 8), fill);
  std::fill_n(bytes.begin(), 8, 0);
  return bytes;
}

}  // namespace qv::wal::testing
