// Bulk building: a whole tree written bottom-up from rows already in key
// order. Leaves are cut at 90 % of a page and laid on runs of consecutive
// pages, as long as the free map has them (a chain page or the lock-byte page
// ends a run), chained left to right; interior levels are built over them
// until one page remains. Pages the rollback journal does not hold go
// straight to the data file, behind a log durable through their records, and
// only their allocation is logged; one sync of the data file stands in for
// their images before the log hears that the tree exists. Beside other
// processes' readers, who may still read a page this writer sees as free,
// the pages are logged whole instead and reach the file at the fold.

#include <algorithm>
#include <optional>
#include <vector>

#include "pool/interior.h"
#include "pool/page.h"
#include "tree/errors.h"
#include "tree/paged/extents.h"
#include "tree/tree.h"

namespace qv::tree {
namespace {

constexpr double kBulkFill = 0.9;
constexpr std::uint16_t kMaxBulkLevels = 32;
// The shortest run of free pages the leaves are laid on while more remain.
constexpr std::uint64_t kLeastLeafRun = 64;

struct PlannedLeaf {
  std::size_t start = 0;
  std::size_t count = 0;
  layout::Widths widths;
  ByteVec separator;
};

struct LevelPage {
  std::uint64_t page = 0;
  ByteVec separator;
};

// Up to this many bytes of built pages wait for one sync of the log.
constexpr std::uint64_t kPendingBytes = 4 * 1024 * 1024;

// Whether built pages may go to the file now: it is held exclusively, or
// that lock is free at once. Beside other processes' readers it is not, and
// the lock stays as it was.
bool writes_in_place_now(pool::Pool& pool) {
  const LockLevel level = pool.lock_level();
  if (level == LockLevel::Exclusive || level == LockLevel::None) return true;
  if (level == LockLevel::Shared && !pool.lock_within(LockLevel::Reserved, 0)) return false;
  if (pool.lock_within(LockLevel::Exclusive, 0)) return true;
  // A refused climb may leave the pending lock, which would hold new readers off.
  if (pool.lock_level() > LockLevel::Reserved) (void)pool.unlock(LockLevel::Reserved);
  return false;
}

class BulkWriter {
 public:
  BulkWriter(pool::Database& db, TreeLog* log) : db_(db), log_(log) {}

  Result<void> write(std::uint64_t page, ByteVec image) {
    ++written_;
    if (log_ == nullptr) return db_.pool().write_built_page(page, image, 0);
    // Beside other processes' readers the pages go through the log, whose
    // fold writes them once no reader is left.
    if (!in_place_) in_place_ = writes_in_place_now(db_.pool());
    if (!*in_place_ || db_.pool().journal_holds(page)) return install_new_page(db_, log_, page, std::move(image));
    QV_TRY(std::uint64_t lsn, log_->log_body(wal::PageWritten{page}));
    pending_.push_back(Pending{page, lsn, std::move(image)});
    if (pool::pool_detail::sat_mul(pending_.size(), db_.page_size()) >= kPendingBytes) return drain();
    return {};
  }
  // A built page is stamped with its record and reaches the file only once
  // the log is durable through it (the records before it, the release that
  // freed the page among them, are then durable too): the pages logged so far
  // go together, behind one sync of the log.
  Result<void> drain() {
    if (pending_.empty()) return {};
    QV_TRY_VOID(db_.pool().ensure_log_durable(pending_.back().lsn, pending_.back().page));
    for (Pending& p : pending_) QV_TRY_VOID(db_.pool().write_built_page(p.page, p.image, p.lsn));
    pending_.clear();
    return {};
  }
  std::uint64_t written() const { return written_; }

 private:
  struct Pending {
    std::uint64_t page = 0;
    std::uint64_t lsn = 0;
    ByteVec image;
  };
  pool::Database& db_;
  TreeLog* log_;
  std::optional<bool> in_place_;  // decided at the first page
  std::uint64_t written_ = 0;
  std::vector<Pending> pending_;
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
    FitResult fit = builder.fit_widths(rows, r, true, kBulkFill);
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
    QV_TRY(pool::FreeMap::Run run, db.allocate_up_to(std::min(left, kLeastLeafRun), left));
    for (std::uint64_t k = 0; k < run.count; ++k) leaf_pages.push_back(run.first + k);
  }
  const std::uint64_t first = leaf_pages.front();
  CountingLog counting(0);
  TreeLog& extent_log = log != nullptr ? *log : static_cast<TreeLog&>(counting);
  BulkWriter writer(db, log);
  std::vector<LevelPage> level;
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
    level.push_back(LevelPage{page, std::move(leaf.separator)});
  }

  std::uint16_t root_level = 0;
  for (std::uint16_t number = 1; level.size() >= 2; ++number) {
    QV_TRY(pool::InteriorBuilder interior, pool::InteriorBuilder::make(page_size, tree_id, number));
    std::vector<LevelPage> next;
    for (std::size_t j = 0; j < level.size();) {
      std::size_t end = j + 1;
      std::uint64_t used = 48;
      while (end < level.size()) {
        const std::uint64_t more = used + 16 + level[end].separator.size();
        if (more > page_size) break;
        used = more;
        ++end;
      }
      std::vector<ByteSpan> separators;
      std::vector<std::uint64_t> children;
      for (std::size_t c = j; c < end; ++c) {
        if (c > j) separators.push_back(level[c].separator);
        children.push_back(level[c].page * 2 + 1);
      }
      QV_TRY(ByteVec image, interior.build(separators, children));
      QV_TRY(std::uint64_t page, db.allocate(1));
      QV_TRY_VOID(writer.write(page, std::move(image)));
      next.push_back(LevelPage{page, std::move(level[j].separator)});
      j = end;
    }
    if (number + 1 > kMaxBulkLevels) {
      return fail(err::corrupt("the bulk builder made a tree deeper than 32 levels"));
    }
    level = std::move(next);
    root_level = number;
  }

  QV_TRY_VOID(writer.drain());
  if (sync) QV_TRY_VOID(pool.sync_data_file());
  const std::uint64_t root = level.front().page;
  if (log != nullptr) {
    QV_TRY_VOID(log->log_body(wal::BulkBuilt{{root, first, writer.written()}}));
  }
  PagedTree tree = attach(pool, tree_id, root, std::move(layout), key_columns, plan.size(), row_total);
  tree.shape_ = TreeShape{root_level, first};
  return tree;
}

}  // namespace qv::tree
