#pragma once
// Pool: the buffer pool of one own-format database file. Pages are resolved to
// frames, read and checked on a miss, lent out through PageGuard, changed in
// place with dirty tracking by lsn, evicted or spilled under pressure, and
// written back only behind the log and the rollback journal.
//
// The pool is used by one thread at a time. Its operations live in several
// sources under pool/: eviction, spill, swizzle, merged, writeback, locking,
// journal_gate, fold and meta_write.

#include <array>
#include <atomic>
#include <concepts>
#include <string_view>
#include <type_traits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "pool/frame_slabs.h"
#include "pool/latch.h"
#include "pool/page_table.h"
#include "pool/spill_entry.h"
#include "pool/spill_map.h"
#include "vfs/contract.h"

namespace qv::pool {

namespace pool_detail {
inline void append_arg(std::string& out, std::string_view s) { out += s; }
template <std::integral T>
void append_arg(std::string& out, T v) { out += std::to_string(v); }
// The pattern with each "{}" replaced by the next argument.
template <class... A>
std::string fmt(std::string_view pattern, const A&... args) {
  std::string out;
  std::size_t pos = 0;
  auto one = [&](const auto& arg) {
    std::size_t at = pattern.find("{}", pos);
    if (at == std::string_view::npos) return;
    out.append(pattern.substr(pos, at - pos));
    append_arg(out, arg);
    pos = at + 2;
  };
  (one(args), ...);
  out.append(pattern.substr(pos));
  return out;
}
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b;
}
inline void bump(std::uint64_t& counter, std::uint64_t by = 1) { counter = sat_add(counter, by); }
DbError misuse(std::string detail);
DbError corrupt(std::string detail);
DbError nomem(std::string detail);
}  // namespace pool_detail

class FreeMap;
class Pool;
class Journal;
struct Meta;

inline constexpr std::uint32_t kNoFrame = UINT32_MAX;
inline constexpr std::uint32_t kChunkFrames = 256;

enum class FrameState : std::uint8_t { Empty = 0, Hot = 1, Cooling = 2 };

// Where a swizzled child's reference lives in its parent.
struct ParentLink {
  std::uint64_t page = 0;
  std::uint32_t frame = 0;
  std::uint64_t offset = 0;
};

struct FrameMeta {
  std::optional<ParentLink> parent;
  std::uint64_t page = 0;
  std::uint64_t dirty_from = kNoLsn;
  std::uint64_t generation = 0;
  bool dirty = false;
  FrameState state = FrameState::Empty;
  // Links of the cooling queue (first cooled, first evicted).
  std::uint32_t cool_prev = kNoFrame;
  std::uint32_t cool_next = kNoFrame;
  // The frame request in which eviction last found this frame pinned or had
  // its write-back declined; it is not tried again within that request.
  std::uint64_t refused_in = 0;
};

struct PoolStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t rescues = 0;
  std::uint64_t cooled = 0;
  std::uint64_t evicted = 0;
  std::uint64_t loads = 0;
  std::uint64_t pages_written = 0;
  std::uint64_t swips_unswizzled = 0;
  std::uint64_t writes_declined = 0;
  std::uint64_t syncs = 0;
  std::uint64_t checkpoints = 0;
  std::uint64_t meta_reads = 0;
  std::uint64_t shadow_reads = 0;
};

struct SpilledPage {
  std::uint64_t page = 0;
  SpillEntry entry;
};

using SpillOpener = std::function<Result<std::unique_ptr<VfsFile>>()>;
// Opens each spill file at a fresh temporary path of the file system (prefix
// "spill"), as a transient file deleted when it is closed.
SpillOpener spill_in_temporary_files(std::shared_ptr<Vfs> vfs);
using LogBehind = std::function<Result<std::uint64_t>(std::uint64_t)>;
// A change of a page's bytes, borrowed for one modify_page call: a pointer to
// the caller's callable and the function that calls it, so that passing a
// lambda neither copies nor allocates. It must not outlive the callable.
class PageChange {
 public:
  template <class Change>
    requires(!std::same_as<std::remove_cvref_t<Change>, PageChange> &&
             std::is_invocable_r_v<Result<void>, Change&, MutByteSpan>)
  PageChange(Change&& change)  // NOLINT(google-explicit-constructor): taken as a callable.
      : change_(const_cast<void*>(static_cast<const void*>(std::addressof(change)))),
        call_(&call<std::remove_reference_t<Change>>) {}
  Result<void> operator()(MutByteSpan bytes) const { return call_(change_, bytes); }

 private:
  template <class Change>
  static Result<void> call(void* change, MutByteSpan bytes) {
    return (*static_cast<Change*>(change))(bytes);
  }
  void* change_;
  Result<void> (*call_)(void*, MutByteSpan);
};
using MergedCopy = std::shared_ptr<const ByteVec>;
using UncommittedCell = std::shared_ptr<std::atomic<std::uint64_t>>;

// A page lent out by the pool: pins its frame and holds a shared borrow of its
// bytes until it is dropped.
class PageGuard {
 public:
  PageGuard(PageGuard&& other) noexcept : pool_(other.pool_), frame_(other.frame_) { other.pool_ = nullptr; }
  PageGuard& operator=(PageGuard&& other) noexcept {
    if (this != &other) {
      release();
      pool_ = other.pool_;
      frame_ = other.frame_;
      other.pool_ = nullptr;
    }
    return *this;
  }
  PageGuard(const PageGuard&) = delete;
  PageGuard& operator=(const PageGuard&) = delete;
  ~PageGuard() { release(); }

  std::uint32_t frame() const { return frame_; }
  inline ByteSpan bytes() const;
  // "PageGuard { frame: {frame}, bytes: {length} }".
  std::string debug() const;

 private:
  friend class Pool;
  PageGuard(Pool* pool, std::uint32_t frame) : pool_(pool), frame_(frame) {}
  inline void release();

  Pool* pool_;
  std::uint32_t frame_;
};

class Pool {
 public:
  // Pool::new. MISUSE for 0 frames or page size 0, NOMEM for 2^32 frames or more.
  static Result<std::unique_ptr<Pool>> make(std::unique_ptr<VfsFile> file, std::uint64_t page_size,
                                            std::uint64_t frames, std::uint64_t page_count);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // ---- frames and pages
  Result<void> grow_frames(std::uint64_t n);
  void set_budget(std::uint64_t n);
  std::uint64_t budget() const { return budget_; }
  std::uint64_t frame_total() const { return frames_.total; }
  // The frame holding the page, loading it on a miss. Does not pin.
  Result<std::uint32_t> resolve(std::uint64_t page);
  Result<void> modify_page(std::uint64_t page, std::uint64_t lsn, const PageChange& change);
  // A resident page is lent without leaving the caller; a miss loads it.
  Result<PageGuard> fetch(std::uint64_t page) {
    if (const std::optional<std::uint32_t> hit = lookup_hot(page)) return fetch_frame(*hit);
    return fetch_loading(page);
  }
  Result<PageGuard> fetch_frame(std::uint32_t frame) {
    if (frame < frames_.total) {
      FrameCell& cell = frames_.at(frame);
      if (cell.borrows >= 0 && (!has_meta(frame) || meta_[frame].state != FrameState::Cooling)) {
        ++cell.borrows;
        std::uint32_t& pins = pins_.at(frame);
        if (pins != UINT32_MAX) ++pins;
        return PageGuard(this, frame);
      }
    }
    return fetch_frame_checked(frame);
  }
  Result<void> install(std::uint64_t page, ByteSpan image);
  std::optional<std::uint64_t> observe(std::uint32_t frame) {
    if (frame >= latches_.total) return std::nullopt;
    return latches_.at(frame).optimistic();
  }
  bool validate(std::uint32_t frame, std::uint64_t version) {
    if (frame >= latches_.total) return false;
    return latches_.at(frame).validate(version);
  }
  const VersionLatch* latch(std::uint32_t frame);
  void note_dirty_from(std::uint32_t frame);
  std::uint64_t oldest_dirty_lsn();
  std::uint64_t uncommitted_lsn() const { return uncommitted_->load(); }
  void set_uncommitted_lsn(std::uint64_t lsn) { uncommitted_->exchange(lsn); }
  const UncommittedCell& uncommitted_cell() const { return uncommitted_; }
  Result<bool> holds_uncommitted(std::uint32_t frame);
  void note_high_water_lsn(std::uint64_t lsn) { high_water_lsn_ = std::max(high_water_lsn_, lsn); }
  std::uint64_t high_water_lsn() const { return high_water_lsn_; }
  std::uint64_t grow();
  std::uint64_t resident() const { return table_.size(); }
  bool is_resident(std::uint64_t page) const { return table_.contains(page); }
  // 0 Empty, 1 Hot, 2 Cooling, 3 for a frame with no metadata.
  std::uint8_t frame_state(std::uint32_t frame) const;
  bool under_watermark() const;
  Result<void> read_raw(std::uint64_t page, MutByteSpan buffer);
  std::uint32_t pin_count(std::uint32_t frame);
  std::uint64_t dirty_count() const { return dirty_count_; }
  std::uint64_t frame_dirty_from(std::uint32_t frame) const;
  bool is_dirty(std::uint32_t frame) const { return has_meta(frame) && meta_[frame].dirty; }

  // ---- eviction and spilling
  Result<std::uint32_t> take_frame();
  Result<std::uint64_t> cool();
  Result<std::optional<std::uint32_t>> evict_one();
  Result<std::uint64_t> discard_all();
  Result<std::uint64_t> abandon_all();
  std::uint64_t dirty_pages() const;
  void on_spill(SpillOpener opener) { spill_opener_ = std::move(opener); }
  Result<void> spill_page(std::uint64_t page, ByteSpan image, std::uint64_t dirty_from, std::uint64_t page_lsn);
  Result<void> read_spilled(const SpillEntry& entry, MutByteSpan buffer);
  void forget_spilled(std::uint64_t page);
  std::vector<SpilledPage> spilled_for_fold() const;
  // The same pages from page `from` on, at most `most` of them, in page
  // order: a fold goes through them a bounded batch at a time.
  std::vector<SpilledPage> spilled_for_fold(std::uint64_t from, std::size_t most) const;
  // How many pages a fold takes from the spill file at a time.
  static constexpr std::size_t kFoldBatch = 4096;
  std::uint64_t spilled_pages() const;
  std::optional<SpillEntry> spilled_entry(std::uint64_t page) const;

  // ---- swizzled child references
  void note_parent(std::uint32_t child, std::uint32_t parent_frame, std::uint64_t parent_page,
                   std::uint64_t swip_offset);
  Result<std::uint64_t> page_of_swip(std::uint64_t swip) const;
  Result<bool> swizzle_into(std::uint32_t parent_frame, std::uint64_t parent_page, std::uint64_t swip_offset,
                            std::uint64_t new_swip);
  std::optional<std::uint64_t> page_in_frame(std::uint32_t frame) const {
    if (!has_meta(frame)) return std::nullopt;
    return meta_[frame].page;
  }
  Result<std::uint64_t> translate_swips(MutByteSpan image) const;
  Result<bool> unswizzle_in_parent(std::uint32_t child);
  std::optional<ParentLink> parent_of(std::uint32_t frame) const;

  // ---- merged copies and generations
  void renew_generation(std::uint32_t frame);
  std::optional<std::uint64_t> generation_of(std::uint64_t page) const;
  std::optional<MergedCopy> merged_copy(std::uint64_t page, std::uint64_t generation);
  bool merged_sighting(std::uint64_t page, std::uint64_t generation);
  void keep_merged_copy(std::uint64_t page, std::uint64_t generation, MergedCopy copy);
  // Whether keep_merged_copy would keep a copy of this page now (stale
  // copies are pruned first, as keeping one would), so that a reader builds
  // no copy only to have it dropped.
  bool merged_room(std::uint64_t page);
  std::size_t merged_count() const { return merged_.size(); }

  // ---- folding
  Result<std::uint64_t> flush();
  Result<void> checkpoint(Meta& meta);
  Result<void> sync_data_file();
  Result<std::array<ByteVec, 2>> read_meta_slots(std::uint64_t size);
  Result<void> write_meta_slot(std::uint64_t slot, ByteSpan image);
  Result<void> write_built_page(std::uint64_t page, MutByteSpan image, std::uint64_t lsn);
  Result<ByteVec> read_shadow_record(std::uint64_t offset);

  // ---- the journal gate
  void set_journal(std::unique_ptr<Journal> journal);
  Result<bool> save_before_image(std::uint64_t page);
  Result<void> seal_journal();
  Result<void> finish_journal();
  bool journal_holds(std::uint64_t page) const;
  bool journal_is_hot() const;
  bool journal_on_file() const;
  const Journal* journal() const { return journal_.get(); }

  // ---- locks and write-back
  LockLevel lock_level() const { return file_->lock_level(); }
  Result<void> lock(LockLevel level);
  Result<void> lock_within(LockLevel level, std::uint64_t millis);
  Result<void> unlock(LockLevel level);
  Result<void> hold_for_writing();
  FreeMap new_free_map() const;
  void on_log_behind(LogBehind callback) { log_behind_ = std::move(callback); }
  Result<void> ensure_log_durable(std::uint64_t lsn, std::uint64_t page);
  Result<bool> write_back(std::uint32_t frame, std::uint64_t page, bool evicting);

  // ---- what the owner reads and sets
  std::uint64_t page_size() const { return page_size_; }
  std::uint64_t page_count() const { return page_count_; }
  void set_page_count(std::uint64_t n) { page_count_ = n; }
  const PoolStats& stats() const { return stats_; }
  VfsFile& file() { return *file_; }
  std::uint64_t durable_lsn() const { return durable_lsn_; }
  void set_durable_lsn(std::uint64_t lsn) { durable_lsn_ = lsn; }
  std::uint64_t fold_lsn() const { return fold_lsn_; }
  void set_fold_lsn(std::uint64_t lsn) { fold_lsn_ = lsn; }
  bool wal_mode() const { return wal_mode_; }
  void set_wal_mode(bool on) { wal_mode_ = on; }
  bool writable() const { return writable_; }
  void set_writable(bool on) { writable_ = on; }
  bool uncommitted_written() const { return uncommitted_written_; }
  std::uint64_t busy_millis() const { return busy_millis_; }
  void set_busy_millis(std::uint64_t ms) { busy_millis_ = ms; }
  // How the pool sleeps between lock attempts (the thread's own sleep unless set).
  void set_sleeper(std::function<void(std::uint64_t millis)> sleeper) { sleeper_ = std::move(sleeper); }

 private:
  friend class PageGuard;

  // With the merged-copy cache full, drops the stale copies; whether there is room then.
  bool prune_merged_when_full();

  // A frame's bytes (in its slab; empty until the frame first holds a page)
  // with their borrow count: > 0 shared borrows, -1 one exclusive borrow.
  struct FrameCell {
    MutByteSpan bytes;
    std::int32_t borrows = 0;
  };
  template <class T>
  struct Chunked {
    std::vector<std::unique_ptr<std::array<T, kChunkFrames>>> chunks;
    std::uint64_t total = 0;
    T& at(std::uint32_t f) {
      auto& chunk = chunks[f / kChunkFrames];
      if (!chunk) chunk = std::make_unique<std::array<T, kChunkFrames>>();
      return (*chunk)[f % kChunkFrames];
    }
    const T* peek(std::uint32_t f) const {
      if (f >= total) return nullptr;
      const auto& chunk = chunks[f / kChunkFrames];
      return chunk ? &(*chunk)[f % kChunkFrames] : nullptr;
    }
  };
  struct Spill {
    // A user-provided constructor keeps std::optional<Spill> constructible
    // while Pool itself is still incomplete (clang checks it there).
    explicit Spill(std::uint64_t page_size) : map(page_size) {}
    std::vector<std::uint64_t> free_offsets;
    std::unique_ptr<VfsFile> file;
    SpillMap map;
    std::uint64_t end = 0;
  };
  struct Merged {
    MergedCopy copy;
    std::uint64_t page = 0;
    std::uint64_t generation = 0;
  };

  Pool(std::unique_ptr<VfsFile> file, std::uint64_t page_size, std::uint64_t frames, std::uint64_t page_count);

  bool has_meta(std::uint32_t f) const { return f < meta_.size(); }
  // Page-table lookup: counts a hit and rescues a Cooling frame.
  std::optional<std::uint32_t> lookup(std::uint64_t page);
  // The frame of a resident page that is not cooling, the hit counted; none
  // leaves the page to lookup or a load.
  std::optional<std::uint32_t> lookup_hot(std::uint64_t page) {
    const std::optional<std::uint32_t> found = table_.find(page);
    if (!found || (has_meta(*found) && meta_[*found].state == FrameState::Cooling)) return std::nullopt;
    pool_detail::bump(stats_.hits);
    return found;
  }
  // fetch of a page lookup_hot did not find: rescued from cooling or loaded.
  Result<PageGuard> fetch_loading(std::uint64_t page);
  // fetch_frame of a frame that is out of range, written or cooling.
  Result<PageGuard> fetch_frame_checked(std::uint32_t frame);
  Result<std::uint64_t> frame_lsn(std::uint32_t f);
  // Gives a frame that holds no bytes yet its page-size bytes, zeroed.
  Result<void> give_bytes(std::uint32_t f);
  Result<void> borrow_for_loading(std::uint32_t f);
  // The dirty_from of a clean frame that is about to change: lsn, but never
  // older than the last fold. A dirty frame keeps its own.
  void start_dirty_from(std::uint32_t f, std::uint64_t lsn);
  void mark_dirty(std::uint32_t f);
  void mark_clean(std::uint32_t f);
  void recount_dirty();
  std::optional<std::uint32_t> take_spare();
  std::uint64_t next_sample();
  bool is_cooling_candidate(std::uint32_t f);
  // The frame's parent link names a frame that still holds the parent page and is pinned.
  bool parent_in_use(std::uint32_t f);
  void start_cooling(std::uint32_t f);
  // Cools and tries every frame not yet refused in this request, one at a time.
  Result<std::optional<std::uint32_t>> evict_any();
  // The NOMEM error of a request no frame can serve, saying what holds the frames.
  DbError nothing_to_evict();
  void queue_push_back(std::uint32_t f);
  void queue_remove(std::uint32_t f);
  std::optional<std::uint32_t> queue_pop_front();
  void empty_frame(std::uint32_t f);
  void empty_spill();
  Result<bool> spill_frame(std::uint32_t f, std::uint64_t page);
  // Copies the frame's bytes into the scratch; `what` names the borrow in its error.
  Result<void> copy_to_scratch(std::uint32_t f, const char* what);
  // The lock-wait schedule; `attempt` returns whether the lock was taken.
  Result<void> retry_lock(LockLevel level, std::uint64_t budget);
  void sleep_millis(std::uint64_t ms);

  std::unique_ptr<VfsFile> file_;
  std::uint64_t page_size_;
  FrameSlabs slabs_;
  Chunked<FrameCell> frames_;
  Chunked<VersionLatch> latches_;
  Chunked<std::uint32_t> pins_;

  std::vector<FrameMeta> meta_;
  std::vector<std::uint32_t> free_stack_;
  std::uint32_t next_fresh_ = 0;
  std::uint32_t frames_made_ = 0;
  std::uint32_t queue_head_ = kNoFrame;
  std::uint32_t queue_tail_ = kNoFrame;
  std::uint64_t queue_len_ = 0;
  PageTable table_;
  std::uint64_t dirty_count_ = 0;
  std::array<std::uint64_t, 4> sampler_;
  std::uint64_t take_round_ = 0;     // frame requests so far (see FrameMeta::refused_in)
  std::uint32_t sweep_cursor_ = 0;   // where the next sweep over every frame starts

  UncommittedCell uncommitted_;
  std::unique_ptr<Journal> journal_;
  ByteVec scratch_;
  bool scratch_busy_ = false;
  std::uint64_t page_count_;
  std::uint64_t budget_;
  PoolStats stats_;
  std::uint64_t durable_lsn_ = kNoLsn;
  std::uint64_t fold_lsn_ = kNoLsn;
  std::uint64_t generation_ = 0;
  std::vector<Merged> merged_;
  // The generation at which the full merged-copy cache held no stale copy.
  std::optional<std::uint64_t> merged_fresh_at_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sightings_;
  std::size_t sighting_cursor_ = 0;
  std::uint64_t high_water_lsn_ = 0;
  LogBehind log_behind_;
  std::optional<Spill> spill_;
  SpillOpener spill_opener_;
  std::uint64_t busy_millis_;
  bool wal_mode_ = false;
  bool uncommitted_written_ = false;
  bool writable_ = true;
  std::function<void(std::uint64_t)> sleeper_;
};

inline ByteSpan PageGuard::bytes() const {
  if (pool_ == nullptr) return {};
  return pool_->frames_.at(frame_).bytes;
}

inline void PageGuard::release() {
  if (pool_ == nullptr) return;
  std::uint32_t& pins = pool_->pins_.at(frame_);
  if (pins > 0) --pins;
  Pool::FrameCell& cell = pool_->frames_.at(frame_);
  if (cell.borrows > 0) --cell.borrows;
  pool_ = nullptr;
}

}  // namespace qv::pool
