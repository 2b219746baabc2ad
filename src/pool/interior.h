#pragma once
// Interior B-tree pages: n ascending separator keys (opaque bytes compared
// bytewise) and n + 1 child references ("swips", 2 × page + 1 on disk).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace qv::pool {

// Where a search key goes: the child's index, its swip and the swip's offset.
struct ChildLookup {
  std::size_t index = 0;
  std::uint64_t swip = 0;
  std::size_t offset = 0;
  friend bool operator==(const ChildLookup&, const ChildLookup&) = default;
};

// A checked view over borrowed interior-page bytes.
class InteriorRef {
 public:
  static Result<InteriorRef> parse(ByteSpan page);

  std::uint16_t level() const;
  std::uint16_t key_columns() const;
  std::size_t count() const { return n_; }
  std::size_t heap_start() const { return heap_; }
  ByteSpan bytes() const { return page_; }

  Result<ByteSpan> key(std::size_t i) const;
  Result<std::size_t> swip_offset(std::size_t i) const;
  std::vector<std::size_t> swip_offsets() const;
  Result<std::uint64_t> swip(std::size_t i) const;
  Result<std::uint64_t> rightmost() const;
  // Separators must rise strictly.
  Result<void> validate() const;
  // The child whose range holds the key: the number of separators <= key.
  Result<ChildLookup> child_for(ByteSpan search_key) const;

 private:
  InteriorRef(ByteSpan page, std::size_t n, std::size_t heap) : page_(page), n_(n), heap_(heap) {}
  // What is wrong with separator i, whose slot names bytes outside the heap.
  DbError separator_error(std::size_t i) const;

  ByteSpan page_;
  std::size_t n_;
  std::size_t heap_;
};

class InteriorBuilder {
 public:
  static Result<InteriorBuilder> make(std::uint64_t page_size, std::uint64_t tree_id, std::uint16_t level);

  bool fits(std::span<const ByteSpan> separators) const;
  // A page image of page-size bytes; children.size() must be separators.size() + 1.
  Result<ByteVec> build(std::span<const ByteSpan> separators, std::span<const std::uint64_t> children) const;
  // The image build gives for the page's separators with `separator`
  // inserted before separator `index` and `right` as child index + 1, made
  // from the page's own directory and key heap: the page must lay its keys
  // out as build does (packed from the page's end in order). None when the
  // page is laid out otherwise or the result would not fit; the page's child
  // references are copied as they are.
  Result<std::optional<ByteVec>> insert(ByteSpan page, std::size_t index, ByteSpan separator,
                                        std::uint64_t right) const;

  std::uint64_t page_size() const { return page_size_; }

 private:
  InteriorBuilder(std::uint64_t page_size, std::uint64_t tree_id, std::uint16_t level)
      : page_size_(page_size), tree_id_(tree_id), level_(level) {}

  std::uint64_t page_size_;
  std::uint64_t tree_id_;
  std::uint16_t level_;
};

namespace interior {

inline constexpr std::size_t kCountOffset = 32;
inline constexpr std::size_t kKeyColumnsOffset = 34;
inline constexpr std::size_t kHeapStartOffset = 36;
inline constexpr std::size_t kSlotsOffset = 40;
inline constexpr std::size_t kSlotSize = 16;

// Bytes taken by the directory of a page with n separators: 48 + 16n.
constexpr std::uint64_t directory_size(std::uint64_t n) { return 48 + kSlotSize * n; }

// Offset of child i of a page with n separators: 48 + 16i below n, 40 + 16n for the rightmost.
constexpr std::size_t child_offset(std::size_t i, std::size_t n) { return i < n ? 48 + kSlotSize * i : 40 + kSlotSize * n; }

// Bytewise over the common length, then the shorter first: <0, 0 or >0.
int compare_keys(ByteSpan a, ByteSpan b);

Result<void> write_swip(MutByteSpan page, std::uint64_t offset, std::uint64_t value);
// The child-reference offsets of a page of any kind; empty for pages that are not interior.
Result<std::vector<std::size_t>> swip_offsets_of(ByteSpan page);

}  // namespace interior
}  // namespace qv::pool
