#pragma once
// The file locks a statement or a batch holds while other processes may use
// the same database files, and how a connection catches up with what they
// changed.
//
// A statement outside a batch takes the read lock on the main file and on
// every attached file for its span (the write lock once it begins writing)
// and gives them up at its end; a batch keeps what its statements took until
// COMMIT or ROLLBACK. A writer that waits for the write lock waits in turn
// with other processes' writers (writer_queue.h). Whenever a lock is taken afresh the file and its log
// are compared with what this connection last read: when another process
// moved either on, the connection reopens the file as a fresh open would
// (the log replayed, the catalog read again, every tree attached anew)
// before the statement reads anything. A batch that read under the read lock
// and then finds the file changed when it comes to write is refused with
// BUSY: its reads no longer hold.

#include <set>

#include "base/result.h"
#include "engine/recovery.h"
#include "vfs/contract.h"

namespace qv::engine {
class DatabaseState;
}

namespace qv::engine::processes {

// The message of a write refused because another process committed after
// the batch began reading.
inline constexpr const char* kStaleWriteMessage =
    "another process committed after this transaction began reading, so it cannot                  write; roll it "
    "back and run it again, or start it with BEGIN IMMEDIATE";

// Before a transaction begins writing the database (the main one or an
// attached one): its write lock. Inside a batch that already reads under the
// read lock, a file another process changed meanwhile refuses with BUSY.
Result<void> lock_for_writing(DatabaseState& db);

// Before the file's headers are rewritten in place (a new key): the
// exclusive lock on the main file, waiting up to the busy timeout, so that
// no other process reads the file part way through. A file another process
// changed meanwhile is caught up first, as for any lock taken afresh.
Result<void> lock_exclusively(DatabaseState& db);

// After a statement: outside a batch every lock of the main and attached
// files is given up (under locking_mode exclusive they stay).
Result<void> settle_locks(DatabaseState& db);

// Before folding the log into the file: the write lock, taken without
// waiting. False when the fold must wait for a later one: the lock is held
// elsewhere, or another process moved the file on (this pool's pages are
// then not the file's to hold).
Result<bool> lock_for_folding(DatabaseState& db);

// Gives back, at its end, the lock a fold outside every statement took.
class ReleaseAfterFold {
 public:
  ReleaseAfterFold(DatabaseState& db, bool was_unlocked) : db_(db), was_unlocked_(was_unlocked) {}
  ReleaseAfterFold(const ReleaseAfterFold&) = delete;
  ReleaseAfterFold& operator=(const ReleaseAfterFold&) = delete;
  ~ReleaseAfterFold() {
    if (was_unlocked_) (void)settle_locks(db_);
  }

 private:
  DatabaseState& db_;
  bool was_unlocked_;
};

// Holds the locks for the outermost statement of a call: on entry the read
// lock on the main file and every attached file (those in memory passed
// over), the main file's write lock for a statement that writes, each file
// caught up when another process changed it; on exit the locks are settled.
// Nested statements (the engine's own SQL) pass through.
class StatementSpan {
 public:
  static Result<StatementSpan> enter(DatabaseState& db, bool write);
  // The read lock for binding a statement: inside a batch that had taken no
  // lock yet it is given up again at the end, since binding reads no rows of
  // the batch's view (a deferred batch whose first statement writes then
  // waits for the write lock as an autocommit write does, instead of being
  // refused for holding a read).
  static Result<StatementSpan> enter_to_bind(DatabaseState& db);
  // A span that takes no lock on entry (BEGIN, COMMIT, ROLLBACK and the
  // savepoint statements take what they write under) and settles on exit.
  static StatementSpan without_locks(DatabaseState& db);
  StatementSpan(StatementSpan&& other) noexcept;
  StatementSpan(const StatementSpan&) = delete;
  StatementSpan& operator=(const StatementSpan&) = delete;
  StatementSpan& operator=(StatementSpan&&) = delete;
  ~StatementSpan();
  // Whether the entry check reopened a file: statements bound before must bind again.
  bool caught_up() const { return caught_up_; }

 private:
  StatementSpan(DatabaseState* db, bool caught_up) : db_(db), caught_up_(caught_up) {}
  DatabaseState* db_;
  bool caught_up_ = false;
  bool gives_up_inside_batch_ = false;
};

}  // namespace qv::engine::processes

namespace qv::engine::processes {

// The log replayed at open. The write lock is tried without waiting: held,
// the log is replayed, cut after its last good record and folded (the
// open after a crash). Held by another process, that process is alive and
// appends to the log: the log is replayed for reading under the read lock
// alone (`for_reading`), nothing is cut or folded, and the file keeps what
// that writer folds. A file only a writer's open can resume, or a commit
// over several files in doubt, waits for the write lock up to the busy
// timeout.
struct OpenReplay {
  recovery::Recovered recovered;
  bool for_reading = false;
};
Result<OpenReplay> replay_at_open(VfsRef vfs, const DbPath& path, std::uint64_t frames,
                                  const std::set<std::uint64_t>& doubtful);

// A rollback journal a writer of another process left beside the file (it
// stopped in the middle of writing pages into it) is written back before
// anything reads the file; answers whether one was there. The replay takes
// the file's write lock itself, so the caller holds none.
Result<bool> replay_journal_left_beside(VfsRef vfs, const DbPath& path);

}  // namespace qv::engine::processes
