/*
 * Opens the log and ties the page pool to it, giving the pool its starting durable point, a spill
 * target and a callback that syncs the log.
 */
#include "txn/log_wiring.h"

#include <algorithm>

namespace qv::txn {

Result<wal::Wal> open_log_for(const VfsRef& vfs, const DbPath& path, pool::Database& db, std::uint64_t start_lsn,
                              std::uint64_t start_sequence, std::uint64_t segment_limit, wal::Synchronous synchronous) {
  // A start lsn of 0 becomes 8 and a sequence of 0 becomes 1.
  QV_TRY(wal::Wal log, wal::Wal::open(vfs, path, db.meta().identity, start_lsn == 0 ? 8 : start_lsn,
                                      std::max<std::uint64_t>(start_sequence, 1), segment_limit, synchronous));
  wire_pool_to_log(db.pool(), log, vfs);
  return log;
}

void wire_pool_to_log(pool::Pool& pool, const wal::Wal& log, const VfsRef& vfs) {
  pool.set_durable_lsn(log.write_ahead_point());
  watch_spills(pool, vfs);
  watch_log_behind(pool, log);
}

void watch_spills(pool::Pool& pool, VfsRef vfs) { pool.on_spill(pool::spill_in_temporary_files(std::move(vfs))); }

void watch_log_behind(pool::Pool& pool, wal::Wal log) {
  // Syncs before reading the point, so the value returned reflects that sync.
  pool.on_log_behind([log = std::move(log)](std::uint64_t) mutable -> Result<std::uint64_t> {
    QV_TRY_VOID(log.sync());
    return log.write_ahead_point();
  });
}

}  // namespace qv::txn
