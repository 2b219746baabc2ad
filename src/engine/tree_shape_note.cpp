/*
 * Packs a pair of tree ids into a tagged, fixed-size little-endian note and reads it back; both
 * directions must keep the same layout.
 */
#include "engine/tree_shape_note.h"

#include <algorithm>
#include <string_view>

namespace qv::engine::tree_shape_note {
namespace {

constexpr std::string_view kTag = "tree shaped as";
// 14 tag bytes plus two 8-byte ids make 30, with the ids at offsets 14 and 22.
constexpr std::size_t kSize = kTag.size() + 16;

}  // namespace

ByteVec encode(const ShapedAs& note) {
  ByteVec out(kSize);
  std::ranges::copy(kTag, out.begin());
  bytes::store_le(out.data() + kTag.size(), 8, note.tree);
  bytes::store_le(out.data() + kTag.size() + 8, 8, note.shaped_as);
  return out;
}

std::optional<ShapedAs> decode(ByteSpan data) {
  // The size test runs first, so the tag comparison and both loads stay inside data even when it
  // is empty.
  if (data.size() != kSize || !std::equal(kTag.begin(), kTag.end(), data.begin())) return std::nullopt;
  return ShapedAs{bytes::load_le(data.data() + kTag.size(), 8), bytes::load_le(data.data() + kTag.size() + 8, 8)};
}

}  // namespace qv::engine::tree_shape_note
