#include "exec/join/key_probe.h"

#include <algorithm>

#include "exec/errors.h"
#include "exec/join/index_loop.h"
#include "exec/scan/point_probe.h"
#include "tree/keyenc.h"

namespace qv::exec::correlate {

Result<bool> LiveMatchLeaf::operator()(const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end) const {
  QV_TRY(std::uint64_t live, join::loops::live_matches(leaf, key, start, end));
  found = live > 0;
  return !found;
}

namespace {

// A rowid names one row at most: one descent and one leaf search answer,
// pending and deleted rows included, without walking the equal run.
bool by_rowid(const tree::PagedTree& tree, std::span<const Datum> key) {
  return tree.key_form() == tree::KeyEncoding(tree::KeyEncoding::Integer) && key.size() == 1 &&
         tree.key_columns() == 1 && key[0].is_integer();
}

DbError no_rowid_key() { return errors::unhandled("a condition on the row of a key other than a rowid"); }

}  // namespace

Result<bool> key_exists(tree::PagedTree& tree, pool::Pool& pool, std::span<const Datum> key, RowCondition* condition) {
  if (!condition) return key_exists(tree, pool, key);
  if (!by_rowid(tree, key)) return fail(no_rowid_key());
  QV_TRY(paged::PointHit found, paged::find_point(tree, pool, key));
  return condition->holds(tree, pool, found.leaf, found.hit);
}

Result<bool> key_exists(tree::PagedTree& tree, pool::Pool& pool, std::span<const Datum> key) {
  if (by_rowid(tree, key)) {
    QV_TRY(paged::PointHit found, paged::find_point(tree, pool, key));
    return found.hit.kind != tree::LeafHit::Kind::Absent;
  }
  bool found = false;
  QV_TRY_VOID(tree.visit_equal(pool, key, live_match_leaf(found, key)));
  return found;
}

Result<bool> KeptProbes::exists(tree::PagedTree& tree, pool::Pool& pool, std::span<const Datum> key,
                                RowCondition* condition) {
  if (!by_rowid(tree, key)) return key_exists(tree, pool, key, condition);
  const std::int64_t rowid = key[0].as_integer();
  for (const Kept& kept : kept_)
    if (kept.tree == &tree && kept.low <= rowid && rowid <= kept.high) {
      QV_TRY(tree::LeafHit hit, tree.hit_in(kept.leaf, key));
      if (condition) return condition->holds(tree, pool, kept.leaf, hit);
      return hit.kind != tree::LeafHit::Kind::Absent;
    }
  QV_TRY(paged::PointHit found, paged::find_point(tree, pool, key));
  bool exists = found.hit.kind != tree::LeafHit::Kind::Absent;
  if (condition && exists) {
    QV_TRY(exists, condition->holds(tree, pool, found.leaf, found.hit));
  }
  // Every rowid between two that reach a leaf reaches it too, so the kept
  // spans of one tree never overlap.
  for (Kept& kept : kept_)
    if (kept.tree == &tree && kept.page == found.at.page) {
      kept.low = std::min(kept.low, rowid);
      kept.high = std::max(kept.high, rowid);
      return exists;
    }
  // Some pinned pages of a large pool, none of a small one; past that many
  // a leaf is sought again.
  constexpr std::uint64_t kMostKept = 32;
  if (kept_.size() >= std::min<std::uint64_t>(kMostKept, pool.frame_total() / 16)) return exists;
  std::int64_t low = rowid, high = rowid;
  const tree::LeafRef& leaf = found.leaf;
  if (leaf.rows() > 0 && leaf.columns() > 0) {
    Result<Datum> first = leaf.value(0, 0);
    Result<Datum> last = leaf.value(leaf.rows() - 1, 0);
    if (!first || !last || !first->is_integer() || !last->is_integer()) return exists;
    low = std::min(low, first->as_integer());
    high = std::max(high, last->as_integer());
  }
  kept_.push_back(Kept{&tree, std::move(found.at.guard), found.at.page, leaf, low, high});
  return exists;
}

}  // namespace qv::exec::correlate
