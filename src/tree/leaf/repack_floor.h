#pragma once
// The fewest bytes a leaf's live rows can take when they are packed afresh,
// read off the rows in place: what rules a repacking out before any row is
// copied out or measured.

#include <cstdint>

#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"

namespace qv::tree::leaf {

// Never more than the bytes of builder.measure_all_rows over the rows of
// `order` materialised: the same heap and the same slot widths (an integer
// column's spread and base, the width a value of another type needs), but
// for a text or blob column, whose slots it takes at their narrowest where
// the packing may widen them (a page or a value past 16-bit offsets). Zero
// when a value cannot be read or the order's columns are not the builder's,
// so that nothing is ruled out on a guess.
std::uint64_t repack_size_floor(const LeafBuilder& builder, const LiveOrder& order);

}  // namespace qv::tree::leaf
