// Eviction: cooling by random sampling, the first-in-first-out cooling queue,
// emptying frames, and emptying the whole pool.

#include <cmath>

#include "pool/journal.h"
#include "pool/pool.h"

namespace qv::pool {

using pool_detail::bump;

// xoshiro256** over the pool's own state: cheap and well spread, which is all
// that choosing frames to cool at random needs.
std::uint64_t Pool::next_sample() {
  auto rotl = [](std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
  auto& s = sampler_;
  std::uint64_t result = rotl(s[1] * 5, 7) * 9;
  std::uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

void Pool::queue_push_back(std::uint32_t f) {
  FrameMeta& m = meta_[f];
  m.cool_prev = queue_tail_;
  m.cool_next = kNoFrame;
  if (queue_tail_ != kNoFrame) meta_[queue_tail_].cool_next = f;
  else queue_head_ = f;
  queue_tail_ = f;
  ++queue_len_;
}

void Pool::queue_remove(std::uint32_t f) {
  FrameMeta& m = meta_[f];
  bool linked = m.cool_prev != kNoFrame || m.cool_next != kNoFrame || queue_head_ == f;
  if (!linked) return;
  if (m.cool_prev != kNoFrame) meta_[m.cool_prev].cool_next = m.cool_next;
  else queue_head_ = m.cool_next;
  if (m.cool_next != kNoFrame) meta_[m.cool_next].cool_prev = m.cool_prev;
  else queue_tail_ = m.cool_prev;
  m.cool_prev = m.cool_next = kNoFrame;
  --queue_len_;
}

std::optional<std::uint32_t> Pool::queue_pop_front() {
  if (queue_head_ == kNoFrame) return std::nullopt;
  std::uint32_t f = queue_head_;
  queue_remove(f);
  return f;
}

std::optional<std::uint32_t> Pool::take_spare() {
  std::uint32_t f;
  if (!free_stack_.empty()) {
    f = free_stack_.back();
    free_stack_.pop_back();
  } else if (next_fresh_ < frames_made_) {
    f = next_fresh_++;
  } else {
    return std::nullopt;
  }
  if (meta_.size() <= f) meta_.resize(static_cast<std::size_t>(f) + 1);
  return f;
}

// A spare frame is taken only while the pool is under its budget; past it a
// frame is evicted first, so that the pool keeps to its budget. When nothing
// can be evicted, the error names the one cause a caller can change: without
// a rollback journal on file the open transaction's pages may not be written
// before it commits, so a transaction cannot change more pages than the pool
// holds.
Result<std::uint32_t> Pool::take_frame() {
  ++take_round_;
  std::uint64_t spare = free_stack_.size() + (frames_made_ > next_fresh_ ? frames_made_ - next_fresh_ : 0);
  std::uint64_t in_use = frames_.total > spare ? frames_.total - spare : 0;
  if (in_use < budget_)
    if (auto f = take_spare()) return *f;
  QV_TRY_VOID(cool());
  QV_TRY(std::optional<std::uint32_t> evicted, evict_one());
  if (evicted) return *evicted;
  // The sampled frames could not be freed: try every other frame before
  // giving up, so a pool never fails while one of its frames can be freed.
  QV_TRY(evicted, evict_any());
  if (evicted) return *evicted;
  if (auto f = take_spare()) return *f;
  return fail(nothing_to_evict());
}

bool Pool::parent_in_use(std::uint32_t f) {
  const std::optional<ParentLink>& link = meta_[f].parent;
  // A link to a frame that no longer holds the parent page names no reference.
  if (!link || !has_meta(link->frame) || meta_[link->frame].page != link->page) return false;
  return pin_count(link->frame) != 0;
}

// Cooling unswizzles the frame's reference in its parent page, which writes
// that page: a frame whose parent is pinned is left for a later round.
bool Pool::is_cooling_candidate(std::uint32_t f) {
  if (!has_meta(f)) return false;
  const FrameMeta& m = meta_[f];
  if (m.state != FrameState::Hot || pin_count(f) != 0) return false;
  return !parent_in_use(f);
}

void Pool::start_cooling(std::uint32_t f) {
  meta_[f].state = FrameState::Cooling;
  meta_[f].parent.reset();
  queue_push_back(f);
}

// Random samples, a bounded number of them, find frames to cool, so that the
// cost of finding victims does not grow with the pool; a tenth of the pool in
// the queue leaves recently used pages time to be touched (and stay) before
// they are evicted. Only when sampling finds none does one pass over every
// frame look for a single candidate, so that a pool with few unpinned frames
// still makes progress.
Result<std::uint64_t> Pool::cool() {
  std::uint64_t total = frames_.total;
  std::uint64_t target = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(static_cast<double>(total) * 0.1)));
  std::uint64_t limit = std::max<std::uint64_t>(std::min<std::uint64_t>(total, 64), 4 * target);
  std::uint64_t cooled = 0;
  std::uint64_t attempts = 0;
  while (queue_len_ < target) {
    std::uint32_t candidate = static_cast<std::uint32_t>(next_sample() % (total == 0 ? 1 : total));
    if (!is_cooling_candidate(candidate)) {
      if (++attempts >= limit) break;
      continue;
    }
    QV_TRY(bool done, unswizzle_in_parent(candidate));
    if (done) {
      start_cooling(candidate);
      ++cooled;
    }
    if (cooled >= target) break;
    if (++attempts >= limit) break;
  }
  if (cooled == 0) {
    for (std::uint32_t f = 0; f < meta_.size(); ++f) {
      if (!is_cooling_candidate(f)) continue;
      QV_TRY(bool done, unswizzle_in_parent(f));
      if (done) {
        start_cooling(f);
        cooled = 1;
        break;
      }
    }
  }
  bump(stats_.cooled, cooled);
  return cooled;
}

Result<std::optional<std::uint32_t>> Pool::evict_any() {
  const auto n = static_cast<std::uint32_t>(meta_.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t f = static_cast<std::uint32_t>((std::uint64_t{sweep_cursor_} + i) % n);
    if (meta_[f].refused_in == take_round_ || !is_cooling_candidate(f)) continue;
    QV_TRY(bool done, unswizzle_in_parent(f));
    if (!done) continue;
    start_cooling(f);
    bump(stats_.cooled);
    QV_TRY(std::optional<std::uint32_t> evicted, evict_one());
    if (evicted) {
      // The next sweep starts after this frame, so it does not empty the same
      // few frames over and over.
      sweep_cursor_ = f + 1;
      return evicted;
    }
  }
  return std::optional<std::uint32_t>();
}

DbError Pool::nothing_to_evict() {
  const std::uint64_t open = uncommitted_lsn();
  std::uint64_t held = 0, pinned = 0, under_pinned = 0, uncommitted = 0, refused = 0, changed_by_open = 0;
  for (std::uint32_t f = 0; f < meta_.size(); ++f) {
    const FrameMeta& m = meta_[f];
    if (m.state == FrameState::Empty) continue;
    ++held;
    const Result<std::uint64_t> lsn = m.dirty ? frame_lsn(f) : Result<std::uint64_t>(0);
    const bool of_open = m.dirty && open != kNoLsn && lsn && *lsn >= open;
    if (of_open) ++changed_by_open;
    if (pin_count(f) != 0) ++pinned;
    else if (parent_in_use(f)) ++under_pinned;
    else if (of_open) ++uncommitted;
    else if (m.dirty) ++refused;
  }
  if (pinned == held) return pool_detail::nomem("every frame in the buffer pool is pinned; nothing can be evicted");
  if (!journal_on_file() && changed_by_open > 0 && pinned + uncommitted == held)
    return pool_detail::nomem(pool_detail::fmt(
        "the open transaction has changed {} of the buffer pool's {} pages, and no rollback journal is in force "
        "to undo an eviction from, so none of them may be written before it commits: a transaction cannot dirty "
        "more pages than the pool holds",
        changed_by_open, frames_.total));
  std::string holders;
  auto part = [&](std::uint64_t n, std::string_view what) {
    if (n == 0) return;
    if (!holders.empty()) holders += "; ";
    holders += pool_detail::fmt("{} {}", n, what);
  };
  part(pinned, "pinned by pages in use");
  part(under_pinned, "swizzled into interior pages in use, so they cannot be unswizzled");
  part(uncommitted, "changed by the open transaction, with no rollback journal or spill file to evict them to");
  part(refused, "changed and refused by the data file (the connection may not write it now)");
  part(held - pinned - under_pinned - uncommitted - refused, "held otherwise");
  return pool_detail::nomem(
      pool_detail::fmt("no frame of the buffer pool's {} can be freed: {}", frames_.total, holders));
}

void Pool::empty_frame(std::uint32_t f) {
  FrameMeta& m = meta_[f];
  table_.erase(m.page);
  if (m.dirty && m.state != FrameState::Empty && dirty_count_ > 0) --dirty_count_;
  queue_remove(f);
  m = FrameMeta{};
  VersionLatch& latch = latches_.at(f);
  if (latch.try_exclusive()) latch.release_exclusive();
  bump(stats_.evicted);
}

// The oldest cooling frame goes first. One pinned again since it cooled, or
// whose write-back is declined (a read-only pool, another writer holding the
// reserved lock, a page of the open transaction with no journal to undo it
// from), turns hot again instead of being evicted.
Result<std::optional<std::uint32_t>> Pool::evict_one() {
  while (auto front = queue_pop_front()) {
    std::uint32_t f = *front;
    if (!has_meta(f)) continue;
    if (pin_count(f) != 0) {
      meta_[f].state = FrameState::Hot;
      meta_[f].refused_in = take_round_;
      continue;
    }
    if (meta_[f].dirty) {
      QV_TRY(bool written, write_back(f, meta_[f].page, true));
      if (!written) {
        meta_[f].state = FrameState::Hot;
        meta_[f].refused_in = take_round_;
        continue;
      }
    }
    empty_frame(f);
    return std::optional<std::uint32_t>(f);
  }
  return std::optional<std::uint32_t>();
}

void Pool::empty_spill() {
  if (!spill_) return;
  spill_->map.clear();
  spill_->free_offsets.clear();
  spill_->end = 0;
}

Result<std::uint64_t> Pool::discard_all() {
  empty_spill();
  merged_.clear();
  sightings_.clear();
  sighting_cursor_ = 0;
  std::uint64_t count = 0;
  std::uint64_t rounds = pool_detail::sat_mul(frames_.total, 2);
  // One request for the whole emptying: a frame found pinned or declined is
  // not tried again, and frames the sampling missed are swept, so it stops
  // only when no frame left can be freed.
  ++take_round_;
  for (std::uint64_t i = 0; i < rounds && !table_.empty(); ++i) {
    QV_TRY_VOID(cool());
    QV_TRY(std::optional<std::uint32_t> f, evict_one());
    if (!f) {
      QV_TRY(f, evict_any());
    }
    if (!f) break;
    free_stack_.push_back(*f);
    ++count;
  }
  return count;
}

Result<std::uint64_t> Pool::abandon_all() {
  for (FrameMeta& m : meta_) m.dirty = false;
  dirty_count_ = 0;
  empty_spill();
  return discard_all();
}

std::uint64_t Pool::dirty_pages() const {
  return pool_detail::sat_add(dirty_count_, spilled_pages());
}

}  // namespace qv::pool
