// Replaying another process's log for reading: the open's sequence without
// the steps that write (cutting the log, folding, resuming above the
// file's stamps), so that it needs no lock beyond the read lock.
#include <algorithm>
#include <vector>

#include "engine/multi_journal.h"
#include "engine/recovery.h"
#include "txn/tree_redo.h"
#include "vfs/memory.h"

namespace qv::engine::recovery {

namespace {

Result<std::optional<Recovered>> replay_once(const VfsRef& vfs, const DbPath& path, std::uint64_t frames,
                                             const std::set<std::uint64_t>& doubtful, bool read_only_file,
                                             bool builds_on, bool catalog_first, ParsedTables& parsed) {
  LearningRows rows(parsed);
  QV_TRY(std::unique_ptr<pool::Database> db,
         read_only_file ? pool::Database::open_read_only(vfs, path, frames, false)
                        : pool::Database::open_before_recovery(vfs, path, frames, false));
  wal::RecoveryOutcome outcome;
  if (catalog_first) replay_catalog_first(*vfs, path, *db, rows, doubtful);
  {
    LogReplay replay(*db, rows);
    wal::RecoveryStart start = txn::recovery_start(db->meta());
    start.ignored_commits = doubtful;
    QV_TRY(outcome, wal::recover::recover_keeping(*vfs, path, start, replay, builds_on));
  }
  QV_TRY_VOID(db->load_free_map());
  // Asked after the replay: a log that holds nothing but a clean close's fold
  // now held no more when it was replayed (another process only appends to
  // it, or folds it and starts a later segment, which the question sees).
  auto clean = closed_clean(*vfs, path, db->committed(), doubtful);
  const bool map_is_whole = clean && *clean;
  // A map taken whole stands as the file holds it; otherwise it is settled
  // against the pages the trees use.
  if (!map_is_whole) {
    QV_TRY(std::vector<std::uint64_t> pages, pages_in_use(*db, parsed));
    QV_TRY(pool::Database::Settled settled, db->settle_free_map(pages));
    (void)settled;
  }
  const std::uint64_t end = std::max<std::uint64_t>(outcome.end_lsn, 8);
  if (db->pool().high_water_lsn() >= end) return std::optional<Recovered>();
  Recovered out;
  out.db = std::move(db);
  out.outcome = std::move(outcome);
  out.resume_lsn = end;
  out.resume_sequence = std::max<std::uint64_t>(out.outcome.end_sequence, 1);
  out.map_taken_as_written = map_is_whole;
  return std::optional<Recovered>(std::move(out));
}

}  // namespace

Result<std::optional<Recovered>> replay_for_reading(VfsRef vfs, const DbPath& path, std::uint64_t frames,
                                                    const std::set<std::uint64_t>& doubtful, bool read_only_file,
                                                    bool builds_on, ParsedTables* parsed) {
  ParsedTables own;
  ParsedTables& tables = parsed ? *parsed : own;
  // As recover does: a replay that meets a damaged page is made once more
  // with the catalog replayed whole first.
  auto first = replay_once(vfs, path, frames, doubtful, read_only_file, builds_on, false, tables);
  if (first || first.error().code() != PrimaryCode::Corrupt) return first;
  return replay_once(vfs, path, frames, doubtful, read_only_file, builds_on, true, tables);
}

Result<std::unique_ptr<txn::VersionedStore>> store_replayed_for_reading(VfsRef vfs, const DbPath& path,
                                                                        const txn::StoreOptions& options) {
  const std::set<std::uint64_t> doubtful = multi::doubtful_transactions(path.bytes());
  QV_TRY(std::optional<Recovered> replayed, replay_for_reading(std::move(vfs), path, options.frames, doubtful, true));
  if (!replayed)
    return fail(DbError::detailed(code::kReadonlyRecovery,
                                  "the file holds pages stamped past the end of its log: only an open that may "
                                  "write can resume the log"));
  txn::StoreOptions storage = options;
  storage.page_size = static_cast<std::uint32_t>(replayed->db->page_size());
  return txn::VersionedStore::assemble(MemoryVfs::create(), path, storage, std::move(replayed->db), replayed->outcome,
                                       replayed->resume_lsn, replayed->resume_sequence);
}

}  // namespace qv::engine::recovery
