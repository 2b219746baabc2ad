#pragma once
// Growing a tree: separators inserted into parents (splitting full interior
// pages and growing the root in place), and leaves rewritten from a set of
// owned rows or split in two, with the log records of a split.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "pool/extent.h"
#include "pool/file.h"
#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"
#include "tree/paged/extents.h"
#include "tree/tree_log.h"

namespace qv::tree {

class PagedTree;

// Where the new right child is routed from. Under the no-record request a
// parent changed in place (or a grown root) is handed back unchanged on the
// page, for the caller to install once its own record exists.
struct SeparatorResult {
  std::uint64_t parent = 0;
  bool in_place = false;
  std::optional<ByteVec> pending;
};

Result<SeparatorResult> insert_separator(PagedTree& tree, pool::Database& db, TreeLog& log, std::uint64_t left,
                                         std::span<const std::uint64_t> path, ByteSpan separator,
                                         std::uint64_t right, bool no_record);
// The root page and, under the no-record request, the new root image to install.
Result<std::pair<std::uint64_t, std::optional<ByteVec>>> grow_root(PagedTree& tree, pool::Database& db, TreeLog& log,
                                                                   std::uint64_t left, ByteSpan separator,
                                                                   std::uint64_t right, bool no_record);

// Per row: (column, reference) of its out-of-line values.
using RowRefs = std::vector<std::pair<std::size_t, pool::ExtentRef>>;
struct OwnedRowSet {
  std::vector<OwnedRow> rows;
  std::vector<RowRefs> refs;
};

Result<OwnedRowSet> owned_rows_of_leaf(const PagedTree& tree, pool::Pool& pool, std::uint64_t leaf);
void order_row_set(const PagedTree& tree, OwnedRowSet& set);
Result<std::vector<pool::ExtentRef>> extent_refs_of_page(const PagedTree& tree, pool::Pool& pool,
                                                         std::uint64_t leaf);
Result<void> rewrite_leaf(PagedTree& tree, pool::Database& db, TreeLog& log, std::uint64_t leaf,
                          std::span<const std::uint64_t> path, OwnedRowSet set, bool right_edge);
// Splits rows over the leaf and a new page. The split is logged compactly
// (the left half rebuilt at replay from the leaf's live rows) only when
// `rows_are_leaf` says the rows are the leaf's live rows as the log has them
// and there is no carried table; a set with changes of its own merged in is
// logged as page images.
Result<std::vector<pool::ExtentRef>> split_rows(PagedTree& tree, pool::Database& db, TreeLog& log,
                                                std::uint64_t leaf, double fill, std::span<const std::uint64_t> path,
                                                const Rows& rows, const CarriedTable* carried, bool rows_are_leaf);
Result<std::vector<pool::ExtentRef>> split_row_set(PagedTree& tree, pool::Database& db, TreeLog& log,
                                                   std::uint64_t leaf, double fill,
                                                   std::span<const std::uint64_t> path, const OwnedRowSet& set,
                                                   bool with_refs);
// The split of the tree's last leaf under keys that arrive in ascending
// order: the leaf keeps every one of its `live` rows, packed as `packed` (a
// splice of its own rows or their encoding afresh), and a new empty leaf
// after it takes the keys from `key` on. None of the rows is encoded again.
// The packing is logged as a compaction, its image left out under
// `omit_image` (when replaying the compaction repacks it so).
Result<void> split_after_last_row(PagedTree& tree, pool::Database& db, TreeLog& log, std::uint64_t leaf,
                                  std::span<const std::uint64_t> path, ByteVec packed, std::uint32_t live,
                                  std::span<const Datum> key, bool omit_image);
// The split of a leaf by halves of its live rows in `order` (read from the
// leaf as `view`), each half spliced: its sorted rows' slots copied in runs
// and only its delta rows written anew, no row decoded and encoded again.
// False, with nothing changed, when the leaf cannot be spliced so or carries
// a heap too large to keep in both halves. Logged as the images of the two
// leaves and their parent.
Result<bool> split_by_splice(PagedTree& tree, pool::Database& db, TreeLog& log, std::uint64_t leaf,
                             std::span<const std::uint64_t> path, const LeafRef& view, const LiveOrder& order);
Result<std::size_t> split_point(const LeafBuilder& builder, const Rows& rows, std::size_t n, double fill);
DbError row_too_large();
CarriedTable carried_table(const OwnedRowSet& set);
// Frees every old reference that is not among the kept ones.
Result<void> free_unkept(pool::Database& db, TreeLog& log, std::span<const pool::ExtentRef> old,
                         std::span<const pool::ExtentRef> kept);

}  // namespace qv::tree
