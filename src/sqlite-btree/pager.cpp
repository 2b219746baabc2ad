/*
 * Opens or creates a database file and carries a connection from idle through a read to a write
 * transaction. begin_read takes a lock or log snapshot and renews the header, page count and cache
 * if they are out of date; begin_write builds on that and resets the change tracking. get_page
 * then serves pages from the cache, or else from the log or the file. These calls share state_,
 * page_count_ and file_size_, and an error kept as sticky blocks later transactions and page
 * reads.
 */
#include "sqlite-btree/pager.h"

#include <algorithm>
#include <string>

#include "base/ascii.h"
#include "sqlite-btree/btree_page.h"
#include "sqlite-btree/errors.h"
#include "sqlite-btree/page_edit.h"

namespace qv::sqlite {
namespace {

using std::to_string;

bool is_busy(const DbError& e) { return e.code() == PrimaryCode::Busy; }

Result<DatabaseHeader> read_header(VfsFile& file) {
  std::uint8_t bytes[kHeaderSize];
  QV_TRY_VOID(file.read_exact_at(0, MutByteSpan(bytes, kHeaderSize)));
  return DatabaseHeader::decode(ByteSpan(bytes, kHeaderSize));
}

DbError state_error(std::string_view what, PagerState state) {
  return misuse(std::string(what) + " from the " + std::string(pager_state_name(state)) + " state");
}

}  // namespace

std::string_view pager_state_name(PagerState state) {
  switch (state) {
    case PagerState::Closed: return "Closed";
    case PagerState::Open: return "Open";
    case PagerState::Reader: return "Reader";
    case PagerState::WriterLocked: return "WriterLocked";
    case PagerState::WriterCacheMod: return "WriterCacheMod";
    case PagerState::WriterDbMod: return "WriterDbMod";
    case PagerState::Error: return "Error";
  }
  return "Error";
}

std::string_view fail_point_name(FailPoint point) {
  switch (point) {
    case FailPoint::PageEdit: return "PageEdit";
    case FailPoint::Allocate: return "Allocate";
    case FailPoint::Free: return "Free";
    case FailPoint::Truncate: return "Truncate";
    case FailPoint::Relocate: return "Relocate";
    case FailPoint::Commit: return "Commit";
  }
  return "PageEdit";
}

Result<void> sync_file(VfsFile& file, SyncKind kind) {
  if (kind == SyncKind::None) return {};
  QV_TRY_VOID(file.sync(kind == SyncKind::Full ? 1 : 0));
  return {};
}

void JournalStats::add(const JournalStats& o) {
  bump(records, o.records);
  bump(bytes_written, o.bytes_written);
  bump(syncs, o.syncs);
  bump(created, o.created);
  bump(finalized, o.finalized);
  bump(played_back, o.played_back);
}

Pager::Pager(VfsRef vfs, DbPath path, const PagerOptions& options, std::shared_ptr<PageCache> cache)
    : vfs_(std::move(vfs)),
      path_(std::move(path)),
      busy_timeout_(options.busy_timeout),
      cache_(std::move(cache)),
      cache_tag_(options.cache_tag) {}

// Errors are dropped because a destructor cannot return them. The log is closed and released
// first, while the file is still open and locked, and the lock goes last.
Pager::~Pager() {
  if (!file_) return;
  if (wal_ && state_ != PagerState::Closed) (void)wal_->close(*file_);
  wal_.reset();
  if (file_->lock_level() != LockLevel::None) (void)file_->unlock(LockLevel::None);
}

Result<std::unique_ptr<Pager>> Pager::open_read_only_with_cache(VfsRef vfs, const DbPath& path,
                                                                const PagerOptions& options,
                                                                std::shared_ptr<PageCache> cache) {
  OpenOptions open;
  open.kind = FileKind::MainDb;
  open.read_only = true;
  QV_TRY(std::unique_ptr<VfsFile> file, vfs->open(path, open));
  QV_TRY(const std::uint64_t size, file->file_size());
  // Tested before the header is read, so an empty or cut-off file is reported as corrupt with its
  // length.
  if (size < kHeaderSize) {
    return fail(corrupt("a database file of " + to_string(size) + " bytes cannot hold a header"));
  }
  QV_TRY(const DatabaseHeader header, read_header(*file));
  QV_TRY_VOID(header.validate_against_file(size));
  std::unique_ptr<Pager> pager(new Pager(std::move(vfs), path, options, std::move(cache)));
  pager->file_ = std::move(file);
  pager->file_size_ = size;
  pager->header_ = header;
  pager->page_count_ = header.effective_page_count(size);
  pager->read_only_ = true;
  return pager;
}

Result<std::unique_ptr<Pager>> Pager::open_read_only(VfsRef vfs, const DbPath& path, const PagerOptions& options) {
  return open_read_only_with_cache(std::move(vfs), path, options, PageCache::make(options.cache_budget));
}

Result<std::unique_ptr<Pager>> Pager::open_read_write(VfsRef vfs, const DbPath& path, const PagerOptions& options) {
  VfsRef keep = vfs;
  QV_TRY(std::unique_ptr<Pager> pager,
         open_read_only_with_cache(std::move(vfs), path, options, PageCache::make(options.cache_budget)));
  OpenOptions open;
  open.kind = FileKind::MainDb;
  open.create = true;
  // Replaces the read-only handle once the header has been checked through it, so a file without a
  // valid header is refused before a writable handle exists.
  QV_TRY(pager->file_, keep->open(path, open));
  pager->read_only_ = false;
  return pager;
}

// Builds the first page in memory before touching the file, so a bad page size or reserved size
// fails with nothing created. The final open_read_write checks and opens whatever the file then
// holds, whether written here or by someone else.
Result<std::unique_ptr<Pager>> Pager::create(VfsRef vfs, const DbPath& path, const PagerOptions& options,
                                             std::uint32_t page_size, std::uint8_t reserved, TextEncoding encoding,
                                             VacuumMode vacuum) {
  QV_TRY(const base::PageSize size, base::PageSize::make(page_size));
  QV_TRY(const std::uint32_t usable, size.usable(reserved));
  DatabaseHeader h;
  h.page_size = page_size;
  h.reserved_bytes = reserved;
  h.write_version = 1;
  h.read_version = 1;
  h.change_counter = 1;
  h.page_count = 1;
  h.schema_format = 4;
  // In the SQLite format a non-zero largest root marks auto-vacuum; page 1 is the only page so
  // far.
  h.largest_root = vacuum == VacuumMode::None ? 0 : 1;
  h.text_encoding = encoding;
  // Equal to change_counter, which marks the stored page_count as valid.
  h.version_valid_for = 1;
  h.sqlite_version = kLibraryVersion;
  h.vacuum_mode = vacuum;
  ByteVec page(page_size, 0);
  QV_TRY_VOID(DatabaseHeader::encode(h, page));
  QV_TRY_VOID(edit::initialize_btree_page(page, 100, btree::PageKind::LeafTable, usable));

  // A missing file is made by this opener alone; an existing one is written
  // only while it is still empty under an exclusive lock, so that two openers
  // of a new path, or another process creating the same file, never lose a
  // database to an overwritten first page.
  OpenOptions open;
  open.kind = FileKind::MainDb;
  open.create = true;
  std::unique_ptr<VfsFile> file;
  QV_TRY(const bool exists, vfs->access(path, AccessKind::Exists));
  if (!exists) {
    OpenOptions fresh = open;
    fresh.exclusive = true;
    // This can fail because another opener made the file after the check above; the error is
    // dropped and the plain open below takes over.
    auto made = vfs->open(path, fresh);
    if (made) file = std::move(*made);
  }
  if (!file) {
    QV_TRY(file, vfs->open(path, open));
  }
  {
    // A temporary pager lends its lock retry and busy timeout. It has no cache, so no page may be
    // read through it.
    Pager locker(vfs, path, options, nullptr);
    locker.file_ = std::move(file);
    Result<void> written = [&]() -> Result<void> {
      QV_TRY(const std::uint64_t found, locker.file_->file_size());
      // A first look without a lock. The length is tested again under the exclusive lock, because
      // another creator may have written its page in between.
      if (found != 0) return {};
      QV_TRY_VOID(locker.lock_with_retry(LockLevel::Shared));
      QV_TRY_VOID(locker.lock_with_retry(LockLevel::Reserved));
      QV_TRY_VOID(locker.lock_exclusive());
      QV_TRY(const std::uint64_t length, locker.file_->file_size());
      if (length != 0) return {};
      QV_TRY_VOID(locker.file_->write_all_at(0, page));
      QV_TRY_VOID(locker.file_->sync(0));
      return {};
    }();
    if (locker.file_->lock_level() != LockLevel::None) (void)locker.file_->unlock(LockLevel::None);
    if (!written) return fail(std::move(written).error());
  }
  return open_read_write(std::move(vfs), path, options);
}

// Leaves the header in the file unread, since the file may still be empty, so the caller has to
// supply the page size. The page count stays 0 until begin_read takes it from the snapshot or the
// file.
Result<std::unique_ptr<Pager>> Pager::open_with_header_from_log(VfsRef vfs, const DbPath& path,
                                                                const PagerOptions& options,
                                                                std::uint32_t page_size, bool writable) {
  OpenOptions open;
  open.kind = FileKind::MainDb;
  open.create = writable;
  open.read_only = !writable;
  QV_TRY(std::unique_ptr<VfsFile> file, vfs->open(path, open));
  QV_TRY(const std::uint64_t size, file->file_size());
  std::unique_ptr<Pager> pager(new Pager(std::move(vfs), path, options, PageCache::make(options.cache_budget)));
  pager->file_ = std::move(file);
  pager->file_size_ = size;
  DatabaseHeader h;
  h.page_size = page_size;
  h.write_version = 2;
  h.read_version = 2;
  h.schema_format = 4;
  h.sqlite_version = 0;
  pager->header_ = h;
  pager->page_count_ = 0;
  pager->read_only_ = !writable;
  return pager;
}

// Retries only when busy; any other error returns at once. The lock is tried before the clock is
// checked, so a zero busy_timeout_ still gives one attempt, and the wait can overrun the timeout
// by about one sleep.
Result<void> Pager::lock_with_retry(LockLevel level) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto locked = file_->lock(level);
    if (locked) return {};
    DbError error = locked.error().into_db_error();
    if (!is_busy(error) || std::chrono::steady_clock::now() - start >= busy_timeout_) return fail(std::move(error));
    QV_TRY_VOID(vfs_->sleep(1000));
  }
}

Result<void> Pager::lock_exclusive() { return lock_with_retry(LockLevel::Exclusive); }

Result<void> Pager::hold_shared_lock() {
  if (file_->lock_level() != LockLevel::None) return {};
  return lock_with_retry(LockLevel::Shared);
}

Result<void> Pager::attach_wal(std::unique_ptr<WriteAheadLog> wal) {
  QV_TRY_VOID(hold_shared_lock());
  wal_ = std::move(wal);
  return {};
}

// Keeps the first error, so a later one cannot hide the cause.
void Pager::set_sticky_error(const DbError& error) {
  if (!sticky_error_) sticky_error_ = error;
  state_ = PagerState::Error;
}

Result<void> Pager::returned_sticky() const {
  if (sticky_error_) return fail(*sticky_error_);
  return {};
}

Result<void> Pager::read_header_from_file() {
  QV_TRY(const DatabaseHeader header, read_header(*file_));
  QV_TRY(file_size_, file_->file_size());
  header_ = header;
  page_count_ = header.effective_page_count(file_size_);
  return {};
}

Result<void> Pager::reload_header() { return read_header_from_file(); }

Result<void> Pager::recover_hot_journal_if_any() {
  if (!hot_check_) return {};
  QV_TRY(const bool hot, hot_check_->journal_is_hot());
  if (!hot) return {};
  QV_TRY(const bool live_writer, file_->check_reserved_lock());
  // A reserved lock held elsewhere means the journal belongs to a transaction still running, so it
  // must not be played back.
  if (live_writer) return {};
  if (read_only_) {
    return fail(misuse("the database has a hot journal and cannot be opened read-only until it is recovered"));
  }
  // Recovery changes the file, so it needs the exclusive lock; afterwards the lock drops back to
  // shared for the read that follows. Cache, size and header are renewed because they may describe
  // the file before recovery.
  QV_TRY_VOID(file_->lock(LockLevel::Exclusive));
  QV_TRY_VOID(hot_check_->recover(*file_));
  QV_TRY_VOID(file_->unlock(LockLevel::Shared));
  cache_->discard_above(cache_tag_, 0);
  QV_TRY(file_size_, file_->file_size());
  if (file_size_ >= kHeaderSize) QV_TRY_VOID(read_header_from_file());
  return {};
}

// Starts a read from Open; in Reader it succeeds without doing anything, and writer states are
// refused. A busy lock or snapshot does not become a sticky error, so the caller can try again.
Result<void> Pager::begin_read() {
  QV_TRY_VOID(returned_sticky());
  if (state_ == PagerState::Reader) return {};
  if (state_ != PagerState::Open) return fail(state_error("begin_read", state_));
  if (wal_) {
    if (auto held = hold_shared_lock(); !held) {
      if (!is_busy(held.error())) set_sticky_error(held.error());
      return held;
    }
    auto snapshot = wal_->begin_read();
    if (!snapshot) {
      if (!is_busy(snapshot.error())) set_sticky_error(snapshot.error());
      return fail(std::move(snapshot).error());
    }
    // An unchanged snapshot means the cached pages still match. Otherwise they are dropped from
    // page 1 up, hence the bound of 0.
    if (!read_snapshot_ || *read_snapshot_ != *snapshot) cache_->discard_above(cache_tag_, 0);
    read_snapshot_ = *snapshot;
    // Set before the header is read, because get_page refuses to work outside a reader or writer
    // state.
    state_ = PagerState::Reader;
    QV_TRY(file_size_, file_->file_size());
    Result<void> header = [&]() -> Result<void> {
      // With frames in the log, page 1 may be newer there than in the file, so it is read through
      // get_page. page_count_ has to be set first, since get_page checks its argument against it.
      if (snapshot->max_frame != 0) {
        page_count_ = snapshot->database_size;
        QV_TRY(const PagePin first, get_page(1));
        QV_TRY(header_, DatabaseHeader::decode(first.bytes()));
        return {};
      }
      if (file_size_ < kHeaderSize) {
        page_count_ = 0;
        return {};
      }
      return read_header_from_file();
    }();
    if (!header) set_sticky_error(header.error());
    return header;
  }
  if (auto locked = file_->lock(LockLevel::Shared); !locked) {
    DbError error = locked.error().into_db_error();
    if (!is_busy(error)) set_sticky_error(error);
    return fail(std::move(error));
  }
  // On failure the shared lock is given up and the state is still Open, so a later begin_read
  // starts afresh.
  if (auto recovered = recover_hot_journal_if_any(); !recovered) {
    (void)file_->unlock(LockLevel::None);
    return recovered;
  }
  state_ = PagerState::Reader;
  if (file_size_ < kHeaderSize) return {};
  Result<void> checked = [&]() -> Result<void> {
    QV_TRY(const DatabaseHeader header, read_header(*file_));
    // SQLite writers raise the change counter when they commit. If header_ and the file both say
    // 7, the cached pages and the page count are kept; if the file says 8, they are out of date
    // and are renewed.
    if (header.change_counter == header_.change_counter) return {};
    QV_TRY(file_size_, file_->file_size());
    header_ = header;
    page_count_ = header.effective_page_count(file_size_);
    cache_->discard_above(cache_tag_, 0);
    return {};
  }();
  if (!checked) set_sticky_error(checked.error());
  return checked;
}

// Ends the read even if releasing fails: the error is returned, but Reader still becomes Open.
// Other states are left alone, so Error stays Error.
Result<void> Pager::end_read() {
  cache_->release_unpinned();
  Result<void> out;
  if (wal_) {
    // A pager with a log keeps its shared lock until it closes: the lock is
    // what tells the last connection's close that no one else uses the log.
    out = wal_->end_read();
  } else if (file_->lock_level() != LockLevel::None) {
    if (auto unlocked = file_->unlock(LockLevel::None); !unlocked) out = fail(unlocked.error().into_db_error());
  }
  if (state_ == PagerState::Reader) state_ = PagerState::Open;
  return out;
}

// From Open it starts the read first. Called again inside a write it succeeds and changes nothing,
// so writes do not nest.
Result<void> Pager::begin_write() {
  QV_TRY_VOID(returned_sticky());
  if (read_only_) return fail(misuse("a read-only pager cannot begin a write"));
  if (is_writer(state_)) return {};
  if (state_ == PagerState::Closed || state_ == PagerState::Open) QV_TRY_VOID(begin_read());
  if (state_ != PagerState::Reader) return fail(state_error("begin_write", state_));
  // If another writer is in the way, the error is returned and the state stays Reader, so the read
  // can go on.
  if (wal_) {
    QV_TRY_VOID(wal_->begin_write());
  } else if (auto locked = file_->lock(LockLevel::Reserved); !locked) {
    DbError error = locked.error().into_db_error();
    if (!is_busy(error)) set_sticky_error(error);
    return fail(std::move(error));
  }
  changed_pages_.clear();
  savepoints_.clear();
  freed_pages_.clear();
  journalled_pages_.clear();
  file_modified_ = false;
  if (journal_) {
    if (auto begun = journal_->begin(header_.page_size, page_count_); !begun) {
      (void)file_->unlock(LockLevel::Shared);
      return fail_sticky(std::move(begun).error());
    }
  }
  // The unnamed bottom entry stands for the whole transaction and keeps the header and page count
  // from its start.
  savepoints_.push_back(PagerSavepoint{std::nullopt, {}, header_, page_count_});
  state_ = PagerState::WriterLocked;
  return {};
}

Result<void> Pager::require_writer() const {
  if (read_only_) return fail(misuse("a read-only pager cannot write"));
  if (!is_writer(state_)) return fail(state_error("a write was attempted", state_));
  return {};
}

// A page number of 0 or past page_count_ fails without becoming sticky, while a failed fetch moves
// the pager to Error.
Result<PagePin> Pager::get_page(std::uint32_t page) {
  if (sticky_error_) return fail(*sticky_error_);
  if (state_ != PagerState::Reader && !is_writer(state_)) return fail(state_error("get_page", state_));
  if (page > page_count_) {
    bump(stats_.out_of_range);
    return fail(corrupt("page " + to_string(page) + " is outside a " + to_string(page_count_) + "-page database"));
  }
  if (page == 0) return fail(corrupt("page number zero where a page was required"));
  if (auto hit = cache_->get(page, cache_tag_)) {
    bump(stats_.cache_hits);
    return std::move(*hit);
  }
  cache_->count_miss();
  auto fetched = wal_ ? fetch_from_log_or_file(page) : read_page(page);
  if (!fetched) set_sticky_error(fetched.error());
  return fetched;
}

Result<PagePin> Pager::fetch_from_log_or_file(std::uint32_t page) {
  const std::uint32_t size = header_.page_size;
  QV_TRY(ByteVec image, buffer::try_zeroed(size));
  // The log is asked first because a frame there is newer than the file's copy.
  QV_TRY(const std::optional<std::uint32_t> frame, wal_->frame_for(page));
  if (frame) {
    QV_TRY_VOID(wal_->read_frame(*frame, image));
  } else {
    const std::uint64_t offset = page::page_offset(size, PageId::unchecked(page));
    // A page within page_count_ may not have reached the file yet; it is cached as zeros and not
    // counted as read. With 4096-byte pages and an 8192-byte file, page 3 would end at 12288, so
    // it is past the end.
    if (offset + size > file_size_) return cache_->insert(page, cache_tag_, std::move(image));
    QV_TRY_VOID(file_->read_exact_at(offset, image));
  }
  bump(stats_.pages_read);
  bump(stats_.bytes_read, size);
  return cache_->insert(page, cache_tag_, std::move(image));
}

Result<void> Pager::set_header(const DatabaseHeader& header) {
  QV_TRY_VOID(require_writer());
  if (header.page_size != header_.page_size || header.reserved_bytes != header_.reserved_bytes) {
    return fail(misuse("the page size and the reserved tail cannot change once a file exists"));
  }
  // header_ follows only after the edit succeeds, so a failure leaves the decoded header matching
  // page 1.
  QV_TRY_VOID(edit_page(1, [&](MutByteSpan bytes) { return DatabaseHeader::encode(header, bytes); }));
  header_ = header;
  return {};
}

Result<void> Pager::zero_page(std::uint32_t page) {
  return edit_page(page, [](MutByteSpan bytes) -> Result<void> {
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    return {};
  });
}

// Growing only raises the count. Shrinking from 12 pages to 10 visits pages 11 and 12, then drops
// the cache entries above 10.
Result<void> Pager::set_page_count(std::uint32_t n) {
  QV_TRY_VOID(returned_sticky());
  QV_TRY_VOID(require_writer());
  if (n == 0) return fail(misuse("a database must have at least one page"));
  if (n == page_count_) return {};
  if (n < page_count_) {
    QV_TRY_VOID(reach_failpoint(FailPoint::Truncate));
    // The test for 0 ends the loop if p wraps past the largest 32-bit number.
    for (std::uint32_t p = n + 1; p <= page_count_ && p != 0; ++p) {
      // Both recording steps come before the page leaves the changed set, the cache and the page
      // count, so they still see it as part of the database.
      QV_TRY_VOID(journal_page(p));
      if (changed_pages_.contains(p)) QV_TRY_VOID(record_image(p));
      changed_pages_.erase(p);
    }
    bump(stats_.truncations);
    cache_->discard_above(cache_tag_, n);
  }
  page_count_ = n;
  // A change of size alone already counts as a modification.
  if (state_ == PagerState::WriterLocked) state_ = PagerState::WriterCacheMod;
  return {};
}

Result<PageBuffer> Pager::copy_bytes(ByteSpan bytes) {
  QV_TRY(ByteVec copy, buffer::try_copy_of(bytes));
  bump(stats_.page_copies);
  return PageBuffer::from_bytes(header_.page_size, std::move(copy));
}

Result<std::uint32_t> Pager::usable_size() const {
  QV_TRY(const base::PageSize size, base::PageSize::make(header_.page_size));
  return size.usable(header_.reserved_bytes);
}

Result<void> Pager::check_usable() const { return returned_sticky(); }

// An upper bound for a payload length, since nothing stored can be longer than all pages together.
// The product is taken in 64 bits because page size times page count can exceed 32.
std::uint64_t Pager::largest_possible_payload() const {
  // During a write or with a log, pages may exist that the file does not hold yet. With 4096-byte
  // pages, a page_count_ of 12 and 10 pages in the file, a writer gets 49152 and a plain reader
  // 40960.
  const bool count_trusted = is_writer(state_) || wal_ != nullptr;
  const std::uint64_t pages = count_trusted ? std::max(page_count_, pages_in_file()) : pages_in_file();
  return std::uint64_t{header_.page_size} * pages;
}

}  // namespace qv::sqlite

namespace qv::sqlite {

// Letter case is ignored, so "FULL" and "full" give the same mode; unknown or empty text gives
// none.
std::optional<CheckpointMode> CheckpointMode::parse(std::string_view text) {
  if (ascii::equals_folded(text, "passive")) return CheckpointMode(Passive);
  if (ascii::equals_folded(text, "full")) return CheckpointMode(Full);
  if (ascii::equals_folded(text, "restart")) return CheckpointMode(Restart);
  if (ascii::equals_folded(text, "truncate")) return CheckpointMode(Truncate);
  return std::nullopt;
}

}  // namespace qv::sqlite
