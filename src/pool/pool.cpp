/*
 * Keeps pages of a data file in a limited number of frames, where they are found, loaded, changed
 * and replaced. A request first looks in the page table; on a miss it takes a frame and fills it
 * from the spill file or the data file, and enters the page in the table once its checksum holds.
 * Changes and installed images mark the frame dirty and note in dirty_from how far back the log
 * must reach for it. That note has to be made while the frame is still clean, so it comes before
 * the dirty mark. dirty_count_ must follow each change of a dirty flag on a frame that is not
 * empty.
 */
#include "pool/pool.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "pool/busy.h"
#include "pool/journal.h"
#include "pool/page.h"

namespace qv::pool {

using pool_detail::bump;

namespace pool_detail {
DbError misuse(std::string detail) { return DbError::detailed(code::kMisuse, std::move(detail)); }
DbError corrupt(std::string detail) { return DbError::detailed(code::kCorrupt, std::move(detail)); }
DbError nomem(std::string detail) { return DbError::detailed(code::kNoMem, std::move(detail)); }
}  // namespace pool_detail

using pool_detail::corrupt;
using pool_detail::misuse;
using pool_detail::nomem;

// ---- PageGuard

std::string PageGuard::debug() const {
  return "PageGuard { frame: " + std::to_string(frame_) + ", bytes: " + std::to_string(bytes().size()) + " }";
}

// ---- making the pool

Pool::Pool(std::unique_ptr<VfsFile> file, std::uint64_t page_size, std::uint64_t frames, std::uint64_t page_count)
    : file_(std::move(file)),
      page_size_(page_size),
      slabs_(page_size),
      frames_made_(static_cast<std::uint32_t>(frames)),
      sampler_{0x5707CB00F7972A00ULL, 0x204BAD2A3747A17FULL, 0x31B8812DACC80AA9ULL, 0x66149780D282649EULL},
      uncommitted_(std::make_shared<std::atomic<std::uint64_t>>(kNoLsn)),
      scratch_(page_size, 0),
      page_count_(page_count),
      budget_(frames),
      busy_millis_(file::default_busy_millis()) {
  // Rounds up so that a partly used last chunk exists too. The exact number of frames is kept in
  // total, and the range checks go by that.
  std::uint64_t chunks = (frames + kChunkFrames - 1) / kChunkFrames;
  frames_.chunks.resize(chunks);
  latches_.chunks.resize(chunks);
  pins_.chunks.resize(chunks);
  frames_.total = latches_.total = pins_.total = frames;
  table_.reserve(std::min<std::uint64_t>(frames, 256));
}

Pool::~Pool() = default;

Result<std::unique_ptr<Pool>> Pool::make(std::unique_ptr<VfsFile> file, std::uint64_t page_size,
                                         std::uint64_t frames, std::uint64_t page_count) {
  if (frames == 0) return fail(misuse("a buffer pool needs at least one frame"));
  if (page_size == 0) return fail(misuse("a buffer pool needs a page size"));
  // Frame numbers are 32 bits wide and the constructor narrows the count to that width, so the
  // limit has to be tested before it runs.
  if (frames >= (std::uint64_t{1} << 32)) return fail(nomem(pool_detail::fmt("{} frames are more than a pool can number", frames)));
  try {
    return std::unique_ptr<Pool>(new Pool(std::move(file), page_size, frames, page_count));
  } catch (const std::bad_alloc&) {
    return fail(nomem(pool_detail::fmt("a buffer pool of {} frames", frames)));
  }
}

Result<void> Pool::grow_frames(std::uint64_t n) {
  if (n <= frames_.total) return {};
  if (n >= (std::uint64_t{1} << 32)) return fail(nomem(pool_detail::fmt("{} frames are more than a pool can number", n)));
  std::uint64_t chunks = (n + kChunkFrames - 1) / kChunkFrames;
  auto grow = [&](auto& array, const char* what) -> Result<void> {
    if (array.total >= n) return {};
    std::uint64_t more = n - array.total;
    try {
      array.chunks.resize(chunks);
    } catch (const std::bad_alloc&) {
      return fail(nomem(pool_detail::fmt(what, more, page_size_)));
    }
    // total rises after the resize has succeeded, so the range checks do not admit a frame whose
    // chunk was never added.
    array.total = n;
    return {};
  };
  QV_TRY_VOID(grow(frames_, "{} more frames of {} bytes"));
  QV_TRY_VOID(grow(latches_, "{} more frame latches"));
  QV_TRY_VOID(grow(pins_, "{} more pin counters"));
  frames_made_ = std::max<std::uint32_t>(frames_made_, static_cast<std::uint32_t>(n));
  recount_dirty();
  return {};
}

void Pool::set_budget(std::uint64_t n) {
  // Keeps the budget between 1 and the number of frames: with 100 frames, 0 becomes 1 and 500
  // becomes 100.
  budget_ = n == 0 ? 1 : std::min<std::uint64_t>(n, std::max<std::uint64_t>(frames_.total, 1));
}

// Rebuilds from the flags the count that mark_dirty, mark_clean and resolve otherwise adjust step
// by step. An empty frame does not count even if its flag is set.
void Pool::recount_dirty() {
  std::uint64_t n = 0;
  for (const FrameMeta& m : meta_)
    if (m.dirty && m.state != FrameState::Empty) ++n;
  dirty_count_ = n;
}

// ---- small helpers

std::optional<std::uint32_t> Pool::lookup(std::uint64_t page) {
  const std::optional<std::uint32_t> found = table_.find(page);
  if (!found) return std::nullopt;
  bump(stats_.hits);
  std::uint32_t f = *found;
  // A page asked for again while cooling leaves the queue and turns hot in one go, so that queue
  // and state keep agreeing. A miss is not counted here; resolve counts it once the load has
  // succeeded.
  if (has_meta(f) && meta_[f].state == FrameState::Cooling) {
    queue_remove(f);
    meta_[f].state = FrameState::Hot;
    bump(stats_.rescues);
  }
  return f;
}

Result<std::uint64_t> Pool::frame_lsn(std::uint32_t f) {
  if (f >= frames_.total) return fail(misuse("frame index out of range"));
  const FrameCell& cell = frames_.at(f);
  // borrows is -1 while modify_page runs its callback, and otherwise the number of readers.
  // Readers do not disturb this load, so just the negative value is refused.
  if (cell.borrows < 0) return fail(misuse("a frame chosen for writeback was mutably borrowed"));
  if (cell.bytes.size() < 8) return fail(page::ends_before(0));
  return bytes::load_le(cell.bytes.data(), 8);
}

void Pool::mark_dirty(std::uint32_t f) {
  FrameMeta& m = meta_[f];
  // The count rises on the step from clean to dirty, so marking a dirty frame again is harmless. f
  // must already have an entry in meta_, unlike in mark_clean, which ignores a frame without one.
  if (!m.dirty && m.state != FrameState::Empty) ++dirty_count_;
  m.dirty = true;
}

void Pool::mark_clean(std::uint32_t f) {
  if (!has_meta(f)) return;
  FrameMeta& m = meta_[f];
  if (m.dirty && m.state != FrameState::Empty && dirty_count_ > 0) --dirty_count_;
  m.dirty = false;
  // A clean frame asks nothing of the log; its next change sets a new starting point.
  m.dirty_from = kNoLsn;
}

Result<void> Pool::give_bytes(std::uint32_t f) {
  FrameCell& cell = frames_.at(f);
  if (!cell.bytes.empty()) return {};
  // Both callers write the whole frame next: a page read in whole, or an
  // image installed whole.
  QV_TRY(cell.bytes, slabs_.take_to_overwrite(f));
  return {};
}

Result<void> Pool::borrow_for_loading(std::uint32_t f) {
  FrameCell& cell = frames_.at(f);
  // A reader's guard would see its bytes replaced by another page. The count is just tested here
  // and stays at zero during the load.
  if (cell.borrows != 0) return fail(misuse("a frame chosen for loading was still borrowed"));
  return give_bytes(f);
}

std::uint32_t Pool::pin_count(std::uint32_t frame) {
  if (frame >= pins_.total) return 0;
  return pins_.at(frame);
}

std::uint64_t Pool::frame_dirty_from(std::uint32_t frame) const {
  return has_meta(frame) ? meta_[frame].dirty_from : kNoLsn;
}

// ---- resolve, fetch, modify, install

Result<std::uint32_t> Pool::resolve(std::uint64_t page) {
  if (auto hit = lookup(page)) return *hit;
  QV_TRY(std::uint32_t f, take_frame());
  VersionLatch& latch = latches_.at(f);
  // The latch may not be obtained, so the result is remembered and the latch released just when
  // this call holds it.
  bool latched = latch.try_exclusive();
  bool dirty = false;
  std::uint64_t dirty_from = kNoLsn;
  auto load = [&]() -> Result<void> {
    // A spilled copy is preferred to the data file because it holds changes that are still dirty.
    if (std::optional<SpillEntry> spilled = spill_ ? spill_->map.find(page) : std::nullopt) {
      const SpillEntry entry = *spilled;
      QV_TRY_VOID(borrow_for_loading(f));
      FrameCell& cell = frames_.at(f);
      if (auto r = spill_->file->read_exact_at(entry.offset, cell.bytes); !r) return fail(r.error().into_db_error());
      QV_TRY_VOID(page::verify_checksum(cell.bytes, page));
      // The spill entry is given up once its bytes have been read and verified, so a failed load
      // leaves it in place. The frame takes over its dirty_from, and the log must still reach back
      // as far as before.
      spill_->map.erase(page);
      spill_->free_offsets.push_back(entry.offset);
      dirty = true;
      dirty_from = entry.dirty_from;
      return {};
    }
    QV_TRY_VOID(borrow_for_loading(f));
    FrameCell& cell = frames_.at(f);
    if (auto r = file_->read_exact_at(pool_detail::sat_mul(page, page_size_), cell.bytes); !r) {
      // The file is shorter than the pages it claims: damage, like a bad checksum.
      if (r.error().code == code::kIoerrShortRead)
        return fail(pool_detail::corrupt(pool_detail::fmt("page {} lies past the end of the data file", page)));
      return fail(r.error().into_db_error());
    }
    return page::verify_checksum(cell.bytes, page);
  };
  if (auto r = load(); !r) {
    if (latched) latch.release_exclusive();
    // The page is not in the table yet, so undoing a failed load takes no more than releasing the
    // latch and returning the frame. Without this the frame would be lost to the pool.
    free_stack_.push_back(f);
    return fail(std::move(r).error());
  }
  ++generation_;
  FrameMeta& m = meta_[f];
  // The frame may still carry the flags of its previous page, so the count moves by the
  // difference. Clean before and loaded dirty from the spill file adds one, dirty before and
  // loaded clean takes one away, and equal flags change nothing.
  bool was_dirty = m.dirty && m.state != FrameState::Empty;
  m.page = page;
  m.state = FrameState::Hot;
  m.dirty = dirty;
  m.dirty_from = dirty ? dirty_from : kNoLsn;
  // The parent link belonged to the page that was here before.
  m.parent.reset();
  m.generation = generation_;
  if (dirty && !was_dirty) ++dirty_count_;
  if (!dirty && was_dirty && dirty_count_ > 0) --dirty_count_;
  pins_.at(f) = 0;
  // Entering the page this late means that lookup cannot return a frame whose content is unread or
  // unverified.
  table_.insert_or_assign(page, f);
  if (latched) latch.release_exclusive();
  bump(stats_.misses);
  bump(stats_.loads);
  return f;
}

Result<void> Pool::modify_page(std::uint64_t page, std::uint64_t lsn, const PageChange& change) {
  QV_TRY(std::uint32_t f, resolve(page));
  // A clean frame holds what the file holds: the log has to reach back only
  // to this change's record, not to the older change stamped in the page
  // (whose segment may be retired already).
  if (has_meta(f) && !meta_[f].dirty) start_dirty_from(f, std::max(frame_lsn(f).value_or(0), lsn));
  renew_generation(f);
  if (f >= frames_.total) return fail(misuse("frame index out of range"));
  FrameCell& cell = frames_.at(f);
  if (cell.borrows != 0) return fail(misuse(pool_detail::fmt("page {} is borrowed for reading", page)));
  // Claims the frame exclusively while the callback runs; frame_lsn and fetch_frame_checked refuse
  // it meanwhile. It goes back to 0 whether the change succeeds or fails.
  cell.borrows = -1;
  Result<void> changed = change(cell.bytes);
  // The change's number stamped where every page keeps it, its first 8 bytes.
  if (changed && cell.bytes.size() < 8) changed = fail(page::ends_before(page::kLsnOffset));
  // Stamped after the callback, so whatever the callback wrote to the first 8 bytes is replaced by
  // this lsn. A failed change is neither stamped nor marked dirty.
  if (changed) bytes::store_le64(cell.bytes.data() + page::kLsnOffset, lsn);
  cell.borrows = 0;
  if (!changed) return changed;
  mark_dirty(f);
  return {};
}

Result<PageGuard> Pool::fetch_loading(std::uint64_t page) {
  QV_TRY(std::uint32_t f, resolve(page));
  return fetch_frame(f);
}

Result<PageGuard> Pool::fetch_frame_checked(std::uint32_t frame) {
  if (frame >= frames_.total) return fail(misuse(pool_detail::fmt("frame {} does not exist", frame)));
  FrameCell& cell = frames_.at(frame);
  if (cell.borrows < 0) return fail(misuse(pool_detail::fmt("frame {} is being written", frame)));
  ++cell.borrows;
  std::uint32_t& pins = pins_.at(frame);
  // The counter stops at its maximum, since wrapping to 0 would make a heavily pinned frame look
  // unpinned.
  if (pins != UINT32_MAX) ++pins;
  if (has_meta(frame) && meta_[frame].state == FrameState::Cooling) {
    queue_remove(frame);
    meta_[frame].state = FrameState::Hot;
  }
  return PageGuard(this, frame);
}

Result<void> Pool::install(std::uint64_t page, ByteSpan image) {
  if (image.size() != page_size_)
    return fail(misuse(pool_detail::fmt("a page image is {} bytes, not {}", image.size(), page_size_)));
  // The new interior image may no longer lead to the same children, so frames that name this page
  // as their parent drop the link.
  if (auto kind = page::kind_of(image); kind && *kind == PageKind::Interior) {
    for (FrameMeta& m : meta_)
      if (m.parent && m.parent->page == page) m.parent.reset();
  }
  std::optional<std::uint32_t> hit = lookup(page);
  std::uint32_t f;
  // A spilled copy is superseded, but the log must still reach back to its changes.
  std::uint64_t spilled_from = kNoLsn;
  if (hit) {
    f = *hit;
  } else {
    // dirty_from has to be read before forget_spilled discards the entry. With an image lsn of 90
    // and a spilled copy dirty from 60, the lower value, 60, is the one passed to
    // start_dirty_from.
    if (std::optional<SpillEntry> spilled = spilled_entry(page)) spilled_from = spilled->dirty_from;
    forget_spilled(page);
    QV_TRY(f, take_frame());
    FrameCell& cell = frames_.at(f);
    if (cell.borrows != 0) {
      free_stack_.push_back(f);
      return fail(misuse("a frame chosen for a new page was still borrowed"));
    }
    if (auto given = give_bytes(f); !given) {
      free_stack_.push_back(f);
      return given;
    }
    // A reused frame still holds its previous page; nothing of it may remain.
    std::fill(cell.bytes.begin(), cell.bytes.end(), std::uint8_t{0});
    FrameMeta& m = meta_[f];
    m.page = page;
    m.state = FrameState::Hot;
    m.parent.reset();
    pins_.at(f) = 0;
    table_.insert_or_assign(page, f);
  }
  FrameCell& cell = frames_.at(f);
  // A page that was already resident can have readers, and their bytes must not change under them.
  if (cell.borrows != 0) return fail(misuse("a frame being installed into is borrowed"));
  // The log has to reach back to the record that installs the image (its lsn
  // is in the image), not to whatever the frame held before.
  start_dirty_from(f, std::min(image.size() >= 8 ? bytes::load_le(image.data(), 8) : 0, spilled_from));
  std::copy(image.begin(), image.end(), cell.bytes.begin());
  ++generation_;
  meta_[f].generation = generation_;
  mark_dirty(f);
  // Installing page 9 into a store of 5 pages raises the count to 10, so that grow does not hand
  // out a number already in use.
  if (page >= page_count_) page_count_ = pool_detail::sat_add(page, 1);
  return {};
}

const VersionLatch* Pool::latch(std::uint32_t frame) {
  if (frame >= latches_.total) return nullptr;
  return &latches_.at(frame);
}

void Pool::note_dirty_from(std::uint32_t frame) {
  if (!has_meta(frame) || meta_[frame].dirty) return;
  // If the lsn cannot be read, 0 is used, which asks the log to reach back the furthest.
  start_dirty_from(frame, frame_lsn(frame).value_or(0));
}

void Pool::start_dirty_from(std::uint32_t f, std::uint64_t lsn) {
  // A dirty frame keeps its earlier starting point, because its first unwritten change still needs
  // the log.
  if (meta_[f].dirty) return;
  // fold_lsn_, when set, is a lower bound: with 100 there, an lsn of 40 is recorded as 100 and one
  // of 120 stays 120.
  meta_[f].dirty_from = fold_lsn_ == kNoLsn ? lsn : std::max(lsn, fold_lsn_);
}

std::uint64_t Pool::oldest_dirty_lsn() {
  std::uint64_t open = uncommitted_lsn();
  if (open == kNoLsn) return kNoLsn;
  // Starting from kNoLsn relies on its being above every real lsn; it is also the answer when no
  // page qualifies.
  std::uint64_t oldest = kNoLsn;
  for (std::uint32_t f = 0; f < meta_.size(); ++f) {
    if (!meta_[f].dirty || meta_[f].state == FrameState::Empty) continue;
    auto lsn = frame_lsn(f);
    // Pages are selected by their latest lsn, but the minimum is taken over dirty_from. With open
    // at 100, a page at lsn 120 that is dirty from 80 yields 80, while a page at lsn 90 is passed
    // over.
    if (!lsn || *lsn < open) continue;
    oldest = std::min(oldest, meta_[f].dirty_from);
  }
  if (spill_)
    spill_->map.each_from(0, [&](std::uint64_t, const SpillEntry& entry) {
      // The entry carries the page's lsn, so the same test works without reading the spill file.
      if (entry.page_lsn >= open) oldest = std::min(oldest, entry.dirty_from);
      return true;
    });
  return oldest;
}

Result<bool> Pool::holds_uncommitted(std::uint32_t frame) {
  std::uint64_t open = uncommitted_lsn();
  if (open == kNoLsn) return false;
  QV_TRY(std::uint64_t lsn, frame_lsn(frame));
  return lsn >= open;
}

std::uint64_t Pool::grow() {
  // Pages 0 and 1 are the meta slots, so the first number handed out is 2 even when the count is
  // 0. Just the count changes; no frame is taken and the file is not extended here.
  std::uint64_t page = std::max<std::uint64_t>(2, page_count_);
  page_count_ = pool_detail::sat_add(page, 1);
  return page;
}

std::uint8_t Pool::frame_state(std::uint32_t frame) const {
  if (!has_meta(frame)) return 3;
  return static_cast<std::uint8_t>(meta_[frame].state);
}

bool Pool::under_watermark() const {
  // Counts as available the frames on the free stack, those never used so far and those cooling in
  // the queue.
  double available = static_cast<double>(free_stack_.size()) +
                     (frames_made_ > next_fresh_ ? static_cast<double>(frames_made_ - next_fresh_) : 0.0) +
                     static_cast<double>(queue_len_);
  // The mark is 2 percent of all frames: with 1000 frames, 19 available is under it and 20 is not.
  return static_cast<double>(frames_.total) * 0.02 > available;
}

// Goes straight to the data file, past the page table and the spill file and without verifying a
// checksum. The bytes can therefore be older than those of a dirty frame for the same page.
Result<void> Pool::read_raw(std::uint64_t page, MutByteSpan buffer) {
  if (auto r = file_->read_exact_at(pool_detail::sat_mul(page, page_size_), buffer); !r)
    return fail(r.error().into_db_error());
  return {};
}

}  // namespace qv::pool
