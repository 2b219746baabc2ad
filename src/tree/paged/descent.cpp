// The tree handle: attaching, the cached shape, search keys, the optimistic
// and the recording descents with swizzling, the probe within one leaf and
// the largest-key hint.

#include <algorithm>
#include <array>

#include "base/bytes.h"
#include "pool/interior.h"
#include "pool/page.h"
#include "tree/errors.h"
#include "tree/tree.h"

namespace qv::tree {
namespace {

constexpr std::size_t kMaxLevels = 64;
// A swizzled swip is twice a 32-bit frame number, so the largest is 2 * (2^32 - 1) = 2^33 - 2,
// just below this limit.
constexpr std::uint64_t kSwizzleLimit = (std::uint64_t{1} << 33) - 1;

// Frame 5 is stored as 10, even and under the limit; an odd value, or an even one from the limit
// up, still has to be resolved to a page.
bool is_swizzled(std::uint64_t swip) { return (swip & 1) == 0 && swip < kSwizzleLimit; }

constexpr std::uint8_t kLeafCode = pool::page_kind::code(pool::PageKind::Leaf);
constexpr std::uint8_t kInteriorCode = pool::page_kind::code(pool::PageKind::Interior);

// The page's kind byte is `code` (a page too short to have one has no kind).
bool has_kind_code(ByteSpan page, std::uint8_t code) {
  return page.size() > pool::page::kKindOffset && page[pool::page::kKindOffset] == code;
}

std::string kind_name(pool::PageKind kind) { return std::string(pool::page_kind::name(kind)); }

}  // namespace

// Up to kInline bytes stay in the object and length_ counts them; a longer key goes to heap_ and
// leaves length_ alone. A non-empty heap_ is therefore what tells push_back where the bytes are.
KeyBytes KeyBytes::from_slice(ByteSpan bytes) {
  KeyBytes k;
  if (bytes.size() <= kInline) {
    std::copy(bytes.begin(), bytes.end(), k.inline_.begin());
    k.length_ = bytes.size();
  } else {
    k.heap_.assign(bytes.begin(), bytes.end());
  }
  return k;
}

void KeyBytes::push_back(std::uint8_t b) {
  if (heap_.empty() && length_ < kInline) {
    inline_[length_++] = b;
    return;
  }
  if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(length_));
  heap_.push_back(b);
}

std::vector<std::uint8_t> key_order_flags(std::span<const ColumnSpec> layout, std::size_t key_columns) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < key_columns && i < layout.size(); ++i) out.push_back(layout[i].descending);
  return out;
}

// Builds the handle from what the caller knows and reads no page. The counts are taken as given,
// so attach_scanned walks the leaves first.
PagedTree PagedTree::attach(pool::Pool& pool, std::uint64_t tree_id, std::uint64_t root,
                            std::vector<ColumnSpec> layout, std::size_t key_columns, std::uint64_t leaf_count,
                            std::uint64_t row_count) {
  PagedTree t;
  t.tree_id_ = tree_id;
  t.root_ = root;
  t.key_columns_ = key_columns;
  t.page_size_ = static_cast<std::uint32_t>(pool.page_size());
  t.leaf_count_ = leaf_count;
  t.row_count_ = row_count;
  t.orders_ = key_order_flags(layout, key_columns);
  for (std::size_t i = 0; i < key_columns && i < layout.size(); ++i) {
    t.collations_.push_back(layout[i].collation.value_or(Collation()));
  }
  // A single Int64 key column without the any-class flag gets the Integer form; two key columns,
  // another type or the flag give Tagged. The form must match the interior keys already in the
  // tree, which is why attach_scanned and attach_uncounted may clear the flag first.
  const bool integer = key_columns == 1 && !layout.empty() && layout[0].type == PhysicalType::Int64 &&
                       (layout[0].flags & column_flag::kAnyClassKey) == 0;
  t.form_ = integer ? KeyEncoding::Integer : KeyEncoding::Tagged;
  t.layout_ = std::move(layout);
  return t;
}

namespace {

struct ChainCounts {
  std::uint64_t leaves = 0;
  std::uint64_t rows = 0;
};

// The leaves of the chain from the leftmost leaf, and their sorted rows.
Result<ChainCounts> count_leaf_chain(pool::Pool& pool, std::uint64_t root) {
  QV_TRY(std::uint64_t leaf, leftmost_leaf(pool, root));
  ChainCounts counts;
  // Sibling links that form a ring would keep the walk going for ever. With 3 pages in the file,
  // the fourth leaf counted is an error.
  const std::uint64_t bound = std::max<std::uint64_t>(1, pool.page_count());
  while (leaf != 0) {
    QV_TRY(pool::PageGuard guard, pool.fetch(leaf));
    QV_TRY(LeafRef parsed, LeafRef::parse(guard.bytes()));
    tree_detail::bump(counts.leaves);
    tree_detail::bump(counts.rows, parsed.rows());
    if (counts.leaves > bound) return fail(err::corrupt("a leaf chain is longer than the file has pages"));
    leaf = pool::page::right_of(guard.bytes()).value_or(0);
  }
  return counts;
}

}  // namespace

Result<PagedTree> PagedTree::attach_scanned(pool::Pool& pool, std::uint64_t tree_id, std::uint64_t root,
                                            std::vector<ColumnSpec> layout, std::size_t key_columns) {
  QV_TRY(ChainCounts counts, count_leaf_chain(pool, root));
  QV_TRY(bool integer_separators, keeps_integer_separators(pool, root, layout, key_columns));
  // Clearing the flag makes attach choose the Integer form. layout[0] exists here, since
  // keeps_integer_separators returns false for an empty layout.
  if (integer_separators) layout[0].flags &= static_cast<std::uint8_t>(~column_flag::kAnyClassKey);
  return attach(pool, tree_id, root, std::move(layout), key_columns, counts.leaves, counts.rows);
}

Result<PagedTree> PagedTree::attach_uncounted(pool::Pool& pool, std::uint64_t tree_id, std::uint64_t root,
                                              std::vector<ColumnSpec> layout, std::size_t key_columns) {
  QV_TRY(bool integer_separators, keeps_integer_separators(pool, root, layout, key_columns));
  if (integer_separators) layout[0].flags &= static_cast<std::uint8_t>(~column_flag::kAnyClassKey);
  PagedTree tree = attach(pool, tree_id, root, std::move(layout), key_columns, 0, 0);
  // The zeros passed above are not real counts. While counted_ is false, note_leaf_count and
  // add_rows leave them alone, and count() fills them in.
  tree.counted_ = false;
  return tree;
}

// The fields are set after the whole walk has succeeded, so a failed walk leaves the tree
// uncounted and the call can be repeated.
Result<void> PagedTree::count(pool::Pool& pool) {
  if (counted_) return {};
  QV_TRY(ChainCounts counts, count_leaf_chain(pool, root_));
  leaf_count_ = counts.leaves;
  row_count_ = counts.rows;
  counted_ = true;
  return {};
}

// A tree whose layout asks for an any-class integer key but whose leaves were
// written before that flag existed has interior keys in the integer form: it
// goes on in that form, or its descents would compare unlike bytes. Only a
// tree with interior pages has such keys; its first leaf tells which.
Result<bool> PagedTree::keeps_integer_separators(pool::Pool& pool, std::uint64_t root,
                                                 std::span<const ColumnSpec> layout, std::size_t key_columns) {
  if (key_columns != 1 || layout.empty() || layout[0].type != PhysicalType::Int64 ||
      (layout[0].flags & column_flag::kAnyClassKey) == 0)
    return false;
  {
    QV_TRY(pool::PageGuard guard, pool.fetch(root));
    QV_TRY(pool::PageKind kind, pool::page::kind_of(guard.bytes()));
    if (kind != pool::PageKind::Interior) return false;
  }
  QV_TRY(std::uint64_t first, leftmost_leaf(pool, root));
  QV_TRY(pool::PageGuard guard, pool.fetch(first));
  QV_TRY(LeafRef parsed, LeafRef::parse(guard.bytes()));
  if (parsed.columns() == 0) return false;
  QV_TRY(ColumnSpec stored, parsed.spec(0));
  return (stored.flags & column_flag::kAnyClassKey) == 0;
}

// Worked out on the first call and then kept in shape_. The height is the root's level field, or 0
// when the root is itself a leaf.
Result<TreeShape> PagedTree::shape(pool::Pool& pool) {
  if (shape_) return *shape_;
  std::uint16_t height = 0;
  {
    QV_TRY(pool::PageGuard guard, pool.fetch(root_));
    QV_TRY(pool::PageKind kind, pool::page::kind_of(guard.bytes()));
    if (kind == pool::PageKind::Interior) {
      QV_TRY(height, pool::page::level_of(guard.bytes()));
    } else if (kind != pool::PageKind::Leaf) {
      return fail(err::corrupt("a tree root cannot be ", kind_name(kind)));
    }
  }
  QV_TRY(std::uint64_t leftmost, leftmost_leaf(pool, root_));
  shape_ = TreeShape{height, leftmost};
  return *shape_;
}

Result<std::uint16_t> PagedTree::height(pool::Pool& pool) {
  QV_TRY(TreeShape s, shape(pool));
  return s.height;
}

Result<std::uint64_t> PagedTree::first_leaf(pool::Pool& pool) {
  QV_TRY(TreeShape s, shape(pool));
  return s.leftmost;
}

// Follows child 0 from start down to a leaf, and returns start itself if that is a leaf.
// page_of_swip takes either form of swip, and this walk swizzles nothing.
Result<std::uint64_t> leftmost_leaf(pool::Pool& pool, std::uint64_t start) {
  std::uint64_t page = start;
  std::size_t interiors = 0;
  while (true) {
    QV_TRY(pool::PageGuard guard, pool.fetch(page));
    QV_TRY(pool::PageKind kind, pool::page::kind_of(guard.bytes()));
    if (kind == pool::PageKind::Leaf) return page;
    if (kind != pool::PageKind::Interior)
      return fail(err::corrupt("a tree cannot contain ", kind_name(kind), " (page ", page, ")"));
    // The cap ends a walk whose child links form a loop: 64 interior pages pass and the 65th is an
    // error.
    if (++interiors > kMaxLevels) return fail(err::corrupt("a tree is deeper than 64 levels"));
    QV_TRY(pool::InteriorRef ref, pool::InteriorRef::parse(guard.bytes()));
    QV_TRY(std::uint64_t swip, ref.swip(0));
    QV_TRY(page, pool.page_of_swip(swip));
  }
}

// Fetches the child and swizzles it into its parent. The parent is not held
// while the child is fetched: the pool may need to free the parent's other
// children for it, and a held parent would keep every one of them in place.
// The parent may be evicted meanwhile; then nothing is swizzled.
Result<pool::PageGuard> fetch_and_swizzle(pool::Pool& pool, std::uint32_t parent_frame, std::uint64_t parent,
                                          std::uint64_t offset, std::uint64_t child) {
  QV_TRY(pool::PageGuard child_guard, pool.fetch(child));
  // The frame may hold another page by now, and a swip written at this offset would then land in
  // that page.
  if (pool.page_in_frame(parent_frame) == parent) {
    pool.note_parent(child_guard.frame(), parent_frame, parent, offset);
    // Widened to 64 bits before doubling, so frame 2^31 gives 2^32 and does not wrap to 0.
    QV_TRY_VOID(pool.swizzle_into(parent_frame, parent, offset, std::uint64_t{child_guard.frame()} * 2));
  }
  return child_guard;
}

Result<std::uint64_t> child_page(pool::Pool& pool, std::uint64_t parent, std::size_t index) {
  pool::ChildLookup lookup;
  std::uint32_t parent_frame = 0;
  {
    QV_TRY(pool::PageGuard guard, pool.fetch(parent));
    QV_TRY(pool::InteriorRef ref, pool::InteriorRef::parse(guard.bytes()));
    lookup.index = index;
    QV_TRY(lookup.swip, ref.swip(index));
    QV_TRY(lookup.offset, ref.swip_offset(index));
    parent_frame = guard.frame();
  }
  return child_of_lookup(pool, parent, parent_frame, lookup);
}

// Gives the child's page number, not a guard. An unswizzled child is fetched all the same, for the
// sake of the swizzling, and let go again on return.
Result<std::uint64_t> child_of_lookup(pool::Pool& pool, std::uint64_t parent, std::uint32_t parent_frame,
                                      const pool::ChildLookup& lookup) {
  QV_TRY(std::uint64_t child, pool.page_of_swip(lookup.swip));
  if (is_swizzled(lookup.swip)) return child;
  QV_TRY(pool::PageGuard child_guard, fetch_and_swizzle(pool, parent_frame, parent, lookup.offset, child));
  return child;
}

Result<pool::PageGuard> fetch_child_of_lookup(pool::Pool& pool, std::uint64_t parent, std::uint32_t parent_frame,
                                              const pool::ChildLookup& lookup, std::uint64_t child) {
  if (is_swizzled(lookup.swip)) return pool.fetch_frame(static_cast<std::uint32_t>(lookup.swip / 2));
  return fetch_and_swizzle(pool, parent_frame, parent, lookup.offset, child);
}

ByteVec PagedTree::encode_key(std::span<const Datum> key) const {
  return form_.encode_ordered(key, collations_, orders_);
}

// Two quick paths come before encode_key: a lone integer is encoded by hand, and a tagged key goes
// through the reused scratch_ buffer. The rest falls through, for instance a key that is no
// integer on an Integer tree.
KeyBytes PagedTree::encode_key_small(std::span<const Datum> key) {
  if (form_ == KeyEncoding::Integer && key.size() == 1 && key[0].is_integer()) {
    // Flipping the sign bit makes unsigned byte order agree with signed order: -1 becomes
    // 0x7FFFFFFFFFFFFFFF, 0 becomes 0x8000000000000000 and 1 becomes 0x8000000000000001.
    // Big-endian storage puts the most significant byte first for the comparison.
    const std::uint64_t v = static_cast<std::uint64_t>(key[0].as_integer()) ^ (std::uint64_t{1} << 63);
    std::array<std::uint8_t, 8> big_endian{};
    bytes::store_be(big_endian.data(), big_endian.size(), v);
    return KeyBytes::from_slice(big_endian);
  }
  // scratch_borrowed_ marks the buffer as in use, so a nested call takes the slower path and does
  // not overwrite it. from_slice copies the bytes, so the buffer is free again before the return.
  if (form_ == KeyEncoding::Tagged && !scratch_borrowed_) {
    scratch_borrowed_ = true;
    scratch_.clear();
    form_.encode_into(key, collations_, orders_, scratch_);
    KeyBytes out = KeyBytes::from_slice(scratch_);
    scratch_borrowed_ = false;
    return out;
  }
  return KeyBytes::from_slice(encode_key(key));
}

// Walks from the root to the leaf for key and returns it still guarded. Attempts 0 to 3 take a
// page's version before reading it and check it afterwards; a change drops what was read and
// starts again at the root. The fifth attempt checks no versions, so it ends at a leaf or with an
// error.
Result<LeafGuard> PagedTree::descend_guard(pool::Pool& pool, ByteSpan key) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const bool optimistic = attempt < 4;
    QV_TRY(pool::PageGuard guard, pool.fetch(root_));
    std::uint64_t page = root_;
    std::size_t interiors = 0;
    bool abandoned = false;
    while (!abandoned) {
      std::uint64_t version = 0;
      if (optimistic) {
        std::optional<std::uint64_t> seen = pool.observe(guard.frame());
        if (!seen) {
          abandoned = true;
          break;
        }
        version = *seen;
      }
      const ByteSpan bytes = guard.bytes();
      if (has_kind_code(bytes, kLeafCode)) {
        if (optimistic && !pool.validate(guard.frame(), version)) {
          abandoned = true;
          break;
        }
        return LeafGuard{std::move(guard), page};
      }
      // A byte that names no kind fails here, any kind but interior in parse.
      if (!has_kind_code(bytes, kInteriorCode)) QV_TRY_VOID(pool::page::kind_of(bytes));
      QV_TRY(pool::InteriorRef ref, pool::InteriorRef::parse(bytes));
      QV_TRY(pool::ChildLookup lookup, ref.child_for(key));
      // The lookup is followed only after this check, because a swip read while the page changed
      // could lead to the wrong child.
      if (optimistic && !pool.validate(guard.frame(), version)) {
        abandoned = true;
        break;
      }
      if (++interiors > kMaxLevels) return fail(err::corrupt("a descent walked more than 64 levels"));
      if (is_swizzled(lookup.swip)) {
        const auto frame = static_cast<std::uint32_t>(lookup.swip / 2);
        // The parent stays guarded until the child's guard is in hand. The swip gives no page
        // number, so that is asked of the frame.
        QV_TRY(pool::PageGuard child, pool.fetch_frame(frame));
        std::optional<std::uint64_t> held = pool.page_in_frame(frame);
        if (!held || *held == 0) return fail(err::corrupt("a swizzled swip names an empty frame"));
        guard = std::move(child);
        page = *held;
      } else {
        QV_TRY(std::uint64_t child_page_number, pool.page_of_swip(lookup.swip));
        // Read before the guard is moved out on the next line, which releases the parent as
        // fetch_and_swizzle needs.
        const std::uint32_t parent_frame = guard.frame();
        { pool::PageGuard drop = std::move(guard); }
        QV_TRY(guard, fetch_and_swizzle(pool, parent_frame, page, lookup.offset, child_page_number));
        page = child_page_number;
      }
    }
  }
  return fail(err::corrupt("a descent could not reach a leaf"));
}

// Also records the way down: one (page, child index) pair per interior page, root first, without
// the leaf. A root that is a leaf gives an empty path, and a tree of height 2 gives two pairs. No
// versions are checked here.
Result<Descent> PagedTree::descend(pool::Pool& pool, ByteSpan key) {
  Descent out;
  out.path.reserve(shape_ ? shape_->height : 4);
  std::uint64_t page = root_;
  while (true) {
    std::size_t index = 0;
    {
      QV_TRY(pool::PageGuard guard, pool.fetch(page));
      QV_TRY(pool::PageKind kind, pool::page::kind_of(guard.bytes()));
      if (kind == pool::PageKind::Leaf) {
        out.leaf = page;
        return out;
      }
      QV_TRY(pool::InteriorRef ref, pool::InteriorRef::parse(guard.bytes()));
      QV_TRY(pool::ChildLookup lookup, ref.child_for(key));
      index = lookup.index;
    }
    if (out.path.size() >= kMaxLevels) return fail(err::corrupt("a descent walked more than 64 levels"));
    out.path.emplace_back(page, index);
    QV_TRY(page, child_page(pool, page, index));
  }
}

Result<std::uint64_t> PagedTree::child_step(pool::Pool& pool, std::uint64_t parent, std::size_t index) {
  return child_page(pool, parent, index);
}

// Looks among the sorted rows first, then among the delta rows. A tombstoned sorted row does not
// end the search, because the same key may stand again as a delta row. A default LeafHit means not
// found.
Result<LeafHit> PagedTree::hit_in(const LeafRef& leaf_in, std::span<const Datum> key) const {
  const LeafRef leaf = ordered(leaf_in);
  QV_TRY(SearchResult sorted, leaf.search(key));
  if (sorted.found) {
    QV_TRY(bool dead, leaf.is_tombstoned(sorted.index));
    if (!dead) return LeafHit{LeafHit::Kind::Sorted, sorted.index};
  }
  if (leaf.delta_count() == 0) return LeafHit{};
  const std::span<const Datum> probe = key.first(std::min(key.size(), key_columns_));
  QV_TRY(SearchResult delta, leaf.delta_search(probe, probe.size()));
  if (delta.found) return LeafHit{LeafHit::Kind::Delta, delta.index};
  return LeafHit{};
}

// The hint holds only for the last leaf of this tree. Each fallback is picked to fail its test: an
// unreadable sibling counts as 1, an unreadable tree id as tree_id_ + 1 and an unreadable lsn as
// 0.
void PagedTree::note_largest_key(std::uint64_t leaf, ByteSpan page, std::uint64_t key) {
  largest_.leaf = leaf;
  largest_.lsn = pool::page::lsn_of(page).value_or(0);
  largest_.key = key;
  largest_.valid = pool::page::right_of(page).value_or(1) == 0 &&
                   pool::page::tree_of(page).value_or(tree_id_ + 1) == tree_id_ && largest_.lsn != 0;
}

// Takes the hint only when the leaf itself shows that key is the largest, which needs an integer
// key and an ascending first column. A failed fetch, parse or compare just leaves the old hint,
// since callers must cope without one.
void PagedTree::note_largest_if_last(pool::Pool& pool, std::uint64_t leaf, const Datum& key) {
  if (!key.is_integer() || (!orders_.empty() && orders_[0] != 0)) return;
  Result<pool::PageGuard> guard = pool.fetch(leaf);
  if (!guard) return;
  const ByteSpan page = guard->bytes();
  if (pool::page::right_of(page).value_or(1) != 0) return;
  Result<LeafRef> parsed = LeafRef::parse(page);
  if (!parsed || !parsed->format2() || parsed->delta_count() == 0) return;
  const LeafRef view = ordered(*parsed);
  const std::span<const Datum> probe(&key, 1);
  // The key is the last delta row (they are kept in key order) ...
  Result<std::weak_ordering> last_delta = view.compare_delta_key(view.delta_count() - 1, probe, 1);
  if (!last_delta || *last_delta != 0) return;
  // ... and every sorted row, live or deleted, lies below it.
  if (view.rows() > 0) {
    Result<std::weak_ordering> last_sorted = view.compare_key(view.rows() - 1, probe);
    if (!last_sorted || *last_sorted >= 0) return;
  }
  note_largest_key(leaf, page, static_cast<std::uint64_t>(key.as_integer()));
}

std::optional<std::uint64_t> PagedTree::hinted_largest_key(pool::Pool& pool) {
  if (!largest_.valid) return std::nullopt;
  Result<pool::PageGuard> guard = pool.fetch(largest_.leaf);
  if (!guard) return std::nullopt;
  ByteSpan page = guard->bytes();
  // The lsn shows a changed leaf: log_image stamps a new one with each logged image, so a hint
  // taken at lsn 700 is dropped once the page carries 701.
  const bool fresh = pool::page::kind_of(page).value_or(pool::PageKind::Unused) == pool::PageKind::Leaf &&
                     pool::page::tree_of(page).value_or(tree_id_ + 1) == tree_id_ &&
                     pool::page::right_of(page).value_or(1) == 0 &&
                     pool::page::lsn_of(page).value_or(0) == largest_.lsn;
  if (!fresh) {
    largest_.valid = false;
    return std::nullopt;
  }
  return largest_.key;
}

void PagedTree::note_leaf_count(std::int64_t change) {
  if (!counted_) {
    // Nothing to adjust: a later count sees the leaves as they are then.
  } else if (change >= 0) {
    tree_detail::bump(leaf_count_, static_cast<std::uint64_t>(change));
  } else {
    // Takes the size of a negative change without overflow: -3 gives -(-2) + 1 = 3, and the
    // smallest int64 gives 2^63, which plain negation could not hold. The count stops at 0 and
    // does not wrap.
    const std::uint64_t down = static_cast<std::uint64_t>(-(change + 1)) + 1;
    leaf_count_ = leaf_count_ > down ? leaf_count_ - down : 0;
  }
  ranges_.clear();
  ring_ = 0;
  // A merge may have freed the hinted leaf with its bytes as they were, so
  // that it would still pass for the last leaf: the hint is taken again.
  largest_.valid = false;
}

// Uses the same negation and floor at 0 as note_leaf_count, but leaves the hint in place:
// hinted_largest_key finds a changed leaf by its lsn.
void PagedTree::add_rows(std::int64_t change) {
  if (!counted_) return;
  if (change >= 0) {
    tree_detail::bump(row_count_, static_cast<std::uint64_t>(change));
  } else {
    const std::uint64_t down = static_cast<std::uint64_t>(-(change + 1)) + 1;
    row_count_ = row_count_ > down ? row_count_ - down : 0;
  }
}

Result<LeafBuilder> PagedTree::leaf_builder() const {
  return LeafBuilder::make(page_size_, tree_id_, layout_, key_columns_);
}

}  // namespace qv::tree
