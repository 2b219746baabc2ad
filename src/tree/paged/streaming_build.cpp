/*
 * Builds a tree from ordered rows by packing leaves left to right and adding the interior levels
 * at the end. Each batch goes through the filling step, which writes only leaves known to be full,
 * and the finishing step writes the remainder and returns the tree. A leaf stores its right
 * sibling's page number, so that page is taken before the leaf is written and is carried over as
 * the place of the next leaf.
 */
#include "tree/paged/streaming_build.h"

#include <utility>

#include "pool/page.h"
#include "tree/errors.h"
#include "tree/paged/extents.h"

namespace qv::tree {

StreamingBuild::StreamingBuild(pool::Database& db, TreeLog* log, std::uint64_t tree_id, std::vector<ColumnSpec> layout,
                               std::size_t key_columns, LeafBuilder builder, PagedTree handle)
    : db_(&db), log_(log), tree_id_(tree_id), layout_(std::move(layout)), key_columns_(key_columns),
      builder_(std::move(builder)), handle_(std::move(handle)), counting_(0), writer_(db, log),
      key_(key_columns) {}

// The layout is copied into the builder and the handle before it is moved into the object. The
// handle is attached with root 0 and serves to encode separators.
Result<StreamingBuild> StreamingBuild::start(pool::Database& db, TreeLog* log, std::uint64_t tree_id,
                                             std::vector<ColumnSpec> layout, std::size_t key_columns) {
  pool::Pool& pool = db.pool();
  QV_TRY(LeafBuilder builder, LeafBuilder::make(static_cast<std::uint32_t>(pool.page_size()), tree_id, layout,
                                                key_columns));
  PagedTree handle = PagedTree::attach(pool, tree_id, 0, layout, key_columns, 0, 0);
  return StreamingBuild(db, log, tree_id, std::move(layout), key_columns, std::move(builder), std::move(handle));
}

Result<std::uint64_t> StreamingBuild::take_page() {
  // An empty range means the last run is used up. A run of first 100 and count 8 hands out 100 to
  // 107 before another is allocated.
  if (next_ == end_) {
    QV_TRY(pool::FreeMap::Run run, db_->allocate_up_to(built::kLeastLeafRun, built::kLeastLeafRun));
    next_ = run.first;
    end_ = run.first + run.count;
  }
  return next_++;
}

Result<void> StreamingBuild::write_leaf(const Rows& rows, std::size_t start, const FitResult& fit,
                                        std::uint64_t right) {
  // The extender takes a reference, so without a log the counting log takes its place.
  TreeLog& extent_log = log_ != nullptr ? *log_ : static_cast<TreeLog&>(counting_);
  Extender extender(*db_, extent_log, tree_id_);
  ByteVec image;
  if (fit.rows == 0) {
    QV_TRY(image, builder_.encode_empty());
  } else {
    QV_TRY(image, builder_.encode_rows_with(rows, start, fit.rows, &extender, &fit.widths));
  }
  QV_TRY_VOID(pool::page::set_right(image, right));
  QV_TRY_VOID(writer_.write(page_, std::move(image)));
  built::LevelPage leaf{page_, {}};
  // An empty leaf or a tree without key columns keeps an empty separator.
  if (fit.rows > 0 && key_columns_ > 0) {
    for (std::size_t c = 0; c < key_columns_; ++c) key_[c] = rows.value(start, c);
    leaf.separator = handle_.encode_key(key_);
  }
  leaves_.push_back(std::move(leaf));
  rows_written_ += fit.rows;
  // The sibling just linked becomes the page of the next leaf; 0 after the last one.
  page_ = right;
  return {};
}

// With 100 rows and 40 to a leaf, rows 0 to 79 are written. The last 20 reach the end of the
// batch, so 80 is returned and the caller passes those 20 again, first.
Result<std::size_t> StreamingBuild::write_filled(const Rows& rows) {
  const std::size_t n = rows.len();
  std::size_t r = 0;
  while (r < n) {
    FitResult fit = builder_.fit_widths(rows, r, true, built::kLeafFill);
    if (fit.rows == 0) return fail(err::misuse("a row's keys and fixed-width columns alone are larger than a page"));
    // The last rows may share their leaf with rows still to come.
    if (r + fit.rows >= n) break;
    // True only before the first leaf; later the page was already taken as a right sibling.
    if (page_ == 0) {
      QV_TRY(page_, take_page());
    }
    QV_TRY(std::uint64_t right, take_page());
    QV_TRY_VOID(write_leaf(rows, r, fit, right));
    r += fit.rows;
  }
  return r;
}

Result<PagedTree> StreamingBuild::finish(const Rows& rows) {
  const std::size_t n = rows.len();
  // The leaf written last already names the page of the one that follows it.
  if (n == 0 && !leaves_.empty()) return fail(err::misuse("a streamed tree ended without the rows of its open leaf"));
  if (page_ == 0) {
    QV_TRY(page_, take_page());
  }
  // A tree with no rows still gets one empty leaf, so there is a first leaf to build on.
  if (n == 0) QV_TRY_VOID(write_leaf(rows, 0, FitResult{}, 0));
  for (std::size_t r = 0; r < n;) {
    FitResult fit = builder_.fit_widths(rows, r, true, built::kLeafFill);
    if (fit.rows == 0) return fail(err::misuse("a row's keys and fixed-width columns alone are larger than a page"));
    const bool last = r + fit.rows >= n;
    std::uint64_t right = 0;
    if (!last) {
      QV_TRY(right, take_page());
    }
    QV_TRY_VOID(write_leaf(rows, r, fit, right));
    r += fit.rows;
  }
  // The pages taken for leaves that never came go back.
  if (next_ < end_) QV_TRY_VOID(db_->release(next_, end_ - next_));
  next_ = end_ = 0;
  // The first page and the count are read here because the list is moved away on the next step.
  const std::uint64_t first = leaves_.front().page;
  const std::uint64_t leaf_count = leaves_.size();
  QV_TRY(built::Levels levels, built::build_levels(*db_, writer_, tree_id_, std::move(leaves_)));
  leaves_.clear();
  QV_TRY_VOID(built::announce(*db_, log_, writer_, levels.root, first, true));
  PagedTree tree =
      PagedTree::attach(db_->pool(), tree_id_, levels.root, layout_, key_columns_, leaf_count, rows_written_);
  tree.shape_mut() = TreeShape{levels.root_level, first};
  return tree;
}

}  // namespace qv::tree
