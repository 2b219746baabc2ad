#pragma once
// The size-classed allocator: released blocks of small and medium sizes wait
// on free lists by size class and are handed out again, so that the engine's
// many short-lived small allocations rarely reach the C library.
//
// Every call passes the layout (size and alignment) the block was allocated
// with; callers that cannot (a global operator delete) must record it
// themselves (see global_new_delete.h).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "alloc/size_class.h"
#include "alloc/spin_lock.h"

namespace qv::alloc {

// How the small classes are served.
enum class Strategy : std::uint8_t {
  Shared = 0,     // process-wide lists, one lock per class, with caps
  PerThread = 1,  // the calling thread's lists, no locks, with caps
  Carved = 2,     // the calling thread's lists without caps, refilled from spans that grow to 64 KiB
  System = 3,     // no classes: the C library serves everything
};

std::string_view strategy_name(Strategy strategy);

class SizeClassAllocator {
 public:
  explicit constexpr SizeClassAllocator(Strategy strategy) noexcept : strategy_(strategy) {}
  // Returns the blocks this allocator's own lists hold to the system.
  ~SizeClassAllocator() { trim(); }
  SizeClassAllocator(const SizeClassAllocator&) = delete;
  SizeClassAllocator& operator=(const SizeClassAllocator&) = delete;

  // A block of at least `size` bytes aligned to `align`, or null (out of
  // memory, or an alignment that is not a power of two).
  void* allocate(std::size_t size, std::size_t align) noexcept;
  // As allocate, with the first `size` bytes zero.
  void* allocate_zeroed(std::size_t size, std::size_t align) noexcept;
  // Gives back a block allocated with this layout.
  void release(void* block, std::size_t size, std::size_t align) noexcept;
  // The block resized to `new_size` (same alignment), keeping min(old, new)
  // bytes; null on failure, in which case `block` is still valid and owned by the caller.
  void* resize(void* block, std::size_t old_size, std::size_t new_size, std::size_t align) noexcept;

  Strategy strategy() const { return strategy_; }

  // Blocks idle on the list a small class draws from: the shared list, or the
  // calling thread's list for the per-thread strategies.
  std::size_t held_small(std::size_t index) const;
  std::size_t held_big(std::size_t index) const;
  // Frees the blocks held on this allocator's shared lists (small and big).
  void trim() noexcept;

 private:
  // A list shared between threads, guarded by its own lock byte.
  struct List {
    std::atomic<void*> head{nullptr};  // read outside the lock only as a hint
    std::size_t held = 0;
    SpinLock lock;
    // The newest block, or null (without taking the lock when the list looks empty).
    void* pop() noexcept;
    // Keeps the block when fewer than `cap` are held; false when the caller must free it.
    bool push_capped(void* block, std::size_t cap) noexcept;
  };

  void* allocate_small(const SizeClass& c) noexcept;
  void release_small(void* block, const SizeClass& c) noexcept;
  void* allocate_big(const SizeClass& c) noexcept;
  void release_big(void* block, const SizeClass& c) noexcept;
  void* allocate_direct(std::size_t size, std::size_t align) const noexcept;

  Strategy strategy_;
  mutable List small_[kSmallClasses + 1];  // index 0 unused
  mutable List big_[kBigClasses];
};

}  // namespace qv::alloc
