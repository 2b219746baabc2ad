/*
 * Replays the log into a newly opened database, settles the free map against the pages in use, and
 * lets the outcome of both choose the way out. With nothing recovered and no commits ignored, only
 * the resume point is still looked up; otherwise the log is cut and the replayed pages are folded
 * into the file first. The result owns the database, so a step that fails destroys it on return.
 */
#include "txn/open_sequence.h"

#include <optional>
#include <string>
#include <utility>

#include "txn/versioned_store.h"
#include "wal/segment.h"
#include "txn/tree_redo.h"

namespace qv::txn {
DbError failed_step(const char* step, const DbError& error) {
  std::string detail = std::string(step) + ": ";
  // An error without a detail lends its message, so the step's name is not left standing alone.
  detail += error.detail().empty() ? error.message() : error.detail();
  return DbError::detailed(error.extended_code, std::move(detail));
}

Result<bool> nothing_to_recover(Vfs& vfs, const DbPath& path, const wal::RecoveryOutcome& outcome,
                                const pool::Database::Settled& pages) {
  if (outcome.stop || outcome.records_dropped != 0 || outcome.transactions_discarded != 0) return false;
  // With 3 commits of which 2 hold images only, one transaction changed something the file may
  // lack, so the log is not clean.
  if (outcome.transactions_committed != outcome.image_only_commits) return false;
  if (pages.claimed != 0 || pages.freed != 0) return false;
  // An end sequence of 0 counts as 1, so segment 2 is looked for; after an end at 4 it is segment
  // 5.
  const DbPath next = wal::writer::segment_path(path, std::nullopt, std::max<std::uint64_t>(outcome.end_sequence, 1) + 1);
  auto exists = vfs.access(next, AccessKind::Exists);
  if (!exists) return fail(exists.error().into_db_error());
  return !*exists;
}

Result<OpenedAfterRecovery> open_after_recovery(const VfsRef& vfs, const DbPath& path, std::uint64_t frames,
                                                const ReplayTarget& target, const PagesInUse& in_use,
                                                const std::set<std::uint64_t>& ignored_commits) {
  OpenedAfterRecovery out;
  QV_TRY(out.db,
         named_step("opening the file before recovery", pool::Database::open_before_recovery(vfs, path, frames, false)));
  pool::Database& db = *out.db;
  // No other process may append to the log while it is replayed and cut.
  QV_TRY_VOID(named_step("taking the write lock", db.begin_write()));
  {
    std::unique_ptr<wal::Redo> replay = target(db);
    wal::RecoveryStart start = recovery_start(db.meta());
    start.ignored_commits = ignored_commits;
    QV_TRY(out.outcome,
           named_step("replaying the log", wal::recover::recover_keeping(*vfs, path, start, *replay, true)));
  }
  QV_TRY_VOID(named_step("reading the free map after recovery", db.load_free_map()));
  QV_TRY(std::optional<std::vector<std::uint64_t>> pages, named_step("listing the recovered pages", in_use(db)));
  if (pages) {
    QV_TRY(out.pages, named_step("claiming the recovered pages", db.settle_free_map(*pages)));
  }
  QV_TRY(out.clean, nothing_to_recover(*vfs, path, out.outcome, out.pages));
  // Ignored commits rule out the short way even over a clean log, since nothing_to_recover is not
  // given that set.
  if (out.clean && ignored_commits.empty()) {
    QV_TRY(auto resume,
           named_step("resuming the log above every stamp", engine::resume_above_every_stamp(db, out.outcome)));
    out.resume_lsn = resume.first;
    out.resume_sequence = resume.second;
    return out;
  }
  out.clean = false;
  QV_TRY_VOID(
      named_step("cutting the log after its last good record", wal::recover::truncate_after(*vfs, path, out.outcome)));
  QV_TRY_VOID(named_step("taking the write lock", db.begin_write()));
  // No log is open to image the settled map into: it is left as the file
  // holds it, for the first logged checkpoint to write.
  QV_TRY_VOID(named_step("folding the replayed pages into the file", db.checkpoint_keeping_the_map_on_disk()));
  // Looked up after the fold, whose pages may have brought new stamps into the file that the log
  // must resume above.
  QV_TRY(auto resume, named_step("resuming the log above every stamp", engine::resume_above_every_stamp(db, out.outcome)));
  out.resume_lsn = resume.first;
  out.resume_sequence = resume.second;
  return out;
}

}  // namespace qv::txn
