#include "pool/interior.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "base/buffer.h"
#include "pool/page.h"

namespace qv::pool {

namespace interior {

int compare_keys(ByteSpan a, ByteSpan b) {
  const std::size_t common = std::min(a.size(), b.size());
  if (common != 0) {
    const int c = std::memcmp(a.data(), b.data(), common);
    if (c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

Result<void> write_swip(MutByteSpan page, std::uint64_t offset, std::uint64_t value) {
  return page::write_u64(page, offset, value);
}

Result<std::vector<std::size_t>> swip_offsets_of(ByteSpan page) {
  QV_TRY(auto kind, page::kind_of(page));
  if (kind != PageKind::Interior) return std::vector<std::size_t>{};
  if (page.size() <= kCountOffset + 1) return fail(page::ends_before(kCountOffset));
  const std::size_t n = bytes::load_le(page.data() + kCountOffset, 2);
  if (page.size() < directory_size(n)) return fail(page::corrupt("an interior page claims more slots than it holds"));
  std::vector<std::size_t> offsets;
  offsets.reserve(n + 1);
  for (std::size_t i = 0; i <= n; ++i) offsets.push_back(child_offset(i, n));
  return offsets;
}

}  // namespace interior

namespace {

// The first eight bytes, zero-padded, as a big-endian number: an order-preserving summary of a key.
std::uint64_t prefix(ByteSpan key) {
  std::uint64_t word = 0;
  if (!key.empty()) std::memcpy(&word, key.data(), std::min<std::size_t>(key.size(), 8));
  if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
  return word;
}

}  // namespace

Result<InteriorRef> InteriorRef::parse(ByteSpan page) {
  if (page.size() < 48) return fail(page::corrupt("an interior page is shorter than its own header"));
  QV_TRY(auto kind, page::kind_of(page));
  if (kind != PageKind::Interior) return fail(page::corrupt("page is not an interior page"));
  const std::size_t n = bytes::load_le(page.data() + interior::kCountOffset, 2);
  const std::size_t directory = interior::directory_size(n);
  if (page.size() < directory) {
    return fail(page::corrupt("an interior page claims " + std::to_string(n) + " slots, which do not fit in " +
                              std::to_string(page.size()) + " bytes"));
  }
  const std::size_t heap = bytes::load_le(page.data() + interior::kHeapStartOffset, 4);
  if (heap > page.size() || heap < directory) {
    return fail(page::corrupt("an interior page's heap starts at " + std::to_string(heap) + ", outside " +
                              std::to_string(directory) + ".." + std::to_string(page.size())));
  }
  return InteriorRef(page, n, heap);
}

std::uint16_t InteriorRef::level() const { return page::level_of(page_).value_or(0); }
std::uint16_t InteriorRef::key_columns() const { return page::read_u16(page_, interior::kKeyColumnsOffset).value_or(0); }

Result<ByteSpan> InteriorRef::key(std::size_t i) const {
  if (i >= n_) return fail(page::misuse("interior slot " + std::to_string(i) + " does not exist"));
  // parse() checked that the whole directory lies inside the page.
  const std::uint8_t* slot = page_.data() + interior::kSlotsOffset + interior::kSlotSize * i;
  const std::uint64_t offset = bytes::load_le(slot, 4);
  const std::uint64_t length = bytes::load_le(slot + 4, 4);
  if (offset < heap_) {
    return fail(page::corrupt("interior key " + std::to_string(i) + " starts at " + std::to_string(offset) +
                              ", before the heap"));
  }
  if (offset + length > page_.size()) {
    return fail(page::corrupt("interior key " + std::to_string(i) + " runs past the page"));
  }
  return page_.subspan(offset, length);
}

Result<std::size_t> InteriorRef::swip_offset(std::size_t i) const {
  if (i > n_) return fail(page::misuse("interior child " + std::to_string(i) + " does not exist"));
  return interior::child_offset(i, n_);
}

std::vector<std::size_t> InteriorRef::swip_offsets() const {
  std::vector<std::size_t> offsets;
  offsets.reserve(n_ + 1);
  for (std::size_t i = 0; i <= n_; ++i) offsets.push_back(interior::child_offset(i, n_));
  return offsets;
}

Result<std::uint64_t> InteriorRef::swip(std::size_t i) const {
  QV_TRY(auto offset, swip_offset(i));
  return page::read_u64(page_, offset);
}

Result<std::uint64_t> InteriorRef::rightmost() const { return swip(n_); }

Result<void> InteriorRef::validate() const {
  if (n_ == 0) return {};
  QV_TRY(ByteSpan previous, key(0));
  for (std::size_t i = 1; i < n_; ++i) {
    QV_TRY(ByteSpan current, key(i));
    if (interior::compare_keys(current, previous) <= 0) {
      return fail(page::corrupt("interior slot " + std::to_string(i) + " does not follow the one before it"));
    }
    previous = current;
  }
  return {};
}

Result<ChildLookup> InteriorRef::child_for(ByteSpan search_key) const {
  std::size_t lo = 0;
  if (n_ != 0) {
    std::size_t hi = n_;
    // The prefixes only steer interpolation, which small ranges and spent probes never use.
    std::uint64_t low = 0, high = 0, target = 0;
    int probes = 0;
    auto interpolating = [&] { return probes <= 3 && hi - lo > 16; };
    QV_TRY(ByteSpan first, key(0));
    QV_TRY(ByteSpan last, key(n_ - 1));
    if (interpolating()) {
      low = prefix(first);
      high = prefix(last);
      target = prefix(search_key);
    }
    for (;;) {
      std::size_t mid;
      if (!interpolating()) {
        mid = lo + (hi - lo) / 2;
      } else {
        ++probes;
        if (low < target && low < high) {
          if (target < high) {
            const std::size_t span = hi - lo - 1;
            const unsigned __int128 scaled =
                static_cast<unsigned __int128>(target - low) * span / static_cast<unsigned __int128>(high - low);
            mid = lo + static_cast<std::size_t>(std::min<unsigned __int128>(span, scaled));
          } else {
            mid = hi - 1;
          }
        } else {
          mid = lo;
        }
      }
      QV_TRY(ByteSpan separator, key(mid));
      if (interior::compare_keys(separator, search_key) <= 0) {
        lo = mid + 1;
        if (lo >= hi) break;
        if (interpolating()) low = prefix(separator);
      } else {
        if (lo >= mid) break;
        hi = mid;
        if (interpolating()) high = prefix(separator);
      }
    }
  }
  const std::size_t offset = interior::child_offset(lo, n_);
  return ChildLookup{lo, bytes::load_le(page_.data() + offset, 8), offset};
}

Result<InteriorBuilder> InteriorBuilder::make(std::uint64_t page_size, std::uint64_t tree_id, std::uint16_t level) {
  if (page_size <= 64) {
    return fail(page::misuse("a page of " + std::to_string(page_size) + " bytes cannot hold an interior page"));
  }
  if (level == 0) return fail(page::misuse("an interior page is above level 0"));
  return InteriorBuilder(page_size, tree_id, level);
}

namespace {

// 48 + 16n + the separators' lengths, saturating.
std::uint64_t needed_bytes(std::span<const ByteSpan> separators) {
  std::uint64_t total = interior::directory_size(separators.size());
  for (ByteSpan s : separators) {
    if (total > UINT64_MAX - s.size()) return UINT64_MAX;
    total += s.size();
  }
  return total;
}

}  // namespace

bool InteriorBuilder::fits(std::span<const ByteSpan> separators) const {
  return needed_bytes(separators) <= page_size_;
}

Result<ByteVec> InteriorBuilder::build(std::span<const ByteSpan> separators,
                                       std::span<const std::uint64_t> children) const {
  const std::size_t n = separators.size();
  const std::size_t a = children.size();
  if (a != n + 1) {
    return fail(page::misuse(std::to_string(a) + " children need " + std::to_string(a == 0 ? 0 : a - 1) +
                             " separators, not " + std::to_string(n)));
  }
  // The count is a 16-bit field: more separators than it can name would not read back.
  if (!fits(separators) || n > UINT16_MAX) {
    return fail(page::misuse("the separators do not fit in one interior page"));
  }
  QV_TRY(ByteVec image, buffer::try_zeroed(page_size_));
  MutByteSpan page(image);
  QV_TRY_VOID(page::write_common(page, PageKind::Interior, level_, tree_id_));
  QV_TRY_VOID(page::write_u16(page, interior::kCountOffset, static_cast<std::uint16_t>(n)));
  QV_TRY_VOID(page::write_u16(page, interior::kKeyColumnsOffset, 0));
  const std::uint64_t directory = interior::directory_size(n);
  std::uint64_t position = page_size_;
  for (std::size_t i = 0; i < n; ++i) {
    const ByteSpan key = separators[i];
    if (position < directory + key.size() || position - key.size() > UINT32_MAX) {
      return fail(page::misuse("an interior key did not fit after all"));
    }
    position -= key.size();
    if (!key.empty()) std::memcpy(image.data() + position, key.data(), key.size());
    const std::size_t slot = interior::kSlotsOffset + interior::kSlotSize * i;
    QV_TRY_VOID(page::write_u32(page, slot, static_cast<std::uint32_t>(position)));
    QV_TRY_VOID(page::write_u32(page, slot + 4, static_cast<std::uint32_t>(key.size())));
  }
  QV_TRY_VOID(page::write_u32(page, interior::kHeapStartOffset,
                              static_cast<std::uint32_t>(std::min<std::uint64_t>(position, UINT32_MAX))));
  for (std::size_t i = 0; i <= n; ++i) {
    QV_TRY_VOID(page::write_u64(page, interior::child_offset(i, n), children[i]));
  }
  return image;
}

Result<std::optional<ByteVec>> InteriorBuilder::insert(ByteSpan page, std::size_t index, ByteSpan separator,
                                                       std::uint64_t right) const {
  QV_TRY(InteriorRef ref, InteriorRef::parse(page));
  const std::size_t n = ref.count();
  if (page.size() != page_size_ || index > n || n + 1 > UINT16_MAX) return std::optional<ByteVec>();
  // The keys as build packs them: key i just below key i - 1, the first at the page's end.
  std::uint64_t position = page_size_;
  std::uint64_t split = page_size_;  // where the keys before `index` end
  for (std::size_t i = 0; i < n; ++i) {
    if (i == index) split = position;
    const std::size_t slot = interior::kSlotsOffset + interior::kSlotSize * i;
    const std::uint64_t offset = bytes::load_le(page.data() + slot, 4);
    const std::uint64_t length = bytes::load_le(page.data() + slot + 4, 4);
    if (length > position || offset != position - length) return std::optional<ByteVec>();
    position -= length;
  }
  if (index == n) split = position;
  if (bytes::load_le(page.data() + interior::kHeapStartOffset, 4) != std::min<std::uint64_t>(position, UINT32_MAX))
    return std::optional<ByteVec>();
  const std::uint64_t s = separator.size();
  const std::uint64_t directory = interior::directory_size(n + 1);
  if (position < s || position - s < directory) return std::optional<ByteVec>();
  QV_TRY(ByteVec image, buffer::try_zeroed(page_size_));
  MutByteSpan out(image);
  QV_TRY_VOID(page::write_common(out, PageKind::Interior, level_, tree_id_));
  QV_TRY_VOID(page::write_u16(out, interior::kCountOffset, static_cast<std::uint16_t>(n + 1)));
  QV_TRY_VOID(page::write_u16(out, interior::kKeyColumnsOffset, 0));
  QV_TRY_VOID(page::write_u32(out, interior::kHeapStartOffset, static_cast<std::uint32_t>(position - s)));
  // The heap: the keys before `index` stay, the new key goes below them, the rest move down by its length.
  std::memcpy(image.data() + split, page.data() + split, page_size_ - split);
  if (s != 0) std::memcpy(image.data() + split - s, separator.data(), s);
  std::memcpy(image.data() + position - s, page.data() + position, split - position);
  // The directory: a slot (offset, length, child) per separator, the rightmost child after them.
  for (std::size_t i = 0; i <= n; ++i) {
    const std::size_t from = interior::kSlotsOffset + interior::kSlotSize * i;
    const std::size_t to = from + (i < index ? 0 : interior::kSlotSize);
    if (i < n) {
      const std::uint64_t offset = bytes::load_le(page.data() + from, 4);
      bytes::store_le(image.data() + to, 4, i < index ? offset : offset - s);
      std::memcpy(image.data() + to + 4, page.data() + from + 4, 4);
    }
    // Child i keeps its index up to `index`; the rest move one on.
    const std::size_t child_to = interior::child_offset(i <= index ? i : i + 1, n + 1);
    std::memcpy(image.data() + child_to, page.data() + interior::child_offset(i, n), 8);
  }
  const std::size_t slot = interior::kSlotsOffset + interior::kSlotSize * index;
  bytes::store_le(image.data() + slot, 4, split - s);
  bytes::store_le(image.data() + slot + 4, 4, s);
  bytes::store_le(image.data() + interior::child_offset(index + 1, n + 1), 8, right);
  return std::optional<ByteVec>(std::move(image));
}

}  // namespace qv::pool
