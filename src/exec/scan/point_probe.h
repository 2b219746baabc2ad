#pragma once
// The probe of one key: the row under it, read in place where it can be.
// With at most 8 columns read, a live row of a leaf holding no out-of-line
// values is lent in place: a sorted row as the leaf's own columns through a
// one-row selection, a delta row as its values in the page. Any other row
// found (a row with values out of line, a wider read) is copied, from the
// leaf the probe reached.

#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "exec/sort/collect.h"
#include "exec/scan/scan.h"
#include "tree/tree.h"

namespace qv::exec::paged {

// The leaf under a key, kept pinned, and where the key's live row is in it
// (absent when it has none): one descent and one leaf search.
struct PointHit {
  tree::LeafGuard at;
  tree::LeafRef leaf;  // carries the tree's key order
  tree::LeafHit hit;
};
Result<PointHit> find_point(tree::PagedTree& tree, pool::Pool& pool, std::span<const Datum> key);

// Points of a tree keyed by row id found one after another, the last leaf
// reached kept pinned: a row id between that leaf's first and last stored
// keys lies under it (the separators above a leaf bound every key it
// stores), so that the leaf is searched again with no descent while the
// pool says its page has not changed. Any other row id descends, the leaf
// held let go first.
class LeafFinger {
 public:
  // What find_point gives for the row id; valid until the next find.
  Result<const PointHit*> find(tree::PagedTree& tree, pool::Pool& pool, std::int64_t rowid);

 private:
  std::optional<PointHit> held_;
  std::uint64_t version_ = 0;
  std::int64_t first_ = 0;
  std::int64_t last_ = 0;
  bool bounded_ = false;
};

// Pushes the row under `key`, if there is one; finishing the sink is the caller's.
// On a tree keyed by integers only a single integer finds a row.
Result<void> probe_point(tree::PagedTree& tree, pool::Pool& pool, const ScanOptions& options,
                         std::span<const Datum> key, ops::collect::Sink& sink);

}  // namespace qv::exec::paged
