#pragma once
// Leaf compaction: a leaf's live rows packed afresh as plain sorted rows at
// the same page, by splicing or by encoding them anew, logged as CompactLeaf;
// and the replay of a compaction whose record carries no image.

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "pool/file.h"
#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"
#include "tree/tree_log.h"

namespace qv::tree {

class PagedTree;

namespace write {

inline constexpr double kCompactFill = 0.95;

Result<std::optional<ByteVec>> compact_image(const LeafBuilder& builder, const Rows& rows);
Result<std::optional<ByteVec>> compact_image_timed(const LeafBuilder& builder, const Rows& rows, PackTiming& timing);
Result<std::optional<ByteVec>> replay_compaction(const LeafBuilder& builder, const LeafRef& leaf,
                                                 std::uint32_t page_size);

}  // namespace write

struct RebuildResult {
  // The rebuilt image with what it inherits, or none and the live rows it
  // was measured from (borrowing the page the order was read from), for a
  // split; no rows when the rebuild was ruled out before any was copied out.
  std::optional<ByteVec> image;
  std::uint64_t right = 0;
  std::uint64_t max_cts = 0;
  bool omit_image = false;
  std::optional<LiveRows> live;
};

Result<std::optional<ByteVec>> compact_by_splice(PagedTree& tree, const LeafRef& leaf, const LiveOrder& order);
// Whether the leaf can be spliced, and the splice when it leaves the room
// image_has_room asks for: measured first, built only then.
struct SpliceChoice {
  bool possible = false;
  std::optional<ByteVec> image;
};
Result<SpliceChoice> splice_if_room(PagedTree& tree, const LeafRef& leaf, const LiveOrder& order,
                                    std::size_t needed);
Result<RebuildResult> rebuild_for_room(PagedTree& tree, ByteSpan page, const LeafRef& leaf, const LiveOrder& order,
                                       std::size_t needed, bool spliced);
Result<void> install_compacted(PagedTree& tree, pool::Database& db, TreeLog& log, std::uint64_t page, ByteVec image,
                               std::uint64_t right, std::uint64_t max_cts, bool omit_image);
// The free bytes a leaf of `rows` sorted rows and no delta row needs for a
// delta row of `needed` bytes and a tombstone, plus an eighth of a page under
// the reserve flag: what image_has_room asks of a freshly packed image.
std::uint64_t room_needed(const PagedTree& tree, std::size_t needed, std::uint64_t rows);
// Whether an image has room for the need, plus an eighth of a page under the reserve flag.
Result<bool> image_has_room(const PagedTree& tree, ByteVec& image, std::size_t needed);
// Puts a leaf's rewritten image in place of `before` (the page as it was,
// parsed as `view`): the right sibling and newest commit stamp carried over,
// logged as a compaction over the old page's stamp.
Result<void> replace_leaf_image(PagedTree& tree, pool::Pool& pool, TreeLog& log, std::uint64_t leaf, ByteVec& image,
                                const LeafRef& view, ByteSpan before);

}  // namespace qv::tree
