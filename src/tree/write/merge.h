#pragma once
// Merging an under-full leaf into its right sibling under the same parent.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "pool/extent.h"
#include "pool/file.h"
#include "tree/tree_log.h"

namespace qv::tree {

class PagedTree;

struct MergedImage {
  ByteVec image;
  std::vector<pool::ExtentRef> kept;
  std::vector<pool::ExtentRef> old;
};

// path: the interior pages from the root down to the leaf's parent.
Result<bool> merge_with_right(PagedTree& tree, pool::Database& db, TreeLog& log, std::uint64_t leaf,
                              std::span<const std::uint64_t> path);
// The image of two neighbouring leaves merged, the rows packed up to `fill` of a page.
Result<std::optional<MergedImage>> merged_image_within(PagedTree& tree, pool::Database& db, TreeLog& log,
                                                       std::uint64_t left, std::uint64_t right, double fill);

}  // namespace qv::tree
