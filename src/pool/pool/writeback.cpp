// Write-back of one dirty frame: to the data file behind the log gate and the
// journal gate, or to the spill file when the page may not reach the data
// file yet. References are translated and the checksum set in the scratch
// copy only; the frame's own bytes never change here.


#include "pool/page.h"
#include "pool/pool.h"

namespace qv::pool {

namespace {
// Releases the write-back scratch on every path out.
struct ScratchHold {
  bool& busy;
  ~ScratchHold() { busy = false; }
};
}  // namespace

// A page stamped `lsn` rests on the record that starts there: it may reach the
// data file only once the log is durable past that lsn, the whole record
// included (the durable point is where the synced bytes end).
Result<void> Pool::ensure_log_durable(std::uint64_t lsn, std::uint64_t page) {
  if (durable_lsn_ == kNoLsn || durable_lsn_ > lsn) return {};
  if (!log_behind_)
    return fail(pool_detail::misuse(pool_detail::fmt(
        "page {} carries lsn {} and the log is durable to {}: writing it would put the data file ahead of the log",
        page, lsn, durable_lsn_)));
  QV_TRY(std::uint64_t point, log_behind_(lsn));
  durable_lsn_ = point;
  if (point <= lsn)
    return fail(pool_detail::misuse(
        pool_detail::fmt("page {} carries lsn {}, the log was asked to catch up and reached {}: writing it would put the "
                    "data file ahead of the log",
                    page, lsn, point)));
  return {};
}

Result<void> Pool::copy_to_scratch(std::uint32_t f, const char* what) {
  if (f >= frames_.total) return fail(pool_detail::misuse("frame index out of range"));
  const FrameCell& cell = frames_.at(f);
  if (cell.borrows < 0) return fail(pool_detail::misuse(what));
  scratch_.assign(cell.bytes.begin(), cell.bytes.end());
  return {};
}

Result<bool> Pool::spill_frame(std::uint32_t f, std::uint64_t page) {
  std::uint64_t dirty_from = has_meta(f) ? meta_[f].dirty_from : kNoLsn;
  if (scratch_busy_) return fail(pool_detail::misuse("the pool's writeback scratch is already in use"));
  scratch_busy_ = true;
  ScratchHold hold{scratch_busy_};
  QV_TRY_VOID(copy_to_scratch(f, "a frame chosen for spilling was mutably borrowed"));
  QV_TRY(std::uint64_t n, translate_swips(scratch_));
  if (scratch_.size() < 8) return fail(page::ends_before(0));
  std::uint64_t lsn = bytes::load_le(scratch_.data(), 8);
  QV_TRY_VOID(page::checksum_page(scratch_));
  QV_TRY_VOID(spill_page(page, scratch_, dirty_from, lsn));
  mark_clean(f);
  pool_detail::bump(stats_.swips_unswizzled, n);
  return true;
}

Result<bool> Pool::write_back(std::uint32_t frame, std::uint64_t page, bool evicting) {
  LockLevel level = file_->lock_level();
  bool open = uncommitted_lsn() != kNoLsn;
  if (evicting && spill_opener_) {
    // A page goes to the spill file when the pool does not hold the data file
    // exclusively (holding no lock at all included: the file may not be
    // written then), or when it holds changes of the open transaction.
    bool not_exclusive = level != LockLevel::Exclusive;
    bool uncommitted = false;
    if (!not_exclusive && open) {
      QV_TRY(std::uint64_t lsn, frame_lsn(frame));
      uncommitted = lsn >= uncommitted_lsn();
    }
    if (not_exclusive || uncommitted) return spill_frame(frame, page);
  }
  if (durable_lsn_ != kNoLsn) {
    QV_TRY(std::uint64_t lsn, frame_lsn(frame));
    QV_TRY_VOID(ensure_log_durable(lsn, page));
  }
  if (!writable_) {
    pool_detail::bump(stats_.writes_declined);
    return false;
  }
  if (level == LockLevel::Shared) {
    auto reserved = file_->check_reserved_lock();
    if (reserved && *reserved) {
      pool_detail::bump(stats_.writes_declined);
      return false;
    }
  }
  QV_TRY_VOID(hold_for_writing());
  if (open) {
    QV_TRY(std::uint64_t lsn, frame_lsn(frame));
    if (lsn >= uncommitted_lsn()) {
      if (evicting && journal_on_file()) {
        uncommitted_written_ = true;
      } else {
        pool_detail::bump(stats_.writes_declined);
        return false;
      }
    }
  }
  if (scratch_busy_) return fail(pool_detail::misuse("the pool's writeback scratch is already in use"));
  scratch_busy_ = true;
  ScratchHold hold{scratch_busy_};
  QV_TRY_VOID(copy_to_scratch(frame, "a frame chosen for writeback was mutably borrowed"));
  QV_TRY(std::uint64_t n, translate_swips(scratch_));
  QV_TRY(std::uint64_t lsn, page::read_u64(scratch_, 0));
  note_high_water_lsn(lsn);
  QV_TRY_VOID(page::checksum_page(scratch_));
  if (evicting || !wal_mode_) {
    QV_TRY(bool saved, save_before_image(page));
    if (saved) QV_TRY_VOID(seal_journal());
  }
  if (auto r = file_->write_all_at(pool_detail::sat_mul(page, page_size_), scratch_); !r)
    return fail(r.error().into_db_error());
  mark_clean(frame);
  pool_detail::bump(stats_.pages_written);
  pool_detail::bump(stats_.swips_unswizzled, n);
  return true;
}

}  // namespace qv::pool
