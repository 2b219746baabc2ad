#pragma once
// How a request of a given size and alignment is served: one of 256 small
// classes (16-byte steps up to 4096 bytes), one of four big power-of-two
// classes (8192 to 65536 bytes), or directly by the system.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace qv::alloc {

inline constexpr std::size_t kClassAlign = 16;      // largest alignment the classes serve
inline constexpr std::size_t kSmallStep = 16;
inline constexpr std::size_t kSmallMax = 4096;
inline constexpr std::size_t kSmallClasses = 256;   // classes 1 to 256; 0 unused
inline constexpr std::size_t kBigMax = 65536;
inline constexpr std::size_t kBigClasses = 4;       // 8192, 16384, 32768, 65536
inline constexpr std::size_t kSpanBytes = 65536;    // carved spans, at their largest
inline constexpr std::size_t kFirstSpanBytes = 256;  // a class's first carved span on a thread
inline constexpr std::size_t kSmallCapMax = 1024;
inline constexpr std::size_t kClassBytesKept = 65536;  // about this much idle per small class

enum class ClassKind : std::uint8_t { Small, Big, Direct };

struct SizeClass {
  ClassKind kind = ClassKind::Direct;
  std::uint16_t index = 0;      // small: 1 to 256; big: 0 to 3
  std::size_t block_size = 0;   // 0 for direct
  std::size_t cap = 0;          // blocks a capped list keeps
  friend constexpr bool operator==(const SizeClass&, const SizeClass&) = default;
};

// A layout is valid when the alignment is a power of two and the size, rounded
// up to it, still fits a signed size.
// (Written without popcount, which is a library call on baseline x86-64.)
constexpr bool valid_layout(std::size_t size, std::size_t align) {
  return align != 0 && (align & (align - 1)) == 0 && size <= static_cast<std::size_t>(PTRDIFF_MAX) - (align - 1);
}

constexpr std::size_t small_cap(std::size_t index) {
  const std::size_t by_bytes = kClassBytesKept / (kSmallStep * index);
  return by_bytes < kSmallCapMax ? by_bytes : kSmallCapMax;
}

namespace detail {
// The caps by class, so the hot path looks them up instead of dividing.
struct SmallCaps {
  std::uint16_t cap[kSmallClasses + 1] = {};
  constexpr SmallCaps() {
    for (std::size_t c = 1; c <= kSmallClasses; ++c) cap[c] = static_cast<std::uint16_t>(small_cap(c));
  }
};
inline constexpr SmallCaps kSmallCaps{};
}  // namespace detail

constexpr SizeClass small_class(std::size_t index) {
  return {ClassKind::Small, static_cast<std::uint16_t>(index), index * kSmallStep, detail::kSmallCaps.cap[index]};
}

constexpr SizeClass big_class(std::size_t index) {
  return {ClassKind::Big, static_cast<std::uint16_t>(index), std::size_t{8192} << index, std::size_t{64} >> index};
}

// The bytes of the span a thread carves a class's blocks from once it has
// taken `spans_before` spans for that class: the first is small, so that the
// few blocks a thread takes of most classes share pages instead of each
// class faulting in a page of its own, and each later span is twice the one
// before, up to kSpanBytes. A span always holds at least one block.
constexpr std::size_t carved_span_bytes(std::size_t block_size, std::size_t spans_before) {
  constexpr std::size_t kDoublings = std::bit_width(kSpanBytes / kFirstSpanBytes) - 1;
  static_assert(kFirstSpanBytes << kDoublings == kSpanBytes);
  const std::size_t grown = spans_before >= kDoublings ? kSpanBytes : kFirstSpanBytes << spans_before;
  return block_size > grown ? block_size : grown;
}

constexpr SizeClass classify(std::size_t size, std::size_t align) {
  if (size == 0 || align > kClassAlign || size > kBigMax) return {};
  if (size <= kSmallMax) return small_class((size + kSmallStep - 1) / kSmallStep);
  // floor(log2(size - 1)) - 12: 4097..8192 -> 0, ..., 32769..65536 -> 3.
  return big_class(static_cast<std::size_t>(std::bit_width(size - 1) - 1) - 12);
}

}  // namespace qv::alloc
