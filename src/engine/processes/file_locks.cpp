#include "engine/processes/file_locks.h"
#include "engine/processes/writer_queue.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <thread>
#include <utility>

#include "engine/errors.h"
#include "engine/state.h"
#include "pool/busy.h"
#include "wal/segment.h"
#include "wal/writer.h"

namespace qv::engine::processes {
namespace {

// A read-only connection replayed the log into a copy in memory, which never
// grows: whether the log on disk moved past the copy's end is asked of the
// segment file the copy ends in (and, when that one is full, of the next).
// A segment file that is gone went with a fold, which the meta record tells.
Result<bool> log_on_disk_moved_past(DatabaseState& db, wal::Wal& log) {
  Vfs& vfs = *db.file_system();
  auto file = vfs.open(log.segment_path(log.sequence()), qv::OpenOptions{.kind = FileKind::Wal, .read_only = true});
  if (!file) return false;
  auto size = (*file)->file_size();
  if (!size) return fail(size.error().into_db_error());
  if (*size < wal::segment::kHeaderSize) return false;
  ByteVec bytes(wal::segment::kHeaderSize);
  if (auto read = (*file)->read_exact_at(0, bytes); !read) return fail(read.error().into_db_error());
  Result<wal::SegmentHeader> header = wal::SegmentHeader::decode(bytes);
  if (!header || header->sequence != log.sequence()) return true;
  const std::uint64_t held = *size - wal::segment::kHeaderSize;
  if (header->first_lsn + held != log.written_end()) return true;
  if (held < log.segment_limit()) return false;
  auto next = vfs.access(log.segment_path(log.sequence() + 1), AccessKind::Exists);
  if (!next) return fail(next.error().into_db_error());
  return *next;
}

// Whether another process moved the file or its log on since this
// connection last read them: a meta record of another sequence (or none), or
// a log segment this connection writes whose length on disk is not its own.
Result<bool> changed_on_disk(DatabaseState& db) {
  pool::Database& file = db.database();
  if (!file.disk_record_is_as_last_read()) {
    QV_TRY(std::optional<pool::Meta> disk, file.meta_on_disk());
    if (!disk || disk->sequence != file.committed().sequence) return true;
  }
  wal::Wal log = db.storage().wal();
  if (db.read_only()) return log_on_disk_moved_past(db, log);
  QV_TRY(auto tail, log.tail_of_open_segment());
  return tail.first != log.sequence() || tail.second != log.written_end();
}

// One try at the levels up to `top`; a refusal gives back what this try took.
Result<bool> try_levels(VfsFile& file, LockLevel top) {
  const LockLevel before = file.lock_level();
  for (LockLevel level : {LockLevel::Shared, LockLevel::Reserved, LockLevel::Exclusive}) {
    if (level > top) break;
    if (before >= level) continue;  // each level taken here is the one asked, never more
    if (auto taken = file.lock(level); !taken) {
      if (taken.error().code % 256 != code::kBusy) return fail(taken.error().into_db_error());
      (void)file.unlock(before == LockLevel::None ? LockLevel::None : LockLevel::Shared);
      return false;
    }
  }
  return true;
}

Result<void> take(DatabaseState& db, LockLevel top, bool wait) {
  VfsFile& file = db.database().pool().file();
  const std::uint64_t budget = wait ? db.database().busy_millis() : 0;
  auto attempt = [&] { return try_levels(file, top); };
  // Writers wait in turn with other processes' writers; readers poll.
  QV_TRY(bool held, top >= LockLevel::Reserved && file.lock_level() < LockLevel::Reserved
                        ? take_in_turn(file, budget, attempt)
                        : pool::wait_for_lock(budget, attempt));
  if (!held) return fail(DbError::with_text(code::kBusy, "database is locked"));
  return {};
}

// Whether a writer must hold the file exclusively rather than reserved:
// locking_mode exclusive, or an attached file whose commit must go with
// the main one's.
bool writers_take_exclusive(DatabaseState& main) {
  if (main.settings().exclusive_locking) return true;
  for (std::size_t i = 0; i < main.attached_count(); ++i)
    if (DatabaseState* a = main.attached_at(2 + i); a && a->shares_files()) return true;
  return false;
}

// The lock a writer of this database holds for its batch.
LockLevel write_level(DatabaseState& db, DatabaseState& main) {
  return writers_take_exclusive(main) || db.settings().exclusive_locking ? LockLevel::Exclusive
                                                                          : LockLevel::Reserved;
}

// How often a writer's catch-up is begun again because another process
// committed between its replay and its taking the write lock.
constexpr int kCatchUpRounds = 16;
// The longest wait of the fold that follows a writer's catch-up for the
// readers inside a statement.
constexpr std::uint64_t kCatchUpFoldMillis = 20;

// The log a writer's catch-up lets grow past the file's last fold before it
// folds: each fold changes the file's meta record, which sends every reader
// to reopen the file instead of replaying the new records alone, and rolls
// the segment; a longer log makes the writers' own catch-ups replay more.
constexpr std::uint64_t kCatchUpFoldBytes = 4 * wal::writer::kFoldKeepBytes;

bool catch_up_fold_is_due(DatabaseState& db) {
  if (db.nothing_to_fold()) return false;
  const std::uint64_t next = db.storage().wal().next_lsn();
  const std::uint64_t redo = db.database().committed().redo_lsn;
  return next < redo || next - redo >= kCatchUpFoldBytes;
}

// The exclusive lock for a fold, tried at short intervals for at most
// `budget_micros`. A refused try keeps the pending lock, which holds new
// readers off, so the readers still inside a statement (microseconds each)
// are gone after a short sleep: a wait that slept whole milliseconds would
// leave the write lock idle and the readers held off meanwhile. True when
// the lock is held.
Result<bool> hold_exclusively_soon(VfsFile& file, std::uint64_t budget_micros) {
  std::uint64_t slept = 0;
  for (std::uint64_t sleep = 20;; sleep = std::min<std::uint64_t>(sleep * 2, 1000)) {
    auto taken = file.lock(LockLevel::Exclusive);
    if (taken) return true;
    if (taken.error().code % 256 != code::kBusy) return fail(taken.error().into_db_error());
    if (slept >= budget_micros) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(sleep));
    slept += sleep;
  }
}

// A writer's catch-up replays the log as a reader's does and leaves the new
// handle the read lock and the writers' turn: the write lock is taken now,
// first without queueing (the turn is this writer's), and a commit another
// process slipped in between is caught up with as well.
Result<void> take_after_catch_up(DatabaseState& db, LockLevel top) {
  for (int round = 0;; ++round) {
    VfsFile& file = db.database().pool().file();
    if (file.lock_level() >= top) return {};
    Result<bool> held = try_levels(file, top);
    (void)file.mark_waiting(std::nullopt);
    Result<void> taken;
    if (!held) {
      taken = fail(std::move(held.error()));
    } else if (!*held) {
      // Another process's writer came first. The read lock is given up
      // before waiting: a writer folding waits for every read lock to go,
      // and one kept here while this waits for the write lock would hold
      // both off until the busy timeout.
      (void)db.database().end_access();
      taken = take(db, top, true);
    }
    Result<bool> changed = taken ? changed_on_disk(db) : Result<bool>(false);
    if (!changed && taken) taken = fail(std::move(changed.error()));
    if (taken && *changed && round + 1 >= kCatchUpRounds)
      taken = fail(DbError::with_text(code::kBusy, "database is locked"));
    if (!taken) {
      (void)db.database().end_access();
      return taken;
    }
    if (!*changed) {
      db.database().set_access_mark(true);
      // The other writers' commits are folded once the log since the file's
      // last fold has grown (catch_up_fold_is_due), as a writer's open folds
      // what it replays: each later catch-up then replays only what came
      // after. The fold holds new readers off and waits a short while at
      // most for those inside a statement: readers that hold the file longer
      // only put it off (the commits are durable in the log), as does a
      // fold that does not have the file exclusively within that while.
      if (!catch_up_fold_is_due(db)) return {};
      pool::Database& file_state = db.database();
      const std::uint64_t busy = file_state.busy_millis();
      const std::uint64_t budget = std::min(busy, kCatchUpFoldMillis);
      Result<bool> exclusive = hold_exclusively_soon(file, budget * 1000);
      if (exclusive && !*exclusive) return {};
      file_state.set_busy_millis(budget);
      Result<void> folded = exclusive ? db.checkpoint() : fail(std::move(exclusive.error()));
      db.database().set_busy_millis(busy);
      if (!folded && folded.error().code() != PrimaryCode::Busy) {
        (void)db.database().end_access();
        return folded;
      }
      return {};
    }
    if (auto caught = db.catch_up_with_file(true); !caught) {
      (void)db.database().pool().file().mark_waiting(std::nullopt);
      (void)db.database().end_access();
      return fail(std::move(caught.error()));
    }
  }
}

// Takes `top` on one database's file and catches up with another process's
// changes when the lock is new to this connection. Answers whether it did.
Result<bool> lock_one(DatabaseState& db, LockLevel top, bool inside) {
  if (db.read_only() && top > LockLevel::Shared)
    return fail(DbError::with_text(code::kReadOnly, "attempt to write a readonly database"));
  if (!db.shares_files()) return false;
  pool::Database& file = db.database();
  const LockLevel held = file.lock_level();
  if (held >= top) return false;
  if (held >= LockLevel::Shared) {
    // The batch reads under the read lock already: what it read must still
    // be what the file holds, else its writes would build on a stale view.
    QV_TRY(bool changed, changed_on_disk(db));
    if (changed) return fail(DbError::with_text(code::kBusy, kStaleWriteMessage));
    QV_TRY_VOID(take(db, top, !inside));
    return false;
  }
  QV_TRY_VOID(take(db, top, true));
  if (file.access_mark()) return false;
  Result<bool> changed = changed_on_disk(db);
  if (!changed) {
    (void)file.end_access();
    return fail(std::move(changed.error()));
  }
  if (!*changed) {
    file.set_access_mark(true);
    return false;
  }
  if (auto caught = db.catch_up_with_file(top > LockLevel::Shared); !caught) {
    if (top > LockLevel::Shared) (void)db.database().pool().file().mark_waiting(std::nullopt);
    (void)db.database().end_access();
    return fail(std::move(caught.error()));
  }
  if (top > LockLevel::Shared) QV_TRY_VOID(take_after_catch_up(db, top));
  return true;
}

bool inside_batch(DatabaseState& db) { return db.in_explicit_batch() || db.batch().txn.has_value(); }

}  // namespace

Result<void> lock_for_writing(DatabaseState& db) {
  // An attached database is written inside a statement of the main state,
  // whose span holds its read lock already.
  Result<bool> locked = lock_one(db, write_level(db, db), inside_batch(db));
  if (!locked) return fail(std::move(locked.error()));
  return {};
}

Result<void> lock_exclusively(DatabaseState& db) {
  Result<bool> locked = lock_one(db, LockLevel::Exclusive, false);
  if (!locked) return fail(std::move(locked.error()));
  return {};
}

namespace {

// Gives up the locks of the main and attached files that no transaction holds.
Result<void> release_unheld(DatabaseState& db) {
  Result<void> out;
  auto release = [&](DatabaseState& one) {
    if (!one.shares_files() || !one.holds_file() || one.batch().txn) return;
    if (auto ended = one.database().end_access(); !ended && out) out = std::move(ended);
  };
  release(db);
  for (std::size_t i = 0; i < db.attached_count(); ++i)
    if (DatabaseState* a = db.attached_at(2 + i)) release(*a);
  return out;
}

}  // namespace

Result<void> settle_locks(DatabaseState& db) {
  // Under locking_mode exclusive a lock once taken stays until the close.
  if (db.processes().lock_span_depth > 0 || inside_batch(db) || db.settings().exclusive_locking) return {};
  return release_unheld(db);
}

Result<bool> lock_for_folding(DatabaseState& db) {
  if (!db.shares_files()) return true;
  pool::Database& file = db.database();
  const LockLevel held = file.lock_level();
  if (held >= LockLevel::Reserved) return true;
  if (held == LockLevel::None || !file.access_mark()) {
    Result<void> taken = take(db, LockLevel::Reserved, false);
    if (!taken) return false;
    QV_TRY(bool changed, changed_on_disk(db));
    if (changed) (void)file.end_access();
    return !changed;
  }
  QV_TRY(bool changed, changed_on_disk(db));
  if (changed) return false;
  Result<void> taken = take(db, LockLevel::Reserved, false);
  return taken.has_value();
}

Result<StatementSpan> StatementSpan::enter(DatabaseState& db, bool write) {
  if (db.processes().lock_span_depth++ > 0) return StatementSpan(&db, false);
  bool caught_up = false;
  auto lock_all = [&]() -> Result<void> {
    QV_TRY_VOID(db.refuse_if_closed());
    const bool inside = inside_batch(db);
    QV_TRY(bool main, lock_one(db, write ? write_level(db, db) : LockLevel::Shared, inside));
    caught_up = caught_up || main;
    bool attached_moved = false;
    for (std::size_t i = 0; i < db.attached_count(); ++i) {
      DatabaseState* a = db.attached_at(2 + i);
      if (!a) continue;
      QV_TRY(bool moved, lock_one(*a, LockLevel::Shared, inside));
      attached_moved = attached_moved || moved;
    }
    // The main snapshot holds the attached catalogs: it is assembled again.
    if (attached_moved && !main) QV_TRY_VOID(db.load_schemas());
    caught_up = caught_up || attached_moved;
    return {};
  };
  if (auto locked = lock_all(); !locked) {
    --db.processes().lock_span_depth;
    (void)settle_locks(db);
    return fail(std::move(locked.error()));
  }
  return StatementSpan(&db, caught_up);
}

Result<StatementSpan> StatementSpan::enter_to_bind(DatabaseState& db) {
  const bool outermost = db.processes().lock_span_depth == 0;
  const bool unlocked = !db.shares_files() || db.database().lock_level() == LockLevel::None;
  QV_TRY(StatementSpan span, enter(db, false));
  span.gives_up_inside_batch_ = outermost && unlocked && inside_batch(db) && !db.batch().txn &&
                                !db.settings().exclusive_locking;
  return span;
}

StatementSpan StatementSpan::without_locks(DatabaseState& db) {
  ++db.processes().lock_span_depth;
  return StatementSpan(&db, false);
}

StatementSpan::StatementSpan(StatementSpan&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      caught_up_(other.caught_up_),
      gives_up_inside_batch_(other.gives_up_inside_batch_) {}

StatementSpan::~StatementSpan() {
  if (!db_) return;
  if (--db_->processes().lock_span_depth != 0) return;
  if (gives_up_inside_batch_ && !db_->batch().txn) (void)release_unheld(*db_);
  else (void)settle_locks(*db_);
}

}  // namespace qv::engine::processes
