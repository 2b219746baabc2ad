// Bulk building: a whole tree written bottom-up from rows already in key
// order. Leaves are cut at 90 % of a page and laid on runs of consecutive
// pages, as long as the free map has them (a chain page or the lock-byte page
// ends a run), chained left to right; interior levels are built over them
// until one page remains. How the pages reach the file, and when the log
// hears of the tree, is built_pages.h's.

#include <algorithm>
#include <vector>

#include "pool/page.h"
#include "tree/errors.h"
#include "tree/paged/built_pages.h"
#include "tree/paged/extents.h"
#include "tree/tree.h"

namespace qv::tree {
namespace {

struct PlannedLeaf {
  std::size_t start = 0;
  std::size_t count = 0;
  layout::Widths widths;
  ByteVec separator;
};

}  // namespace

Result<PagedTree> PagedTree::bulk_build_rows(pool::Database& db, TreeLog* log, std::uint64_t tree_id,
                                             std::vector<ColumnSpec> layout, std::size_t key_columns,
                                             const Rows& rows) {
  return bulk_build_rows_syncing(db, log, tree_id, std::move(layout), key_columns, rows, true);
}

Result<PagedTree> PagedTree::bulk_build_rows_syncing(pool::Database& db, TreeLog* log, std::uint64_t tree_id,
                                                     std::vector<ColumnSpec> layout, std::size_t key_columns,
                                                     const Rows& rows, bool sync) {
  pool::Pool& pool = db.pool();
  const std::uint32_t page_size = static_cast<std::uint32_t>(pool.page_size());
  QV_TRY(LeafBuilder builder, LeafBuilder::make(page_size, tree_id, layout, key_columns));
  // The handle's key order and key form, as attach chooses them.
  PagedTree handle = attach(pool, tree_id, 0, layout, key_columns, 0, 0);

  // Plan the leaves: one fitting pass each, and the key of its first row.
  std::vector<PlannedLeaf> plan;
  const std::size_t n = rows.len();
  std::vector<Datum> key(key_columns);
  for (std::size_t r = 0; r < n;) {
    FitResult fit = builder.fit_widths(rows, r, true, built::kLeafFill);
    if (fit.rows == 0) {
      return fail(err::misuse("a row's keys and fixed-width columns alone are larger than a page"));
    }
    PlannedLeaf leaf{r, fit.rows, std::move(fit.widths), {}};
    if (key_columns > 0) {
      for (std::size_t c = 0; c < key_columns; ++c) key[c] = rows.value(r, c);
      handle.form_.encode_into(key, handle.collations_, handle.orders_, leaf.separator);
    }
    plan.push_back(std::move(leaf));
    r += fit.rows;
  }
  if (plan.empty()) plan.push_back(PlannedLeaf{});

  std::vector<std::uint64_t> leaf_pages;
  leaf_pages.reserve(plan.size());
  while (leaf_pages.size() < plan.size()) {
    const std::uint64_t left = plan.size() - leaf_pages.size();
    QV_TRY(pool::FreeMap::Run run, db.allocate_up_to(std::min(left, built::kLeastLeafRun), left));
    for (std::uint64_t k = 0; k < run.count; ++k) leaf_pages.push_back(run.first + k);
  }
  const std::uint64_t first = leaf_pages.front();
  CountingLog counting(0);
  TreeLog& extent_log = log != nullptr ? *log : static_cast<TreeLog&>(counting);
  built::PageWriter writer(db, log);
  std::vector<built::LevelPage> level;
  level.reserve(plan.size());
  std::uint64_t row_total = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    PlannedLeaf& leaf = plan[i];
    Extender extender(db, extent_log, tree_id);
    ByteVec image;
    if (leaf.count == 0) {
      QV_TRY(image, builder.encode_empty());
    } else {
      QV_TRY(image, builder.encode_rows_with(rows, leaf.start, leaf.count, &extender, &leaf.widths));
    }
    const std::uint64_t page = leaf_pages[i];
    QV_TRY_VOID(pool::page::set_right(image, i + 1 < plan.size() ? leaf_pages[i + 1] : 0));
    QV_TRY_VOID(writer.write(page, std::move(image)));
    row_total += leaf.count;
    level.push_back(built::LevelPage{page, std::move(leaf.separator)});
  }

  QV_TRY(built::Levels levels, built::build_levels(db, writer, tree_id, std::move(level)));
  QV_TRY_VOID(built::announce(db, log, writer, levels.root, first, sync));
  PagedTree tree = attach(pool, tree_id, levels.root, std::move(layout), key_columns, plan.size(), row_total);
  tree.shape_ = TreeShape{levels.root_level, first};
  return tree;
}

}  // namespace qv::tree
