#include "exec/join/key_probe.h"

#include "exec/join/index_loop.h"

namespace qv::exec::correlate {

Result<bool> LiveMatchLeaf::operator()(const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end) const {
  QV_TRY(std::uint64_t live, join::loops::live_matches(leaf, key, start, end));
  found = live > 0;
  return !found;
}

Result<bool> key_exists(tree::PagedTree& tree, pool::Pool& pool, std::span<const Datum> key) {
  bool found = false;
  QV_TRY_VOID(tree.visit_equal(pool, key, live_match_leaf(found, key)));
  return found;
}

}  // namespace qv::exec::correlate
