/*
 * Defines the states a connection moves through, the records that let a write be undone, and the
 * class that ties them together. Calls run in the order begin_read, begin_write, edits, then
 * commit or rollback. edit_page gives the caller's function a separate buffer between begin_edit
 * and finish_edit. During a write the savepoint entries, the page sets and the page count describe
 * the same transaction, so outside code sees them only as values or const references.
 */
#pragma once
// The pager of a SQLite 3 database file: the file, a share of a page cache,
// the decoded header and page count, the file locks and the read and write
// transactions modelled on SQLite's pager states. A rollback journal or a
// write-ahead log is attached after opening and called at fixed points.
// Pages are read through get_page and changed only through edit_page.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/buffer.h"
#include "base/result.h"
#include "sqlite-btree/errors.h"
#include "sqlite-btree/header.h"
#include "sqlite-btree/journal.h"
#include "sqlite-btree/page_cache.h"
#include "sqlite-btree/write_ahead_log.h"
#include "vfs/contract.h"

namespace qv::sqlite {

// begin_read leads from Open to Reader and begin_write on to WriterLocked; set_page_count then
// moves WriterLocked to WriterCacheMod. Error goes with a sticky error.
enum class PagerState : std::uint8_t {
  Closed = 0, Open = 1, Reader = 2, WriterLocked = 3, WriterCacheMod = 4, WriterDbMod = 5, Error = 6,
};
std::string_view pager_state_name(PagerState state);
// Error is not a writer state, so require_writer refuses further changes after a sticky failure.
inline bool is_writer(PagerState s) {
  return s == PagerState::WriterLocked || s == PagerState::WriterCacheMod || s == PagerState::WriterDbMod;
}

// Points where arm_failpoint can force a failure. set_page_count reaches Truncate before it
// changes anything, so a failure there leaves the page count alone.
enum class FailPoint : std::uint8_t { PageEdit = 0, Allocate = 1, Free = 2, Truncate = 3, Relocate = 4, Commit = 5 };
std::string_view fail_point_name(FailPoint point);

struct PagerOptions {
  std::chrono::nanoseconds busy_timeout{0};
  std::uint64_t cache_budget = 2097152;
  // Pagers sharing one cache need different tags: pages are looked up by number and tag, so equal
  // tags would mix the pages of two files.
  std::uint32_t cache_tag = 0;
};

// One level of undo: images, header and page count together describe the database as it was when
// the entry began. The name is empty for the entry begin_write makes.
struct PagerSavepoint {
  std::optional<std::string> name;
  // None: the page lay past the end of the database when the entry began.
  std::map<std::uint32_t, std::optional<ByteVec>> images;
  DatabaseHeader header;
  std::uint32_t page_count = 0;
};

struct PagerStats {
  // When a log is attached, this counts pages taken from the log or the file, not cache hits or
  // pages filled with zeros.
  std::uint64_t pages_read = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t out_of_range = 0;
  std::uint64_t pages_written = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t pages_allocated = 0;
  std::uint64_t pages_freed = 0;
  std::uint64_t page_copies = 0;
  // Counts shrinking calls, not pages: going from 12 pages to 10 adds one.
  std::uint64_t truncations = 0;
  std::uint64_t commits = 0;
  std::uint64_t rollbacks = 0;
};

// Made through the static functions, which fill in the file and header after construction. It
// cannot be copied because it owns the file handle and the locks on it.
class Pager {
 public:
  // The opener that takes a cache from outside, so that several pagers can share it.
  static Result<std::unique_ptr<Pager>> open_read_only_with_cache(VfsRef vfs, const DbPath& path,
                                                                  const PagerOptions& options,
                                                                  std::shared_ptr<PageCache> cache);
  static Result<std::unique_ptr<Pager>> open_read_only(VfsRef vfs, const DbPath& path, const PagerOptions& options);
  static Result<std::unique_ptr<Pager>> open_read_write(VfsRef vfs, const DbPath& path, const PagerOptions& options);
  // Writes the first page of a new file (never over an existing database), then opens it read-write.
  static Result<std::unique_ptr<Pager>> create(VfsRef vfs, const DbPath& path, const PagerOptions& options,
                                               std::uint32_t page_size, std::uint8_t reserved,
                                               TextEncoding encoding, VacuumMode vacuum);
  static Result<std::unique_ptr<Pager>> open_with_header_from_log(VfsRef vfs, const DbPath& path,
                                                                  const PagerOptions& options,
                                                                  std::uint32_t page_size, bool writable);
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;
  ~Pager();

  // Replaces any earlier journal. begin_write is what starts it, so one attached in the middle of
  // a write has missed its begin call.
  void attach_journal(std::unique_ptr<storage::Journal> journal) { journal_ = std::move(journal); }
  // Without a check attached, begin_read does not look for a hot journal.
  void attach_hot_journal_check(std::unique_ptr<storage::HotJournalCheck> check) { hot_check_ = std::move(check); }
  // The pager keeps a shared lock on the file for as long as it has a log.
  Result<void> attach_wal(std::unique_ptr<WriteAheadLog> wal);
  // Takes a shared lock on the file unless one is held, retrying within the busy timeout.
  Result<void> hold_shared_lock();

  // Reads and writes (opening and transactions).
  Result<void> begin_read();
  Result<void> end_read();
  Result<void> begin_write();
  Result<void> require_writer() const;
  // Needs an open read or write and a page from 1 to page_count().
  Result<PagePin> get_page(std::uint32_t page);
  Result<void> set_header(const DatabaseHeader& header);
  Result<void> zero_page(std::uint32_t page);
  Result<void> set_page_count(std::uint32_t n);
  Result<PageBuffer> copy_bytes(ByteSpan bytes);
  Result<void> lock_exclusive();

  // Page edits and change recording.
  template <class Change>
  auto edit_page(std::uint32_t page, Change&& change) -> decltype(change(std::declval<MutByteSpan>()));
  Result<PagePin> read_page(std::uint32_t page);
  Result<void> record_image(std::uint32_t page);
  Result<void> record_freed(std::uint32_t page);
  // A page freed earlier in the transaction and then reused no longer counts as freed; a page not
  // in the set is ignored.
  void record_allocated(std::uint32_t page) { freed_pages_.erase(page); }
  Result<void> reach_failpoint(FailPoint point);
  // Arms a failure at the target-th hit of the point (any point when none); 0 disarms.
  void arm_failpoint(std::optional<FailPoint> point, std::uint64_t target);

  // Commit, rollback, savepoints, checkpoints, close.
  Result<bool> commit_phase_one();
  Result<void> commit_phase_two();
  Result<void> commit();
  Result<void> rollback();
  Result<void> begin_statement();
  Result<void> release_statement();
  Result<void> rollback_statement();
  Result<void> begin_savepoint(std::string name);
  Result<void> release_savepoint(std::string_view name);
  Result<void> rollback_to_savepoint(std::string_view name);
  std::optional<std::size_t> savepoint_depth(std::string_view name) const;
  void clear_sticky_error();
  Result<CheckpointOutcome> checkpoint(CheckpointMode mode) { return checkpoint_within(mode, std::nullopt); }
  Result<CheckpointOutcome> checkpoint_within(CheckpointMode mode, std::optional<std::uint32_t> bound);
  Result<void> close();
  void set_super_journal(std::optional<std::string> name);
  void set_auto_checkpoint_bound(std::optional<std::uint32_t> bound) { auto_checkpoint_bound_ = bound; }

  // Queries.
  Result<std::uint32_t> usable_size() const;
  Result<void> check_usable() const;
  // Worked out from the remembered file size, so it can differ from page_count() while new pages
  // have not reached the file.
  std::uint32_t pages_in_file() const { return page::page_count(header_.page_size, file_size_); }
  std::uint64_t largest_possible_payload() const;
  LockLevel lock_level() const { return file_ ? file_->lock_level() : LockLevel::None; }
  std::optional<DbPath> journal_path() const { return journal_ ? journal_->path() : std::nullopt; }
  CacheCounters cache_counters() const { return cache_->counters(); }

  PagerState state() const { return state_; }
  const DatabaseHeader& header() const { return header_; }
  std::uint32_t page_count() const { return page_count_; }
  std::uint32_t page_size() const { return header_.page_size; }
  TextEncoding text_encoding() const { return header_.text_encoding; }
  std::uint32_t max_page_count() const { return max_page_count_; }
  bool read_only() const { return read_only_; }
  const std::optional<DbError>& sticky_error() const { return sticky_error_; }
  const DbPath& path() const { return path_; }
  const VfsRef& vfs() const { return vfs_; }
  VfsFile& file() { return *file_; }
  PageCache& cache() { return *cache_; }
  const std::shared_ptr<PageCache>& shared_cache() const { return cache_; }
  std::uint32_t cache_tag() const { return cache_tag_; }
  WriteAheadLog* wal() { return wal_.get(); }
  storage::Journal* journal() { return journal_.get(); }
  const PagerStats& stats() const { return stats_; }
  PagerStats& stats_mut() { return stats_; }
  JournalStats journal_totals() const { return journal_totals_; }
  // Refers to the live set. set_page_count erases from it when shrinking, so copy it before a loop
  // that may truncate.
  const std::set<std::uint32_t>& changed_pages() const { return changed_pages_; }
  const std::set<std::uint32_t>& freed_pages() const { return freed_pages_; }
  const std::vector<PagerSavepoint>& savepoints() const { return savepoints_; }
  std::optional<WalSnapshot> read_snapshot() const { return read_snapshot_; }

 private:
  Pager(VfsRef vfs, DbPath path, const PagerOptions& options, std::shared_ptr<PageCache> cache);

  void set_sticky_error(const DbError& error);
  // The error is taken by value because it is both stored and returned.
  Result<void> fail_sticky(DbError error) {
    set_sticky_error(error);
    return fail(std::move(error));
  }
  Result<void> returned_sticky() const;
  Result<void> read_header_from_file();
  Result<void> reload_header();
  Result<void> recover_hot_journal_if_any();
  Result<PagePin> fetch_from_log_or_file(std::uint32_t page);
  Result<void> journal_page(std::uint32_t page);
  Result<void> write_page(std::uint32_t page);
  Result<void> restore_savepoint(PagerSavepoint entry);
  Result<void> finish_write();
  Result<void> finish_log_write();
  Result<bool> commit_phase_one_with_log();
  // No page changed and the size is the one the transaction began with.
  bool nothing_to_commit() const;
  DatabaseHeader next_header() const;
  // First half of edit_page. If the caller's change fails, finish_edit is not called, so nothing
  // may depend on the two always being paired.
  Result<ByteVec> begin_edit(std::uint32_t page);
  void finish_edit(std::uint32_t page, ByteVec image);
  Result<void> lock_with_retry(LockLevel level);

  VfsRef vfs_;
  DbPath path_;
  // While this is set, begin_read, begin_write, get_page and set_page_count return it.
  std::optional<DbError> sticky_error_;
  std::vector<PagerSavepoint> savepoints_;
  std::vector<std::uint32_t> commit_pages_;
  // Kept by end_read, so the next begin_read can tell whether the cache still matches the log.
  std::optional<WalSnapshot> read_snapshot_;
  std::chrono::nanoseconds busy_timeout_;
  std::optional<FailPoint> fail_point_;  // none with a target: any point
  std::uint64_t fail_target_ = 0;       // 0: disarmed
  std::uint64_t fail_hits_ = 0;
  std::unique_ptr<VfsFile> file_;
  // Null in the temporary pager that create uses for locking.
  std::shared_ptr<PageCache> cache_;
  std::uint32_t cache_tag_;
  // A remembered value that decides whether a page can be read from the file, so it must be
  // renewed when the file changes length.
  std::uint64_t file_size_ = 0;
  PagerStats stats_;
  // begin_write empties this set and the two below, so they describe one transaction.
  std::set<std::uint32_t> changed_pages_;
  std::set<std::uint32_t> freed_pages_;
  std::set<std::uint32_t> journalled_pages_;
  std::unique_ptr<storage::Journal> journal_;
  JournalStats journal_totals_;
  std::unique_ptr<storage::HotJournalCheck> hot_check_;
  std::unique_ptr<WriteAheadLog> wal_;
  DatabaseHeader header_;
  // The logical size, which can run ahead of or fall below the file during a write.
  std::uint32_t page_count_ = 0;
  std::uint32_t max_page_count_ = 4294967294u;
  // Stays true until an opener has a writable handle.
  bool read_only_ = true;
  bool file_modified_ = false;
  PagerState state_ = PagerState::Open;
  std::optional<std::uint32_t> auto_checkpoint_bound_;
};

// The change function must return a result type whose error can be built from the one begin_edit
// gives.
template <class Change>
auto Pager::edit_page(std::uint32_t page, Change&& change) -> decltype(change(std::declval<MutByteSpan>())) {
  auto copy = begin_edit(page);
  if (!copy) return std::unexpected(std::move(copy).error());
  auto result = change(MutByteSpan(*copy));
  // The buffer is dropped when the change fails, so a half-made edit is not passed to finish_edit.
  if (!result) return result;
  finish_edit(page, std::move(*copy));
  return result;
}

}  // namespace qv::sqlite
