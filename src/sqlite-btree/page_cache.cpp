/*
 * Keeps page frames in shard maps, and keeps running totals of frames and bytes beside them in
 * atomics shared by all shards. Both insert and publish_with build a frame, pin it, enter it under
 * its shard's lock and, once that lock is released, evict until the byte total fits the budget.
 * Removing a frame only takes the map's shared pointer away, so a frame that is still pinned lives
 * on for its holder. The maps and clock positions change only under the shard lock, while the
 * totals are relaxed and may briefly lag behind the maps.
 */
#include "sqlite-btree/page_cache.h"

#include <algorithm>
#include <unordered_set>

namespace qv::sqlite {

PageFrame::PageFrame(std::uint32_t page, std::uint32_t tag, ByteVec data, FrameState state, std::uint64_t version)
    : page_(page), tag_(tag), data_(std::move(data)), version_(version), state_(static_cast<std::uint8_t>(state)) {}

// Whichever call won the race to set the layout, the frame owns it and frees it here, so a pointer
// from layout() must not outlive the frame.
PageFrame::~PageFrame() { delete layout_.load(std::memory_order_acquire); }

// No lock is taken: two threads may both parse, and the exchange lets one result in. The usable
// size matters only to the call that parses, since later calls get the stored layout whatever they
// pass.
Result<const btree::PageLayout*> PageFrame::layout(std::uint32_t usable) {
  if (const btree::PageLayout* set = layout_.load(std::memory_order_acquire)) return set;
  QV_TRY(btree::PageLayout parsed, btree::PageLayout::parse(data_, page_, usable));
  auto* fresh = new btree::PageLayout(std::move(parsed));
  const btree::PageLayout* expected = nullptr;
  if (layout_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;
  // A failed exchange has loaded the winner's pointer into expected.
  return expected;
}

// The layout is not compared with the image, so the caller must pass one that describes exactly
// these bytes.
void PageFrame::offer_layout(btree::PageLayout layout) {
  auto* fresh = new btree::PageLayout(std::move(layout));
  const btree::PageLayout* expected = nullptr;
  if (!layout_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

// A budget of 0 becomes 1.
PageCache::PageCache(std::uint64_t byte_budget) : capacity_(std::max<std::uint64_t>(byte_budget, 1)) {}

// The mask picks one of the shards only because kShards is a power of two. Every operation on a
// key has to come through here, or it would look in a different shard.
std::size_t PageCache::shard_of(std::uint32_t page, std::uint32_t tag) {
  const std::uint64_t mixed = (std::uint64_t{page} * 246948723733ull) ^ (std::uint64_t{tag} * 193758291385ull);
  return static_cast<std::size_t>((mixed >> 32) & (kShards - 1));
}

// The pin is taken before unlocking, because eviction checks pins under the same lock and could
// otherwise drop the frame in between. A miss is not counted here; count_miss is a separate call.
std::optional<PagePin> PageCache::get(std::uint32_t page, std::uint32_t tag) {
  Shard& shard = shards_[shard_of(page, tag)];
  std::unique_lock lock(shard.mutex);
  const auto it = shard.map.find(key_of(page, tag));
  if (it == shard.map.end()) return std::nullopt;
  PagePin pin(it->second);
  lock.unlock();
  hits_.fetch_add(1, std::memory_order_relaxed);
  return pin;
}

// A replaced key keeps its place in the clock order and changes only the byte total, by the
// difference of the two lengths: 4096 over 1024 adds 3072. A new key adds to both totals and to
// the order.
void PageCache::enter(Shard& shard, std::uint64_t key, std::shared_ptr<PageFrame> frame) {
  const std::size_t length = frame->data().size();
  auto [it, inserted] = shard.map.try_emplace(key, nullptr);
  if (!inserted) {
    const std::size_t old_length = it->second->data().size();
    it->second = std::move(frame);
    if (length >= old_length) {
      bytes_.fetch_add(length - old_length, std::memory_order_relaxed);
    } else {
      bytes_.fetch_sub(old_length - length, std::memory_order_relaxed);
    }
    return;
  }
  it->second = std::move(frame);
  shard.order.push_back(key);
  frames_.fetch_add(1, std::memory_order_relaxed);
  bytes_.fetch_add(length, std::memory_order_relaxed);
  // Erasing a frame leaves its key in the order, so dead and repeated keys pile up until this
  // rebuild. With 10 live frames it runs at 64 entries, with 20 at 80.
  if (shard.order.size() >= std::max<std::size_t>(64, 4 * shard.map.size())) {
    // Keys whose frames left the map go; a key entered again keeps its first place.
    std::unordered_set<std::uint64_t> kept;
    std::vector<std::uint64_t> order;
    order.reserve(shard.map.size());
    for (const std::uint64_t k : shard.order) {
      if (shard.map.contains(k) && kept.insert(k).second) order.push_back(k);
    }
    shard.order = std::move(order);
    shard.hand = 0;
  }
}

// When the key is already cached, the image passed in is dropped and the existing frame is pinned,
// even if it is dirty.
PagePin PageCache::insert(std::uint32_t page, std::uint32_t tag, ByteVec image) {
  Shard& shard = shards_[shard_of(page, tag)];
  const std::uint64_t key = key_of(page, tag);
  PagePin pin;
  {
    std::lock_guard lock(shard.mutex);
    if (const auto it = shard.map.find(key); it != shard.map.end()) return PagePin(it->second);
    auto frame = std::make_shared<PageFrame>(page, tag, std::move(image), FrameState::Clean,
                                             next_version_.fetch_add(1, std::memory_order_relaxed));
    pin = PagePin(frame);
    enter(shard, key, std::move(frame));
  }
  // Eviction locks the shards in turn, this one included, so it must run after the lock above is
  // gone. The new frame is already pinned and is not chosen.
  evict_to_budget();
  return pin;
}

// Unlike insert, this replaces a cached frame. The layout is stored before the frame enters the
// map, so no reader finds the frame without it.
PagePin PageCache::publish_with(std::uint32_t page, std::uint32_t tag, ByteVec image, FrameState state,
                                std::optional<btree::PageLayout> layout) {
  Shard& shard = shards_[shard_of(page, tag)];
  auto frame = std::make_shared<PageFrame>(page, tag, std::move(image), state,
                                           next_version_.fetch_add(1, std::memory_order_relaxed));
  if (layout) frame->offer_layout(std::move(*layout));
  PagePin pin(frame);
  {
    std::lock_guard lock(shard.mutex);
    enter(shard, key_of(page, tag), std::move(frame));
    replacements_.fetch_add(1, std::memory_order_acq_rel);
  }
  evict_to_budget();
  return pin;
}

// A page that is not cached is passed over. Once clean, a frame becomes open to eviction.
void PageCache::mark_clean(std::uint32_t page, std::uint32_t tag) {
  Shard& shard = shards_[shard_of(page, tag)];
  std::lock_guard lock(shard.mutex);
  if (const auto it = shard.map.find(key_of(page, tag)); it != shard.map.end()) it->second->set_state(FrameState::Clean);
}

// Neither pins the frame nor counts a hit, so the answer may be outdated as soon as the lock is
// released.
std::optional<std::uint64_t> PageCache::version_of(std::uint32_t page, std::uint32_t tag) {
  Shard& shard = shards_[shard_of(page, tag)];
  std::lock_guard lock(shard.mutex);
  const auto it = shard.map.find(key_of(page, tag));
  if (it == shard.map.end()) return std::nullopt;
  return it->second->version();
}

// Callers pass the length of a frame they have just erased; frame data never changes size, so this
// takes off exactly what enter added.
void PageCache::forget(std::size_t length) {
  frames_.fetch_sub(1, std::memory_order_relaxed);
  bytes_.fetch_sub(length, std::memory_order_relaxed);
}

// Dirty and pinned frames go too. The pointer is moved out so that the frame is not destroyed
// under the lock.
void PageCache::discard(std::uint32_t page, std::uint32_t tag) {
  Shard& shard = shards_[shard_of(page, tag)];
  std::shared_ptr<PageFrame> gone;
  {
    std::lock_guard lock(shard.mutex);
    const auto it = shard.map.find(key_of(page, tag));
    if (it == shard.map.end()) return;
    gone = std::move(it->second);
    shard.map.erase(it);
    replacements_.fetch_add(1, std::memory_order_acq_rel);
  }
  forget(gone->data().size());
}

// The limit itself stays: with a limit of 10, page 10 is kept and page 11 goes. Shards are handled
// one after another, not as a single step.
void PageCache::discard_above(std::uint32_t tag, std::uint32_t limit) {
  replacements_.fetch_add(1, std::memory_order_acq_rel);
  for (Shard& shard : shards_) {
    std::vector<std::shared_ptr<PageFrame>> gone;
    {
      std::lock_guard lock(shard.mutex);
      for (auto it = shard.map.begin(); it != shard.map.end();) {
        if (it->second->tag() == tag && it->second->page() > limit) {
          gone.push_back(std::move(it->second));
          it = shard.map.erase(it);
        } else {
          ++it;
        }
      }
      shard.hand = 0;
    }
    for (const auto& frame : gone) forget(frame->data().size());
  }
}

// Ignores the budget and the clock; dirty frames stay because their state is checked along with
// the pins.
void PageCache::release_unpinned() {
  for (Shard& shard : shards_) {
    std::vector<std::shared_ptr<PageFrame>> gone;
    {
      std::lock_guard lock(shard.mutex);
      for (auto it = shard.map.begin(); it != shard.map.end();) {
        if (it->second->state() == FrameState::Clean && it->second->pin_count() == 0) {
          gone.push_back(std::move(it->second));
          it = shard.map.erase(it);
        } else {
          ++it;
        }
      }
      shard.hand = 0;
    }
    for (const auto& frame : gone) forget(frame->data().size());
    evictions_.fetch_add(gone.size(), std::memory_order_relaxed);
  }
}

std::uint64_t PageCache::pinned_frames() {
  std::uint64_t n = 0;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (const auto& [key, frame] : shard.map) n += frame->pin_count() > 0 ? 1 : 0;
  }
  return n;
}

CacheCounters PageCache::counters() const {
  return CacheCounters{hits_.load(), misses_.load(), evictions_.load(), over_budget_.load(), frames_.load(),
                       bytes_.load()};
}

// Two rounds of the order give a frame turned down in the first another chance in the second. Keys
// without a frame use up steps as well.
bool PageCache::evict_one(Shard& shard) {
  std::shared_ptr<PageFrame> gone;
  {
    std::lock_guard lock(shard.mutex);
    if (shard.map.empty() || shard.order.empty()) return false;
    const std::size_t steps = 2 * shard.order.size();
    for (std::size_t step = 0; step < steps; ++step) {
      const std::size_t slot = shard.hand % shard.order.size();
      // The hand moves on before the frame is judged, so the next call starts at the following
      // slot. A hand of 3 in an order of 3 wraps to slot 0.
      shard.hand = slot + 1;
      const auto it = shard.map.find(shard.order[slot]);
      if (it == shard.map.end()) continue;
      PageFrame& frame = *it->second;
      // Dirty frames are skipped before the sweep touches their pin state.
      if (frame.state() == FrameState::Dirty) continue;
      if (frame.pin_state().sweep(true) != SweepOutcome::Evictable) continue;
      gone = std::move(it->second);
      shard.map.erase(it);
      break;
    }
  }
  if (!gone) return false;
  forget(gone->data().size());
  evictions_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Each pass takes at most one frame from each shard, which spreads the loss evenly. It gives up
// after a pass that removes nothing, or after 256 passes, and counts that once in over_budget_;
// the cache then stays above its budget until a later call.
void PageCache::evict_to_budget() {
  for (int pass = 0; bytes_.load(std::memory_order_relaxed) > capacity_; ++pass) {
    if (pass == 256) {
      over_budget_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    bool removed = false;
    for (Shard& shard : shards_) {
      if (evict_one(shard)) {
        removed = true;
        if (bytes_.load(std::memory_order_relaxed) <= capacity_) return;
      }
    }
    if (!removed) {
      over_budget_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

}  // namespace qv::sqlite
