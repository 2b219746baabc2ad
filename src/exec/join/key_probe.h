#pragma once
// Whether any live row of a tree has a key, read from the leaves the key's
// equality walk reaches: an EXISTS over a key lookup is answered this way,
// without running the subquery.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "exec/batch.h"
#include "exec/join/row_condition.h"
#include "pool/pool.h"
#include "tree/tree.h"

namespace qv::exec::correlate {

// The leaf callback of the walk: `found` becomes whether the leaf holds a
// live row equal to the key (a pending row counts, a deleted one does not);
// the walk goes on while none is found. A leaf read error leaves `found` as it was.
struct LiveMatchLeaf {
  bool& found;
  std::span<const Datum> key;
  Result<bool> operator()(const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end) const;
};
inline LiveMatchLeaf live_match_leaf(bool& found, std::span<const Datum> key) { return LiveMatchLeaf{found, key}; }

Result<bool> key_exists(tree::PagedTree& tree, pool::Pool& pool, std::span<const Datum> key);
// With a condition, the key must name one row by its rowid: whether that row
// is there and the condition holds of it.
Result<bool> key_exists(tree::PagedTree& tree, pool::Pool& pool, std::span<const Datum> key, RowCondition* condition);

// The same over the probes of one run of answers: a rowid probe keeps the
// leaf it descended to pinned, with the rowids known to lie in it (from the
// smallest to the largest of its sorted rows and of the keys whose descent
// reached it), and a later rowid among them is answered there without a
// descent. The caller lets them go before anything may change the trees.
// A condition is tested on the row found, in the leaf that holds it.
class KeptProbes {
 public:
  Result<bool> exists(tree::PagedTree& tree, pool::Pool& pool, std::span<const Datum> key,
                      RowCondition* condition = nullptr);
  void let_go() { kept_.clear(); }

 private:
  struct Kept {
    const tree::PagedTree* tree = nullptr;
    pool::PageGuard guard;
    std::uint64_t page = 0;
    tree::LeafRef leaf;
    std::int64_t low = 0, high = 0;
  };
  std::vector<Kept> kept_;
};

}  // namespace qv::exec::correlate
