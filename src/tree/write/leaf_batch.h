#pragma once
// Sorted runs of whole-key rows (index entries) taken out of and put into a
// tree a leaf at a time: the entries of both runs that fall into the leaf
// of the first are merged with its live rows and the leaf is written once,
// as one new image (or a split when the rows outgrow it), instead of one
// delta row, tombstone and log record each.

#include <cstddef>
#include <span>
#include <vector>

#include "base/result.h"
#include "pool/file.h"
#include "pool/pool.h"
#include "tree/datum.h"
#include "tree/tree_log.h"

namespace qv::tree {

class PagedTree;

// How many entries of each run one leaf took; both zero when the leaf could
// not take them this way (out-of-line values, a leaf with a single row that
// goes), and the caller writes the first entry of the runs by itself. A leaf
// whose rows all go keeps its last for that single-entry write.
struct LeafBatchProgress {
  std::size_t removed = 0;
  std::size_t put = 0;
};

// Whether key a comes before key b in the tree's order (all its key columns).
bool key_before(const PagedTree& tree, std::span<const Datum> a, std::span<const Datum> b);

// Takes the leading entries of `removed` out and puts the leading entries of
// `put` in, for the leaf the smaller first entry belongs to. Both runs are in
// the tree's order with no repeats, every row its own key (the tree's key
// covers every column). A removed entry the leaf does not hold is passed
// over; a put entry the leaf holds already stays as it is. Each change's
// undo is registered before the leaf is written.
Result<LeafBatchProgress> change_entries_in_leaf(PagedTree& tree, pool::Database& db, TreeLog& log,
                                                 std::span<const std::vector<Datum>> removed,
                                                 std::span<const std::vector<Datum>> put);

}  // namespace qv::tree
