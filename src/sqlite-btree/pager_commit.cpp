// Commit in two phases, rollback, statements and savepoints, checkpoints and close.

#include <string>

#include "sqlite-btree/errors.h"
#include "sqlite-btree/pager.h"

namespace qv::sqlite {

using std::to_string;

namespace {

DbError not_resident(std::uint32_t page) {
  return misuse("page " + to_string(page) + " is dirty but is not resident, so its change was lost");
}

}  // namespace

DatabaseHeader Pager::next_header() const {
  DatabaseHeader h = header_;
  h.change_counter = header_.change_counter + 1;
  h.page_count = page_count_;
  h.version_valid_for = h.change_counter;
  h.sqlite_version = kLibraryVersion;
  return h;
}

// The front savepoint holds the page count from the start of the transaction, so a file that only
// grew or shrank still counts as a change. With no savepoint the count is compared with itself and
// only the two page sets decide.
bool Pager::nothing_to_commit() const {
  const std::uint32_t original = savepoints_.empty() ? page_count_ : savepoints_.front().page_count;
  return changed_pages_.empty() && journalled_pages_.empty() && page_count_ == original;
}

// Commit for a database with a write-ahead log. It ends the whole commit by itself, so a
// successful call returns false and commit() skips the second phase.
Result<bool> Pager::commit_phase_one_with_log() {
  if (nothing_to_commit()) {
    QV_TRY_VOID(finish_log_write());
    return false;
  }
  QV_TRY_VOID(reach_failpoint(FailPoint::Commit));
  QV_TRY_VOID(set_header(next_header()));
  // The list is copied after set_header, so a page which that call marks as changed is written
  // too.
  const std::vector<std::uint32_t> pages(changed_pages_.begin(), changed_pages_.end());
  Result<void> appended = [&]() -> Result<void> {
    for (std::size_t i = 0; i < pages.size(); ++i) {
      auto pin = cache_->get(pages[i], cache_tag_);
      if (!pin) return fail(not_resident(pages[i]));
      // Only the last frame carries the database size, which marks it as the end of a commit.
      // Pages 1, 4 and 9 of a 12-page database are appended with 0, 0 and 12.
      QV_TRY_VOID(wal_->append(pages[i], pin->bytes(), i + 1 == pages.size() ? page_count_ : 0));
    }
    return wal_->publish_commit(page_count_);
  }();
  if (!appended) {
    set_sticky_error(appended.error());
    return fail(std::move(appended).error());
  }
  // Pages become clean only after the commit is published. A failure above leaves them dirty, with
  // their changes still to be written or undone.
  for (const std::uint32_t p : pages) cache_->mark_clean(p, cache_tag_);
  bump(stats_.commits);
  QV_TRY_VOID(finish_log_write());
  return false;
}

// Writes the changed pages into the database file and returns true when commit_phase_two must
// follow. It returns false when nothing changed or when the log already finished the commit.
Result<bool> Pager::commit_phase_one() {
  QV_TRY_VOID(returned_sticky());
  QV_TRY_VOID(require_writer());
  if (wal_) return commit_phase_one_with_log();
  if (nothing_to_commit()) {
    if (journal_) {
      auto discarded = journal_->discard();
      journal_totals_.add(journal_->stats());
      if (!discarded) return fail(std::move(discarded).error());
    }
    QV_TRY_VOID(finish_write());
    return false;
  }
  QV_TRY_VOID(reach_failpoint(FailPoint::Commit));
  QV_TRY_VOID(set_header(next_header()));
  if (journal_) {
    // The journal must be ready before the first database page is overwritten, since it is what
    // rollback plays back if a later step fails.
    if (auto prepared = journal_->prepare_commit(); !prepared) {
      set_sticky_error(prepared.error());
      return fail(std::move(prepared).error());
    }
  }
  if (auto locked = lock_exclusive(); !locked) {
    // A Busy lock is not kept as a sticky error, because no database page has been written by this
    // point and the transaction is still whole in the cache.
    if (locked.error().code() != PrimaryCode::Busy) set_sticky_error(locked.error());
    return fail(std::move(locked).error());
  }
  state_ = PagerState::WriterDbMod;
  const std::vector<std::uint32_t> pages(changed_pages_.begin(), changed_pages_.end());
  Result<void> written = [&]() -> Result<void> {
    for (const std::uint32_t p : pages) {
      // Page 1, which holds the header, is held back and written after the other pages.
      if (p == 1) continue;
      // The flag is set before the write, so a write that fails halfway still sends rollback
      // through the journal.
      file_modified_ = true;
      QV_TRY_VOID(write_page(p));
    }
    if (changed_pages_.contains(1)) {
      file_modified_ = true;
      QV_TRY_VOID(write_page(1));
    }
    // A transaction that dropped pages leaves the file too long. With 4096-byte pages, going from
    // 10 pages to 8 cuts it from 40960 to 32768 bytes.
    const std::uint64_t length = page::file_size(header_.page_size, page_count_);
    if (file_size_ > length) {
      QV_TRY_VOID(file_->truncate(length));
      file_size_ = length;
    }
    // The database has to be synced before phase two ends the journal. Otherwise a crash could
    // leave partly written pages with nothing to restore them from.
    return sync_file(*file_, journal_ ? journal_->database_sync() : SyncKind::Normal);
  }();
  if (!written) {
    set_sticky_error(written.error());
    return fail(std::move(written).error());
  }
  // These pages stay dirty in the cache until phase two has passed the commit point, which then
  // marks this same list clean.
  commit_pages_ = pages;
  return true;
}

// Writes one cached page at its place in the file. The page must still be resident, as the cache
// holds the only copy of the change.
Result<void> Pager::write_page(std::uint32_t page) {
  auto pin = cache_->get(page, cache_tag_);
  if (!pin) return fail(not_resident(page));
  const std::uint64_t offset = page::page_offset(header_.page_size, PageId::unchecked(page));
  QV_TRY_VOID(file_->write_all_at(offset, pin->bytes()));
  // The known size only grows here. Writing page 3 of 4096 bytes raises a size of 8192 to 12288,
  // while rewriting page 1 leaves it alone.
  file_size_ = std::max(file_size_, offset + header_.page_size);
  bump(stats_.pages_written);
  bump(stats_.bytes_written, header_.page_size);
  return {};
}

Result<void> Pager::commit_phase_two() {
  if (state_ != PagerState::WriterDbMod) {
    return fail(misuse("commit_phase_two from the " + std::string(pager_state_name(state_)) + " state"));
  }
  if (journal_) {
    // Until this call succeeds the journal can still undo the transaction. Its counters are added
    // to the totals whether it succeeds or not.
    auto finished = journal_->commit_point();
    journal_totals_.add(journal_->stats());
    if (!finished) {
      set_sticky_error(finished.error());
      return fail(std::move(finished).error());
    }
  }
  for (const std::uint32_t p : commit_pages_) cache_->mark_clean(p, cache_tag_);
  commit_pages_.clear();
  bump(stats_.commits);
  return finish_write();
}

Result<void> Pager::commit() {
  QV_TRY(const bool phase_two, commit_phase_one());
  if (phase_two) QV_TRY_VOID(commit_phase_two());
  return {};
}

// Shared end of commit and rollback without a log: it drops the transaction's records and lowers
// the file lock to Shared, so the pager goes on as a reader. If the unlock fails, the writer state
// is kept.
Result<void> Pager::finish_write() {
  changed_pages_.clear();
  savepoints_.clear();
  freed_pages_.clear();
  journalled_pages_.clear();
  file_modified_ = false;
  if (file_->lock_level() > LockLevel::Shared) {
    if (auto unlocked = file_->unlock(LockLevel::Shared); !unlocked) return fail(unlocked.error().into_db_error());
  }
  if (is_writer(state_)) state_ = PagerState::Reader;
  return {};
}

Result<void> Pager::finish_log_write() {
  changed_pages_.clear();
  savepoints_.clear();
  freed_pages_.clear();
  journalled_pages_.clear();
  file_modified_ = false;
  // The state has to be Reader before the checkpoint below, because checkpoint_within gives up
  // this pager's own read only in that state.
  if (is_writer(state_)) state_ = PagerState::Reader;
  QV_TRY_VOID(wal_->end_write());
  const std::uint32_t threshold = wal_->auto_checkpoint();
  // A threshold of 0 turns automatic checkpoints off. With a threshold of 1000, a log of 999
  // frames is left alone and one of 1000 is checkpointed.
  if (threshold != 0 && wal_->max_frame() >= threshold) {
    QV_TRY_VOID(checkpoint_within(CheckpointMode::Passive, auto_checkpoint_bound_));
  }
  return {};
}

// Puts back the pages, header and page count saved in one entry. The caller must already have
// popped that entry, so that savepoints_ holds only the levels below it.
Result<void> Pager::restore_savepoint(PagerSavepoint entry) {
  std::set<std::uint32_t> kept_below;
  for (const PagerSavepoint& s : savepoints_) {
    // A page also saved at a lower level had changed before this entry began, so its restored
    // image still differs from the committed one and stays dirty. If page 7 was saved by this
    // entry alone, its image is the committed one and becomes clean.
    for (const auto& [page, image] : s.images) kept_below.insert(page);
  }
  for (auto& [page, image] : entry.images) {
    // An empty image marks a page that did not exist when the entry was opened, so there is
    // nothing to restore.
    if (!image) {
      cache_->discard(page, cache_tag_);
      continue;
    }
    const bool dirty = kept_below.contains(page);
    cache_->publish_with(page, cache_tag_, std::move(*image), dirty ? FrameState::Dirty : FrameState::Clean,
                         std::nullopt);
    // A page back at its committed image has no change left to write.
    if (!dirty) changed_pages_.erase(page);
  }
  header_ = entry.header;
  page_count_ = entry.page_count;
  cache_->discard_above(cache_tag_, page_count_);
  std::erase_if(changed_pages_, [&](std::uint32_t p) { return p > page_count_; });
  return {};
}

Result<void> Pager::begin_statement() {
  QV_TRY_VOID(require_writer());
  // The entry starts without images. record_image adds a page's old content the first time the
  // page is edited under it.
  savepoints_.push_back(PagerSavepoint{std::nullopt, {}, header_, page_count_});
  return {};
}

Result<void> Pager::begin_savepoint(std::string name) {
  QV_TRY_VOID(require_writer());
  savepoints_.push_back(PagerSavepoint{std::move(name), {}, header_, page_count_});
  return {};
}

// Returns a depth counted from 1, searching from the innermost entry, so the latest of several
// equal names wins. Unnamed statements are passed over.
std::optional<std::size_t> Pager::savepoint_depth(std::string_view name) const {
  for (std::size_t i = savepoints_.size(); i-- > 0;) {
    if (savepoints_[i].name && *savepoints_[i].name == name) return i + 1;
  }
  return std::nullopt;
}

Result<void> Pager::release_statement() {
  QV_TRY_VOID(require_writer());
  // The bottom entry belongs to the transaction itself and cannot be released or rolled back as a
  // statement.
  if (savepoints_.size() <= 1) return fail(misuse("there is no open statement to release"));
  PagerSavepoint top = std::move(savepoints_.back());
  savepoints_.pop_back();
  PagerSavepoint& below = savepoints_.back();
  // Where both levels hold an image of a page, the lower one is older and must win, so try_emplace
  // leaves it in place. Pages seen only by the top entry move down, and a rollback of the lower
  // level still restores them.
  for (auto& [page, image] : top.images) below.images.try_emplace(page, std::move(image));
  return {};
}

Result<void> Pager::rollback_statement() {
  QV_TRY_VOID(require_writer());
  if (savepoints_.size() <= 1) return fail(misuse("there is no open statement to roll back"));
  PagerSavepoint top = std::move(savepoints_.back());
  savepoints_.pop_back();
  return restore_savepoint(std::move(top));
}

// Merges the named savepoint and those opened after it into the level below, keeping the
// transaction's own entry. With four entries and the name at depth 2, three are released and one
// remains.
Result<void> Pager::release_savepoint(std::string_view name) {
  QV_TRY_VOID(require_writer());
  const auto depth = savepoint_depth(name);
  if (!depth) return fail(misuse("there is no savepoint called " + std::string(name)));
  while (savepoints_.size() >= *depth && savepoints_.size() >= 2) QV_TRY_VOID(release_statement());
  return {};
}

Result<void> Pager::rollback_to_savepoint(std::string_view name) {
  QV_TRY_VOID(require_writer());
  const auto depth = savepoint_depth(name);
  if (!depth) return fail(misuse("there is no savepoint called " + std::string(name)));
  // The name is copied first because the view may point into an entry that the loop destroys.
  const std::string kept(name);
  while (savepoints_.size() >= *depth && savepoints_.size() > 1) {
    PagerSavepoint top = std::move(savepoints_.back());
    savepoints_.pop_back();
    QV_TRY_VOID(restore_savepoint(std::move(top)));
  }
  // Rolling back to a savepoint leaves it open, so it is opened again under its name with no
  // images and the restored header and page count.
  if (!savepoints_.empty()) savepoints_.push_back(PagerSavepoint{kept, {}, header_, page_count_});
  return {};
}

// Undoes the transaction in one of three ways: through the log, by playing back the journal if the
// database file was touched, or from the saved images alone.
Result<void> Pager::rollback() {
  // Savepoints are tested as well as the state, since a transaction may still have entries to undo
  // after the pager has left the writer states.
  if (!is_writer(state_) && savepoints_.empty()) return {};
  const auto clear_sticky_at_rollback = [&] {
    // Errors that say the file itself is damaged or is no database outlast a rollback. Others are
    // cleared, as the failed transaction is gone.
    if (sticky_error_ && sticky_error_->code() != PrimaryCode::Corrupt && sticky_error_->code() != PrimaryCode::NotADb) {
      sticky_error_.reset();
      if (state_ == PagerState::Error) state_ = PagerState::Reader;
    }
  };
  const auto pop_all = [&]() -> Result<void> {
    // Entries are undone from newest to oldest, so the transaction's first images are applied last
    // and the committed content wins.
    while (!savepoints_.empty()) {
      PagerSavepoint top = std::move(savepoints_.back());
      savepoints_.pop_back();
      QV_TRY_VOID(restore_savepoint(std::move(top)));
    }
    changed_pages_.clear();
    return {};
  };
  if (wal_) {
    QV_TRY_VOID(pop_all());
    QV_TRY_VOID(wal_->undo());
    bump(stats_.rollbacks);
    clear_sticky_at_rollback();
    return finish_log_write();
  }
  if (file_modified_) {
    if (!journal_) return fail_sticky(corrupt("the database file was modified with no journal to undo it"));
    auto played = journal_->playback(*file_);
    if (!played) return fail_sticky(std::move(played).error());
    // Playback may give back a page count, and the file is then cut to that length, which removes
    // pages the transaction had added.
    if (*played) {
      const std::uint64_t length = page::file_size(header_.page_size, **played);
      Result<void> restored = [&]() -> Result<void> {
        QV_TRY_VOID(file_->truncate(length));
        file_size_ = length;
        page_count_ = **played;
        // The restored pages must be durable before the journal is discarded below, or a crash
        // could lose both.
        QV_TRY_VOID(file_->sync(0));
        return {};
      }();
      if (!restored) return fail_sticky(std::move(restored).error());
    }
    auto discarded = journal_->discard();
    journal_totals_.add(journal_->stats());
    if (!discarded) return fail(std::move(discarded).error());
    // A bound of 0 drops all of this pager's cached pages, since they may hold changes the file no
    // longer has. The header is read again only after that.
    cache_->discard_above(cache_tag_, 0);
    changed_pages_.clear();
    savepoints_.clear();
    journalled_pages_.clear();
    file_modified_ = false;
    QV_TRY_VOID(reload_header());
    bump(stats_.rollbacks);
    clear_sticky_at_rollback();
    return finish_write();
  }
  // The database file was not written, so the images in the savepoints are enough and the journal
  // is discarded without playback.
  QV_TRY_VOID(pop_all());
  if (journal_) {
    auto discarded = journal_->discard();
    journal_totals_.add(journal_->stats());
    if (!discarded) return fail(std::move(discarded).error());
  }
  bump(stats_.rollbacks);
  clear_sticky_at_rollback();
  return finish_write();
}

void Pager::clear_sticky_error() {
  sticky_error_.reset();
  if (state_ == PagerState::Error) {
    // Whether a read is still open decides the state to return to: a log snapshot proves it with a
    // log, a held file lock without one.
    const bool reading = wal_ ? wal_->snapshot().has_value() : file_->lock_level() != LockLevel::None;
    state_ = reading ? PagerState::Reader : PagerState::Open;
  }
}

Result<CheckpointOutcome> Pager::checkpoint_within(CheckpointMode mode, std::optional<std::uint32_t> bound) {
  if (!wal_) return fail(misuse("a checkpoint was asked for on a database with no write-ahead log"));
  // This pager's own read mark would hold the checkpoint back (to its
  // snapshot, or from copying at all when it reads the file alone): the read
  // is given up around the checkpoint and taken again after it.
  const bool reading = state_ == PagerState::Reader && wal_->snapshot().has_value();
  if (reading) {
    read_snapshot_ = wal_->snapshot();
    QV_TRY_VOID(wal_->end_read());
    state_ = PagerState::Open;
  }
  auto outcome = wal_->checkpoint(mode, *file_, bound);
  // The read is taken again before the outcome is examined, so a failed checkpoint does not cost
  // the caller its read.
  if (reading) QV_TRY_VOID(begin_read());
  QV_TRY(const CheckpointOutcome done, std::move(outcome));
  // A checkpoint copies log frames into the database file, so the remembered size has to be read
  // again.
  QV_TRY(file_size_, file_->file_size());
  return done;
}

// An error from closing the log is returned only after the lock and the cached pages have been let
// go. On a second call the log is not closed again.
Result<void> Pager::close() {
  Result<void> out;
  if (wal_ && state_ != PagerState::Closed) out = wal_->close(*file_);
  if (file_->lock_level() != LockLevel::None) (void)file_->unlock(LockLevel::None);
  cache_->release_unpinned();
  state_ = PagerState::Closed;
  return out;
}

void Pager::set_super_journal(std::optional<std::string> name) {
  if (journal_) journal_->set_super_journal(std::move(name));
}

}  // namespace qv::sqlite
