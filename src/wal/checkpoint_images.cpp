/*
 * Copies pages out of the pool and into the log as PageImage records, all under transaction 0.
 * Dirty frames are gathered, sorted by page and copied through one scratch buffer, then spilled
 * pages follow through the same buffer. Free-map pages take another path: each is compared with
 * the pool's copy, logged, stamped and installed. An error stops the pass, leaving the records
 * already appended in place.
 */
#include "wal/checkpoint_images.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "pool/page.h"
#include "pool/pool.h"

namespace qv::wal {
namespace {

DbError misuse(std::string detail) { return DbError::detailed(code::kMisuse, std::move(detail)); }

std::uint64_t saturating_inc(std::uint64_t n) { return n == UINT64_MAX ? n : n + 1; }

}  // namespace

Result<void> copy_after_image(pool::Pool& pool, std::uint32_t frame, ByteVec& scratch) {
  if (frame >= pool.frame_total()) return fail(misuse("frame index out of range"));
  {
    auto guard = pool.fetch_frame(frame);
    if (!guard) return fail(misuse("a frame chosen for an after image was borrowed"));
    const ByteSpan bytes = guard->bytes();
    scratch.resize(bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), scratch.begin());
  }
  // Translates the copy once the guard is gone, so the frame keeps its swizzled references.
  QV_TRY_VOID(pool.translate_swips(scratch));
  return {};
}

Result<std::uint64_t> log_dirty_page_images(pool::Database& db, Wal& wal) {
  pool::Pool& pool = db.pool();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> dirty;
  for (std::uint64_t f = 0; f < pool.frame_total(); ++f) {
    const auto frame = static_cast<std::uint32_t>(f);
    const std::uint8_t state = pool.frame_state(frame);
    if (!pool.is_dirty(frame) || state == 0 || state == 3) continue;
    if (auto page = pool.page_in_frame(frame)) dirty.emplace_back(*page, frame);
  }
  std::sort(dirty.begin(), dirty.end());

  ByteVec scratch(pool.page_size(), 0);
  std::uint64_t count = 0;
  for (auto [page, frame] : dirty) {
    // Skipped frames are not counted.
    QV_TRY(bool uncommitted, pool.holds_uncommitted(frame));
    if (uncommitted) continue;
    QV_TRY_VOID(copy_after_image(pool, frame, scratch));
    // Recovery looks for a commit only when the transaction is not 0, so these images are redone
    // without one.
    QV_TRY_VOID(wal.append(0, Record{PageImage{page, scratch}}));
    count = saturating_inc(count);
  }
  // The spilled pages a batch at a time, in page order.
  for (std::uint64_t from = 0;;) {
    const std::vector<pool::SpilledPage> batch = pool.spilled_for_fold(from, pool::Pool::kFoldBatch);
    if (batch.empty()) break;
    for (const pool::SpilledPage& spilled : batch) {
      scratch.assign(pool.page_size(), 0);
      QV_TRY_VOID(pool.read_spilled(spilled.entry, scratch));
      QV_TRY_VOID(wal.append(0, Record{PageImage{spilled.page, scratch}}));
      count = saturating_inc(count);
    }
    // After page UINT64_MAX this wraps to 0, which would start the walk over; hence the break.
    from = batch.back().page + 1;
    if (from == 0) break;
  }
  return count;
}

Result<void> log_free_map_pages(pool::Database& db, Wal& wal) {
  for (auto& [page, image] : db.free_map_pages()) {
    if (auto held = db.pool().fetch(page)) {
      const ByteSpan bytes = held->bytes();
      // The four-iterator form also compares lengths. A page the pool cannot fetch is logged
      // without a comparison.
      if (std::equal(bytes.begin(), bytes.end(), image.begin(), image.end())) continue;
    }
    // The lsn exists only after the append, so the logged bytes carry the earlier stamp and the
    // installed ones the new.
    QV_TRY(std::uint64_t lsn, wal.append(0, Record{PageImage{page, image}}));
    QV_TRY_VOID(pool::page::set_lsn(image, lsn));
    QV_TRY_VOID(db.install(page, image));
  }
  return {};
}

}  // namespace qv::wal
