// The leaf-image tree: fences found by binary search, leaves rebuilt from
// their rows on every change, a gallop forward for seeks past a key.

#include "tree/image_tree.h"

#include <algorithm>

#include "pool/page.h"
#include "tree/errors.h"

namespace qv::tree {
namespace {

// Fill passed to pack_rows for a bulk build and for the first try at putting a changed leaf back
// as a single image.
constexpr double kBuildFill = 0.9;
// Lower than kBuildFill, so the leaves made by a re-cut keep room and the next few inserts there
// need not cut again.
constexpr double kRecutFill = 0.6;

std::weak_ordering compare_keys(std::span<const Datum> a, std::span<const Datum> b, std::size_t k) {
  return leaf::compare::compare_rows_under(a, b, k, {}, {});
}

std::vector<Datum> borrowed(const OwnedRow& row) { return datum::borrow_row(row); }

// Reads the first n columns of one sorted row, column by column. Text and blob datums borrow their
// bytes, so a caller that keeps the row past a change to the tree must copy it with own_row.
Result<std::vector<Datum>> sorted_row(const LeafRef& leaf, std::uint32_t row, std::size_t n) {
  std::vector<Datum> out;
  out.reserve(n);
  for (std::size_t c = 0; c < n; ++c) {
    QV_TRY(MiniColumn column, leaf.column(c));
    QV_TRY(Datum d, column.value(row));
    out.push_back(d);
  }
  return out;
}

std::string page_id(std::uint64_t n) { return "PageId(" + std::to_string(n) + ")"; }

}  // namespace

namespace datum {
OwnedRow own_row(std::span<const Datum> row) {
  OwnedRow out;
  out.reserve(row.size());
  for (const Datum& d : row) out.push_back(OwnedDatum::from_datum(d));
  return out;
}
}  // namespace datum

// The new tree has no leaf images at all; the first insert or bulk_build adds them. The builder
// reads specs before they are moved into the tree, so these steps must stay in this order.
Result<Tree> Tree::make(std::uint32_t page_size, std::uint64_t tree_id, std::vector<ColumnSpec> specs,
                        std::size_t key_columns) {
  QV_TRY(LeafBuilder builder, LeafBuilder::make(page_size, tree_id, specs, key_columns));
  Tree tree(std::move(builder));
  tree.specs_ = std::move(specs);
  tree.key_columns_ = key_columns;
  tree.page_size_ = page_size;
  return tree;
}

// Packs as many rows as fit into a leaf, then goes on from the first row left over. Fences and
// next-leaf links are set once at the end, when the number of leaves is known.
Result<Tree> Tree::bulk_build(std::uint32_t page_size, std::uint64_t tree_id, std::vector<ColumnSpec> specs,
                              std::size_t key_columns, std::span<const std::vector<Datum>> rows) {
  QV_TRY(Tree tree, make(page_size, tree_id, std::move(specs), key_columns));
  for (std::size_t r = 0; r < rows.size();) {
    RowList rest(rows.subspan(r));
    QV_TRY(std::optional<PackedLeaf> packed, tree.builder_.pack_rows(rest, 0, kBuildFill, nullptr));
    // Zero rows packed would leave r where it is and loop forever, so this ends the build with an
    // error.
    if (!packed || packed->rows == 0) {
      return fail(err::misuse("a row is larger than a page"));
    }
    tree.images_.push_back(std::move(packed->image));
    r += packed->rows;
  }
  QV_TRY_VOID(tree.refresh_fences());
  return tree;
}

Result<LeafRef> Tree::leaf(std::size_t index) const {
  if (index >= images_.size()) return fail(err::misuse("leaf ", index, " does not exist"));
  return LeafRef::parse(images_[index]);
}

// Compares over the shorter of fence and probe, so a probe that is a prefix of the fence counts as
// equal: fence (7, 3) is at or below probe (7). An empty or absent fence gives false, which sends
// a search to the left.
bool Tree::fence_at_or_below(std::size_t index, std::span<const Datum> probe) const {
  if (index >= fences_.size() || fences_[index].empty()) return false;
  const OwnedRow& fence = fences_[index];
  const std::size_t n = std::min(fence.size(), probe.size());
  for (std::size_t j = 0; j < n; ++j) {
    const std::weak_ordering o = Datum::compare(fence[j].view(), probe[j]);
    if (o != 0) return o < 0;
  }
  return true;
}

// Binary search for the last leaf in [lo, hi) whose fence is at or below the probe. The fence of
// lo is not tested, so a probe below all fences still lands in lo. With fences 10, 20, 30 and
// probe 25 over (0, 3): leaf 1 passes, leaf 2 does not, and the result is 1.
std::size_t Tree::narrow(std::size_t lo, std::size_t hi, std::span<const Datum> probe) const {
  while (lo + 1 < hi) {
    const std::size_t m = lo + (hi - lo) / 2;
    if (fence_at_or_below(m, probe)) {
      lo = m;
    } else {
      hi = m;
    }
  }
  return lo;
}

Result<std::size_t> Tree::find_leaf(std::span<const Datum> probe) const {
  if (images_.empty()) return fail(err::misuse("an empty tree has no leaf"));
  if (images_.size() == 1) return std::size_t{0};
  return narrow(0, images_.size(), probe);
}

Result<std::vector<Row>> Tree::rows() const {
  std::vector<Row> out;
  for (std::size_t i = 0; i < images_.size(); ++i) {
    QV_TRY(LeafRef l, leaf(i));
    QV_TRY(std::vector<Row> live, l.live());
    for (Row& r : live) out.push_back(std::move(r));
  }
  return out;
}

// Empty leaves are passed over; one exists after the last row of a single-leaf tree is deleted.
Result<std::optional<Position>> Tree::first_position() const {
  for (std::size_t i = 0; i < images_.size(); ++i) {
    QV_TRY(LeafRef l, leaf(i));
    if (l.rows() > 0) return std::optional<Position>(Position{i, 0});
  }
  return std::optional<Position>();
}

// Finds the first sorted row whose key is greater than the probe, at or after start. Leaves before
// start.leaf are not looked at, so start must not lie past the wanted row.
Result<std::optional<Position>> Tree::seek_after(std::span<const Datum> probe, Position start) const {
  const std::size_t count = images_.size();
  if (probe.empty() || count == 0) return std::optional<Position>();
  std::size_t c = count - 1;
  if (start.leaf < count - 1) {
    std::size_t lo = start.leaf;
    std::size_t hi = count;
    // Doubles the step until a fence lies above the probe, so a near target costs few comparisons.
    // From leaf 3 of 20 the tests are leaves 4, 5, 7, 11 and 19. This brackets the target between
    // lo and hi for narrow; step and test stick at SIZE_MAX rather than wrap.
    for (std::size_t step = 1;; step = step > SIZE_MAX / 2 ? SIZE_MAX : step * 2) {
      const std::size_t test = start.leaf > SIZE_MAX - step ? SIZE_MAX : start.leaf + step;
      if (test >= count) break;
      if (!fence_at_or_below(test, probe)) {
        hi = test;
        break;
      }
      lo = test;
    }
    c = narrow(lo, hi, probe);
  }
  QV_TRY(LeafRef l, leaf(c));
  QV_TRY(KeyView view, l.key_view());
  // The slot in start counts only inside its own leaf; in a later leaf the search begins at slot
  // 0.
  std::uint32_t lo = c == start.leaf ? std::min<std::uint32_t>(start.slot, l.rows()) : 0;
  std::uint32_t hi = l.rows();
  // Upper bound: equal keys move lo past them. With keys 10, 20, 30 and probe 20, lo ends at slot
  // 2.
  while (lo < hi) {
    const std::uint32_t m = lo + (hi - lo) / 2;
    QV_TRY(std::weak_ordering o, l.compare_key_with(view, m, probe));
    if (o > 0) {
      hi = m;
    } else {
      lo = m + 1;
    }
  }
  if (lo < l.rows()) return std::optional<Position>(Position{c, lo});
  // Every key in leaf c is at or below the probe, so the answer is the first row of the next leaf.
  if (c + 1 < count) {
    QV_TRY(LeafRef next, leaf(c + 1));
    if (next.rows() > 0) return std::optional<Position>(Position{c + 1, 0});
  }
  return std::optional<Position>();
}

// Clears out but keeps its capacity, so a caller can reuse one vector across calls. The values are
// owned copies and outlast changes to the tree. A failure part way leaves out with the columns
// read so far.
Result<void> Tree::key_at_into(Position at, std::size_t n, std::vector<OwnedDatum>& out) const {
  QV_TRY(LeafRef l, leaf(at.leaf));
  out.clear();
  for (std::size_t c = 0; c < n; ++c) {
    QV_TRY(MiniColumn column, l.column(c));
    QV_TRY(Datum d, column.value(at.slot));
    out.push_back(OwnedDatum::from_datum(d));
  }
  return {};
}

Result<std::vector<OwnedDatum>> Tree::key_at(Position at, std::size_t n) const {
  std::vector<OwnedDatum> out;
  out.reserve(n);
  QV_TRY_VOID(key_at_into(at, n, out));
  return out;
}

// Looks among the leaf's sorted rows first, then its delta rows. The returned datums borrow their
// text and blob bytes, so use them before the tree changes.
Result<std::optional<std::vector<Datum>>> Tree::point(std::span<const Datum> probe) const {
  using Found = std::optional<std::vector<Datum>>;
  if (images_.empty()) return Found();
  QV_TRY(std::size_t i, find_leaf(probe));
  QV_TRY(LeafRef l, leaf(i));
  QV_TRY(SearchResult at, l.search(probe));
  if (at.found) {
    // A tombstoned match does not end the lookup: a delta row may hold the same key.
    QV_TRY(bool dead, l.is_tombstoned(at.index));
    if (!dead) {
      QV_TRY(std::vector<Datum> row, sorted_row(l, at.index, l.columns()));
      return Found(std::move(row));
    }
  }
  for (std::uint32_t d = 0; d < l.delta_count(); ++d) {
    bool equal = true;
    for (std::size_t j = 0; j < key_columns_ && equal; ++j) {
      QV_TRY(Datum v, l.delta_value(d, j));
      // Key columns the probe lacks compare as null: with two key columns, probe (7) matches a
      // delta key (7, null) but not (7, 1).
      const Datum p = j < probe.size() ? probe[j] : Datum::null();
      equal = Datum::compare(v, p) == 0;
    }
    if (equal) {
      QV_TRY(Row row, l.delta_values(d));
      return Found(std::move(row));
    }
  }
  return Found();
}

// Owned copies, because insert and delete_key go on to replace the image the live rows were read
// from.
Result<std::vector<OwnedRow>> Tree::leaf_rows(std::size_t index) const {
  QV_TRY(LeafRef l, leaf(index));
  QV_TRY(std::vector<Row> live, l.live());
  std::vector<OwnedRow> out;
  out.reserve(live.size());
  for (const Row& r : live) out.push_back(datum::own_row(r));
  return out;
}

Result<void> Tree::insert(std::span<const Datum> row) {
  if (row.size() != specs_.size()) {
    return fail(err::misuse("a row of ", row.size(), " values does not fit ", specs_.size(), " columns"));
  }
  // A tree fresh from make has no leaf to search, so the first row is encoded as a leaf of its
  // own.
  if (images_.empty()) {
    const std::vector<std::vector<Datum>> one = {std::vector<Datum>(row.begin(), row.end())};
    RowList source(one);
    QV_TRY(ByteVec image, builder_.encode_rows_with(source, 0, 1, nullptr, nullptr));
    images_.push_back(std::move(image));
    return refresh_fences();
  }
  QV_TRY(std::size_t i, find_leaf(row.first(std::min(key_columns_, row.size()))));
  QV_TRY(std::vector<OwnedRow> rows, leaf_rows(i));
  OwnedRow owned = datum::own_row(row);
  // The first row whose key is not below the new one: either the row to replace or the place to
  // insert. Both choices keep the leaf's rows strictly increasing.
  auto q = std::partition_point(rows.begin(), rows.end(), [&](const OwnedRow& r) {
    return compare_keys(borrowed(r), row, key_columns_) < 0;
  });
  if (q != rows.end() && compare_keys(borrowed(*q), row, key_columns_) == 0) {
    *q = std::move(owned);
  } else {
    rows.insert(q, std::move(owned));
  }
  return replace_leaf(i, std::move(rows));
}

// Rebuilds the leaf only if a row was removed; a miss leaves the images and fences untouched.
Result<bool> Tree::delete_key(std::span<const Datum> probe) {
  if (images_.empty()) return false;
  QV_TRY(std::size_t i, find_leaf(probe));
  QV_TRY(std::vector<OwnedRow> rows, leaf_rows(i));
  const std::size_t before = rows.size();
  std::erase_if(rows, [&](const OwnedRow& r) { return compare_keys(borrowed(r), probe, key_columns_) == 0; });
  if (rows.size() == before) return false;
  QV_TRY_VOID(replace_leaf(i, std::move(rows)));
  return true;
}

// Puts new rows in place of one leaf, as one image or several. The rows must be sorted and belong
// between the neighbouring leaves, since neither is checked here. New images are all made before
// images_ is touched, so a packing error leaves the tree as it was.
Result<void> Tree::replace_leaf(std::size_t index, std::vector<OwnedRow> rows) {
  if (index >= images_.size()) return fail(err::misuse("leaf ", index, " does not exist"));
  if (rows.empty()) {
    // The last leaf is kept as an empty image; with others present the leaf is dropped, so
    // seek_after need look no further than one leaf ahead.
    if (images_.size() == 1) {
      QV_TRY(ByteVec empty, builder_.encode_empty());
      images_[index] = std::move(empty);
    } else {
      images_.erase(images_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    return refresh_fences();
  }
  // These views borrow from rows, and source reads them, so both must live until packing is done.
  std::vector<std::vector<Datum>> views;
  views.reserve(rows.size());
  for (const OwnedRow& r : rows) views.push_back(borrowed(r));
  RowList source(views);
  QV_TRY(std::optional<PackedLeaf> whole, builder_.pack_rows(source, 0, kBuildFill, nullptr));
  if (!whole || whole->rows == 0) return fail(err::misuse("a row is larger than a page"));
  std::vector<ByteVec> made;
  if (whole->rows >= views.size()) {
    made.push_back(std::move(whole->image));
  } else {
    // The rows did not all fit, so the whole set is cut again from row 0 at the lower fill; the
    // image from the first try is discarded.
    for (std::size_t r = 0; r < views.size();) {
      QV_TRY(std::optional<PackedLeaf> part, builder_.pack_rows(source, r, kRecutFill, nullptr));
      if (!part || part->rows == 0) return fail(err::misuse("a row is larger than a page"));
      made.push_back(std::move(part->image));
      r += part->rows;
    }
  }
  images_.erase(images_.begin() + static_cast<std::ptrdiff_t>(index));
  images_.insert(images_.begin() + static_cast<std::ptrdiff_t>(index), std::make_move_iterator(made.begin()),
                 std::make_move_iterator(made.end()));
  return refresh_fences();
}

// Must run after any change to the list of images, as both links and fences depend on a leaf's
// index. It rewrites them for all leaves, not just the changed one.
Result<void> Tree::refresh_fences() {
  const std::size_t count = images_.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Leaf i counts as page i + 1, so its link to the next leaf is i + 2, and 0 marks the last.
    // Three leaves hold 2, 3 and 0.
    QV_TRY_VOID(pool::page::write_u64(images_[i], 24, i + 1 < count ? i + 2 : 0));
  }
  fences_.clear();
  for (std::size_t i = 0; i < count; ++i) {
    QV_TRY(LeafRef l, leaf(i));
    if (l.rows() > 0 && key_columns_ > 0) {
      QV_TRY(std::vector<Datum> key, sorted_row(l, 0, key_columns_));
      fences_.push_back(datum::own_row(key));
    } else {
      // An empty entry keeps fences_ and images_ in step by index.
      fences_.emplace_back();
    }
  }
  return {};
}

Result<void> Tree::check() const {
  // Carried across leaves, so the first key of a leaf is also checked against the last key before
  // it. It is an owned copy because the row it came from goes away with its leaf's list.
  std::optional<OwnedRow> previous;
  const std::size_t count = images_.size();
  for (std::size_t i = 0; i < count; ++i) {
    {
      QV_TRY(LeafRef l, leaf(i));
      QV_TRY_VOID(l.integrity());
      QV_TRY(std::vector<Row> live, l.live());
      for (const Row& r : live) {
        const std::span<const Datum> key = std::span<const Datum>(r).first(std::min(key_columns_, r.size()));
        if (previous && compare_keys(borrowed(*previous), key, key_columns_) >= 0) {
          return fail(err::corrupt("leaf ", i, " holds a key that does not increase"));
        }
        previous = datum::own_row(key);
      }
    }
    QV_TRY(LeafRef l, leaf(i));
    const OwnedRow none;
    const OwnedRow& fence = i < fences_.size() ? fences_[i] : none;
    if (l.rows() == 0) {
      if (!fence.empty()) return fail(err::corrupt("leaf ", i, " is empty but has a fence"));
    } else {
      QV_TRY(std::vector<Datum> first, sorted_row(l, 0, key_columns_));
      const std::size_t n = std::min(first.size(), fence.size());
      for (std::size_t j = 0; j < n; ++j) {
        if (Datum::compare(fence[j].view(), first[j]) != 0) {
          return fail(err::corrupt("leaf ", i, "'s fence does not match its first key"));
        }
      }
    }
    // The same numbering refresh_fences writes.
    const std::uint64_t expected = i + 1 < count ? i + 2 : 0;
    const std::uint64_t actual = pool::page::read_u64(images_[i], 24).value_or(0);
    if (actual != expected) {
      return fail(err::corrupt("leaf ", i, " points at ", page_id(actual), ", not ", page_id(expected)));
    }
  }
  return {};
}

Result<std::optional<LeafRef>> ScanCursor::next_leaf() {
  if (next_ >= tree_->leaf_count()) return std::optional<LeafRef>();
  // Advances before parsing, so a caller that goes on after an error gets the next leaf, not the
  // same one again. The cursor holds an index, not a key, so a change that adds or drops leaves
  // shifts what it points at.
  const std::size_t index = next_++;
  QV_TRY(LeafRef l, tree_->leaf(index));
  return std::optional<LeafRef>(l);
}

}  // namespace qv::tree
