#include "tree/paged/built_pages.h"

#include <utility>

#include "pool/interior.h"
#include "pool/pool.h"
#include "tree/errors.h"
#include "tree/paged/extents.h"
#include "wal/record.h"

namespace qv::tree::built {
namespace {

constexpr std::uint16_t kMaxLevels = 32;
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

}  // namespace

Result<void> PageWriter::write(std::uint64_t page, ByteVec image) {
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

Result<void> PageWriter::drain() {
  if (pending_.empty()) return {};
  QV_TRY_VOID(db_.pool().ensure_log_durable(pending_.back().lsn, pending_.back().page));
  for (Pending& p : pending_) QV_TRY_VOID(db_.pool().write_built_page(p.page, p.image, p.lsn));
  pending_.clear();
  return {};
}

Result<Levels> build_levels(pool::Database& db, PageWriter& writer, std::uint64_t tree_id,
                            std::vector<LevelPage> level) {
  if (level.empty()) return fail(err::misuse("a built tree has no leaf"));
  const auto page_size = static_cast<std::uint32_t>(db.page_size());
  Levels out;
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
    if (number + 1 > kMaxLevels) return fail(err::corrupt("the bulk builder made a tree deeper than 32 levels"));
    level = std::move(next);
    out.root_level = number;
  }
  out.root = level.front().page;
  return out;
}

Result<void> announce(pool::Database& db, TreeLog* log, PageWriter& writer, std::uint64_t root,
                      std::uint64_t first_leaf, bool sync) {
  QV_TRY_VOID(writer.drain());
  if (sync) QV_TRY_VOID(db.pool().sync_data_file());
  if (log != nullptr) QV_TRY_VOID(log->log_body(wal::BulkBuilt{{root, first_leaf, writer.written()}}));
  return {};
}

}  // namespace qv::tree::built
