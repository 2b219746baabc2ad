/*
 * Serves memory blocks by size class and keeps released ones on intrusive free lists for reuse.
 * allocate() and release() both derive the class from the layout, then take the small, big or
 * direct route; the strategy decides whether small blocks wait on locked lists of the allocator or
 * on lists of the calling thread. Carved blocks are cut from larger spans, so they are never freed
 * singly, and a thread that ends passes its blocks and uncut span to process-wide orphan lists.
 * Thread lists and orphan lists are shared by all allocators of the same strategy, while big
 * blocks use the allocator's own locked lists.
 */
#include "alloc/allocator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qv::alloc {
namespace {

// A free block's first 8 bytes hold the address of the next one.
void* next_of(void* block) {
  void* next;
  std::memcpy(&next, block, sizeof next);
  return next;
}
void set_next(void* block, void* next) { std::memcpy(block, &next, sizeof next); }

void* pop(void*& head) {
  void* block = head;
  if (block) head = next_of(block);
  return block;
}
void push(void*& head, void* block) {
  set_next(block, head);
  head = block;
}

// The same on a list whose head is atomic (guarded by the list's lock).
void* pop_locked(std::atomic<void*>& head) {
  void* block = head.load(std::memory_order_relaxed);
  if (block) head.store(next_of(block), std::memory_order_relaxed);
  return block;
}
void push_locked(std::atomic<void*>& head, void* block) {
  set_next(block, head.load(std::memory_order_relaxed));
  head.store(block, std::memory_order_relaxed);
}

// Unused is zero, so zero-initialised thread storage starts there. A thread moves on to Live and
// then Gone, and never back.
enum class ThreadState : std::uint8_t { Unused = 0, Live = 1, Gone = 2 };

// The per-thread strategy's lists. Trivially destructible, so the storage
// stays usable after the reaper below has emptied it at thread exit.
struct ThreadLists {
  void* heads[kSmallClasses + 1];
  std::uint32_t held[kSmallClasses + 1];
  ThreadState state;
};

// The carved strategy's lists and current spans.
struct CarvedLists {
  void* heads[kSmallClasses + 1];
  // The uncut part of the current span is [span_next, span_end); a span_next of 0 means there is
  // no span.
  std::uintptr_t span_next[kSmallClasses + 1];
  std::uintptr_t span_end[kSmallClasses + 1];
  std::uint8_t spans_taken[kSmallClasses + 1];  // stops counting once spans are at their largest
  ThreadState state;
};

constinit thread_local ThreadLists t_lists{};
constinit thread_local CarvedLists t_carved{};

// Carved blocks cannot go back to the system one by one: the lists of a
// thread that ends (and blocks released after that) wait here for any thread
// that runs short.
struct OrphanList {
  std::atomic<void*> head{nullptr};
  SpinLock lock;
};
constinit OrphanList g_orphans[kSmallClasses + 1];

// Splices a chain already linked from first to last in front of the class's orphans. Only last's
// link is rewritten, so the time under the lock does not depend on the chain's length.
void give_to_orphans(std::size_t index, void* first, void* last) {
  OrphanList& o = g_orphans[index];
  SpinGuard guard(o.lock);
  set_next(last, o.head.load(std::memory_order_relaxed));
  o.head.store(first, std::memory_order_relaxed);
}

void* take_orphans(std::size_t index) {
  OrphanList& o = g_orphans[index];
  // An unlocked hint: missing a chain that is just being added only sends the caller on to its
  // next source. The exchange below can still return null if another thread gets there first.
  if (!o.head.load(std::memory_order_relaxed)) return nullptr;
  SpinGuard guard(o.lock);
  return o.head.exchange(nullptr, std::memory_order_relaxed);
}

// The untouched rests of ended threads' spans, one list a class. A rest's
// first block holds the next rest's address and the rest's end, so handing
// one on writes 16 bytes, however many blocks it holds.
constinit OrphanList g_orphan_rests[kSmallClasses + 1];

struct Rest {
  std::uintptr_t next = 0;
  std::uintptr_t end = 0;
};

void give_rest(std::size_t index, std::uintptr_t begin, std::uintptr_t end) {
  OrphanList& o = g_orphan_rests[index];
  SpinGuard guard(o.lock);
  // The old head becomes this rest's next link, so the first block must have room for the 16 bytes
  // of a Rest.
  const Rest rest{reinterpret_cast<std::uintptr_t>(o.head.load(std::memory_order_relaxed)), end};
  std::memcpy(reinterpret_cast<void*>(begin), &rest, sizeof rest);
  o.head.store(reinterpret_cast<void*>(begin), std::memory_order_relaxed);
}

// One rest, as [begin, end), or false when there is none.
bool take_rest(std::size_t index, std::uintptr_t& begin, std::uintptr_t& end) {
  OrphanList& o = g_orphan_rests[index];
  if (!o.head.load(std::memory_order_relaxed)) return false;
  SpinGuard guard(o.lock);
  void* head = o.head.load(std::memory_order_relaxed);
  // Checked again under the lock, because another thread may have taken the last rest since the
  // hint was read.
  if (!head) return false;
  Rest rest;
  std::memcpy(&rest, head, sizeof rest);
  o.head.store(reinterpret_cast<void*>(rest.next), std::memory_order_relaxed);
  begin = reinterpret_cast<std::uintptr_t>(head);
  end = rest.end;
  return true;
}

// Empties the thread's lists when the thread ends.
struct ThreadListsReaper {
  bool armed = false;
  ~ThreadListsReaper() {
    // Set before draining, so that thread_lists() returns null from here on and nothing joins a
    // list that has already been emptied.
    t_lists.state = ThreadState::Gone;
    for (std::size_t c = 1; c <= kSmallClasses; ++c) {
      while (void* block = pop(t_lists.heads[c])) std::free(block);
      t_lists.held[c] = 0;
    }
  }
};

struct CarvedReaper {
  bool armed = false;
  ~CarvedReaper() {
    t_carved.state = ThreadState::Gone;
    for (std::size_t c = 1; c <= kSmallClasses; ++c) {
      const std::size_t block_size = c * kSmallStep;
      // The untouched rest of the span waits whole for another thread: its
      // pages are never written here.
      const std::uintptr_t rest = t_carved.span_next[c];
      // Handed on only if at least one whole block fits; carve() and allocate_small() rely on this
      // and serve a rest's first block without checking its size.
      if (rest != 0 && rest + block_size <= t_carved.span_end[c]) give_rest(c, rest, t_carved.span_end[c]);
      t_carved.span_next[c] = t_carved.span_end[c] = 0;
      void* first = t_carved.heads[c];
      if (!first) continue;
      // give_to_orphans() needs both ends of the chain, so the tail is found here, before any lock
      // is taken.
      void* last = first;
      while (void* next = next_of(last)) last = next;
      give_to_orphans(c, first, last);
      t_carved.heads[c] = nullptr;
    }
  }
};

thread_local ThreadListsReaper t_lists_reaper;
thread_local CarvedReaper t_carved_reaper;

// The calling thread's lists, or null once the thread has been reaped.
ThreadLists* thread_lists() {
  if (t_lists.state == ThreadState::Live) [[likely]] return &t_lists;
  if (t_lists.state == ThreadState::Gone) return nullptr;
  t_lists.state = ThreadState::Live;  // first, so a nested call during registration sees live lists
  t_lists_reaper.armed = true;        // registers the reaper for this thread's exit
  return &t_lists;
}

CarvedLists* carved_lists() {
  if (t_carved.state == ThreadState::Live) [[likely]] return &t_carved;
  if (t_carved.state == ThreadState::Gone) return nullptr;
  t_carved.state = ThreadState::Live;
  t_carved_reaper.armed = true;
  return &t_carved;
}

// Cuts the next block from the current span, and when less than one block is left turns first to
// an orphaned rest, then to a new span from malloc. With 32-byte blocks and a span [1000, 1064),
// the blocks at 1000 and 1032 are served; then 1064 + 32 exceeds 1064 and another source is
// needed.
void* carve(CarvedLists& t, std::size_t index, std::size_t block_size) {
  if (t.span_next[index] == 0 || t.span_next[index] + block_size > t.span_end[index]) {
    // Fills the thread's span fields in place, so the remainder of the rest becomes its current
    // span.
    if (take_rest(index, t.span_next[index], t.span_end[index])) {
      void* block = reinterpret_cast<void*>(t.span_next[index]);
      t.span_next[index] += block_size;
      return block;
    }
    const std::size_t bytes = carved_span_bytes(block_size, t.spans_taken[index]);
    void* span = std::malloc(bytes);
    // The span fields are still unchanged here, so a later call can simply try again.
    if (!span) return nullptr;
    if (bytes < kSpanBytes) ++t.spans_taken[index];
    t.span_next[index] = reinterpret_cast<std::uintptr_t>(span);
    t.span_end[index] = t.span_next[index] + bytes;
  }
  void* block = reinterpret_cast<void*>(t.span_next[index]);
  t.span_next[index] += block_size;
  return block;
}

bool same_class(const SizeClass& a, const SizeClass& b) {
  // Two Direct layouts never match, since Direct says nothing about the sizes being equal and
  // resize() would hand back a block that is too small.
  return a.kind != ClassKind::Direct && a.kind == b.kind && a.index == b.index;
}

}  // namespace

std::string_view strategy_name(Strategy strategy) {
  switch (strategy) {
    case Strategy::Shared: return "shared";
    case Strategy::PerThread: return "per-thread";
    case Strategy::Carved: return "carved";
    case Strategy::System: return "system";
  }
  return "unknown";
}

void* SizeClassAllocator::allocate_direct(std::size_t size, std::size_t align) const noexcept {
  if (strategy_ == Strategy::Shared && align > (std::size_t{1} << 31)) return nullptr;
  // malloc need not align a block more strictly than its size calls for, hence the size test: size
  // 8 with align 16 goes to posix_memalign.
  if (align <= kClassAlign && size >= align) return std::malloc(size);
  void* block = nullptr;
  // posix_memalign refuses alignments below the size of a pointer, so an align of 1 is raised to 8
  // on a 64-bit system.
  if (posix_memalign(&block, std::max(align, sizeof(void*)), size) != 0) return nullptr;
  return block;
}

void* SizeClassAllocator::allocate_small(const SizeClass& c) noexcept {
  switch (strategy_) {
    case Strategy::Shared: {
      if (void* block = small_[c.index].pop()) return block;
      return std::malloc(c.block_size);
    }
    case Strategy::PerThread: {
      if (ThreadLists* t = thread_lists()) {
        if (void* block = pop(t->heads[c.index])) {
          // The guard keeps the unsigned count from wrapping below zero.
          if (t->held[c.index] > 0) --t->held[c.index];
          return block;
        }
      }
      // Reached on an empty list or after the thread was reaped. Each per-thread block is a malloc
      // block of its own, which is why release and the reaper may free it singly.
      return std::malloc(c.block_size);
    }
    case Strategy::Carved: {
      CarvedLists* t = carved_lists();
      if (t) {
        if (void* block = pop(t->heads[c.index])) return block;
        // The whole orphan chain becomes this thread's list: the first block is served now and the
        // others by later calls, without a lock.
        if ((t->heads[c.index] = take_orphans(c.index))) return pop(t->heads[c.index]);
        return carve(*t, c.index, c.block_size);
      }
      // The thread has been reaped: draw on the orphans under their lock.
      OrphanList& o = g_orphans[c.index];
      if (o.head.load(std::memory_order_relaxed)) {
        SpinGuard guard(o.lock);
        if (void* block = pop_locked(o.head)) return block;
      }
      std::uintptr_t begin = 0, end = 0;
      if (take_rest(c.index, begin, end)) {
        // The first block is served; what follows it goes back as a rest.
        if (begin + 2 * c.block_size <= end) give_rest(c.index, begin + c.block_size, end);
        return reinterpret_cast<void*>(begin);
      }
      return std::malloc(c.block_size);
    }
    case Strategy::System: break;
  }
  return std::malloc(c.block_size);
}

void SizeClassAllocator::release_small(void* block, const SizeClass& c) noexcept {
  switch (strategy_) {
    case Strategy::Shared: {
      // A full list refuses the block, and it is freed after the list's lock has been dropped.
      if (!small_[c.index].push_capped(block, c.cap)) std::free(block);
      return;
    }
    case Strategy::PerThread: {
      ThreadLists* t = thread_lists();
      if (t && t->held[c.index] < c.cap) {
        push(t->heads[c.index], block);
        ++t->held[c.index];
        return;
      }
      std::free(block);
      return;
    }
    case Strategy::Carved: {
      if (CarvedLists* t = carved_lists()) {
        // The block joins the releasing thread's list, whichever thread carved it. There is no
        // fallback to free(), because the block may lie in the middle of a span.
        push(t->heads[c.index], block);
      } else {
        set_next(block, nullptr);
        give_to_orphans(c.index, block, block);
      }
      return;
    }
    case Strategy::System: break;
  }
  std::free(block);
}

void* SizeClassAllocator::List::pop() noexcept {
  // A stale null costs no more than a trip to malloc, as the callers fall back to it.
  if (!head.load(std::memory_order_relaxed)) return nullptr;
  SpinGuard guard(lock);
  void* block = pop_locked(head);
  if (block && held > 0) --held;
  return block;
}

bool SizeClassAllocator::List::push_capped(void* block, std::size_t cap) noexcept {
  SpinGuard guard(lock);
  // Tested under the same lock as the push, so racing threads cannot take the list past its cap.
  if (held >= cap) return false;
  push_locked(head, block);
  ++held;
  return true;
}

// Big classes use the locked lists under the per-thread and carved strategies too; only System
// bypasses them.
void* SizeClassAllocator::allocate_big(const SizeClass& c) noexcept {
  if (void* block = big_[c.index].pop()) return block;
  return std::malloc(c.block_size);
}

void SizeClassAllocator::release_big(void* block, const SizeClass& c) noexcept {
  if (!big_[c.index].push_capped(block, c.cap)) std::free(block);
}

void* SizeClassAllocator::allocate(std::size_t size, std::size_t align) noexcept {
  if (!valid_layout(size, align)) return nullptr;
  const SizeClass c = strategy_ == Strategy::System ? SizeClass{} : classify(size, align);
  switch (c.kind) {
    case ClassKind::Small: return allocate_small(c);
    case ClassKind::Big: return allocate_big(c);
    case ClassKind::Direct: break;
  }
  return allocate_direct(size, align);
}

void* SizeClassAllocator::allocate_zeroed(std::size_t size, std::size_t align) noexcept {
  // calloc is used only where its alignment suffices, the same test as in allocate_direct(). Other
  // blocks are cleared by hand, as a reused one still holds old data and a list link.
  if (strategy_ == Strategy::System && valid_layout(size, align) && align <= kClassAlign && size >= align) {
    return std::calloc(1, size);
  }
  void* block = allocate(size, align);
  if (block) std::memset(block, 0, size);
  return block;
}

void SizeClassAllocator::release(void* block, std::size_t size, std::size_t align) noexcept {
  if (!block) return;
  // The class is worked out again from the layout, so a size or align other than the one allocated
  // with could put the block on the wrong class's list.
  const SizeClass c = strategy_ == Strategy::System ? SizeClass{} : classify(size, align);
  switch (c.kind) {
    case ClassKind::Small: release_small(block, c); return;
    case ClassKind::Big: release_big(block, c); return;
    case ClassKind::Direct: break;
  }
  std::free(block);
}

void* SizeClassAllocator::resize(void* block, std::size_t old_size, std::size_t new_size, std::size_t align) noexcept {
  if (!valid_layout(new_size, align)) return nullptr;
  const bool system = strategy_ == Strategy::System;
  const SizeClass from = system ? SizeClass{} : classify(old_size, align);
  const SizeClass to = system ? SizeClass{} : classify(new_size, align);
  // Blocks are allocated at their class's full block_size, so one of the same class already fits
  // the new size and nothing is copied.
  if (same_class(from, to)) return block;
  const bool both_direct = from.kind == ClassKind::Direct && to.kind == ClassKind::Direct;
  if ((strategy_ == Strategy::Shared || system) && (both_direct || align > kClassAlign)) {
    // realloc promises no more alignment than malloc, so stricter layouts are moved by hand below.
    // On failure it leaves the old block intact, as resize() must.
    if (align <= kClassAlign && new_size >= align) return std::realloc(block, new_size);
    void* moved = allocate_direct(new_size, align);
    if (!moved) return nullptr;
    std::memcpy(moved, block, std::min(old_size, new_size));
    std::free(block);
    return moved;
  }
  void* moved = allocate(new_size, align);
  if (!moved) return nullptr;
  // Copies only what both sizes share: going from 100 to 40 bytes copies 40. This must come before
  // release(), which may write a list link over the block's first bytes.
  std::memcpy(moved, block, std::min(old_size, new_size));
  release(block, old_size, align);
  return moved;
}

std::size_t SizeClassAllocator::held_small(std::size_t index) const {
  if (index == 0 || index > kSmallClasses) return 0;
  switch (strategy_) {
    case Strategy::Shared: {
      List& list = small_[index];
      SpinGuard guard(list.lock);
      return list.held;
    }
    // Reads the state directly instead of calling thread_lists(), so that asking for a count does
    // not bring the thread's lists to life.
    case Strategy::PerThread: return t_lists.state == ThreadState::Live ? t_lists.held[index] : 0;
    case Strategy::Carved: {
      std::size_t n = 0;
      if (t_carved.state == ThreadState::Live) {
        // Carved lists keep no count, so the list is walked; orphans and the uncut span are not
        // included.
        for (void* b = t_carved.heads[index]; b; b = next_of(b)) ++n;
      }
      return n;
    }
    case Strategy::System: break;
  }
  return 0;
}

std::size_t SizeClassAllocator::held_big(std::size_t index) const {
  if (index >= kBigClasses) return 0;
  List& list = big_[index];
  SpinGuard guard(list.lock);
  return list.held;
}

void SizeClassAllocator::trim() noexcept {
  const auto drain = [](List& list) {
    void* head;
    {
      SpinGuard guard(list.lock);
      // Detaches the whole chain and resets the count under one lock, then frees the blocks
      // outside it so other threads do not wait.
      head = list.head.exchange(nullptr, std::memory_order_relaxed);
      list.held = 0;
    }
    while (void* block = pop(head)) std::free(block);
  };
  // Only Shared fills small_, so no carved block can reach the free() above; thread and orphan
  // lists are left alone.
  for (List& list : small_) drain(list);
  for (List& list : big_) drain(list);
}

}  // namespace qv::alloc
