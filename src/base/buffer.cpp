#include "base/buffer.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>

namespace qv {
namespace buffer {
namespace {

// Each thread counts its own allocations in plain per-thread cells (relaxed
// loads and stores, no read-modify-write); a reader sums every live thread's
// cells and what the threads that have ended left behind, under one lock. A
// thread always reads its own counts exactly; another thread's counts are
// exact as of anything that happened before the read.
struct ThreadCounts;

struct CountRegistry {
  std::mutex lock;
  ThreadCounts* live = nullptr;
  std::uint64_t ended_buffers = 0;
  std::uint64_t ended_bytes = 0;
};

// Never destroyed: threads ending after static destruction still retire into it.
// The lock is held across fork, so a child never inherits it held by a thread
// it does not have; the threads it does not have keep their counts in the sum.
CountRegistry& registry() {
  static CountRegistry* r = [] {
    auto* made = new CountRegistry;
    ::pthread_atfork([] { registry().lock.lock(); }, [] { registry().lock.unlock(); },
                     [] { registry().lock.unlock(); });
    return made;
  }();
  return *r;
}

struct ThreadCounts {
  std::atomic<std::uint64_t> buffers{0};
  std::atomic<std::uint64_t> bytes{0};
  ThreadCounts* prev = nullptr;
  ThreadCounts* next = nullptr;

  ThreadCounts() {
    CountRegistry& r = registry();
    std::lock_guard guard(r.lock);
    next = r.live;
    if (next != nullptr) next->prev = this;
    r.live = this;
  }
  ~ThreadCounts() {
    CountRegistry& r = registry();
    std::lock_guard guard(r.lock);
    r.ended_buffers += buffers.load(std::memory_order_relaxed);
    r.ended_bytes += bytes.load(std::memory_order_relaxed);
    if (prev != nullptr) prev->next = next; else r.live = next;
    if (next != nullptr) next->prev = prev;
  }
  ThreadCounts(const ThreadCounts&) = delete;
  ThreadCounts& operator=(const ThreadCounts&) = delete;
};
thread_local ThreadCounts t_counts;

void add_to(std::atomic<std::uint64_t>& cell, std::uint64_t n) {
  cell.store(cell.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

struct Failpoint {
  std::uint64_t target = 0;
  std::uint64_t count = 0;
};
thread_local Failpoint t_failpoint;

// The armed failpoint's step, kept out of the unarmed path.
[[gnu::noinline]] Result<void> step_armed_failpoint(Failpoint& fp) {
  if (fp.count != UINT64_MAX) ++fp.count;
  if (fp.count == fp.target) return fail(DbError::detailed(code::kNoMem, "an injected allocation failure"));
  return {};
}

}  // namespace

Result<void> allocation_allowed() {
  Failpoint& fp = t_failpoint;
  if (fp.target != 0) [[unlikely]] return step_armed_failpoint(fp);
  return {};
}

bool allocation_failpoint_armed() noexcept { return t_failpoint.target != 0; }

void count_allocation(std::size_t length) {
  ThreadCounts& counts = t_counts;
  add_to(counts.buffers, 1);
  add_to(counts.bytes, length);
}

Result<ByteVec> try_zeroed(std::size_t length) {
  QV_TRY_VOID(allocation_allowed());
  ByteVec out;
  try {
    out.resize(length);
  } catch (const std::bad_alloc&) {
    return fail(DbError::detailed(code::kNoMem, "cannot allocate a byte buffer"));
  } catch (const std::length_error&) {
    return fail(DbError::detailed(code::kNoMem, "cannot allocate a byte buffer"));
  }
  count_allocation(length);
  return out;
}

Result<ByteVec> try_copy_of(ByteSpan bytes) {
  QV_TRY(ByteVec out, try_zeroed(bytes.size()));
  if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

AllocationStats allocation_stats() {
  CountRegistry& r = registry();
  std::lock_guard guard(r.lock);
  AllocationStats total{r.ended_buffers, r.ended_bytes};
  for (const ThreadCounts* t = r.live; t != nullptr; t = t->next) {
    total.buffers += t->buffers.load(std::memory_order_relaxed);
    total.bytes += t->bytes.load(std::memory_order_relaxed);
  }
  return total;
}

void fail_allocation_after(std::uint64_t n) {
  t_failpoint.count = 0;
  t_failpoint.target = n;
}

std::uint64_t allocations_since_armed() { return t_failpoint.count; }

void clear_allocation_failpoint() { t_failpoint.target = 0; }

}  // namespace buffer

Result<PageBuffer> PageBuffer::from_bytes(std::uint32_t page_size, ByteVec bytes) {
  if (bytes.size() != page_size) {
    return fail(DbError::detailed(code::kCorrupt, "page buffer is not exactly one page long"));
  }
  return PageBuffer(std::move(bytes), page_size);
}

Result<PageBuffer> PageBuffer::zeroed(std::uint32_t page_size) {
  QV_TRY(ByteVec bytes, buffer::try_zeroed(page_size));
  return PageBuffer(std::move(bytes), page_size);
}

}  // namespace qv
