/*
 * Walks a tree from its root with an explicit stack and collects what it occupies. One callback
 * runs when a page is first reached, the other for each out-of-line reference in a leaf, and the
 * two public functions differ only in what those callbacks gather. An error on any page ends the
 * walk and is returned in place of a partial list.
 */
#include "tree/paged/occupancy.h"

#include <algorithm>
#include <set>

#include "pool/interior.h"
#include "pool/page.h"
#include "tree/tree.h"

namespace qv::tree {
namespace {

// Visits every page of the tree once, handing leaves their extent references.
template <class OnPage, class OnRef>
Result<void> walk(pool::Pool& pool, std::uint64_t root, OnPage on_page, OnRef on_ref) {
  std::vector<std::uint64_t> stack{root};
  std::set<std::uint64_t> visited;
  // Extent references are listed the way a tree handle lists them; only its leaf reader is used.
  PagedTree reader = PagedTree::attach(pool, 0, root, {}, 0, 0, 0);
  while (!stack.empty()) {
    const std::uint64_t page = stack.back();
    stack.pop_back();
    // Page 0 means no page, so a root of 0 yields nothing. The visited set also ends the walk on a
    // cycle: a page named by two parents is reported and read once.
    if (page == 0 || !visited.insert(page).second) continue;
    on_page(page);
    std::vector<std::uint64_t> children;
    {
      QV_TRY(pool::PageGuard guard, pool.fetch(page));
      QV_TRY(pool::PageKind kind, pool::page::kind_of(guard.bytes()));
      if (kind == pool::PageKind::Leaf) {
        QV_TRY(LeafRef leaf, LeafRef::parse(guard.bytes()));
        QV_TRY(std::vector<pool::ExtentRef> refs, reader.extent_refs(leaf));
        for (const pool::ExtentRef& r : refs) on_ref(r);
        continue;
      }
      QV_TRY(pool::InteriorRef ref, pool::InteriorRef::parse(guard.bytes()));
      for (std::size_t i = 0; i <= ref.count(); ++i) {
        QV_TRY(std::uint64_t swip, ref.swip(i));
        children.push_back(swip);
      }
    }
    for (std::uint64_t swip : children) {
      QV_TRY(std::uint64_t child, pool.page_of_swip(swip));
      stack.push_back(child);
    }
  }
  return {};
}

}  // namespace

Result<std::vector<OccupiedPage>> PagedTree::pages_occupied(pool::Pool& pool) {
  std::vector<OccupiedPage> out;
  const std::uint64_t size = pool.page_size();
  QV_TRY_VOID(walk(
      pool, root_, [&](std::uint64_t page) { out.push_back(OccupiedPage{page, false}); },
      [&](const pool::ExtentRef& ref) {
        if (ref.slot) {
          out.push_back(OccupiedPage{ref.page, true});
          return;
        }
        // At least one page is counted, even when the length needs none. With k = 3, a reference
        // to page 40 adds 40, 41 and 42.
        const std::uint64_t k = std::max<std::uint64_t>(pool::extent::pages_needed(ref.length, size), 1);
        for (std::uint64_t i = 0; i < k; ++i) out.push_back(OccupiedPage{ref.page + i, false});
      }));
  return out;
}

namespace paged::occupancy {

Result<Released> released(pool::Pool& pool, std::uint64_t root) {
  Released out;
  QV_TRY_VOID(walk(
      pool, root, [&](std::uint64_t page) { out.tree_pages.push_back(page); },
      [&](const pool::ExtentRef& ref) {
        // Page and slot identify a value; the length is not compared. Slots 2 and 3 of page 9 are
        // two values.
        const bool seen = std::any_of(out.values.begin(), out.values.end(), [&](const pool::ExtentRef& v) {
          return v.slot.has_value() == ref.slot.has_value() && v.page == ref.page && v.slot == ref.slot;
        });
        if (!seen) out.values.push_back(ref);
      }));
  return out;
}

}  // namespace paged::occupancy
}  // namespace qv::tree
