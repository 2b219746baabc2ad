#include "txn/versioned_store.h"

#include <algorithm>

#include "txn/checkpoint.h"
#include "txn/log_wiring.h"
#include "txn/write_lock.h"
#include "wal/checkpoint_images.h"

namespace qv::txn {
namespace {

DbError misuse(std::string detail) { return DbError::detailed(code::kMisuse, std::move(detail)); }

std::uint64_t sat_inc(std::uint64_t n) { return n == UINT64_MAX ? n : n + 1; }

// A single-threaded borrow of one of the store's parts for one operation.
class Borrow {
 public:
  static Result<Borrow> take(bool& flag, const char* what) {
    if (flag) return fail(misuse(std::string(what) + " is already borrowed"));
    return Borrow(flag);
  }
  Borrow(Borrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  Borrow(const Borrow&) = delete;
  ~Borrow() {
    if (flag_) *flag_ = false;
  }

 private:
  explicit Borrow(bool& flag) : flag_(&flag) { flag = true; }
  bool* flag_;
};

}  // namespace

// ---- Transaction

Transaction::Transaction(VersionedStore* store, Snapshot snapshot, std::uint64_t id, std::optional<WriterGuard> guard)
    : store_(store), snapshot_(std::move(snapshot)), id_(id), guard_(std::move(guard)) {
  logging_.txn = id;
}

Transaction::Transaction(Transaction&& other) noexcept
    : undo_(std::move(other.undo_)),
      store_(other.store_),
      snapshot_(std::move(other.snapshot_)),
      id_(other.id_),
      guard_(std::move(other.guard_)),
      logging_(std::move(other.logging_)),
      finished_(std::exchange(other.finished_, true)) {
  other.guard_.reset();
}

Transaction::~Transaction() {
  if (finished_) return;
  // Nothing can put this transaction's changes back: its pages must never be
  // taken for committed ones, so its uncommitted lsn stays and later writers
  // and checkpoints are refused.
  if (!undo_.empty() || logging_.logged()) {
    store_->stranded_ = id_;
    finished_ = true;
    guard_.reset();
    return;
  }
  finish();
}

void Transaction::finish() {
  finished_ = true;
  if (!undo_.empty() || logging_.logged()) {
    store_->uncommitted_->store(pool::kNoLsn);
    // The pages it gave back are free now, while it still holds the writer's
    // place; should that fail, they stay held until the next allocation
    // frees them or reports the failure.
    (void)store_->db_->free_released_pages();
  }
  guard_.reset();
}

void Transaction::record_undo(std::uint64_t tree, ByteSpan key, std::optional<ByteSpan> before) {
  undo_.record(tree, key, before);
}

Result<std::uint64_t> Transaction::rollback_to(std::string_view name, UndoSink& sink) {
  return undo_.rollback_to(name, sink);
}

Result<void> Transaction::become_writer() {
  if (guard_) return {};
  QV_TRY_VOID(store_->refuse_if_stranded());
  QV_TRY(WriterGuard guard, store_->slot_.acquire(id_));
  guard_.emplace(std::move(guard));
  return {};
}

Result<LogSession> Transaction::log_session() {
  if (finished_) return fail(misuse("transaction " + std::to_string(id_) + " has finished"));
  QV_TRY_VOID(become_writer());
  return session();
}

Result<std::uint64_t> Transaction::log(const wal::Record& record) {
  // An open writer, every record of a statement after its first: the
  // session needs no checks.
  if (!finished_ && guard_) return txn::log(session(), record);
  QV_TRY(LogSession s, log_session());
  return txn::log(s, record);
}

bool Transaction::keeps_log_records() const { return store_->wal_.keeps_records(); }

Result<std::uint64_t> Transaction::commit() {
  if (finished_) return fail(misuse("transaction " + std::to_string(id_) + " has finished"));
  VersionedStore& e = *store_;
  if (undo_.empty() && !logging_.logged()) {
    finish();
    return e.clock_.latest();
  }
  std::uint64_t stamp = 0, end = 0;
  {
    std::lock_guard gate(e.commit_gate_);
    stamp = e.clock_.advance();
    // The earlier bytes other snapshots may read are published once the
    // commit is logged: the spilled ones are read back before, so that
    // nothing can fail between the two.
    const bool publish = e.keep_unread_versions_ || e.clock_.active_snapshots() > 1;
    if (publish)
      if (Result<void> back = undo_.bring_back(); !back) {
        e.clock_.take_back_to(stamp - 1);
        return fail(std::move(back.error()));
      }
    Result<std::uint64_t> appended = append_commit(session(), stamp);
    if (!appended) {
      // The record never reached the log: the commit is withdrawn, and the
      // transaction stays open for its rollback.
      e.clock_.take_back_to(stamp - 1);
      return fail(std::move(appended).error());
    }
    end = *appended;
    QV_TRY(Borrow versions, Borrow::take(e.versions_borrowed_, "the version log"));
    // No other snapshot is open to read the earlier bytes: none are kept.
    if (!publish) undo_.clear();
    else
      QV_TRY_VOID(undo_.publish_each(
          [&](Publication p) { e.versions_.publish(p.tree, p.key, std::move(p.before), stamp); }));
  }
  if (auto waited = e.wal_.await_commit(end); !waited) {
    // The commit record may be durable or not; the log is poisoned, so
    // nothing after this can commit. The commit is reported as failed, so no
    // snapshot may see it: its changes are in the trees, so the rows' earlier
    // bytes it published stay (withdrawing them would show the changes to
    // the older snapshots too), collection keeps them, and later snapshots
    // read just below its timestamp. Recovery decides what a reopen finds.
    e.clock_.take_back_to(stamp - 1);
    e.read_below_failed_ = std::min(e.read_below_failed_.value_or(stamp - 1), stamp - 1);
    finish();
    return fail(std::move(waited).error());
  }
  // Under NORMAL the commit record may not be durable yet, while the log is
  // synced part of the way through the transaction: its pages wait for it.
  e.note_ended(logging_.first_record_lsn, end);
  e.note_durable();
  note_committed_images(session());
  finish();
  if (e.versions_.held() >= e.collect_threshold_) {
    QV_TRY_VOID(e.collect_versions());
    e.collect_threshold_ = std::max<std::uint64_t>(1024, e.versions_.held() * 2);
  }
  return stamp;
}

Result<void> Transaction::rollback(UndoSink& sink) {
  if (finished_) return fail(misuse("transaction " + std::to_string(id_) + " has finished"));
  // A change that fails to restore stays to be undone, with the older ones.
  if (Result<std::uint64_t> restored = undo_.rollback_all(sink); !restored) return fail(std::move(restored.error()));
  QV_TRY_VOID(log_page_images_after_rollback(session()));
  if (logging_.logged()) {
    // Recovery redoes a rolled-back transaction's records, the sink's
    // restores among them, because later records rest on the pages it
    // changed; the Abort tells it so. It must be as durable as a commit
    // before those pages may reach the data file: without it recovery skips
    // the transaction and would find them half changed.
    QV_TRY(const std::uint64_t end, append_abort(session()));
    if (auto waited = store_->wal_.await_commit(end); !waited) {
      // The log is poisoned: nothing after this can be written.
      finish();
      return waited;
    }
    store_->note_ended(logging_.first_record_lsn, end);
    store_->note_durable();
  }
  // The entries were all restored: only the lsn remains to be given up.
  finish();
  return {};
}

std::string Transaction::debug() const {
  return "Transaction { id: " + std::to_string(id_) + ", snapshot: " + std::to_string(snapshot_.timestamp()) +
         ", writer: " + (guard_ ? "true" : "false") + ", undo: " + std::to_string(undo_.size()) + " }";
}

// ---- VersionedStore

VersionedStore::VersionedStore(std::unique_ptr<pool::Database> db, DbPath path, wal::Wal wal, const StoreOptions& options,
               const wal::RecoveryOutcome& outcome, VfsRef vfs)
    : db_(std::move(db)),
      path_(std::move(path)),
      wal_(std::move(wal)),
      clock_(outcome.highest_commit),
      slot_(options.busy_timeout_ms),
      uncommitted_(db_->pool().uncommitted_cell()),
      images_(db_->meta().redo_lsn),
      undo_spill_(pool::spill_in_temporary_files(std::move(vfs))),
      next_txn_(sat_inc(outcome.highest_txn)),
      keep_unread_versions_(options.keep_unread_versions) {
  uncommitted_->store(pool::kNoLsn);
}

std::uint64_t VersionedStore::undo_resident_limit() const {
  const pool::Pool& pool = db_->pool();
  const std::uint64_t cache = pool.frame_total() * pool.page_size();
  return std::max(kUndoResidentFloor, cache / 4);
}

Result<std::unique_ptr<VersionedStore>> VersionedStore::create(VfsRef vfs, const DbPath& path, const StoreOptions& options) {
  QV_TRY(auto db, pool::Database::create(vfs, path, options.page_size, options.frames));
  QV_TRY_VOID(db->finish_new_file());
  return assemble(std::move(vfs), path, options, std::move(db), wal::RecoveryOutcome{}, 8, 1);
}

Result<std::unique_ptr<VersionedStore>> VersionedStore::assemble(VfsRef vfs, const DbPath& path, const StoreOptions& options,
                                                 std::unique_ptr<pool::Database> database,
                                                 const wal::RecoveryOutcome& outcome, std::uint64_t start_lsn,
                                                 std::uint64_t start_sequence) {
  QV_TRY(wal::Wal log, open_log_for(vfs, path, *database, start_lsn, start_sequence, options.segment_limit,
                                    options.synchronous));
  return std::unique_ptr<VersionedStore>(
      new VersionedStore(std::move(database), path, std::move(log), options, outcome, std::move(vfs)));
}

Result<void> VersionedStore::refuse_if_stranded() const {
  if (!stranded_) return {};
  return fail(misuse("transaction " + std::to_string(*stranded_) +
                     " was dropped with changes it could not undo; its pages cannot be written as committed, so "
                     "no later transaction may write or checkpoint"));
}

void VersionedStore::note_durable() {
  const std::uint64_t point = wal_.write_ahead_point();
  if (point >= ended_to_) ended_from_ = pool::kNoLsn;
  // Pages stamped below the durable point may be written, but none of a
  // transaction whose end is not durable yet.
  db_->pool().set_durable_lsn(ended_from_ == pool::kNoLsn ? point : std::min(point, ended_from_));
}

void VersionedStore::note_ended(std::uint64_t first_record, std::uint64_t end) {
  if (first_record == UINT64_MAX) return;  // it changed no page
  if (wal_.write_ahead_point() >= ended_to_) ended_from_ = pool::kNoLsn;
  ended_from_ = std::min(ended_from_, first_record);
  ended_to_ = std::max(ended_to_, end);
}

Result<void> VersionedStore::resume_log_after_replay(const VfsRef& vfs, const wal::RecoveryOutcome& replayed,
                                                    std::uint64_t lsn, std::uint64_t sequence) {
  QV_TRY(wal::Wal log, open_log_for(vfs, path_, *db_, lsn, sequence, wal_.segment_limit(), wal_.synchronous()));
  if (!wal_.keeps_records()) log.keep_no_records();
  wal_ = std::move(log);
  clock_.raise_to(replayed.highest_commit);
  next_txn_ = std::max(next_txn_, sat_inc(replayed.highest_txn));
  return {};
}

Result<Transaction> VersionedStore::begin(bool writer) {
  const std::uint64_t id = std::max(wal_.next_lsn(), next_txn_);
  next_txn_ = sat_inc(id);
  std::optional<WriterGuard> guard;
  if (writer) {
    QV_TRY_VOID(refuse_if_stranded());
    QV_TRY(WriterGuard g, slot_.acquire(id));
    guard.emplace(std::move(g));
  }
  Transaction txn(this, clock_.snapshot(), id, std::move(guard));
  txn.undo_.spill_beyond(undo_resident_limit(), &undo_spill_);
  return txn;
}

Result<std::uint64_t> VersionedStore::collect_versions() {
  QV_TRY(Borrow versions, Borrow::take(versions_borrowed_, "the version log"));
  std::vector<std::uint64_t> active = clock_.active_timestamps();
  if (read_below_failed_) active.push_back(*read_below_failed_);
  return versions_.collect(std::move(active));
}

Result<std::uint64_t> VersionedStore::checkpoint() {
  QV_TRY_VOID(refuse_if_stranded());
  QV_TRY(Borrow db, Borrow::take(db_borrowed_, "the database"));
  CheckpointHooks hooks;
  hooks.note_durable = [this] { note_durable(); };
  hooks.meta_written = [this](std::uint64_t redo) { images_.advance(redo); };
  QV_TRY(CheckpointTaken taken, checkpoint_database(*db_, wal_, clock_.latest(), hooks));
  return taken.sequence;
}

namespace engine {

Result<std::pair<std::uint64_t, std::uint64_t>> resume_above_every_stamp(pool::Database& database,
                                                                        const wal::RecoveryOutcome& outcome) {
  const std::uint64_t c = database.pool().high_water_lsn();
  const std::uint64_t d = std::max<std::uint64_t>(outcome.end_lsn, 8);
  const std::uint64_t s = std::max<std::uint64_t>(outcome.end_sequence, 1);
  if (c < d) return std::make_pair(d, s);
  pool::Meta& meta = database.meta();
  meta.redo_lsn = c + 1;
  meta.redo_offset = outcome.highest_commit;
  meta.redo_segment = s + 1;
  QV_TRY(WriteLock lock, WriteLock::take(database));
  QV_TRY_VOID(database.checkpoint_keeping_the_map_on_disk());
  return std::make_pair(c + 1, s + 1);
}

}  // namespace engine
}  // namespace qv::txn
