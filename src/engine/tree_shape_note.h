#pragma once
// A log note a statement writes when it takes a tree id for a tree it fills
// before the catalog names it (a bulk load's trees are named only once its
// last row is in, so that its source still sees the target as it was). The
// note names the tree the new one will replace: recovery and other
// processes' replay take the new tree's shape from it, so they replay the
// new tree's row changes in their place among its page images, where they
// would otherwise pass over them as a dropped tree's.

#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace qv::engine::tree_shape_note {

struct ShapedAs {
  std::uint64_t tree = 0;       // the tree being filled
  std::uint64_t shaped_as = 0;  // the tree whose shape (columns, key) it has
};

ByteVec encode(const ShapedAs& note);
// None for any other note.
std::optional<ShapedAs> decode(ByteSpan data);

}  // namespace qv::engine::tree_shape_note
