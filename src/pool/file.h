#pragma once
// pool::Database: one open own-format database file with its buffer pool, the
// meta record as this connection works on it and as it was last written or
// read, the free map, and its place in the cross-process lock protocol.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "pool/freemap.h"
#include "pool/meta.h"
#include "pool/pool.h"
#include "vfs/contract.h"

namespace qv::pool {

inline constexpr std::size_t kShadowRecordBytes = 120;

class Database {
 public:
  static Result<std::unique_ptr<Database>> open(VfsRef vfs, const DbPath& path, std::uint64_t frames);
  static Result<std::unique_ptr<Database>> open_read_only(VfsRef vfs, const DbPath& path, std::uint64_t frames,
                                                          bool peek);
  // Whether the file at the path reads as a database, as open_read_only with
  // `peek` finds it (its meta slots choose a record at its page size), with
  // no pool made and the file closed again.
  static Result<void> check_readable(VfsRef vfs, const DbPath& path);
  static Result<std::unique_ptr<Database>> open_before_recovery(VfsRef vfs, const DbPath& path,
                                                                std::uint64_t frames, bool peek);
  // Makes a new file; the path must not exist yet. The file stays locked until finish_new_file.
  static Result<std::unique_ptr<Database>> create(VfsRef vfs, const DbPath& path, std::uint32_t page_size,
                                                  std::uint64_t frames);
  // Makes a new file that appears at the path only once whole: it is built
  // under the staging name beside the path (staging_path) and renamed to the
  // path by finish_new_file. The staging file's lock says who builds: a
  // staging file nobody holds was left by a creator that died, and is built
  // afresh. Refused with CANTOPEN when the path exists once the lock is held
  // (another creator finished first). Nothing is logged while it is built,
  // and the database opened this way is for the building only: it is
  // dropped once finished, and the file is opened at the path.
  static Result<std::unique_ptr<Database>> create_staged(VfsRef vfs, const DbPath& path, std::uint32_t page_size,
                                                         std::uint64_t frames);
  // The name a new file is built under: the path with "-creating" after it.
  static DbPath staging_path(const DbPath& path) { return path.with_suffix("-creating"); }
  Result<void> finish_new_file();

  // ---- lock protocol and access
  LockLevel lock_level() const { return pool_->lock_level(); }
  Result<bool> begin_read();
  Result<bool> begin_write() { return begin_write_within(true); }
  Result<bool> begin_write_within(bool restart);
  bool try_hold_for_writing(std::uint64_t timeout_ms);
  Result<void> end_access();
  // The record now on disk; nothing when neither slot decodes.
  Result<std::optional<Meta>> meta_on_disk();
  bool disk_record_is_as_last_read();

  // ---- pages
  Result<std::uint64_t> allocate(std::uint64_t n);
  // Between `least` and `most` consecutive pages: the first free run of at
  // least `least` pages, taken on while the pages after it are free, or
  // `least` pages the map grows for.
  Result<FreeMap::Run> allocate_up_to(std::uint64_t least, std::uint64_t most);
  // Frees the pages; while a transaction is open they stay allocated until it
  // has ended, so it never writes over pages its crash must find as they were.
  Result<void> release(std::uint64_t first, std::uint64_t n);
  Result<void> claim(std::uint64_t page);
  // Frees the pages released by transactions that have ended (allocation,
  // release and checkpoint do it first).
  Result<void> free_released_pages();
  Result<void> install(std::uint64_t page, ByteSpan image) { return pool_->install(page, image); }
  bool page_is_allocated(std::uint64_t page) const { return free_map_.is_allocated(page); }
  bool page_is_reserved(std::uint64_t page) const { return free_map_.is_reserved(page); }
  // The pages a release holds back until its transaction has ended (they are free then).
  std::vector<std::uint64_t> held_pages() const {
    std::vector<std::uint64_t> pages;
    for (const auto& [page, lsn] : released_in_transaction_) pages.push_back(page);
    return pages;
  }
  std::uint64_t free_pages() const;
  std::vector<std::pair<std::uint64_t, ByteVec>> free_map_pages() const { return free_map_.pages(); }
  Result<void> load_free_map();
  // After recovery, once the map is loaded: makes the map agree with the
  // pages the file's structures use. Each page of `in_use` that the map counts
  // free or does not cover is claimed (the map grows to cover it); every other
  // allocated page below the page count that is neither a meta, reserved or
  // chain page is freed: pages released since the last checkpoint and pages
  // taken by transactions the crash cut off. A page `in_use` leaves out is
  // handed out again, so it must hold every page anything in the file
  // references.
  struct Settled {
    std::uint64_t claimed = 0;
    std::uint64_t freed = 0;
  };
  Result<Settled> settle_free_map(std::span<const std::uint64_t> in_use);

  // ---- checkpoint and recovery support
  Result<void> checkpoint();
  Result<void> checkpoint_after_free_map();
  // A fold with no log at hand to image into (the ones that end a recovery):
  // writes the dirty pages and the meta, and leaves the free-map pages as the
  // file holds them. A changed map page written over in place may be torn by
  // a crash, and the log would give nothing back past the redo point (on an
  // encrypting file system even a rewrite of the same bytes differs on disk);
  // the map the file keeps is settled again from the pages in use by any
  // later recovery, and the next checkpoint that logs images writes it.
  Result<void> checkpoint_keeping_the_map_on_disk();
  Result<void> adopt_from_file(const Meta& record);
  Result<bool> has_an_unclaimed_tail();
  Result<void> give_back_the_unclaimed_tail();
  Result<void> refuse_a_page_count_that_cannot_be_addressed() const;

  // ---- fields the engine and the tree layers read and set
  Pool& pool() { return *pool_; }
  const Pool& pool() const { return *pool_; }
  Meta& meta() { return meta_; }
  const Meta& committed() const { return committed_; }
  const FreeMap& free_map() const { return free_map_; }
  std::uint64_t page_size() const { return pool_->page_size(); }
  std::uint64_t page_count() const { return pool_->page_count(); }
  std::uint64_t busy_millis() const { return busy_millis_; }
  // The wait of this file's statements and of its pool's folds alike.
  void set_busy_millis(std::uint64_t ms) {
    busy_millis_ = ms;
    pool_->set_busy_millis(ms);
  }
  bool read_only() const { return read_only_; }
  bool journal_attached() const { return journal_attached_; }
  void set_journal_attached(bool on) { journal_attached_ = on; }
  bool access_mark() const { return access_mark_; }
  void set_access_mark(bool on) { access_mark_ = on; }
  bool writes_need_only_reserved() const { return writes_need_only_reserved_; }
  void set_writes_need_only_reserved(bool on) { writes_need_only_reserved_ = on; }
  std::uint8_t record_state() const { return record_state_; }
  // The shared extent page the out-of-line value writer is filling, if any.
  std::optional<std::uint64_t>& shared_extent_page() { return shared_extent_page_; }
  const DbPath& path() const { return path_; }
  const VfsRef& vfs() const { return vfs_; }

 private:
  Database(VfsRef vfs, DbPath path, std::unique_ptr<Pool> pool);

  static Result<std::unique_ptr<Database>> open_with(VfsRef vfs, const DbPath& path, std::uint64_t frames,
                                                     bool read_only, bool peek);
  // The new file's first pages in the opened file: locks taken, meta slots
  // and free map written. With `staged_as`, the opened file is a staging
  // file for that path: refused when the path exists under the lock, else
  // emptied first.
  static Result<std::unique_ptr<Database>> make_new_in(VfsRef vfs, const DbPath& path,
                                                       std::unique_ptr<VfsFile> file, std::uint32_t page_size,
                                                       std::uint64_t frames, std::optional<DbPath> staged_as);
  // Takes a level, sleeping 1, 2, 4 ... 50 ms between attempts until `timeout` ms were slept.
  Result<void> wait_for(LockLevel level, std::uint64_t timeout);
  // Writes the dirty pages, then the meta naming the free-map chain at `head`.
  Result<void> fold_naming_the_map_at(std::uint64_t head);
  DbError busy_error(LockLevel wanted, std::uint64_t waited, std::uint64_t timeout);
  Result<bool> catch_up();
  // Reads of the shadow record go through the file's mapping from here on
  // where the file system maps the file: called once the file holds both
  // meta slots, which it keeps for as long as it is open.
  void map_the_shadow_record();
  void release_lock_quietly();
  void sleep_millis(std::uint64_t ms) { (void)vfs_->sleep(ms * 1000); }

  VfsRef vfs_;
  DbPath path_;
  FreeMap free_map_;
  Meta meta_;
  Meta committed_;
  std::unique_ptr<Pool> pool_;
  std::uint64_t busy_millis_ = 0;
  std::optional<std::array<std::uint8_t, kShadowRecordBytes>> last_record_;
  std::uint8_t record_state_ = 2;
  // The shadow record in the file's mapping, at the page size it was mapped
  // for; null where the file is not mapped.
  const std::uint8_t* mapped_record_ = nullptr;
  std::uint64_t mapped_page_size_ = 0;
  bool read_only_ = false;
  bool journal_attached_ = false;
  bool access_mark_ = false;
  bool writes_need_only_reserved_ = false;
  bool creating_ = false;
  std::optional<DbPath> staged_as_;  // the path a staging file is renamed to once whole
  std::optional<std::uint64_t> shared_extent_page_;
  // Pages released while a transaction was open, each with that transaction's uncommitted lsn.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> released_in_transaction_;
};

}  // namespace qv::pool
