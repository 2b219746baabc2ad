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

// The image, none when the leaf may not or cannot be spliced, or an error.
Result<std::optional<ByteVec>> splice_image(const LeafRef& leaf, const LiveOrder& order, std::uint32_t page_size,
                                            double fill);
// Bits 6 and 7 of the flags byte: splices since the last full encoding.
std::uint8_t splices_of(const LeafRef& leaf);

}  // namespace qv::tree::leaf::splice
