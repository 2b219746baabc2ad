// Replaying another process's log for reading: the open's sequence without
// the steps that write (cutting the log, folding, resuming above the
// file's stamps), so that it needs no lock beyond the read lock.
#include <algorithm>

#include "engine/recovery.h"
#include "txn/tree_redo.h"

namespace qv::engine::recovery {

Result<std::optional<Recovered>> replay_for_reading(VfsRef vfs, const DbPath& path, std::uint64_t frames,
                                                    const std::set<std::uint64_t>& doubtful) {
  LearningRows rows;
  QV_TRY(std::unique_ptr<pool::Database> db, pool::Database::open_before_recovery(vfs, path, frames, false));
  wal::RecoveryOutcome outcome;
  {
    LogReplay replay(*db, rows);
    wal::RecoveryStart start = txn::recovery_start(db->meta());
    start.ignored_commits = doubtful;
    QV_TRY(outcome, wal::recover::recover_keeping(*vfs, path, start, replay, false));
  }
  QV_TRY_VOID(db->load_free_map());
  QV_TRY(std::vector<std::uint64_t> pages, pages_in_use(*db));
  QV_TRY(pool::Database::Settled settled, db->settle_free_map(pages));
  (void)settled;
  const std::uint64_t end = std::max<std::uint64_t>(outcome.end_lsn, 8);
  if (db->pool().high_water_lsn() >= end) return std::optional<Recovered>();
  Recovered out;
  out.db = std::move(db);
  out.outcome = std::move(outcome);
  out.resume_lsn = end;
  out.resume_sequence = std::max<std::uint64_t>(out.outcome.end_sequence, 1);
  return std::optional<Recovered>(std::move(out));
}

}  // namespace qv::engine::recovery
