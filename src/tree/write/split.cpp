// Separators into parents, interior splits and root growth; leaf rewrites
// and splits from explicit row sets, and the two log records of a split.

#include "tree/write/split.h"

#include <algorithm>

#include "pool/interior.h"
#include "pool/page.h"
#include "tree/errors.h"
#include "tree/leaf/splice.h"
#include "tree/mutate.h"
#include "tree/split_log.h"
#include "tree/tree.h"
#include "tree/write/compact.h"

namespace qv::tree {
namespace {

// Reported through row_too_large when a split is asked for with fewer than two rows: a single row
// cannot be divided between two leaves, so the only remedy is to change the row itself.
constexpr std::string_view kRowTooLarge =
    "this row is larger than a page even with its large values stored outside it; a key column is never stored "
    "outside the page, so a key this long has to be shortened, and a row of many values just under the page's "
    "eighth has to be split across tables";

// Appends the image to the log first and stamps it afterwards, because the stamp is the position
// the log hands back. The caller's buffer is changed, and callers install it only after this
// returns, so a page never reaches the pool ahead of its log record.
Result<std::uint64_t> log_image(TreeLog& log, std::uint64_t page, ByteVec& image) {
  QV_TRY(std::uint64_t lsn, log.log_body(wal::PageImage{page, image}));
  QV_TRY_VOID(pool::page::set_lsn(image, lsn));
  return lsn;
}

// Pairs each allocation with its own log record, written before any record that refers to the new
// page.
Result<std::uint64_t> allocate_logged(pool::Database& db, TreeLog& log) {
  QV_TRY(std::uint64_t page, db.allocate(1));
  QV_TRY_VOID(log.log_body(wal::PageWritten{page}));
  return page;
}

// Builds one interior page from keys and children. The spans must already be matched, with one key
// fewer than children, since each key separates two neighbours.
Result<ByteVec> build_part(PagedTree& tree, std::uint16_t level, std::span<const ByteVec> keys,
                           std::span<const std::uint64_t> children) {
  QV_TRY(pool::InteriorBuilder builder, pool::InteriorBuilder::make(tree.page_size(), tree.tree_id(), level));
  std::vector<ByteSpan> k(keys.begin(), keys.end());
  std::vector<std::uint64_t> swips;
  // A child is stored as its page number doubled with the low bit set, so page 7 is written as 15.
  // This is the form that names a page rather than a place in memory.
  for (std::uint64_t c : children) swips.push_back(c * 2 + 1);
  return builder.build(k, swips);
}

// The parent's bytes as a log image: swizzled references turned back into pages.
Result<ByteVec> parent_copy(pool::Pool& pool, std::uint64_t page) {
  ByteVec copy;
  {
    // The guard is held only while the bytes are copied; the translation then works on the private
    // copy and leaves the pooled page as it is.
    QV_TRY(pool::PageGuard guard, pool.fetch(page));
    copy.assign(guard.bytes().begin(), guard.bytes().end());
  }
  QV_TRY_VOID(pool.translate_swips(copy));
  return copy;
}

}  // namespace

DbError row_too_large() {
  DbError e = DbError::with_text(code::kError, std::string(kRowTooLarge));
  e.context_mut().detail = std::string(kRowTooLarge);
  return e;
}

// Turns the root page into an interior page over left and right, one level higher. The root keeps
// its page number, so whatever it held must already have a home in left. With no_record the image
// comes back unlogged and uninstalled for the caller to finish; otherwise it is logged and
// installed here.
Result<std::pair<std::uint64_t, std::optional<ByteVec>>> grow_root(PagedTree& tree, pool::Database& db, TreeLog& log,
                                                                   std::uint64_t left, ByteSpan separator,
                                                                   std::uint64_t right, bool no_record) {
  // The new level is derived from the cached height, so tree.shape must have run first. The leaf
  // splits below call it before they link any page.
  if (!tree.cached_shape()) return fail(err::misuse("a root split began before the tree's height was read"));
  const std::uint16_t height = tree.cached_shape()->height;
  // The height saturates at the largest 16-bit value instead of wrapping to zero. Otherwise a tree
  // of height 1 gets a root at level 2.
  const std::uint16_t level = height == UINT16_MAX ? height : static_cast<std::uint16_t>(height + 1);
  const ByteVec key(separator.begin(), separator.end());
  const std::uint64_t children[2] = {left, right};
  QV_TRY(ByteVec image, build_part(tree, level, std::span<const ByteVec>(&key, 1), children));
  std::optional<ByteVec> pending;
  if (no_record) {
    pending = std::move(image);
  } else {
    QV_TRY_VOID(log_image(log, tree.root(), image));
    QV_TRY_VOID(db.install(tree.root(), image));
  }
  // The cached height moves even when the image is still pending, so a caller that passed
  // no_record has to go on and install it.
  tree.shape_mut()->height = level;
  return std::pair<std::uint64_t, std::optional<ByteVec>>(tree.root(), std::move(pending));
}

// Adds the separator and the right page to the last page of path, just after left. If they fit,
// in_place is true; with no_record the new parent image is returned in pending. If not, the
// interior page is split and its separator goes up the path. That branch logs and installs its
// pages itself whatever no_record says, and leaves pending empty.
Result<SeparatorResult> insert_separator(PagedTree& tree, pool::Database& db, TreeLog& log, std::uint64_t left,
                                         std::span<const std::uint64_t> path, ByteSpan separator,
                                         std::uint64_t right, bool no_record) {
  const std::uint64_t q = path.back();
  QV_TRY(std::optional<ByteVec> in_place,
         split_log::parent_image(db.pool(), tree.page_size(), tree.tree_id(), q, left, separator, right));
  if (in_place) {
    SeparatorResult out{q, true, std::nullopt};
    if (no_record) {
      out.pending = std::move(in_place);
    } else {
      QV_TRY_VOID(log_image(log, q, *in_place));
      QV_TRY_VOID(db.install(q, *in_place));
    }
    return out;
  }
  QV_TRY(split_log::InteriorContents contents, split_log::read_interior(db.pool(), q));
  auto at = std::find(contents.children.begin(), contents.children.end(), left);
  if (at == contents.children.end()) return fail(err::corrupt("a child is not in the parent that routes to it"));
  const auto i = static_cast<std::size_t>(at - contents.children.begin());
  // The key goes in at the index of left and the new child one past it. With children 4 and 9, one
  // key, and left being 9, i is 1: the new key becomes the second and right the third child.
  contents.keys.insert(contents.keys.begin() + static_cast<std::ptrdiff_t>(i), ByteVec(separator.begin(), separator.end()));
  contents.children.insert(contents.children.begin() + static_cast<std::ptrdiff_t>(i + 1), right);
  const std::size_t n = contents.children.size();
  // The left part takes children 0 to h-1, the right part the rest, and the key between them moves
  // up without staying in either. With five children and four keys, h is 2 and m is 1: the left
  // part has two children and key 0, key 1 is promoted, and the right part has three children and
  // keys 2 and 3.
  const std::size_t h = n / 2;
  const std::size_t m = n == 1 ? h : h - 1;
  if (m >= contents.keys.size()) return fail(err::corrupt("an interior page with no separator to promote"));
  const ByteVec promoted = contents.keys[m];
  std::span<const ByteVec> keys(contents.keys);
  std::span<const std::uint64_t> children(contents.children);
  // The right image is built before its page is allocated, so a failed build leaves no page
  // allocated for it.
  QV_TRY(ByteVec right_image, build_part(tree, contents.level, keys.subspan(h, n - 1 - h), children.subspan(h)));
  QV_TRY(std::uint64_t right_page, allocate_logged(db, log));
  // The new child sits at i + 1, so it is in the left part only when that index is below h. The
  // result must name the page that now holds it, because the caller logs and stamps that page as
  // the parent.
  const bool right_in_left = i + 1 < h;
  std::uint64_t routing = right_in_left ? q : right_page;
  QV_TRY(ByteVec left_image, build_part(tree, contents.level, keys.subspan(0, m), children.subspan(0, h)));
  // Kept before log_image stamps left_image for page q. If q is the root, this copy is what moves
  // to a new page with a stamp of its own.
  ByteVec left_copy = left_image;
  QV_TRY_VOID(log_image(log, q, left_image));
  QV_TRY_VOID(db.install(q, left_image));
  QV_TRY_VOID(log_image(log, right_page, right_image));
  QV_TRY_VOID(db.install(right_page, right_image));
  if (path.size() > 1) {
    // The recursion drops the last page of the path, so it ends at the root at the latest. It
    // passes false for no_record because these upper pages are not part of the leaf split's
    // record.
    QV_TRY_VOID(insert_separator(tree, db, log, q, path.first(path.size() - 1), promoted, right_page, false));
    return SeparatorResult{routing, false, std::nullopt};
  }
  // Page q is the root here and has to keep its number, so its left part moves to a new page
  // before grow_root overwrites q. For the same reason the result names new_left and not q.
  QV_TRY(std::uint64_t new_left, allocate_logged(db, log));
  QV_TRY_VOID(log_image(log, new_left, left_copy));
  QV_TRY_VOID(db.install(new_left, left_copy));
  QV_TRY_VOID(grow_root(tree, db, log, new_left, promoted, right_page, false));
  return SeparatorResult{right_in_left ? new_left : right_page, false, std::nullopt};
}

// Picks how many rows stay on the left. The count is capped at n - 1 so that the right leaf gets a
// row: if all 10 rows fit, 9 stay. When not even one row fits at the wanted fill, a full page is
// tried and one row is kept; if that fails too, no split can help.
Result<std::size_t> split_point(const LeafBuilder& builder, const Rows& rows, std::size_t n, double fill) {
  const std::size_t c = builder.fit(rows, 0, true, fill);
  if (c >= 1) return std::min(n - 1, c);
  if (builder.fit(rows, 0, true, 1.0) >= 1) return n == 1 ? std::size_t{0} : std::size_t{1};
  return fail(err::misuse("a row's keys and fixed-width columns alone are larger than a page"));
}

// Spreads the sparse references of a row set into a table indexed by row and column. A row of
// three columns with a reference for column 2 becomes two empty cells and that reference. Rows
// without a refs entry get empty cells, and a column past the row's width is ignored.
CarriedTable carried_table(const OwnedRowSet& set) {
  CarriedTable table(set.rows.size());
  for (std::size_t r = 0; r < set.rows.size(); ++r) {
    table[r].resize(set.rows[r].size());
    if (r < set.refs.size()) {
      for (const auto& [column, ref] : set.refs[r]) {
        if (column < table[r].size()) table[r][column] = ref;
      }
    }
  }
  return table;
}

namespace {

// Logs a split as the images of its two leaves and their parent.
Result<std::uint64_t> log_split_images(PagedTree& tree, pool::Pool& pool, TreeLog& log, std::uint64_t left_page,
                                       std::uint64_t right_page, const SeparatorResult& parent,
                                       const ByteVec& left_image, const ByteVec& right_image) {
  ByteVec parent_image;
  // A pending parent exists only in memory. Without one, the parent was installed while it was
  // being split, so its current bytes are read back from the pool.
  if (parent.pending) {
    parent_image = *parent.pending;
  } else {
    QV_TRY(parent_image, parent_copy(pool, parent.parent));
  }
  wal::SplitImages record{tree.tree_id(), left_page, right_page, parent.parent, left_image, right_image,
                          parent_image, false};
  return log.log_body(record);
}

// Puts a logged split's two leaves and its parent in place, stamped with the
// record's position, and notes the split in the tree's shape and counters.
Result<void> install_split(PagedTree& tree, pool::Database& db, std::uint64_t leaf, std::uint64_t left_page,
                           std::uint64_t right_page, SeparatorResult& parent, ByteVec& left_image,
                           ByteVec& right_image, std::uint64_t lsn) {
  pool::Pool& pool = db.pool();
  // The record's position is known only once it is logged, so the images are stamped here and not
  // when they were built. Both leaves and the parent end up with the same stamp.
  QV_TRY_VOID(pool::page::set_lsn(left_image, lsn));
  QV_TRY_VOID(pool::page::set_lsn(right_image, lsn));
  QV_TRY_VOID(db.install(left_page, left_image));
  QV_TRY_VOID(db.install(right_page, right_image));
  if (parent.pending) {
    QV_TRY_VOID(pool::page::set_lsn(*parent.pending, lsn));
    QV_TRY_VOID(db.install(parent.parent, *parent.pending));
  } else {
    // This parent is already in the pool, so only its stamp is raised to the split's position.
    QV_TRY_VOID(mutate::stamp_in(pool, parent.parent, lsn));
  }
  // Matters when the root leaf was split: its rows moved to a new page, and a scan starting from
  // the old number would meet an interior page. In other splits left_page equals leaf and nothing
  // changes.
  if (tree.shape_mut() && tree.shape_mut()->leftmost == leaf) tree.shape_mut()->leftmost = left_page;
  tree.note_leaf_split(leaf);
  tree_detail::bump(tree.counters_mut().splits);
  return {};
}

// What a split carries over from the leaf's header: its right sibling,
// newest commit stamp and page stamp.
struct LeafHeaderLinks {
  std::uint64_t right_sibling = 0;
  std::uint64_t max_cts = 0;
  std::uint64_t stamp = 0;
};

// Reads the header while the old leaf is still in place; install_split overwrites that page. The
// parse serves as a check, and a header field that cannot be read counts as 0.
Result<LeafHeaderLinks> header_links(pool::Pool& pool, std::uint64_t leaf) {
  QV_TRY(pool::PageGuard guard, pool.fetch(leaf));
  QV_TRY_VOID(LeafRef::parse(guard.bytes()));
  LeafHeaderLinks out;
  out.right_sibling = pool::page::right_of(guard.bytes()).value_or(0);
  out.max_cts = pool::page::read_u64(guard.bytes(), leaf_header::kMaxCts).value_or(0);
  out.stamp = pool::page::lsn_of(guard.bytes()).value_or(0);
  return out;
}

// The pages of a split: the left leaf (the old page, or a new one when the
// old page is the root that now routes to both) and the new right leaf.
struct SplitPages {
  std::uint64_t left = 0;
  std::uint64_t right = 0;
  SeparatorResult parent;
};

// Links the two images of a split leaf: both take the leaf's newest commit
// stamp, the right one is allocated after the left and takes the old right
// sibling, and the separator goes into the parent (or a root grown above
// both), handed back unrecorded for the split's own record to carry.
Result<SplitPages> link_split(PagedTree& tree, pool::Database& db, TreeLog& log, std::uint64_t leaf,
                              std::span<const std::uint64_t> path, ByteSpan separator, ByteVec& left_image,
                              ByteVec& right_image, std::uint64_t right_sibling, std::uint64_t max_cts) {
  QV_TRY_VOID(pool::page::write_u64(left_image, leaf_header::kMaxCts, max_cts));
  QV_TRY_VOID(pool::page::write_u64(right_image, leaf_header::kMaxCts, max_cts));
  SplitPages out;
  // The right page comes first because the left image's sibling link needs its number. The chain
  // then runs from left to right to the old right sibling.
  QV_TRY(out.right, allocate_logged(db, log));
  QV_TRY_VOID(pool::page::set_right(right_image, right_sibling));
  out.left = leaf;
  // An empty path means that the leaf is the root. Then the left rows need a new page: if root
  // leaf 5 splits with right page 8 and new left page 9, page 5 becomes the interior page that
  // routes to 9 and 8.
  if (!path.empty()) {
    QV_TRY_VOID(pool::page::set_right(left_image, out.right));
    QV_TRY(out.parent, insert_separator(tree, db, log, leaf, path, separator, out.right, true));
  } else {
    QV_TRY(out.left, allocate_logged(db, log));
    QV_TRY_VOID(pool::page::set_right(left_image, out.right));
    QV_TRY(auto grown, grow_root(tree, db, log, out.left, separator, out.right, true));
    // in_place is false for a grown root, which makes the callers log the split as images: the old
    // page now holds a parent, not the left rows.
    out.parent = SeparatorResult{grown.first, false, std::move(grown.second)};
  }
  return out;
}

}  // namespace

// Encodes the rows as two leaves, links them, logs the split and installs the pages, in that
// order. The result lists the extents the new leaves use, both carried over and newly written, so
// that a caller can free the old ones missing from it. Set rows_are_leaf only if the rows are
// exactly what the leaf holds.
Result<std::vector<pool::ExtentRef>> split_rows(PagedTree& tree, pool::Database& db, TreeLog& log,
                                                std::uint64_t leaf, double fill, std::span<const std::uint64_t> path,
                                                const Rows& rows, const CarriedTable* carried, bool rows_are_leaf) {
  const std::size_t n = rows.len();
  if (n < 2) return fail(row_too_large());
  pool::Pool& pool = db.pool();
  QV_TRY_VOID(tree.shape(pool));
  QV_TRY(LeafBuilder builder, tree.leaf_builder());
  // The left half is encoded with the widths its fit measured.
  const FitResult fitted = builder.fit_widths(rows, 0, true, fill);
  std::size_t s = std::min(n - 1, fitted.rows);
  if (fitted.rows == 0) {
    QV_TRY(s, split_point(builder, rows, n, fill));
  }
  // The measured widths apply only to the exact row count they were measured for. If all 10 rows
  // fit, s is cut to 9 and the encoder has to work out the widths again.
  const layout::Widths* left_widths = s == fitted.rows ? &fitted.widths : nullptr;
  Carrying spill(db, log, tree.tree_id(), carried);
  QV_TRY(ByteVec left_image, builder.encode_rows_with(rows, 0, s, &spill, left_widths));
  // The carried table is indexed over the whole set, while the right half starts at row s. With s
  // at 6, the first row on the right must find its references in table row 6.
  spill.set_row_offset(s);
  QV_TRY(ByteVec right_image, builder.encode_rows_with(rows, s, n - s, &spill, nullptr));
  const std::size_t columns = tree.column_count();
  std::vector<Datum> separator_key;
  separator_key.reserve(tree.key_columns());
  // The separator is the key of the right leaf's first row.
  for (std::size_t c = 0; c < tree.key_columns(); ++c) separator_key.push_back(rows.value(s, c));
  const ByteVec separator = tree.encode_key(separator_key);
  QV_TRY(const LeafHeaderLinks was, header_links(pool, leaf));
  const std::uint64_t right_sibling = was.right_sibling;
  const std::uint64_t max_cts = was.max_cts;
  const std::uint64_t stamp = was.stamp;
  QV_TRY(SplitPages pages,
         link_split(tree, db, log, leaf, path, separator, left_image, right_image, right_sibling, max_cts));
  const std::uint64_t left_page = pages.left;
  const std::uint64_t right_page = pages.right;
  SeparatorResult& parent = pages.parent;
  std::uint64_t lsn = 0;
  // The short record holds only the rows that move right and the count that stays. It will do only
  // if the kept rows can be found in the old leaf, no extent is carried or newly written, and the
  // parent took the separator without splitting. Any other case logs whole images.
  if (rows_are_leaf && carried == nullptr && spill.written().empty() && parent.in_place) {
    if (s >= (std::uint64_t{1} << 32)) return fail(err::corrupt("a split kept more rows than a leaf can hold"));
    const ByteVec payload = split_log::encode_row_range(rows, s, n - s, columns);
    wal::SplitLeaf record{tree.tree_id(), left_page, right_page, parent.parent, right_sibling, max_cts, stamp,
                          static_cast<std::uint32_t>(s), separator, payload};
    QV_TRY(lsn, log.log_body(record));
  } else {
    QV_TRY(lsn, log_split_images(tree, pool, log, left_page, right_page, parent, left_image, right_image));
  }
  QV_TRY_VOID(install_split(tree, db, leaf, left_page, right_page, parent, left_image, right_image, lsn));
  std::vector<pool::ExtentRef> kept = spill.carried();
  kept.insert(kept.end(), spill.written().begin(), spill.written().end());
  return kept;
}

// Splits by copying from the existing leaf instead of encoding its rows anew. All the reasons to
// return false are tested before a page is allocated or logged, so after false the leaf is
// unchanged and the caller can take another way.
Result<bool> split_by_splice(PagedTree& tree, pool::Database& db, TreeLog& log, std::uint64_t leaf,
                             std::span<const std::uint64_t> path, const LeafRef& view, const LiveOrder& order) {
  const std::size_t n = order.size();
  const std::uint32_t page_size = tree.page_size();
  if (n < 2 || tree.key_columns() == 0) return false;
  // Each half keeps the leaf's heap whole: only a small heap is carried twice.
  const std::uint64_t heap = page_size - std::min<std::uint64_t>(page_size, view.heap_start());
  if (heap > page_size / 8) return false;
  // Seven live rows give three on the left and four on the right; as n is at least 2, neither side
  // is empty.
  const std::size_t s = n / 2;
  const LiveOrder lower = order.slice(0, s);
  const LiveOrder upper = order.slice(s, n - s);
  QV_TRY(std::optional<leaf::splice::SpliceSize> lower_size,
         leaf::splice::splice_size(view, lower, page_size, write::kCompactFill));
  if (!lower_size) return false;
  QV_TRY(std::optional<leaf::splice::SpliceSize> upper_size,
         leaf::splice::splice_size(view, upper, page_size, write::kCompactFill));
  if (!upper_size) return false;
  pool::Pool& pool = db.pool();
  QV_TRY_VOID(tree.shape(pool));
  QV_TRY(ByteVec left_image, leaf::splice::splice_measured(view, lower, page_size, *lower_size));
  QV_TRY(ByteVec right_image, leaf::splice::splice_measured(view, upper, page_size, *upper_size));
  std::vector<Datum> separator_key;
  separator_key.reserve(tree.key_columns());
  for (std::size_t c = 0; c < tree.key_columns(); ++c) {
    QV_TRY(Datum d, upper.value(0, c));
    separator_key.push_back(d);
  }
  const ByteVec separator = tree.encode_key(separator_key);
  const std::uint64_t right_sibling = view.right_sibling();
  const std::uint64_t max_cts = view.max_cts();
  QV_TRY(SplitPages pages,
         link_split(tree, db, log, leaf, path, separator, left_image, right_image, right_sibling, max_cts));
  const std::uint64_t left_page = pages.left;
  const std::uint64_t right_page = pages.right;
  SeparatorResult& parent = pages.parent;
  QV_TRY(std::uint64_t lsn, log_split_images(tree, pool, log, left_page, right_page, parent, left_image, right_image));
  QV_TRY_VOID(install_split(tree, db, leaf, left_page, right_page, parent, left_image, right_image, lsn));
  tree_detail::bump(tree.counters_mut().splices);
  return true;
}

// Keeps all rows in the packed left leaf and opens an empty right leaf, with key as the separator
// between them. packed must be the complete image of the leaf with live rows in it.
Result<void> split_after_last_row(PagedTree& tree, pool::Database& db, TreeLog& log, std::uint64_t leaf,
                                  std::span<const std::uint64_t> path, ByteVec packed, std::uint32_t live,
                                  std::span<const Datum> key, bool omit_image) {
  if (live == 0 || key.empty()) return fail(err::misuse("a split after the last row needs rows and a key"));
  pool::Pool& pool = db.pool();
  QV_TRY_VOID(tree.shape(pool));
  QV_TRY(LeafBuilder builder, tree.leaf_builder());
  // Empty as its replay builds it from the record's rows (none), so that the
  // log replays onto the same bytes; its first compaction lays it out.
  QV_TRY(ByteVec right_image, builder.encode_empty());
  const ByteVec separator = tree.encode_key(key.first(std::min(key.size(), tree.key_columns())));
  QV_TRY(const LeafHeaderLinks was, header_links(pool, leaf));
  const std::uint64_t right_sibling = was.right_sibling;
  const std::uint64_t max_cts = was.max_cts;
  const std::uint64_t stamp = was.stamp;
  ByteVec& left_image = packed;
  QV_TRY(SplitPages pages,
         link_split(tree, db, log, leaf, path, separator, left_image, right_image, right_sibling, max_cts));
  const std::uint64_t left_page = pages.left;
  const std::uint64_t right_page = pages.right;
  SeparatorResult& parent = pages.parent;
  std::uint64_t lsn = 0;
  if (parent.in_place) {
    // The packing first, as a compaction of the leaf in place, then the
    // split that moves no row: its replay keeps
    // the leaf's rows where they are and starts the right leaf empty.
    wal::CompactLeaf packing{tree.tree_id(), leaf, omit_image ? ByteSpan() : ByteSpan(left_image), stamp};
    QV_TRY(std::uint64_t packed_at, log.log_body(packing));
    const ByteVec payload = split_log::encode_rows(std::span<const std::vector<Datum>>());
    // The split record takes packed_at, not the old header stamp, as the leaf's stamp, since it
    // applies to the leaf as the packing record left it. The two records must therefore be logged
    // in this order.
    wal::SplitLeaf record{tree.tree_id(), left_page, right_page, parent.parent, right_sibling, max_cts, packed_at,
                          live, separator, payload};
    QV_TRY(lsn, log.log_body(record));
  } else {
    // The images already contain the packed leaf, so no packing record is needed here.
    QV_TRY(lsn, log_split_images(tree, pool, log, left_page, right_page, parent, left_image, right_image));
  }
  QV_TRY_VOID(install_split(tree, db, leaf, left_page, right_page, parent, left_image, right_image, lsn));
  tree_detail::bump(tree.counters_mut().compactions);
  return {};
}

Result<std::vector<pool::ExtentRef>> split_row_set(PagedTree& tree, pool::Database& db, TreeLog& log,
                                                   std::uint64_t leaf, double fill,
                                                   std::span<const std::uint64_t> path, const OwnedRowSet& set,
                                                   bool with_refs) {
  if (set.rows.size() < 2) return fail(row_too_large());
  OwnedRowList rows(set.rows);
  // A row set is the leaf rebuilt or with changes merged in that the log does
  // not hold yet, so its split is logged as images.
  if (!with_refs) return split_rows(tree, db, log, leaf, fill, path, rows, nullptr, false);
  // The table must outlive the call, because split_rows gets only a pointer to it.
  const CarriedTable table = carried_table(set);
  return split_rows(tree, db, log, leaf, fill, path, rows, &table, false);
}

Result<std::vector<pool::ExtentRef>> extent_refs_of_page(const PagedTree& tree, pool::Pool& pool,
                                                         std::uint64_t leaf) {
  QV_TRY(pool::PageGuard guard, pool.fetch(leaf));
  QV_TRY(LeafRef parsed, LeafRef::parse(guard.bytes()));
  return tree.extent_refs(parsed);
}

// Copies the leaf's live rows out of the page so that they can be changed or encoded after the
// guard is gone. Values stored in extents are not read: each gets a placeholder in the row and its
// reference in refs. rows and refs stay the same length.
Result<OwnedRowSet> owned_rows_of_leaf(const PagedTree& tree, pool::Pool& pool, std::uint64_t leaf_page) {
  QV_TRY(pool::PageGuard guard, pool.fetch(leaf_page));
  QV_TRY(LeafRef parsed, LeafRef::parse(guard.bytes()));
  const LeafRef leaf = tree.ordered(parsed);
  OwnedRowSet set;
  if (!leaf.has_flag(leaf_flag::kExtents)) {
    QV_TRY(std::vector<Row> live, leaf.live());
    for (const Row& r : live) {
      OwnedRow row;
      for (const Datum& d : r) row.push_back(OwnedDatum::from_datum(d));
      set.rows.push_back(std::move(row));
      // An empty entry keeps refs in step with rows.
      set.refs.emplace_back();
    }
    return set;
  }
  const std::size_t layout = tree.layout().size();
  auto placeholder = [&](std::size_t c, const pool::ExtentRef& ref) {
    const ByteVec zeros(static_cast<std::size_t>(ref.length), 0);
    bool blob = ref.kind == 2;
    if (ref.kind == 0 && c < layout && tree.layout()[c].type == PhysicalType::Blob) blob = true;
    return blob ? OwnedDatum::blob(zeros) : OwnedDatum::text(ByteSpan(zeros));
  };
  std::vector<MiniColumn> columns;
  for (std::size_t c = 0; c < leaf.columns(); ++c) {
    QV_TRY(MiniColumn column, leaf.column(c));
    columns.push_back(column);
  }
  for (std::uint32_t r = 0; r < leaf.rows(); ++r) {
    QV_TRY(bool dead, leaf.is_tombstoned(r));
    if (dead) continue;
    OwnedRow row;
    RowRefs refs;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      QV_TRY(ValueClass cls, columns[c].class_at(r));
      if (cls == ValueClass::Extent) {
        QV_TRY(pool::ExtentRef ref, columns[c].extent(r));
        row.push_back(placeholder(c, ref));
        refs.emplace_back(c, ref);
      } else {
        QV_TRY(Datum d, columns[c].value(r));
        row.push_back(OwnedDatum::from_datum(d));
      }
    }
    set.rows.push_back(std::move(row));
    set.refs.push_back(std::move(refs));
  }
  // Delta rows are appended after the column rows, so the set is out of key order until
  // order_row_set runs.
  for (std::uint32_t j = 0; j < leaf.delta_count(); ++j) {
    OwnedRow row;
    RowRefs refs;
    for (std::size_t c = 0; c < leaf.columns(); ++c) {
      QV_TRY(std::optional<pool::ExtentRef> ref, leaf.delta_extent_at(j, c));
      if (ref) {
        row.push_back(placeholder(c, *ref));
        refs.emplace_back(c, *ref);
      } else {
        QV_TRY(Datum d, leaf.delta_value(j, c));
        row.push_back(OwnedDatum::from_datum(d));
      }
    }
    set.rows.push_back(std::move(row));
    set.refs.push_back(std::move(refs));
  }
  order_row_set(tree, set);
  return set;
}

// Sorts indices first and moves the rows afterwards, because the views borrow from the rows and
// must stay valid during the comparisons. Keys 5, 2, 9 give the order 1, 0, 2. The sort is stable,
// so rows with equal keys keep their earlier order.
void order_row_set(const PagedTree& tree, OwnedRowSet& set) {
  std::vector<std::size_t> order(set.rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<std::vector<Datum>> views;
  views.reserve(set.rows.size());
  for (const OwnedRow& r : set.rows) views.push_back(datum::borrow_row(r));
  const std::size_t k = tree.key_columns();
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return leaf::compare::compare_rows_under(views[a], views[b], k, tree.key_collations(), tree.key_order()) < 0;
  });
  OwnedRowSet sorted;
  // Gives each row a refs entry, so that the moves below stay within bounds even if the caller
  // filled in fewer.
  set.refs.resize(set.rows.size());
  for (std::size_t i : order) {
    sorted.rows.push_back(std::move(set.rows[i]));
    sorted.refs.push_back(std::move(set.refs[i]));
  }
  set = std::move(sorted);
}

// Frees each old extent that has no match in kept. Page, length, kind and slot must all agree, so
// two values that share a page but differ in slot are told apart.
Result<void> free_unkept(pool::Database& db, TreeLog& log, std::span<const pool::ExtentRef> old,
                         std::span<const pool::ExtentRef> kept) {
  for (const pool::ExtentRef& ref : old) {
    const bool is_kept = std::any_of(kept.begin(), kept.end(), [&](const pool::ExtentRef& k) {
      return k.page == ref.page && k.length == ref.length && k.kind == ref.kind && k.slot == ref.slot;
    });
    if (!is_kept) QV_TRY_VOID(paged::free_extent(db, log, ref));
  }
  return {};
}

// Replaces the leaf's content with the given set, on one page if it fits loosely and otherwise by
// a split. Extents named in set.refs are carried over, not written again.
Result<void> rewrite_leaf(PagedTree& tree, pool::Database& db, TreeLog& log, std::uint64_t leaf,
                          std::span<const std::uint64_t> path, OwnedRowSet set, bool right_edge) {
  pool::Pool& pool = db.pool();
  // Listed now because the leaf is overwritten further down, and its old references could not be
  // found afterwards.
  QV_TRY(std::vector<pool::ExtentRef> old, extent_refs_of_page(tree, pool, leaf));
  std::uint64_t right = 0;
  std::uint64_t max_cts = 0;
  {
    QV_TRY(pool::PageGuard guard, pool.fetch(leaf));
    QV_TRY_VOID(LeafRef::parse(guard.bytes()));
    right = pool::page::right_of(guard.bytes()).value_or(0);
    max_cts = pool::page::read_u64(guard.bytes(), leaf_header::kMaxCts).value_or(0);
  }
  QV_TRY(LeafBuilder builder, tree.leaf_builder());
  std::vector<pool::ExtentRef> kept;
  if (right_edge) {
    // At the right edge the split is made without trying a single page. The left leaf is filled to
    // 0.95 and the remaining rows start the right one. The set needs at least two rows, or
    // split_row_set returns an error.
    QV_TRY(kept, split_row_set(tree, db, log, leaf, 0.95, path, set, true));
  } else {
    OwnedRowList rows(set.rows);
    // All rows must fit within 0.75 of a page to stay on one. If 80 of 100 rows fit, the set is
    // split at 0.5 instead, which leaves room in the left leaf. An empty set passes this test and
    // is written as a page without rows.
    if (builder.fit(rows, 0, true, 0.75) >= set.rows.size()) {
      const CarriedTable table = carried_table(set);
      Carrying spill(db, log, tree.tree_id(), &table);
      QV_TRY(ByteVec image, builder.encode_rows_with(rows, 0, rows.len(), &spill, nullptr));
      QV_TRY_VOID(install_compacted(tree, db, log, leaf, std::move(image), right, max_cts, false));
      kept = spill.carried();
      kept.insert(kept.end(), spill.written().begin(), spill.written().end());
    } else {
      QV_TRY(kept, split_row_set(tree, db, log, leaf, 0.5, path, set, true));
    }
  }
  // Comes last, once the new pages are logged and installed. Freed earlier, the extents would
  // still be referenced by the old leaf if a later step failed.
  return free_unkept(db, log, old, kept);
}

}  // namespace qv::tree
