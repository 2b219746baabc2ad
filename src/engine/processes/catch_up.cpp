// Catching up with another process: the file is opened again as a fresh open
// opens it, and the state's catalog and trees are rebuilt over the new pool.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "engine/errors.h"
#include "engine/multi_journal.h"
#include "engine/processes/file_locks.h"
#include "engine/recovery.h"
#include "engine/state.h"
#include "engine/vtab/modules.h"
#include "pool/journal.h"
#include "vfs/locks.h"

namespace qv::engine {
Result<void> DatabaseState::catch_up_with_file(bool keep_write) {
  // A batch that has written builds on what it read: it cannot move on.
  if (batch_.txn && (batch_.txn->undo_entries() > 0 || batch_.catalog_written))
    return fail(internal_error("a batch that has written cannot catch up with another process"));
  // A reader that has read the log before replays only what came after, in
  // place, when nothing but appending happened since.
  const bool had_txn = batch_.txn.has_value();
  if (!keep_write) {
    Result<bool> in_place = catch_up_in_place(had_txn);
    if (in_place && *in_place) return {};
  }
  const std::uint64_t busy = database().busy_millis();
  const wal::Synchronous synchronous = storage_->wal().synchronous();
  // The reopened log keeps the open's segment size: a reopen that went back
  // to the default would roll elsewhere than the other writers of the file.
  const std::uint64_t segment_limit = storage_->wal().segment_limit();
  // A writer keeps its turn while it reopens: other processes' writers see it
  // waiting at the highest rank and let it take the write lock back first.
  // The mark is on the old file's handle, and goes with it.
  VfsFile& old_file = database().pool().file();
  const txn::VersionedStore* old_store = storage_.get();
  if (keep_write) QV_TRY_VOID(old_file.mark_waiting(static_cast<std::uint8_t>(kWaitingRanks - 1)));
  struct KeepTurn {
    DatabaseState& db;
    VfsFile& file;
    const txn::VersionedStore* old_store;
    bool marked;
    void end() {
      if (marked && db.holds_file() && &db.storage() == old_store) (void)file.mark_waiting(std::nullopt);
      marked = false;
    }
    ~KeepTurn() { end(); }
  } keep_turn{*this, old_file, old_store, keep_write};
  // A writer that only has to take in another writer's commits (no journal
  // left beside the file, no commit over several files in doubt) replays the
  // log as a reader does while the old handle keeps the write lock, so that
  // nothing is appended meanwhile, and hands the lock to the new handle after
  // (processes::lock_for_writing takes it). A writer's open would need the
  // file exclusively, to cut the log and fold it, which a stream of readers
  // holds off.
  std::set<std::uint64_t> doubtful;
  if (!read_only_) doubtful = multi::doubtful_transactions(path_.bytes());
  bool keeps_write_lock = keep_write && !read_only_ && doubtful.empty() &&
                          !pool::journal::a_hot_journal_is_beside(*vfs_, path_);
  // The old storage stays until the new one is whole: a failed reopen (a
  // lock another process holds) leaves this state as it was, to try again.
  if (!keeps_write_lock) QV_TRY_VOID(database().end_access());
  std::unique_ptr<txn::VersionedStore> engine;
  bool folds = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> unfinished_from;
  if (read_only_) {
    txn::StoreOptions options;
    options.frames = processes_.frames;
    options.segment_limit = segment_limit;
    options.keep_unread_versions = false;
    QV_TRY(engine, recovery::store_replayed_for_reading(vfs_, path_, options));
  } else {
    bool journal = false;
    if (!keeps_write_lock) {
      QV_TRY(journal, processes::replay_journal_left_beside(vfs_, path_));
    }
    // A file a journal was written back into opens as a writer's open does.
    const bool as_writer = (keep_write && !keeps_write_lock) || journal;
    // A reader replays the other's log under the read lock alone; a writer
    // with a commit in doubt (or a file the log cannot resume over without
    // writing) opens as a writer's open does, under the write lock.
    auto assemble = [&](recovery::Recovered recovered) -> Result<void> {
      const wal::RecoveryOutcome& outcome = recovered.outcome;
      unfinished_from = outcome.unfinished_from;
      txn::StoreOptions options;
      options.page_size = static_cast<std::uint32_t>(recovered.db->page_size());
      options.frames = processes_.frames;
      options.synchronous = synchronous;
      options.segment_limit = segment_limit;
      options.keep_unread_versions = false;  // as the open's: no snapshot reads earlier versions
      QV_TRY(engine, txn::VersionedStore::assemble(vfs_, path_, options, std::move(recovered.db), recovered.outcome,
                                                   recovered.resume_lsn, recovered.resume_sequence));
      return {};
    };
    std::optional<recovery::Recovered> read_only;
    if (!as_writer) {
      QV_TRY(read_only,
             recovery::replay_for_reading(vfs_, path_, processes_.frames, doubtful, false, keeps_write_lock,
                                          &parsed_tables_));
    }
    // What a writer that stopped left unfinished (records it did not end, a
    // torn record past them, a transaction it began and never ended) only a
    // writer's open settles: it cuts the log and folds past them.
    if (read_only && keeps_write_lock) {
      const wal::RecoveryOutcome& outcome = read_only->outcome;
      const bool whole = !outcome.stop && outcome.records_dropped == 0 && outcome.transactions_discarded == 0;
      if (whole) QV_TRY_VOID(assemble(std::move(*read_only)));
      read_only.reset();
      // Nothing is appended while the old handle holds the write lock: a log
      // that holds more than the replay took ends in a torn record.
      if (engine) {
        wal::Wal log = engine->wal();
        QV_TRY(auto tail, log.tail_of_open_segment());
        if (tail.first != log.sequence() || tail.second != log.written_end()) engine.reset();
      }
    } else if (read_only) {
      QV_TRY_VOID(assemble(std::move(*read_only)));
      read_only.reset();
    }
    folds = !engine;
    if (folds) {
      if (keeps_write_lock) {
        keeps_write_lock = false;
        QV_TRY_VOID(database().end_access());
      }
      QV_TRY(read_only, recovery::recover(vfs_, path_, processes_.frames, doubtful));
      QV_TRY_VOID(assemble(std::move(*read_only)));
    }
  }
  if (keeps_write_lock) {
    // The new handle keeps the turn until it takes the write lock.
    QV_TRY_VOID(engine->database().pool().file().mark_waiting(static_cast<std::uint8_t>(kWaitingRanks - 1)));
    if (auto ended = database().end_access(); !ended) {
      (void)engine->database().pool().file().mark_waiting(std::nullopt);
      return ended;
    }
  }
  // The new file holds the lock now (or the turn): the old mark goes.
  keep_turn.end();
  // Nothing of the old pool is read again: its trees go with it. An open
  // batch that wrote nothing begins again on the new log.
  batch_.txn.reset();
  catalog_trees_.close_trees();
  storage_ = std::move(engine);
  database().set_busy_millis(busy);
  ++processes_.catch_ups;
  QV_TRY_VOID(attach_catalog_tree());
  QV_TRY_VOID(reload_catalog());
  // What the connected virtual tables cached of their shadow tables may be stale.
  vtab::announce_external_change(*this);
  // Only a writer's reopen folds; a reader's replayed pages wait in its pool
  // (they are in the log too) for a fold of its own.
  if (folds) {
    QV_TRY_VOID(checkpoint());
    if (!doubtful.empty()) multi::settle_doubtful(path_.bytes());
  } else {
    // The other process's commits count toward this connection's next fold,
    // as its own do: a connection that reads before each write (and so
    // catches up as a reader) would otherwise never reach the fold, and the
    // log would grow while both sides take turns.
    folded_at_ = std::min(folded_at_, storage_->wal().next_lsn());
  }
  // Only a reader's replay is resumed over: a writer appends next.
  note_replayed_to(!keep_write && !folds, unfinished_from);
  if (had_txn) {
    QV_TRY(txn::Transaction txn, storage_->begin(true));
    batch_.txn.emplace(std::move(txn));
  }
  if (!keep_write && folds) QV_TRY_VOID(database().pool().unlock(LockLevel::Shared));
  database().set_access_mark(true);
  return {};
}

}  // namespace qv::engine
