#pragma once
// The page cache of SQLite-format files: immutable page images keyed by page
// number and the pager's cache tag, spread over 64 shards each behind its own
// lock, kept under a byte budget by a clock sweep that skips pinned and dirty
// frames. A change never alters a frame: it publishes a new one with a new
// version, and readers holding the old frame keep reading it.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "sqlite-btree/btree_page.h"
#include "sqlite-btree/pin_state.h"

namespace qv::sqlite {

enum class FrameState : std::uint8_t { Clean = 0, Dirty = 1 };

class PageFrame {
 public:
  PageFrame(std::uint32_t page, std::uint32_t tag, ByteVec data, FrameState state, std::uint64_t version);
  PageFrame(const PageFrame&) = delete;
  PageFrame& operator=(const PageFrame&) = delete;
  ~PageFrame();

  std::uint32_t page() const { return page_; }
  std::uint32_t tag() const { return tag_; }
  ByteSpan data() const { return data_; }
  std::uint64_t version() const { return version_; }
  FrameState state() const { return static_cast<FrameState>(state_.load(std::memory_order_acquire)); }
  void set_state(FrameState s) { state_.store(static_cast<std::uint8_t>(s), std::memory_order_release); }
  std::uint32_t pin_count() const { return pins_.pins(); }
  PinState& pin_state() { return pins_; }

  // The layout of the image, parsed strictly on first use; it lives as long as the frame.
  Result<const btree::PageLayout*> layout(std::uint32_t usable);
  // Stores a layout when none is set yet.
  void offer_layout(btree::PageLayout layout);

 private:
  std::uint32_t page_;
  std::uint32_t tag_;
  ByteVec data_;
  std::uint64_t version_;
  std::atomic<std::uint8_t> state_;
  PinState pins_;
  std::atomic<const btree::PageLayout*> layout_{nullptr};
};

// A pin on one frame; copies pin again, the end of a pin unpins.
class PagePin {
 public:
  PagePin() = default;
  explicit PagePin(std::shared_ptr<PageFrame> frame) : frame_(std::move(frame)) {
    if (frame_) frame_->pin_state().acquire();
  }
  PagePin(const PagePin& other) : PagePin(other.frame_) {}
  PagePin(PagePin&& other) noexcept : frame_(std::move(other.frame_)) {}
  PagePin& operator=(const PagePin& other) {
    if (this != &other) *this = PagePin(other);
    return *this;
  }
  PagePin& operator=(PagePin&& other) noexcept {
    if (this != &other) {
      reset();
      frame_ = std::move(other.frame_);
    }
    return *this;
  }
  ~PagePin() { reset(); }

  void reset() {
    if (frame_) frame_->pin_state().release();
    frame_.reset();
  }
  explicit operator bool() const { return frame_ != nullptr; }
  PageFrame& frame() const { return *frame_; }
  const std::shared_ptr<PageFrame>& shared_frame() const { return frame_; }
  ByteSpan bytes() const { return frame_->data(); }
  std::uint32_t page() const { return frame_->page(); }
  std::uint64_t version() const { return frame_->version(); }
  Result<const btree::PageLayout*> layout(std::uint32_t usable) const { return frame_->layout(usable); }

 private:
  std::shared_ptr<PageFrame> frame_;
};

struct CacheCounters {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;
  std::uint64_t over_budget = 0;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
};

class PageCache {
 public:
  static constexpr std::size_t kShards = 64;

  explicit PageCache(std::uint64_t byte_budget);
  static std::shared_ptr<PageCache> make(std::uint64_t byte_budget) {
    return std::make_shared<PageCache>(byte_budget);
  }

  std::optional<PagePin> get(std::uint32_t page, std::uint32_t tag);
  void count_miss() { misses_.fetch_add(1, std::memory_order_relaxed); }
  // A clean image read from the file; a frame cached meanwhile wins.
  PagePin insert(std::uint32_t page, std::uint32_t tag, ByteVec image);
  PagePin publish_with(std::uint32_t page, std::uint32_t tag, ByteVec image, FrameState state,
                       std::optional<btree::PageLayout> layout);
  PagePin publish(std::uint32_t page, std::uint32_t tag, ByteVec image, FrameState state) {
    return publish_with(page, tag, std::move(image), state, std::nullopt);
  }
  void mark_clean(std::uint32_t page, std::uint32_t tag);
  std::optional<std::uint64_t> version_of(std::uint32_t page, std::uint32_t tag);
  void discard(std::uint32_t page, std::uint32_t tag);
  // Every frame of the tag above the limit; a limit of 0 takes all of them.
  void discard_above(std::uint32_t tag, std::uint32_t limit);
  void release_unpinned();
  std::uint64_t pinned_frames();
  CacheCounters counters() const;
  std::uint64_t capacity() const { return capacity_; }
  // Counts the changes that can take a pinned frame's place in the cache
  // (publishing, discarding); while it stands still, every pinned frame is current.
  std::uint64_t replacements() const { return replacements_.load(std::memory_order_acquire); }

  static std::size_t shard_of(std::uint32_t page, std::uint32_t tag);

 private:
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<PageFrame>> map;
    std::vector<std::uint64_t> order;
    std::size_t hand = 0;
  };
  static std::uint64_t key_of(std::uint32_t page, std::uint32_t tag) {
    return (std::uint64_t{tag} << 32) | page;
  }
  // Under the shard lock: enters the frame, replacing one of the same key.
  void enter(Shard& shard, std::uint64_t key, std::shared_ptr<PageFrame> frame);
  void forget(std::size_t bytes);
  void evict_to_budget();
  bool evict_one(Shard& shard);

  std::array<Shard, kShards> shards_;
  std::uint64_t capacity_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
  std::atomic<std::uint64_t> evictions_{0};
  std::atomic<std::uint64_t> over_budget_{0};
  std::atomic<std::uint64_t> next_version_{1};
  std::atomic<std::uint64_t> replacements_{0};
};

}  // namespace qv::sqlite
