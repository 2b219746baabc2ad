/*
 * Keeps a write-ahead log beside a database and lets readers, one writer and a checkpoint share it
 * through an index in shared memory. A reader copies the index header, pins it with a read mark
 * and looks up frames only within that snapshot. A writer must hold a snapshot that is still
 * current; it appends frames chained by checksum, and they stay outside the visible range until
 * the commit publishes a new index header. Undo moves the append position back to the last
 * published header. When the index has no usable header, it is rebuilt from the log file, and
 * closing the last writable connection tries to copy the log back and delete it.
 */
#include "sqlite-journal/wal.h"

#include <algorithm>
#include <string>

#include "sqlite-btree/errors.h"

namespace qv::sqlite::transaction {
namespace {

using std::to_string;

bool is_busy(const DbError& e) { return e.code() == PrimaryCode::Busy; }

// Stops at the largest value instead of wrapping to 0, which stands for an empty log rather than a
// frame.
std::uint32_t plus_one(std::uint32_t v) { return v == 0xFFFFFFFF ? v : v + 1; }

}  // namespace

Wal::Wal(VfsRef vfs, DbPath path, std::shared_ptr<SharedMemory> shm, std::uint32_t page_size, WalOptions options)
    : vfs_(std::move(vfs)), path_(std::move(path)), index_(std::move(shm)), page_size_(page_size), options_(options) {}

// The log file is not touched here; it is opened on first need, so a database with no log yet
// opens without error.
Result<std::unique_ptr<Wal>> Wal::open(VfsRef vfs, const DbPath& database, VfsFile& database_file,
                                       std::uint32_t page_size, WalOptions options) {
  QV_TRY(std::shared_ptr<SharedMemory> shm, database_file.shared_memory());
  if (!shm) return fail(misuse("a database that cannot have shared memory cannot use a write-ahead log"));
  std::unique_ptr<Wal> wal(new Wal(std::move(vfs), database.wal(), std::move(shm), page_size, options));
  const DeviceCharacteristics device = database_file.device_characteristics();
  wal->sector_size_ = std::max<std::uint32_t>(device.sector_size, 512);
  // Where a power loss during a write can harm neighbouring bytes in the sector, commits are
  // padded out to a sector boundary in append.
  wal->pad_to_sector_ = !device.powersafe_overwrite;
  return wal;
}

std::string Wal::fmt() const {
  return "Wal { vfs: " + vfs_->name() + ", path: \"" + path_.display() + "\", file: " + (file_ ? "open" : "none") +
         ", max_frame: " + to_string(header_.max_frame) + ", page_size: " + to_string(page_size_) +
         ", read_mark: " + (read_mark_ ? to_string(*read_mark_) : "none") + ", write_lock: " +
         (write_lock_ ? "true" : "false") + ", checkpoint_lock: " + (checkpoint_lock_ ? "true" : "false") +
         ", min_frame: " + to_string(min_frame_) + ", append_frame: " + to_string(append_frame_) +
         ", exclusive: " + (exclusive_ ? "true" : "false") + ", sector_size: " + to_string(sector_size_) +
         ", pad_to_sector: " + (pad_to_sector_ ? "true" : "false") + " }";
}

// With the database file held exclusively, slot locks are skipped and reported as taken. Locks
// taken for real must therefore be released before exclusive_ is set, as close does.
Result<void> Wal::shm_lock(std::uint16_t offset, std::uint16_t count, bool exclusive, bool acquire) {
  if (exclusive_) return {};
  return index_.lock(offset, count, exclusive, acquire);
}

// Gives null, not an error, when the log is absent and may not be created. Once open, the handle
// is reused whatever the create argument says.
Result<VfsFile*> Wal::open_log(bool create) {
  if (file_) return file_.get();
  QV_TRY(const bool exists, vfs_->access(path_, AccessKind::Exists));
  if (!exists && !create) return static_cast<VfsFile*>(nullptr);
  OpenOptions open;
  open.kind = FileKind::Wal;
  open.create = create;
  open.read_only = !options_.writable;
  QV_TRY(file_, vfs_->open(path_, open));
  return file_.get();
}

// A missing, short or undecodable header all mean that there is no log; only failures of the file
// operations are errors.
Result<std::optional<WalHeader>> Wal::read_log_header() {
  QV_TRY(VfsFile* log, open_log(false));
  if (!log) return std::optional<WalHeader>{};
  QV_TRY(const std::uint64_t size, log->file_size());
  if (size < kWalHeaderBytes) return std::optional<WalHeader>{};
  std::uint8_t bytes[kWalHeaderBytes];
  QV_TRY_VOID(log->read_exact_at(0, MutByteSpan(bytes, kWalHeaderBytes)));
  auto header = WalHeader::decode(ByteSpan(bytes, kWalHeaderBytes));
  if (!header) return std::optional<WalHeader>{};
  return std::optional<WalHeader>{*header};
}

Result<void> Wal::recover_index() {
  // All eight slots, less the ones this connection already holds (a
  // checkpoint holds slot 1, a writer slot 0).
  const std::uint16_t from = checkpoint_lock_ ? 2 : (write_lock_ ? 1 : 0);
  // With slot 1 held by a checkpoint, the range below starts at 2 and misses slot 0, so the writer
  // slot is taken by itself unless it is already held.
  const bool lock_writer = checkpoint_lock_ && !write_lock_;
  if (lock_writer) QV_TRY_VOID(shm_lock(0, 1, true, true));
  if (auto locked = shm_lock(from, 8 - from, true, true); !locked) {
    if (lock_writer) (void)shm_lock(0, 1, true, false);
    return locked;
  }
  // The rebuild runs inside a lambda so that an early error return still reaches the unlocking
  // below it.
  Result<void> rebuilt = [&]() -> Result<void> {
    QV_TRY(const std::optional<WalHeader> lh, read_log_header());
    if (!lh) {
      header_ = IndexHeader{};
      header_.version = kWalVersion;
      header_.initialised = true;
      header_.page_size_encoded = IndexHeader::encode_page_size(page_size_);
      log_header_.reset();
    } else {
      QV_TRY(VfsFile* log, open_log(false));
      QV_TRY(const std::uint64_t size, log->file_size());
      const std::uint64_t frame_bytes = std::uint64_t{lh->page_size} + kFrameHeaderBytes;
      // The division drops a torn last frame: with 4096-byte pages a frame takes 4120 bytes, so
      // 10,000 bytes after the log header count as two frames.
      const std::uint64_t frames =
          std::min<std::uint64_t>(size <= kWalHeaderBytes ? 0 : (size - kWalHeaderBytes) / frame_bytes, 0xFFFFFFFFu);
      WalChecksum running = lh->checksum;
      std::uint32_t last_commit = 0;
      std::uint32_t commit_size = 0;
      WalChecksum commit_checksum = lh->checksum;
      ByteVec frame(frame_bytes);
      for (std::uint64_t f = 1; f <= frames; ++f) {
        if (!log->read_exact_at(kWalHeaderBytes + (f - 1) * frame_bytes, frame)) break;
        const FrameHeader fh = *FrameHeader::decode(frame);
        const ByteSpan head = ByteSpan(frame).first(kFrameHeaderBytes);
        const ByteSpan image = ByteSpan(frame).subspan(kFrameHeaderBytes);
        // Each checksum continues from the frame before, so the first frame that does not fit ends
        // the log, including leftovers written under an older salt.
        if (!FrameHeader::continues(fh, head, image, running, lh->salt, lh->order)) break;
        QV_TRY_VOID(index_.append(static_cast<std::uint32_t>(f), fh.page));
        running = fh.checksum;
        // Only a frame with a database size ends a transaction. With commits at frames 3 and 5 and
        // seven good frames, last_commit is 5 and frames 6 and 7 are dropped from the index
        // afterwards.
        if (fh.database_size != 0) {
          last_commit = static_cast<std::uint32_t>(f);
          commit_size = fh.database_size;
          commit_checksum = fh.checksum;
        }
      }
      // This is the checksum at the last commit, not the running one, because the next append
      // continues straight after that commit.
      header_.frame_checksum = commit_checksum;
      header_.salt = lh->salt;
      header_.version = kWalVersion;
      header_.change += 1;
      header_.max_frame = last_commit;
      header_.page_count = commit_size;
      header_.page_size_encoded = IndexHeader::encode_page_size(lh->page_size);
      header_.initialised = true;
      header_.big_endian_checksum = lh->order == ChecksumOrder::Big;
      page_size_ = lh->page_size;
      log_header_ = lh;
      QV_TRY_VOID(index_.truncate_to(last_commit));
    }
    QV_TRY_VOID(index_.write_header(header_));
    return index_.reset_checkpoint_block();
  }();
  auto released = shm_lock(from, 8 - from, true, false);
  if (lock_writer) (void)shm_lock(0, 1, true, false);
  QV_TRY_VOID(rebuilt);
  QV_TRY_VOID(released);
  bump(stats_.recoveries);
  return {};
}

// False means the index holds no usable header and has to be recovered. The page size in the index
// replaces the one given at opening.
Result<bool> Wal::adopt_index_header() {
  QV_TRY(const std::optional<IndexHeader> h, index_.header());
  if (!h) return false;
  header_ = *h;
  if (auto size = header_.page_size()) page_size_ = *size;
  // Another connection that started the log over wrote a header with a new
  // salt: frames written under the old one would not belong to the log.
  if (!log_header_ || (header_.max_frame != 0 && log_header_->salt != header_.salt)) {
    QV_TRY(log_header_, read_log_header());
  }
  return true;
}

// One attempt at a read mark; none asks for a retry.
Result<std::optional<WalSnapshot>> Wal::try_begin_read() {
  const std::optional<WalSnapshot> retry;
  QV_TRY(const bool usable, adopt_index_header());
  if (!usable) {
    auto recovered = recover_index();
    if (!recovered) {
      // A busy lock means others are using the index, perhaps to rebuild it, so the reader tries
      // again instead of failing.
      if (is_busy(recovered.error())) return retry;
      return fail(std::move(recovered).error());
    }
  }
  const std::uint32_t m = header_.max_frame;
  QV_TRY(const std::uint32_t b, index_.backfill());
  // Called with the mark's lock held. If the header has changed since it was copied, the snapshot
  // may be stale, so the lock is given back and the attempt starts over.
  const auto confirm = [&](std::uint16_t mark) -> Result<bool> {
    index_.barrier();
    QV_TRY(const std::optional<IndexHeader> again, index_.header());
    if (again && *again == header_) return true;
    QV_TRY_VOID(shm_lock(kFirstReaderSlot + mark, 1, false, false));
    return false;
  };
  // Every frame is already in the database file, or the log is empty, so mark 0 is enough. With m
  // and b both 12, the search range would start at 13 and end at 12, so no frame is found.
  if (m == b) {
    if (!shm_lock(kFirstReaderSlot, 1, false, true)) return retry;
    QV_TRY(const bool same, confirm(0));
    if (!same) return retry;
    read_mark_ = 0;
    min_frame_ = plus_one(m);
    append_frame_ = m;
    append_checksum_ = header_.frame_checksum;
    return std::optional<WalSnapshot>{WalSnapshot{m, header_.page_count, header_.change}};
  }
  std::optional<std::uint16_t> best;
  std::uint32_t best_value = 0;
  for (std::uint16_t i = 1; i < kReadMarks; ++i) {
    QV_TRY(const std::uint32_t v, index_.read_mark(i));
    // Looks for the highest mark that does not pass the snapshot: with m at 20 and marks 8, 15 and
    // 31, the choice is 15.
    if (v == kMarkFree || v > m) continue;
    if (!best || v >= best_value) {
      best = i;
      best_value = v;
    }
  }
  std::optional<std::uint16_t> chosen;
  std::uint32_t chosen_value = 0;
  if (best && best_value == m) {
    chosen = best;
    chosen_value = m;
  } else if (exclusive_) {
    QV_TRY_VOID(index_.set_read_mark(1, m));
    chosen = 1;
    chosen_value = m;
  } else {
    for (std::uint16_t i = 1; i < kReadMarks && !chosen; ++i) {
      // A mark in use is locked shared by its reader, so the exclusive lock fails and its value is
      // left alone. Only an idle slot is moved up to m.
      if (!index_.lock(kFirstReaderSlot + i, 1, true, true)) continue;
      auto set = index_.set_read_mark(i, m);
      auto released = index_.lock(kFirstReaderSlot + i, 1, true, false);
      QV_TRY_VOID(set);
      QV_TRY_VOID(released);
      chosen = i;
      chosen_value = m;
    }
    // With no slot free to move, a lower mark is shared. The snapshot still ends at m; only the
    // pinned value is older.
    if (!chosen && best) {
      chosen = best;
      chosen_value = best_value;
    }
  }
  if (!chosen) return retry;
  if (!shm_lock(kFirstReaderSlot + *chosen, 1, false, true)) return retry;
  index_.barrier();
  // Between choosing the mark and locking it, another connection can have given it a new value, so
  // it is read again under the lock.
  QV_TRY(const std::uint32_t still, index_.read_mark(*chosen));
  if (still != chosen_value) {
    QV_TRY_VOID(shm_lock(kFirstReaderSlot + *chosen, 1, false, false));
    return retry;
  }
  QV_TRY(const bool same, confirm(*chosen));
  if (!same) return retry;
  // A checkpoint may have advanced since the first look. If it reached frame 5 and m is 20, frames
  // 6 to 20 are searched and older content comes from the database file.
  QV_TRY(const std::uint32_t backfilled, index_.backfill());
  read_mark_ = *chosen;
  min_frame_ = plus_one(backfilled);
  append_frame_ = m;
  append_checksum_ = header_.frame_checksum;
  return std::optional<WalSnapshot>{WalSnapshot{m, header_.page_count, header_.change}};
}

// Calling this during a read returns the same snapshot. Otherwise up to 100 attempts are made,
// with a sleep before each one but the first.
Result<WalSnapshot> Wal::begin_read() {
  if (read_mark_) return *snapshot();
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt > 0) QV_TRY_VOID(vfs_->sleep(1));
    QV_TRY(const std::optional<WalSnapshot> taken, try_begin_read());
    if (taken) return *taken;
  }
  return fail(DbError::detailed(code::kBusy, "the write-ahead log index kept changing under a reader"));
}

// The mark is forgotten before its lock is released, so even a failed unlock leaves this
// connection outside a read.
Result<void> Wal::end_read() {
  const std::optional<std::uint16_t> mark = read_mark_;
  read_mark_.reset();
  min_frame_ = 0;
  if (mark) QV_TRY_VOID(shm_lock(kFirstReaderSlot + *mark, 1, false, false));
  return {};
}

std::optional<WalSnapshot> Wal::snapshot() const {
  if (!read_mark_) return std::nullopt;
  return WalSnapshot{header_.max_frame, header_.page_count, header_.change};
}

// No frame means the page is not in this snapshot's part of the log. The upper bound is the last
// published commit, so frames this writer has appended but not committed are not found either.
Result<std::optional<std::uint32_t>> Wal::frame_for(std::uint32_t page) {
  if (!read_mark_ || page == 0 || header_.max_frame == 0) return std::optional<std::uint32_t>{};
  return index_.find_frame(page, min_frame_, header_.max_frame);
}

// The buffer's size sets how much is read, starting after the frame header, so it should be one
// page long.
Result<void> Wal::read_frame(std::uint32_t frame, MutByteSpan buffer) {
  QV_TRY(const std::uint64_t at, frame_offset(frame, page_size_));
  QV_TRY(VfsFile* log, open_log(false));
  if (!log) return fail(corrupt("a frame was asked for from a log that is not there"));
  QV_TRY_VOID(log->read_exact_at(sat_add(at, kFrameHeaderBytes), buffer));
  bump(stats_.frames_read);
  return {};
}

Result<void> Wal::begin_write() {
  if (write_lock_) return {};
  if (!options_.writable) return fail(DbError::with_text(code::kReadOnly, "attempt to write a readonly database"));
  QV_TRY_VOID(shm_lock(kWriteSlot, 1, true, true));
  write_lock_ = true;
  QV_TRY(const std::optional<IndexHeader> h, index_.header());
  // If the header has moved on, new pages would be built on an old snapshot and would overwrite
  // the other commit. The lock is given back, and the caller needs a new read before trying again.
  if (h && *h == header_) {
    append_frame_ = header_.max_frame;
    append_checksum_ = header_.frame_checksum;
    return {};
  }
  QV_TRY_VOID(shm_lock(kWriteSlot, 1, true, false));
  write_lock_ = false;
  return fail(DbError::detailed(code::kBusySnapshot, "another connection committed after this snapshot was taken"));
}

// Releases only the lock; frames appended but not published have to be dropped through undo.
Result<void> Wal::end_write() {
  if (!write_lock_) return {};
  QV_TRY_VOID(shm_lock(kWriteSlot, 1, true, false));
  write_lock_ = false;
  return {};
}

// A writer that reads the database file alone (read mark 0, every frame
// copied back) starts the log over before its first frame, as SQLite's
// writers do, so that the log stops growing once a checkpoint has caught up.
Result<void> Wal::restart_for_writer() {
  QV_TRY(const std::uint32_t backfilled, index_.backfill());
  if (backfilled == 0 || backfilled != header_.max_frame || !log_header_) return {};
  std::array<std::uint8_t, 4> salt{};
  QV_TRY_VOID(vfs_->randomness(salt));
  // Any reader using marks 1 and up may still need the old frames, so failing to get these slots
  // just leaves the log to grow. This connection's own mark 0 is outside the range.
  if (!shm_lock(kFirstReaderSlot + 1, kReadMarks - 1, true, true)) return {};
  Result<void> restarted = [&]() -> Result<void> {
    QV_TRY_VOID(publish_restart(log_header_->restarted(salt)));
    // The old lower bound lay past the end of the former log and would hide the new frames once
    // they are committed.
    min_frame_ = 1;
    return {};
  }();
  auto released = shm_lock(kFirstReaderSlot + 1, kReadMarks - 1, true, false);
  QV_TRY_VOID(restarted);
  return released;
}

// Changes the index and this object but not the log file. With both frame counts at 0, the next
// append writes the new header over the old one.
Result<void> Wal::publish_restart(const WalHeader& fresh) {
  log_header_ = fresh;
  header_.max_frame = 0;
  header_.salt = fresh.salt;
  header_.frame_checksum = fresh.checksum;
  header_.change += 1;
  QV_TRY_VOID(index_.write_header(header_));
  QV_TRY_VOID(index_.reset_checkpoint_block());
  append_frame_ = 0;
  append_checksum_ = fresh.checksum;
  bump(stats_.restarts);
  return {};
}

// A non-zero database size marks the frame as the end of a transaction. Nothing becomes visible to
// readers until publish_commit.
Result<void> Wal::append(std::uint32_t page, ByteSpan image, std::uint32_t database_size) {
  if (!write_lock_) return fail(misuse("a frame was appended without the write lock"));
  if (image.size() != page_size_) return fail(misuse("a frame whose image is not one page"));
  // Equal positions mean this transaction has appended nothing yet; later the log cannot be
  // restarted without losing its own frames.
  if (append_frame_ == header_.max_frame && header_.max_frame != 0 && read_mark_ && *read_mark_ == 0) {
    QV_TRY_VOID(restart_for_writer());
  }
  std::uint32_t frame = 1;
  if (append_frame_ != 0 || header_.max_frame != 0) {
    if (!log_header_) return fail(corrupt("a write-ahead log with frames but no header"));
    frame = plus_one(append_frame_);
  } else {
    WalHeader fresh;
    // A header prepared by a restart already has the salt published in the index, so it is used as
    // it is. Otherwise a new salt is drawn, so that old frames left in the file fail the recovery
    // check.
    if (log_header_ && log_header_->page_size == page_size_ && log_header_->salt == header_.salt) {
      fresh = *log_header_;
    } else {
      std::array<std::uint8_t, 4> word{};
      QV_TRY_VOID(vfs_->randomness(word));
      if (log_header_ && log_header_->page_size == page_size_) {
        fresh = log_header_->restarted(word);
      } else {
        Salt salt{};
        QV_TRY_VOID(vfs_->randomness(salt));
        fresh = WalHeader::make(page_size_, 0, salt, ChecksumOrder::Little);
      }
    }
    QV_TRY(VfsFile* log, open_log(true));
    if (!log) return fail(misuse("the write-ahead log cannot be created"));
    // The header goes in before the first frame, whose salt and checksum are derived from it.
    QV_TRY_VOID(log->write_all_at(0, fresh.encode()));
    bump(stats_.bytes_written, kWalHeaderBytes);
    log_header_ = fresh;
    header_.salt = fresh.salt;
    header_.big_endian_checksum = fresh.order == ChecksumOrder::Big;
    header_.page_size_encoded = IndexHeader::encode_page_size(page_size_);
    header_.frame_checksum = fresh.checksum;
    append_frame_ = 0;
    append_checksum_ = fresh.checksum;
  }
  QV_TRY_VOID(write_log_frame(frame, page, image, database_size));
  if (database_size != 0 && pad_to_sector_) {
    QV_TRY(const std::uint64_t at, frame_offset(frame, page_size_));
    std::uint64_t end = at + page_size_ + kFrameHeaderBytes;
    const std::uint64_t boundary = (end + sector_size_ - 1) / sector_size_ * sector_size_;
    // The commit frame is repeated until the sector is full. With 1024-byte pages and 4096-byte
    // sectors, frame 1 ends at 1080, and three copies take the end to 2128, 3176 and 4224.
    while (end < boundary) {
      QV_TRY_VOID(write_log_frame(plus_one(append_frame_), page, image, database_size));
      end += page_size_ + kFrameHeaderBytes;
    }
  }
  return {};
}

// The append position and checksum advance only after the file write and the index entry succeed,
// so a failed frame can be written again at the same place. The log header must be set first.
Result<void> Wal::write_log_frame(std::uint32_t frame, std::uint32_t page, ByteSpan image,
                                  std::uint32_t database_size) {
  QV_TRY(const auto head,
         FrameHeader::encode(page, database_size, log_header_->salt, image, append_checksum_, log_header_->order));
  QV_TRY(const std::uint64_t at, frame_offset(frame, page_size_));
  QV_TRY(VfsFile* log, open_log(true));
  if (!log) return fail(misuse("the write-ahead log cannot be created"));
  ByteVec whole(head.begin(), head.end());
  whole.insert(whole.end(), image.begin(), image.end());
  QV_TRY_VOID(log->write_all_at(at, whole));
  bump(stats_.frames_written);
  bump(stats_.bytes_written, whole.size());
  QV_TRY_VOID(index_.append(frame, page));
  append_frame_ = frame;
  append_checksum_ = FrameHeader::decode(head)->checksum;
  return {};
}

// The log is synced before the index header is written, so at the two strictest levels no reader
// sees a commit that is not yet on disk. Other levels publish without a sync here.
Result<void> Wal::publish_commit(std::uint32_t database_size) {
  if (!write_lock_) return fail(misuse("a commit was published without the write lock"));
  if (options_.synchronous == Synchronous::Full || options_.synchronous == Synchronous::Extra) {
    QV_TRY(VfsFile* log, open_log(true));
    if (!log) return fail(misuse("the write-ahead log cannot be created"));
    QV_TRY_VOID(log->sync(1));
    bump(stats_.syncs);
  }
  header_.max_frame = append_frame_;
  header_.page_count = database_size;
  header_.frame_checksum = append_checksum_;
  header_.change += 1;
  header_.page_size_encoded = IndexHeader::encode_page_size(page_size_);
  return index_.write_header(header_);
}

// The bytes stay in the log file, but the next append starts right after the last commit and
// overwrites them. A restart made by this transaction is kept.
Result<void> Wal::undo() {
  if (header_.max_frame < append_frame_) QV_TRY_VOID(index_.truncate_to(header_.max_frame));
  append_frame_ = header_.max_frame;
  append_checksum_ = header_.frame_checksum;
  return {};
}

Result<CheckpointOutcome> Wal::checkpoint(CheckpointMode mode, VfsFile& database,
                                          std::optional<std::uint32_t> frame_limit) {
  // Failing to get the slot is reported as a busy outcome, not as an error.
  if (!shm_lock(kCheckpointSlot, 1, true, true)) {
    CheckpointOutcome busy;
    busy.log_frames = header_.max_frame;
    busy.busy = true;
    return busy;
  }
  // Recovery during the run reads this flag so as not to lock slot 1 a second time, so it stays
  // set until the slot is released.
  checkpoint_lock_ = true;
  auto run = checkpoint::run(*this, mode, database, frame_limit);
  auto released = shm_lock(kCheckpointSlot, 1, true, false);
  checkpoint_lock_ = false;
  if (!run) return fail(std::move(run).error());
  QV_TRY_VOID(released);
  bump(stats_.checkpoints);
  return *run;
}

Result<void> Wal::close(VfsFile& database) {
  if (const std::optional<std::uint16_t> mark = read_mark_) {
    read_mark_.reset();
    QV_TRY_VOID(shm_lock(kFirstReaderSlot + *mark, 1, false, false));
  }
  min_frame_ = 0;
  if (write_lock_) {
    QV_TRY_VOID(shm_lock(kWriteSlot, 1, true, false));
    write_lock_ = false;
  }
  if (!options_.writable) return index_.unmap(false);
  // Every connection to the database holds a shared lock on its file while it
  // has the log open, so an exclusive lock proves this connection the last.
  const LockLevel held = database.lock_level();
  if (!database.lock(LockLevel::Exclusive)) {
    // A failed attempt may still have raised the lock part of the way, which would keep others
    // out, so it is lowered to what was held.
    if (database.lock_level() != held) (void)database.unlock(held);
    return index_.unmap(false);
  }
  exclusive_ = true;
  auto run = checkpoint::run(*this, CheckpointMode::Truncate, database, std::nullopt);
  bool delete_shm = false;
  Result<void> deleted;
  // The log is deleted only once the checkpoint has emptied it; otherwise both files stay so that
  // the next connection can use the frames.
  if (run && header_.max_frame == 0) {
    file_.reset();
    deleted = [&]() -> Result<void> {
      QV_TRY_VOID(vfs_->delete_file(path_, false));
      return {};
    }();
    delete_shm = true;
  }
  exclusive_ = false;
  auto unmapped = index_.unmap(delete_shm);
  (void)database.unlock(held == LockLevel::None ? LockLevel::None : LockLevel::Shared);
  // The checkpoint's error is reported first, then the deletion's and then the unmapping's, but
  // the cleanup above has run in every case.
  if (!run) return fail(std::move(run).error());
  QV_TRY_VOID(deleted);
  return unmapped;
}

}  // namespace qv::sqlite::transaction
