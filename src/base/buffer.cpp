#include "base/buffer.h"

#include <atomic>
#include <new>

namespace qv {
namespace buffer {
namespace {

std::atomic<std::uint64_t> g_buffers{0};
std::atomic<std::uint64_t> g_bytes{0};

struct Failpoint {
  std::uint64_t target = 0;
  std::uint64_t count = 0;
};
thread_local Failpoint t_failpoint;

}  // namespace

Result<void> allocation_allowed() {
  Failpoint& fp = t_failpoint;
  if (fp.target != 0) {
    if (fp.count != UINT64_MAX) ++fp.count;
    if (fp.count == fp.target) return fail(DbError::detailed(code::kNoMem, "an injected allocation failure"));
  }
  return {};
}

void count_allocation(std::size_t length) {
  g_buffers.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(length, std::memory_order_relaxed);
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
  return {g_buffers.load(std::memory_order_relaxed), g_bytes.load(std::memory_order_relaxed)};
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
