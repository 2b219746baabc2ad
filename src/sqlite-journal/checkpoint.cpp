// The checkpoint: the newest image of every page that committed frames hold
// is copied back into the database file, the backfill records how far, and
// the restart and truncate modes start the log over.

#include <map>

#include "base/page.h"
#include "sqlite-btree/errors.h"
#include "sqlite-journal/wal.h"

namespace qv::sqlite {

namespace checkpoint {

// Works in three stages: find the last frame no reader stands in the way of, copy the newest page
// images up to it, then start the log over if the mode asks and every frame is backfilled. A lock
// that cannot be had is reported through the outcome, mostly as busy, and not as an error. The
// result counts frames as they stood at the start, even if the log was restarted.
Result<CheckpointOutcome> run(transaction::Wal& wal, CheckpointMode mode, VfsFile& database,
                              std::optional<std::uint32_t> frame_limit) {
  CheckpointOutcome out;
  QV_TRY(const bool usable, wal.adopt_index_header());
  if (!usable) QV_TRY_VOID(wal.recover_index());
  const std::uint32_t m = wal.header_.max_frame;
  if (m == 0) return out;
  WalIndex& index = wal.index_;

  std::uint32_t safe = m;
  // A reader with a mark below `safe` may still need the old database pages that later frames
  // would replace. If its slot can be locked, nobody is using the mark and it is moved out of the
  // way; if not, the copy stops at that mark. With 100 frames and a held mark of 60, `safe`
  // becomes 60.
  for (std::uint16_t i = 1; i < kReadMarks; ++i) {
    QV_TRY(const std::uint32_t mark, index.read_mark(i));
    if (safe <= mark) continue;
    if (!wal.exclusive_ && !index.lock(kFirstReaderSlot + i, 1, true, true)) {
      safe = mark;
      continue;
    }
    auto set = index.set_read_mark(i, i == 1 ? safe : kMarkFree);
    auto released = wal.shm_lock(kFirstReaderSlot + i, 1, true, false);
    QV_TRY_VOID(set);
    QV_TRY_VOID(released);
  }
  if (frame_limit) {
    QV_TRY(const std::uint32_t b, index.backfill());
    // The sum is made in 64 bits so a large limit cannot wrap. With 40 frames backfilled, a limit
    // of 25 and `safe` at 100, this pass ends at frame 65.
    safe = std::min<std::uint32_t>(safe, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                             std::uint64_t{b} + *frame_limit, 0xFFFFFFFFu)));
  }

  QV_TRY(const std::uint32_t b, index.backfill());
  if (b < safe) {
    // Readers on the first slot read the database file alone, so it must not change under them.
    if (!wal.shm_lock(kFirstReaderSlot, 1, true, true)) {
      out.busy = true;
    } else {
      Result<void> copied = [&]() -> Result<void> {
        QV_TRY_VOID(index.set_backfill_attempted(safe));
        std::map<std::uint32_t, std::uint32_t> pages;
        // Frames are visited in ascending order, so a later image of a page replaces an earlier
        // one. If frames 1 to 3 hold pages 3, 5 and 3, only frames 3 and 2 are copied. The zero
        // test ends the loop if the counter wraps.
        for (std::uint32_t f = b + 1; f <= safe && f != 0; ++f) {
          QV_TRY(const std::optional<std::uint32_t> page, index.page_of(f));
          if (page) pages[*page] = f;
        }
        QV_TRY(VfsFile* log, wal.open_log(false));
        if (!log) return fail(corrupt("a checkpoint found no log to copy from"));
        // The frames must be durable before the database file takes them:
        // with synchronous normal no commit synced the log.
        if (wal.options_.synchronous != transaction::Synchronous::Off) {
          QV_TRY_VOID(sync_file(*log, wal.options_.synchronous.sync_kind()));
          bump(wal.stats_.syncs);
        }
        const std::uint32_t page_size = wal.page_size_;
        ByteVec image(page_size, 0);
        std::uint64_t copied_frames = 0;
        for (const auto& [page, frame] : pages) {
          // The last commit left the database smaller than this page number, so the image is no
          // longer part of it.
          if (page > wal.header_.page_count) continue;
          QV_TRY(const std::uint64_t at, frame_offset(frame, page_size));
          QV_TRY_VOID(log->read_exact_at(at + kFrameHeaderBytes, image));
          bump(wal.stats_.frames_read);
          const auto id = PageId::from_persisted(page);
          if (!id) continue;
          QV_TRY_VOID(database.write_all_at(page::page_offset(page_size, *id), image));
          ++copied_frames;
        }
        bump(wal.stats_.frames_backfilled, copied_frames);
        // The page count belongs to the last committed frame, so the file is cut to it only when
        // the copy reaches that frame.
        if (safe == m) {
          const std::uint64_t length = page::file_size(page_size, wal.header_.page_count);
          QV_TRY(const std::uint64_t size, database.file_size());
          if (size > length) QV_TRY_VOID(database.truncate(length));
        }
        if (wal.options_.synchronous != transaction::Synchronous::Off) {
          QV_TRY_VOID(sync_file(database, wal.options_.synchronous.sync_kind()));
          bump(wal.stats_.syncs);
        }
        // Recorded last: once frames count as backfilled the log may be started over, so their
        // pages must already be in the database file, and synced unless synchronous is off.
        return index.set_backfill(safe);
      }();
      // The lock is released whether or not the copy worked, and a copy error is the one reported
      // first.
      auto released = wal.shm_lock(kFirstReaderSlot, 1, true, false);
      QV_TRY_VOID(copied);
      QV_TRY_VOID(released);
    }
  }

  QV_TRY(out.backfilled, index.backfill());
  if (frame_limit) {
    // Stopping short is expected when the caller set a limit, so it is told apart from being held
    // back by others.
    out.incomplete = out.backfilled < m;
  } else if (mode != CheckpointMode::Passive && out.backfilled < m) {
    out.busy = true;
  }
  if ((mode == CheckpointMode::Restart || mode == CheckpointMode::Truncate) && out.backfilled == m) {
    // No writer may be inside a transaction while the log starts over.
    if (!wal.shm_lock(kWriteSlot, 1, true, true)) {
      out.busy = true;
    } else {
      auto restarted = wal.restart_log(mode, out);
      auto released = wal.shm_lock(kWriteSlot, 1, true, false);
      QV_TRY_VOID(restarted);
      QV_TRY_VOID(released);
    }
  }
  out.log_frames = m;
  return out;
}

}  // namespace checkpoint

namespace transaction {

Result<void> Wal::restart_log(CheckpointMode mode, CheckpointOutcome& outcome) {
  // Holding every reader slot but the first shows that nobody is reading from the log. Failing to
  // get them is no error; the log just stays as it is. run calls this with the write lock held.
  if (!shm_lock(kFirstReaderSlot + 1, kReadMarks - 1, true, true)) {
    outcome.busy = true;
    return {};
  }
  Result<void> restarted = [&]() -> Result<void> {
    std::array<std::uint8_t, 4> salt{};
    QV_TRY_VOID(vfs_->randomness(salt));
    if (!log_header_) return {};
    const WalHeader fresh = log_header_->restarted(salt);
    if (mode == CheckpointMode::Truncate) {
      QV_TRY(VfsFile* log, open_log(false));
      if (log) {
        QV_TRY_VOID(log->truncate(0));
        QV_TRY_VOID(log->sync(0));
      }
      outcome.truncated = true;
    } else {
      QV_TRY(VfsFile* log, open_log(true));
      if (!log) return fail(misuse("the write-ahead log cannot be created"));
      // Old frames remain in the file behind the new header. They carry the previous salt, so they
      // no longer match and are not taken for frames of the new log.
      QV_TRY_VOID(log->write_all_at(0, fresh.encode()));
    }
    QV_TRY_VOID(publish_restart(fresh));
    outcome.restarted = true;
    return {};
  }();
  auto released = shm_lock(kFirstReaderSlot + 1, kReadMarks - 1, true, false);
  QV_TRY_VOID(restarted);
  return released;
}

}  // namespace transaction
}  // namespace qv::sqlite
