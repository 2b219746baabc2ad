#pragma once
// txn::VersionedStore: a self-contained versioned transaction layer over one
// own-format database file and its write-ahead log. Many readers, each on a
// snapshot timestamp, and at most one writer at a time. A writer records an
// undo entry for every row it changes and logs its records through the
// transaction; at commit its before-images are published to the version log
// under the commit timestamp, so readers on older snapshots still see them.
//
// A store and its transactions are used from one thread; the writer slot,
// the commit gate, the clock and the uncommitted lsn are thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "pool/file.h"
#include "txn/image_ledger.h"
#include "txn/logging.h"
#include "txn/slot.h"
#include "txn/undo.h"
#include "txn/version.h"
#include "wal/recover.h"
#include "wal/writer.h"

namespace qv::txn {

struct StoreOptions {
  std::uint32_t page_size = 8192;
  std::uint64_t frames = 256;
  std::uint64_t busy_timeout_ms = 0;
  std::uint64_t segment_limit = wal::writer::kEngineSegmentLimit;
  wal::Synchronous synchronous = wal::Synchronous::Full;
  // False: a commit publishes its rows' earlier bytes to the version log
  // only while a snapshot other than its own is open, for a layer whose
  // readers all read through the writer's own view. A snapshot begun after
  // a failed commit then reads that commit's changes.
  bool keep_unread_versions = true;
};

class VersionedStore;

class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Dropping an unfinished transaction finishes it as rolled back without
  // restoring anything.
  ~Transaction();

  void record_undo(std::uint64_t tree, ByteSpan key, std::optional<ByteSpan> before);
  void record_undo_rows(std::uint64_t tree, std::span<const UndoRow> rows) { undo_.record_rows(tree, rows); }
  void savepoint(std::string_view name) { undo_.savepoint(name); }
  std::vector<std::string> savepoints() const { return undo_.savepoints(); }
  Result<void> release(std::string_view name) { return undo_.release(name); }
  Result<std::uint64_t> rollback_to(std::string_view name, UndoSink& sink);
  Result<void> become_writer();
  Result<std::uint64_t> log(const wal::Record& record);
  // Whether its store's log keeps the records' bytes (VersionedStore::keep_no_log_records).
  bool keeps_log_records() const;
  // The transaction ready to log through the `txn::log` functions: MISUSE
  // once it has finished; it becomes the writer first.
  Result<LogSession> log_session();
  // The commit timestamp. A failed log write leaves the transaction open; a
  // failed durability wait finishes it, and no snapshot sees its changes.
  Result<std::uint64_t> commit();
  // Hands every undo entry, newest first, to the sink, then logs an Abort and
  // waits for it as a commit waits for its record.
  Result<void> rollback(UndoSink& sink);

  std::uint64_t id() const { return id_; }
  std::uint64_t snapshot_timestamp() const { return snapshot_.timestamp(); }
  bool is_writer() const { return guard_.has_value(); }
  bool finished() const { return finished_; }
  std::size_t undo_entries() const { return undo_.size(); }
  // Bytes of undo held in memory and only in the spill file.
  std::uint64_t undo_resident_bytes() const { return undo_.resident_bytes(); }
  std::uint64_t undo_spilled_bytes() const { return undo_.spilled_bytes(); }
  // "Transaction { id: …, snapshot: …, writer: …, undo: … }".
  std::string debug() const;

 private:
  friend class VersionedStore;
  Transaction(VersionedStore* store, Snapshot snapshot, std::uint64_t id, std::optional<WriterGuard> guard);
  void finish();
  LogSession session();

  UndoBuffer undo_;
  VersionedStore* store_;
  Snapshot snapshot_;
  std::uint64_t id_;
  std::optional<WriterGuard> guard_;
  TransactionLogging logging_;
  bool finished_ = false;
};

class VersionedStore {
 public:
  static Result<std::unique_ptr<VersionedStore>> create(VfsRef vfs, const DbPath& path, const StoreOptions& options);
  static Result<std::unique_ptr<VersionedStore>> assemble(VfsRef vfs, const DbPath& path, const StoreOptions& options,
                                                  std::unique_ptr<pool::Database> database,
                                                  const wal::RecoveryOutcome& outcome, std::uint64_t start_lsn,
                                                  std::uint64_t start_sequence);
  VersionedStore(const VersionedStore&) = delete;
  VersionedStore& operator=(const VersionedStore&) = delete;

  Result<Transaction> begin(bool writer);
  // After another process's records were replayed into the pool past where
  // the log stood: the log resumes at (`lsn`, `sequence`), and the clock and
  // the transaction ids move past the highest commit and transaction the
  // replay met. No transaction may be open.
  Result<void> resume_log_after_replay(const VfsRef& vfs, const wal::RecoveryOutcome& replayed, std::uint64_t lsn,
                                       std::uint64_t sequence);
  // Returns the log segment sequence that was current when it started.
  Result<std::uint64_t> checkpoint();
  Result<std::uint64_t> collect_versions();
  std::uint64_t versions_held() const { return versions_.held(); }
  void set_synchronous(wal::Synchronous policy) { wal_.set_synchronous(policy); }
  // For a store whose log nothing reads back, a database with no file: no
  // recovery opens it and no other process shares it, and ROLLBACK, ROLLBACK
  // TO and a statement's undo restore from the transactions' undo, never
  // from the log. The log still gives every record its lsn and moves its
  // durable point, so page stamps, transaction ids and the pool's write-ahead
  // point stay as they are; the records' bytes are not kept
  // (wal::Wal::keep_no_records).
  void keep_no_log_records() { wal_.keep_no_records(); }

  // What the store is built from, for embedders that read through it.
  const wal::Wal& wal() const { return wal_; }
  const Clock& clock() const { return clock_; }
  const WriterSlot& writer_slot() const { return slot_; }
  const VersionLog& versions() const { return versions_; }
  pool::Database& database() { return *db_; }
  std::uint64_t uncommitted_lsn() const { return uncommitted_->load(); }
  const ImageLedger& page_images() const { return images_; }
  // The undo a transaction keeps in memory before it spills: a quarter of
  // the pool's pages, and never less than kUndoResidentFloor.
  static constexpr std::uint64_t kUndoResidentFloor = 256 * 1024;
  std::uint64_t undo_resident_limit() const;

 private:
  friend class Transaction;
  LogTarget log_target() { return LogTarget{db_.get(), &wal_, uncommitted_.get(), &images_}; }
  VersionedStore(std::unique_ptr<pool::Database> db, DbPath path, wal::Wal wal, const StoreOptions& options,
         const wal::RecoveryOutcome& outcome, VfsRef vfs);
  // MISUSE once a transaction that changed something was dropped unfinished.
  Result<void> refuse_if_stranded() const;
  // Tells the pool how far pages may reach the data file: to the log's
  // write-ahead point, but below every transaction whose Commit or Abort may
  // not be durable yet, so writing one of its pages syncs the log first.
  void note_durable();
  // A transaction that logged from `first_record` has ended with a Commit or
  // Abort record that ends at `end`.
  void note_ended(std::uint64_t first_record, std::uint64_t end);

  std::unique_ptr<pool::Database> db_;
  bool db_borrowed_ = false;
  DbPath path_;
  wal::Wal wal_;
  Clock clock_;
  WriterSlot slot_;
  VersionLog versions_;
  bool versions_borrowed_ = false;
  std::mutex commit_gate_;
  pool::UncommittedCell uncommitted_;
  ImageLedger images_;
  pool::SpillOpener undo_spill_;
  std::uint64_t next_txn_ = 1;
  std::uint64_t collect_threshold_ = 1024;
  bool keep_unread_versions_ = true;
  std::optional<std::uint64_t> stranded_;  // the id of a dropped unfinished transaction
  // The first record of the oldest ended transaction whose ending record may
  // not be durable, and the end of the newest such record.
  std::uint64_t ended_from_ = pool::kNoLsn;
  std::uint64_t ended_to_ = 0;
  // The timestamp snapshots read at once a commit failed: the versions it
  // published are kept for it.
  std::optional<std::uint64_t> read_below_failed_;
};

// Inline: every record a writer logs builds its session.
inline LogSession Transaction::session() { return LogSession{store_->log_target(), &logging_}; }

namespace engine {
// The lsn and segment sequence at which a log may resume above every page
// stamp already in the data file.
Result<std::pair<std::uint64_t, std::uint64_t>> resume_above_every_stamp(pool::Database& database,
                                                                        const wal::RecoveryOutcome& outcome);
}  // namespace engine

}  // namespace qv::txn
