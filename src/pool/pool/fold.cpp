// Folding: flush writes every dirty frame and every foldable spilled page;
// checkpoint flushes and then writes the meta record into both slots in the
// order the database's protection calls for.

#include <algorithm>

#include "pool/journal.h"
#include "pool/meta.h"
#include "pool/page.h"
#include "pool/pool.h"

namespace qv::pool {

using pool_detail::bump;

Result<void> Pool::sync_data_file() {
  if (auto r = file_->sync(0); !r) return fail(r.error().into_db_error());
  bump(stats_.syncs);
  return {};
}

Result<std::uint64_t> Pool::flush() {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> frames;
  for (std::uint32_t f = 0; f < meta_.size(); ++f)
    if (meta_[f].dirty && meta_[f].state != FrameState::Empty) frames.emplace_back(meta_[f].page, f);
  std::sort(frames.begin(), frames.end());
  // The spilled pages go a batch at a time, in page order, so that a fold of
  // a large transaction lists no more than a batch of them at once.
  auto each_spilled = [&](auto&& take) -> Result<std::uint64_t> {
    std::uint64_t count = 0;
    for (std::uint64_t from = 0;;) {
      const std::vector<SpilledPage> batch = spilled_for_fold(from, kFoldBatch);
      if (batch.empty()) return count;
      for (const SpilledPage& s : batch) QV_TRY_VOID(take(s));
      count += batch.size();
      from = batch.back().page + 1;
      if (from == 0) return count;
    }
  };

  if (journal_ && !wal_mode_) {
    for (const auto& [page, f] : frames) QV_TRY_VOID(save_before_image(page));
    QV_TRY_VOID(each_spilled([&](const SpilledPage& s) -> Result<void> {
      QV_TRY_VOID(save_before_image(s.page));
      return {};
    }));
    QV_TRY_VOID(seal_journal());
  }
  for (const auto& [page, f] : frames) QV_TRY_VOID(write_back(f, page, false));
  QV_TRY(std::uint64_t spilled, each_spilled([&](const SpilledPage& s) -> Result<void> {
    QV_TRY_VOID(ensure_log_durable(s.entry.page_lsn, s.page));
    if (!writable_) {
      bump(stats_.writes_declined);
      return {};
    }
    if (file_->lock_level() == LockLevel::Shared) {
      auto reserved = file_->check_reserved_lock();
      if (reserved && *reserved) {
        bump(stats_.writes_declined);
        return {};
      }
    }
    QV_TRY_VOID(hold_for_writing());
    if (scratch_busy_) return fail(pool_detail::misuse("the pool's writeback scratch is already in use"));
    scratch_busy_ = true;
    struct Release {
      bool& busy;
      ~Release() { busy = false; }
    } release{scratch_busy_};
    scratch_.assign(page_size_, 0);
    QV_TRY_VOID(read_spilled(s.entry, scratch_));
    note_high_water_lsn(s.entry.page_lsn);
    if (!wal_mode_) {
      QV_TRY(bool saved, save_before_image(s.page));
      if (saved) QV_TRY_VOID(seal_journal());
    }
    if (auto r = file_->write_all_at(pool_detail::sat_mul(s.page, page_size_), scratch_); !r)
      return fail(r.error().into_db_error());
    forget_spilled(s.page);
    bump(stats_.pages_written);
    return {};
  }));
  return frames.size() + spilled;
}

Result<void> Pool::checkpoint(Meta& meta) {
  QV_TRY_VOID(hold_for_writing());
  QV_TRY_VOID(seal_journal());
  enum class Protection { Log, Journal, None };
  Protection protection = Protection::None;
  if (wal_mode_) {
    protection = Protection::Log;
  } else if (journal_on_file()) {
    QV_TRY_VOID(save_before_image(0));
    QV_TRY_VOID(save_before_image(1));
    protection = Protection::Journal;
  }
  QV_TRY_VOID(flush());
  meta.high_water_lsn = std::max(meta.high_water_lsn, high_water_lsn_);
  ByteVec image(page_size_, 0);
  QV_TRY_VOID(meta.encode(image));
  auto write_slot = [&](std::uint64_t slot) -> Result<void> {
    if (auto r = file_->write_all_at(slot * page_size_, image); !r) return fail(r.error().into_db_error());
    return {};
  };
  switch (protection) {
    case Protection::Log:
    case Protection::None:
      // The fold's pages are durable before a slot names them: a new record
      // moves the log's redo point past the changes those pages carry.
      QV_TRY_VOID(sync_data_file());
      if (protection == Protection::None) {
        QV_TRY_VOID(save_before_image(0));
        QV_TRY_VOID(save_before_image(1));
        QV_TRY_VOID(seal_journal());
      }
      // Slot 1 is durable before slot 0 is touched, so a crash leaves one good copy.
      QV_TRY_VOID(write_slot(1));
      QV_TRY_VOID(sync_data_file());
      QV_TRY_VOID(write_slot(0));
      QV_TRY_VOID(sync_data_file());
      break;
    case Protection::Journal:
      QV_TRY_VOID(write_slot(1));
      QV_TRY_VOID(write_slot(0));
      QV_TRY_VOID(sync_data_file());
      break;
  }
  bump(stats_.checkpoints);
  bump(stats_.pages_written, 2);
  if (uncommitted_written_ && uncommitted_lsn() != kNoLsn) return {};
  return finish_journal();
}

Result<void> Pool::write_built_page(std::uint64_t page, MutByteSpan image, std::uint64_t lsn) {
  if (image.size() != page_size_)
    return fail(pool_detail::misuse(pool_detail::fmt("a built page image is {} bytes, not {}", image.size(), page_size_)));
  if (lsn != 0) {
    QV_TRY_VOID(page::write_u64(image, 0, lsn));
    note_high_water_lsn(lsn);
  }
  // Like a write-back, a built page reaches the file only behind a log that
  // is durable through its stamp.
  if (durable_lsn_ != kNoLsn) {
    QV_TRY(std::uint64_t stamp, page::read_u64(image, 0));
    QV_TRY_VOID(ensure_log_durable(stamp, page));
  }
  QV_TRY_VOID(page::checksum_page(image));
  QV_TRY_VOID(hold_for_writing());
  if (auto r = file_->write_all_at(pool_detail::sat_mul(page, page_size_), image); !r)
    return fail(r.error().into_db_error());
  bump(stats_.pages_written);
  forget_spilled(page);
  if (page >= page_count_) page_count_ = pool_detail::sat_add(page, 1);
  if (auto f = lookup(page)) {
    QV_TRY_VOID(install(page, image));
    mark_clean(*f);
  }
  return {};
}

}  // namespace qv::pool
