// The structure check of a whole tree: every leaf's own check, keys rising
// along the sibling chain, the chain and the interior levels reaching the
// same leaves, levels as deep as they sit, and separators that bound their
// children. Every walk is bounded, so a cyclic or corrupt file is reported.

#include <set>

#include "pool/interior.h"
#include "pool/page.h"
#include "tree/errors.h"
#include "tree/tree.h"

namespace qv::tree {
namespace {

// Depth starts at 0 where a walk begins, so a page at depth 64 is still read and one at depth 65
// fails. This is what ends the recursion on a cycle.
constexpr std::size_t kMaxDepth = 64;

// Both ends are set or neither is; neither means the subtree holds no live row.
struct KeyRange {
  std::optional<ByteVec> smallest;
  std::optional<ByteVec> largest;
};

// Compares encoded keys with the interior pages' own comparison, so ranges and separators are
// judged by one order.
bool less(ByteSpan a, ByteSpan b) { return pool::interior::compare_keys(a, b) < 0; }

// The first key becomes both ends. Folding 5, 3 and 9 leaves 3 and 9.
void fold(KeyRange& range, const ByteVec& key) {
  if (!range.smallest || less(key, *range.smallest)) range.smallest = key;
  if (!range.largest || less(*range.largest, key)) range.largest = key;
}

// A page with n separators yields n + 1 page numbers, in child order, hence the inclusive bound.
Result<std::vector<std::uint64_t>> children_of(pool::Pool& pool, ByteSpan page) {
  QV_TRY(pool::InteriorRef ref, pool::InteriorRef::parse(page));
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i <= ref.count(); ++i) {
    QV_TRY(std::uint64_t swip, ref.swip(i));
    QV_TRY(std::uint64_t child, pool.page_of_swip(swip));
    out.push_back(child);
  }
  return out;
}

// The recursive walks below the root. Each method copies a page and drops its guard before
// descending, so guards do not pile up one per level. Only the leaf count tracks pages already
// seen; the other two walks have just the depth bound, so the count has to succeed before they
// run.
class Checker {
 public:
  Checker(PagedTree& tree, pool::Pool& pool) : tree_(tree), pool_(pool) {}

  Result<std::uint64_t> count_leaves_below(std::uint64_t page, std::size_t depth, std::set<std::uint64_t>& seen) {
    if (depth > kMaxDepth) return fail(err::corrupt("a subtree is deeper than 64 levels"));
    // The set is shared by the whole recursion, so this catches a cycle as well as two parents
    // that name the same child.
    if (!seen.insert(page).second) return fail(err::corrupt("page ", page, " is reached twice below the root"));
    ByteVec copy;
    {
      QV_TRY(pool::PageGuard guard, pool_.fetch(page));
      copy.assign(guard.bytes().begin(), guard.bytes().end());
    }
    QV_TRY(pool::PageKind kind, pool::page::kind_of(copy));
    if (kind == pool::PageKind::Leaf) return std::uint64_t{1};
    QV_TRY(std::vector<std::uint64_t> children, children_of(pool_, copy));
    std::uint64_t sum = 0;
    for (std::uint64_t c : children) {
      QV_TRY(std::uint64_t n, count_leaves_below(c, depth + 1, seen));
      tree_detail::bump(sum, n);
    }
    return sum;
  }

  // Finds the smallest and largest live key by visiting the whole subtree. Separators are not
  // consulted, because they are what the result is compared with.
  Result<KeyRange> subtree_key_range(std::uint64_t page, std::size_t depth) {
    if (depth > kMaxDepth) return fail(err::corrupt("a subtree is deeper than 64 levels"));
    ByteVec copy;
    {
      QV_TRY(pool::PageGuard guard, pool_.fetch(page));
      copy.assign(guard.bytes().begin(), guard.bytes().end());
    }
    KeyRange range;
    QV_TRY(pool::PageKind kind, pool::page::kind_of(copy));
    if (kind == pool::PageKind::Leaf) {
      QV_TRY(LeafRef parsed, LeafRef::parse(copy));
      const LeafRef base = tree_.ordered(parsed);
      QV_TRY(Extents extents, tree_.read_extents(pool_, base));
      const LeafRef leaf = base.with_extents(&extents);
      QV_TRY(std::vector<Row> live, leaf.live());
      for (const Row& r : live) {
        // Only the leading key columns are encoded; the minimum keeps a row shorter than the key
        // from being cut past its end.
        const std::span<const Datum> key = std::span<const Datum>(r).first(std::min(r.size(), tree_.key_columns()));
        fold(range, tree_.encode_key(key));
      }
      return range;
    }
    QV_TRY(std::vector<std::uint64_t> children, children_of(pool_, copy));
    for (std::uint64_t c : children) {
      QV_TRY(KeyRange sub, subtree_key_range(c, depth + 1));
      // A child without live rows leaves the range as it was.
      if (sub.smallest) fold(range, *sub.smallest);
      if (sub.largest) fold(range, *sub.largest);
    }
    return range;
  }

  // The expected level falls by one per step down. From a root at level 2, its children must
  // declare 1 and the leaves must sit at 0.
  Result<void> check_page(std::uint64_t page, std::uint16_t expected, std::size_t depth) {
    if (depth > kMaxDepth) return fail(err::corrupt("a subtree is deeper than 64 levels"));
    ByteVec copy;
    {
      QV_TRY(pool::PageGuard guard, pool_.fetch(page));
      copy.assign(guard.bytes().begin(), guard.bytes().end());
    }
    QV_TRY(pool::PageKind kind, pool::page::kind_of(copy));
    if (kind == pool::PageKind::Leaf) {
      if (expected != 0) return fail(err::corrupt("a leaf sits at level ", expected));
      return {};
    }
    QV_TRY(pool::InteriorRef ref, pool::InteriorRef::parse(copy));
    QV_TRY_VOID(ref.validate());
    if (ref.level() != expected) {
      return fail(err::corrupt("an interior page declares level ", ref.level(), " where the tree says ", expected));
    }
    QV_TRY(std::vector<std::uint64_t> children, children_of(pool_, copy));
    // Subtracting from 0 would wrap to 65535, so the level stays at 0.
    const std::uint16_t below = expected == 0 ? 0 : static_cast<std::uint16_t>(expected - 1);
    for (std::size_t i = 0; i < children.size(); ++i) {
      // The range is worked out afresh for each child at each level, so a leaf's keys are read
      // again for each interior page above it.
      QV_TRY(KeyRange range, subtree_key_range(children[i], 0));
      // An empty child has no key to hold against the separators, but its levels are still checked
      // below.
      if (range.smallest) {
        if (i > 0) {
          QV_TRY(ByteSpan sep, ref.key(i - 1));
          if (less(*range.smallest, sep)) return fail(err::corrupt("a key below separator ", i - 1, " is in the child above it"));
        }
        if (i < ref.count()) {
          QV_TRY(ByteSpan sep, ref.key(i));
          // A separator belongs to the child on its right. With separators 10 and 20, the middle
          // child may hold 10 but not 20, so equality passes the lower test and fails this one.
          if (!less(*range.largest, sep)) {
            return fail(err::corrupt("a key at or above separator ", i, " is in the child below it"));
          }
        }
      }
      QV_TRY_VOID(check_page(children[i], below, depth + 1));
    }
    return {};
  }

 private:
  PagedTree& tree_;
  pool::Pool& pool_;
};

}  // namespace

// Walks the sibling chain first, counting leaves and comparing neighbouring keys, then counts the
// leaves reachable from the root, and last checks levels and separators.
Result<void> PagedTree::check(pool::Pool& pool) {
  QV_TRY(TreeShape s, shape(pool));
  std::uint64_t chain = 0;
  std::optional<OwnedRow> previous;
  std::uint64_t previous_leaf = 0;
  // Tracks the page number of the leaf being visited, for error messages; it advances through the
  // right sibling at the end of each visit.
  std::uint64_t visiting = s.leftmost;
  QV_TRY_VOID(walk_leaves(pool, s.leftmost, true, true, [&](const LeafRef& leaf) -> Result<bool> {
    QV_TRY_VOID(leaf.integrity());
    tree_detail::bump(chain);
    QV_TRY(std::vector<Row> live, leaf.live());
    // Keys inside one leaf are compared as they lie in the page; only each
    // leaf's last key is copied, for the first key of the next leaf.
    std::optional<std::vector<Datum>> before;
    if (previous) before = datum::borrow_row(*previous);
    std::span<const Datum> prior;
    bool has_prior = false;
    for (const Row& r : live) {
      const std::span<const Datum> key = std::span<const Datum>(r).first(std::min(r.size(), key_columns_));
      const bool compared = has_prior || before.has_value();
      // The very first row has nothing before it. It stands in for its own predecessor here, and
      // the compared flag keeps that pair from being tested.
      const std::span<const Datum> earlier = has_prior ? prior : before ? std::span<const Datum>(*before) : key;
      // Equal keys fail too, so a duplicate is reported just like a descending key.
      if (compared && leaf::compare::compare_rows_under(earlier, key, key_columns_, collations_, orders_) >= 0) {
        const std::uint64_t earlier_leaf = has_prior ? visiting : previous_leaf;
        return fail(err::corrupt("a key does not increase across the leaf chain: leaf ", visiting,
                                 " holds a key at or below the one before it, which leaf ", earlier_leaf, " holds"));
      }
      prior = key;
      has_prior = true;
    }
    // A leaf without live rows keeps the older key. In a chain of leaves ending in 5, then empty,
    // then starting with 4, the 4 is still compared with 5.
    if (has_prior) {
      OwnedRow owned;
      for (const Datum& d : prior) owned.push_back(OwnedDatum::from_datum(d));
      previous = std::move(owned);
      previous_leaf = visiting;
    }
    visiting = leaf.right_sibling();
    return true;
  }));
  Checker checker(*this, pool);
  std::set<std::uint64_t> seen;
  QV_TRY(std::uint64_t reached, checker.count_leaves_below(root_, 0, seen));
  // A difference means a leaf is linked into the chain but not reachable from the root, or the
  // reverse.
  if (reached != chain) {
    return fail(err::corrupt("the sibling chain visits ", chain, " leaves and the interior levels reach ", reached));
  }
  return checker.check_page(root_, s.height, 0);
}

}  // namespace qv::tree
