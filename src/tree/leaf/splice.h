#pragma once
// Splicing: a new image of a leaf whose live rows form the sorted region
// again, keeping the column layout and the old heap bytes. Slots of surviving
// sorted rows are copied in runs; only delta rows' values are written anew.

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "tree/leaf/read.h"

namespace qv::tree::leaf::splice {

// What a splice of the live rows takes: the fixed region (header, directory,
// mini-columns) and the heap, the old heap bytes kept whole.
struct SpliceSize {
  std::uint64_t fixed = 0;
  std::uint64_t heap = 0;
  std::uint64_t bytes() const { return fixed + heap; }
};

// The size, measured without building: none when the leaf may not or cannot be spliced.
Result<std::optional<SpliceSize>> splice_size(const LeafRef& leaf, const LiveOrder& order, std::uint32_t page_size,
                                              double fill);
// The image, none when the leaf may not or cannot be spliced, or an error.
Result<std::optional<ByteVec>> splice_image(const LeafRef& leaf, const LiveOrder& order, std::uint32_t page_size,
                                            double fill);
// The image of a splice splice_size has measured as `size`.
Result<ByteVec> splice_measured(const LeafRef& leaf, const LiveOrder& order, std::uint32_t page_size,
                                const SpliceSize& size);
// Bits 6 and 7 of the flags byte: splices since the last full encoding.
std::uint8_t splices_of(const LeafRef& leaf);

}  // namespace qv::tree::leaf::splice
