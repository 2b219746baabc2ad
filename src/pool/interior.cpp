/*
 * Reads, searches and builds interior pages, in which n sorted separators route a key to one of n
 * + 1 children. A directory of slots (key offset, key length, child) grows up from the header, and
 * the key bytes lie in a heap packed down from the page's end. InteriorRef::parse checks the
 * directory and heap bounds once, and the accessors rely on that while checking the key's own slot
 * at each read. Lookups compare eight-byte key prefixes as numbers before they touch the rest of a
 * key. InteriorBuilder makes whole new images, either from lists or by adding one separator to an
 * existing page, and leaves its input unchanged.
 */
#include "pool/interior.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "base/buffer.h"
#include "pool/page.h"

namespace qv::pool {

namespace interior {

// Orders by unsigned bytes, and a key that is a prefix of another comes first: "ab" < "abc" < "b".
// The empty case skips memcmp, which must not be given a null pointer even for zero bytes.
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

// A page of another kind yields an empty list rather than an error, so pages of mixed kinds can be
// passed in. The heap is not looked at here, unlike in InteriorRef::parse.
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

// A little-endian field of the page read in one load.
template <class Word>
Word load_le_word(const std::uint8_t* p) {
  Word word;
  // Copied rather than dereferenced, because a field in a page need not be aligned for its type.
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}
std::uint64_t load_u64_le(const std::uint8_t* p) { return load_le_word<std::uint64_t>(p); }

// The first eight bytes of a key, zero-padded, as a big-endian number: an
// order-preserving summary of it. `end` is where the bytes the key lies in
// end: a key with eight bytes after its start there is read in one load.
inline std::uint64_t prefix_word(ByteSpan key, const std::uint8_t* end) {
  const std::size_t n = key.size();
  std::uint64_t word = 0;
  // The load may take in bytes that follow the key, as long as they lie before `end`; the mask
  // below clears them again.
  if (n >= 8 || end - key.data() >= 8) {
    std::memcpy(&word, key.data(), 8);
  } else if (n != 0) {
    std::memcpy(&word, key.data(), n);
  }
  if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
  // A three-byte key keeps its top 24 bits: the mask is shifted by 8 x 5 = 40, so "abc" becomes
  // 0x6162630000000000. The empty key is handled apart because a shift by 64 is undefined.
  if (n < 8) word = n == 0 ? 0 : word & (~std::uint64_t{0} << (8 * (8 - n)));
  return word;
}

std::uint64_t prefix(ByteSpan key) { return prefix_word(key, key.data() + key.size()); }

// compare_keys of two keys whose prefix words are given: the words decide
// unless they are equal, then the bytes past the eighth and the lengths.
inline int compare_with_words(ByteSpan a, std::uint64_t a_word, ByteSpan b, std::uint64_t b_word) {
  if (a_word != b_word) return a_word < b_word ? -1 : 1;
  const std::size_t common = std::min(a.size(), b.size());
  if (common > 8) {
    const int c = std::memcmp(a.data() + 8, b.data() + 8, common - 8);
    if (c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// a * b / c (c > 0), saturating: in 64 bits when the product fits, as nearly always.
std::uint64_t scaled(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product / c;
  const unsigned __int128 q = static_cast<unsigned __int128>(a) * b / c;
  return q > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(q);
}

}  // namespace

// Once this succeeds, the count, the whole directory and the heap start are within the page.
// Separators are not read here: key() and child_for check a slot when they use it, and validate
// checks the order.
Result<InteriorRef> InteriorRef::parse(ByteSpan page) {
  if (page.size() < 48) return fail(page::corrupt("an interior page is shorter than its own header"));
  if (page[page::kKindOffset] != page_kind::code(PageKind::Interior)) {
    // Called for its error: a kind byte that cannot be read as a kind is reported as such, and a
    // valid but different kind gets the message below.
    QV_TRY(auto kind, page::kind_of(page));
    (void)kind;
    return fail(page::corrupt("page is not an interior page"));
  }
  const std::size_t n = load_le_word<std::uint16_t>(page.data() + interior::kCountOffset);
  const std::size_t directory = interior::directory_size(n);
  if (page.size() < directory) {
    return fail(page::corrupt("an interior page claims " + std::to_string(n) + " slots, which do not fit in " +
                              std::to_string(page.size()) + " bytes"));
  }
  const std::size_t heap = load_le_word<std::uint32_t>(page.data() + interior::kHeapStartOffset);
  // A heap start equal to the page size is accepted, which is what a page without separators or
  // with only empty ones has.
  if (heap > page.size() || heap < directory) {
    return fail(page::corrupt("an interior page's heap starts at " + std::to_string(heap) + ", outside " +
                              std::to_string(directory) + ".." + std::to_string(page.size())));
  }
  return InteriorRef(page, n, heap);
}

// A failed read gives 0, a level that InteriorBuilder::make refuses.
std::uint16_t InteriorRef::level() const { return page::level_of(page_).value_or(0); }
std::uint16_t InteriorRef::key_columns() const { return page::read_u16(page_, interior::kKeyColumnsOffset).value_or(0); }

// The span points into the page and is good only while the page's bytes stay in place. A bad index
// is the caller's misuse; a bad slot is corruption.
Result<ByteSpan> InteriorRef::key(std::size_t i) const {
  if (i >= n_) return fail(page::misuse("interior slot " + std::to_string(i) + " does not exist"));
  // parse() checked that the whole directory lies inside the page.
  const std::uint8_t* slot = page_.data() + interior::kSlotsOffset + interior::kSlotSize * i;
  const std::uint64_t offset = load_le_word<std::uint32_t>(slot);
  const std::uint64_t length = load_le_word<std::uint32_t>(slot + 4);
  if (offset < heap_) {
    return fail(page::corrupt("interior key " + std::to_string(i) + " starts at " + std::to_string(offset) +
                              ", before the heap"));
  }
  // Both values come from 32-bit fields, so their sum cannot overflow 64 bits.
  if (offset + length > page_.size()) {
    return fail(page::corrupt("interior key " + std::to_string(i) + " runs past the page"));
  }
  return page_.subspan(offset, length);
}

Result<std::size_t> InteriorRef::swip_offset(std::size_t i) const {
  // i == n_ is allowed, as there is one more child than separators.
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

// Separators must rise strictly, so a duplicate is refused too. A single separator still has its
// bounds checked by key(0).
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

DbError InteriorRef::separator_error(std::size_t i) const {
  // Reads the slot again through key() to get the exact reason the search's short test turned it
  // down.
  Result<ByteSpan> read = key(i);
  if (!read) return std::move(read).error();
  return page::corrupt("interior key " + std::to_string(i) + " cannot be read");
}

// Finds the number of separators that are <= the search key, which is the child's index. With
// separators 10, 20 and 30, key 5 goes to child 0, key 20 to child 2 and key 30 to child 3, the
// rightmost. The search assumes sorted separators and does not test for it.
Result<ChildLookup> InteriorRef::child_for(ByteSpan search_key) const {
  std::size_t lo = 0;
  if (n_ != 0) {
    const std::uint8_t* const page_end = page_.data() + page_.size();
    const std::uint8_t* const slots = page_.data() + interior::kSlotsOffset;
    // Separator i and its prefix word when its slot names bytes inside the
    // heap (as key() requires); parse() checked that the directory lies inside the page.
    auto separator = [&](std::size_t i, ByteSpan& bytes, std::uint64_t& word) {
      // One load takes both fields of the slot: the offset in the low half, the length in the high
      // half.
      const std::uint64_t slot = load_u64_le(slots + interior::kSlotSize * i);
      const std::uint64_t offset = slot & 0xFFFFFFFF;
      const std::uint64_t length = slot >> 32;
      if (offset < heap_ || offset + length > page_.size()) return false;
      bytes = ByteSpan(page_.data() + offset, length);
      word = prefix_word(bytes, page_end);
      return true;
    };
    std::size_t hi = n_;
    // The prefixes only steer interpolation, which small ranges and spent probes never use.
    int probes = 0;
    // At most four probes interpolate. After them, or once 16 or fewer separators are left, the
    // search halves the range, so badly spread keys cannot make it linear.
    auto interpolating = [&] { return probes <= 3 && hi - lo > 16; };
    ByteSpan first, last;
    std::uint64_t low = 0, high = 0;
    // The two end separators supply the first bounds for interpolation, so damage in either slot
    // fails every lookup on the page.
    if (!separator(0, first, low)) return fail(separator_error(0));
    if (!separator(n_ - 1, last, high)) return fail(separator_error(n_ - 1));
    // Uses the search key's own end, as nothing is known about the bytes behind it.
    const std::uint64_t target = prefix(search_key);
    // Separators before `lo` are <= the key and those from `hi` on are greater. Each round either
    // narrows the range or leaves with `lo` as the answer.
    for (;;) {
      std::size_t mid;
      if (!interpolating()) {
        mid = lo + (hi - lo) / 2;
      } else {
        ++probes;
        // These tests also keep the subtractions below from wrapping and the divisor above zero,
        // even on a page whose separators are out of order.
        if (low < target && low < high) {
          if (target < high) {
            const std::size_t span = hi - lo - 1;
            // With lo 0, hi 101, low 1000, high 2000 and target 1250, the span is 100 and the
            // probe lands on 25. The cap keeps `mid` below `hi`.
            mid = lo + static_cast<std::size_t>(std::min<std::uint64_t>(span, scaled(target - low, span, high - low)));
          } else {
            mid = hi - 1;
          }
        } else {
          mid = lo;
        }
      }
      ByteSpan bytes;
      std::uint64_t word = 0;
      if (!separator(mid, bytes, word)) return fail(separator_error(mid));
      if (compare_with_words(bytes, word, search_key, target) <= 0) {
        lo = mid + 1;
        if (lo >= hi) break;
        low = word;
      } else {
        // Here mid equals lo: that separator is greater than the key and the ones before it are
        // not, so the place is found.
        if (lo >= mid) break;
        hi = mid;
        high = word;
      }
    }
  }
  // Without separators `lo` is still 0, which names the single child. The offset is returned
  // beside the value in the form write_swip takes.
  const std::size_t offset = interior::child_offset(lo, n_);
  return ChildLookup{lo, load_u64_le(page_.data() + offset), offset};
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
    // Tested before adding, so a sum too large for 64 bits cannot wrap to a small one that seems
    // to fit.
    if (total > UINT64_MAX - s.size()) return UINT64_MAX;
    total += s.size();
  }
  return total;
}

}  // namespace

// Counts bytes only; the limit of 65535 separators is tested by build and insert.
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
  // Keys are packed downward in order: in a 4096-byte page, keys of 10 and 6 bytes start at 4086
  // and 4080. insert depends on this exact layout.
  std::uint64_t position = page_size_;
  for (std::size_t i = 0; i < n; ++i) {
    const ByteSpan key = separators[i];
    // The first test keeps the subtraction from wrapping and the key clear of the directory; the
    // second keeps the offset within its 32-bit field.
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

// Adds a separator at `index` with `right` as the child after it, while child `index` stays on its
// left. Separators 10, 30 with children a, b, c, given 20 and r at index 1, become 10, 20, 30 with
// a, b, r, c. Nothing is returned when there is no room or the page is not packed as build packs
// it; a page that does not parse is an error. Level and tree id come from the builder, not from
// the page.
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
    // A gap, an overlap or another key order in the heap ends the attempt, because the block
    // copies below move the keys as one piece.
    if (length > position || offset != position - length) return std::optional<ByteVec>();
    position -= length;
  }
  if (index == n) split = position;
  // The heap must also start right at the last key, with no spare bytes below it.
  if (bytes::load_le(page.data() + interior::kHeapStartOffset, 4) != std::min<std::uint64_t>(position, UINT32_MAX))
    return std::optional<ByteVec>();
  const std::uint64_t s = separator.size();
  const std::uint64_t directory = interior::directory_size(n + 1);
  // The directory is sized for n + 1, since the new slot needs room as well as the key.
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
  // With keys at 4086 and 4080, index 1 and a new key of 4 bytes, split is 4086 and position 4080:
  // the new key goes to 4082 and the six bytes from 4080 move to 4076.
  std::memcpy(image.data() + position - s, page.data() + position, split - position);
  // The directory: a slot (offset, length, child) per separator, the rightmost child after them.
  for (std::size_t i = 0; i <= n; ++i) {
    const std::size_t from = interior::kSlotsOffset + interior::kSlotSize * i;
    const std::size_t to = from + (i < index ? 0 : interior::kSlotSize);
    // The loop runs to n for the rightmost child, which has no key offset or length to copy.
    if (i < n) {
      const std::uint64_t offset = bytes::load_le(page.data() + from, 4);
      // Keys from `index` on moved down by s in the heap, so their offsets drop by the same
      // amount.
      bytes::store_le(image.data() + to, 4, i < index ? offset : offset - s);
      std::memcpy(image.data() + to + 4, page.data() + from + 4, 4);
    }
    // Child i keeps its index up to `index`; the rest move one on.
    const std::size_t child_to = interior::child_offset(i <= index ? i : i + 1, n + 1);
    std::memcpy(image.data() + child_to, page.data() + interior::child_offset(i, n), 8);
  }
  const std::size_t slot = interior::kSlotsOffset + interior::kSlotSize * index;
  // Written after the loop, which leaves slot `index` without a key and child `index` + 1 unset.
  bytes::store_le(image.data() + slot, 4, split - s);
  bytes::store_le(image.data() + slot + 4, 4, s);
  bytes::store_le(image.data() + interior::child_offset(index + 1, n + 1), 8, right);
  return std::optional<ByteVec>(std::move(image));
}

}  // namespace qv::pool
