#include "txn/checkpoint.h"

#include <algorithm>

#include "txn/write_lock.h"
#include "wal/checkpoint_images.h"

namespace qv::txn {

Result<CheckpointTaken> checkpoint_database(pool::Database& db, wal::Wal& log, std::uint64_t latest_commit,
                                            const CheckpointHooks& hooks) {
  auto note_durable = [&] {
    if (hooks.note_durable) hooks.note_durable();
  };
  CheckpointTaken out;
  QV_TRY_VOID(log.sync());
  note_durable();
  out.sequence = log.sequence();
  pool::Pool& pool = db.pool();
  {
    QV_TRY(WriteLock lock, WriteLock::take(db));
    // Pages released by finished transactions are freed first; then the
    // changed free-map pages are imaged and written by this fold, so none is
    // left dirty behind an image the new redo point skips.
    QV_TRY_VOID(db.free_released_pages());
    QV_TRY_VOID(wal::log_free_map_pages(db, log));
    QV_TRY_VOID(log.sync());
    note_durable();
    QV_TRY_VOID(pool.flush());
    const std::uint64_t oldest_dirty = pool.oldest_dirty_lsn();
    // A committed page the fold could not write gets an image past the new
    // redo point, from which recovery can rebuild it if its later write tears.
    QV_TRY_VOID(wal::log_dirty_page_images(db, log));
    QV_TRY_VOID(log.sync());
    // A full segment would roll inside the append of this checkpoint's own
    // record, and the meta would name a segment that holds nothing at or
    // above its redo point, one retirement then deletes. Roll first, so the
    // segment the meta names is the one the next record lands in.
    QV_TRY_VOID(log.roll_segment_if_full());
    note_durable();
    out.redo_lsn = std::min({oldest_dirty, pool.uncommitted_lsn(), log.write_ahead_point()});
    // The segment recorded is the one that holds the redo point, which lies
    // below the noted one while an older change is still open.
    QV_TRY(std::uint64_t redo_segment, log.sequence_containing(out.redo_lsn));
    pool::Meta& meta = db.meta();
    meta.redo_lsn = out.redo_lsn;
    meta.redo_offset = latest_commit;
    meta.redo_segment = redo_segment;
    QV_TRY_VOID(db.checkpoint_after_free_map());
    if (hooks.meta_written) hooks.meta_written(out.redo_lsn);
  }
  const std::uint64_t redo = std::min({pool.oldest_dirty_lsn(), pool.uncommitted_lsn(), log.write_ahead_point()});
  QV_TRY_VOID(log.note_checkpoint(redo, latest_commit));
  note_durable();
  // Only segments wholly below the redo point in the meta may go: recovery
  // starts there.
  log.retire_segments_below(out.redo_lsn);
  return out;
}

}  // namespace qv::txn
