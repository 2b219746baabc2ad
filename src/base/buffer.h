#pragma once
// Fallible zeroed byte buffers, with process-wide counters and a per-thread
// failpoint that tests arm to inject allocation failures; and the owned
// one-page buffer of SQLite-format files.

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace qv {
namespace buffer {

struct AllocationStats {
  std::uint64_t buffers;
  std::uint64_t bytes;
};

Result<ByteVec> try_zeroed(std::size_t length);
// For a buffer the caller allocates itself, counted as try_zeroed counts its
// own: first ask whether the failpoint allows it, then count it once made.
Result<void> allocation_allowed();
// Whether this thread has a failpoint armed: only then can allocation_allowed
// fail, so a hot path may ask this first and skip the call.
bool allocation_failpoint_armed() noexcept;
void count_allocation(std::size_t length);
Result<ByteVec> try_copy_of(ByteSpan bytes);
AllocationStats allocation_stats();

// The n-th try_zeroed call of this thread from now on fails (0 disarms).
void fail_allocation_after(std::uint64_t n);
std::uint64_t allocations_since_armed();
void clear_allocation_failpoint();

}  // namespace buffer

class PageBuffer {
 public:
  static Result<PageBuffer> from_bytes(std::uint32_t page_size, ByteVec bytes);
  static Result<PageBuffer> zeroed(std::uint32_t page_size);

  Result<std::uint16_t> read_u16(std::size_t offset) const { return bytes::read_u16(bytes_, offset); }
  Result<std::uint32_t> read_u32(std::size_t offset) const { return bytes::read_u32(bytes_, offset); }
  Result<void> write_u16(std::size_t offset, std::uint16_t v) { return bytes::write_u16(bytes_, offset, v); }
  Result<void> write_u32(std::size_t offset, std::uint32_t v) { return bytes::write_u32(bytes_, offset, v); }

  std::uint32_t page_size() const { return page_size_; }
  ByteSpan bytes() const { return bytes_; }
  MutByteSpan bytes_mut() { return bytes_; }
  ByteVec release() && { return std::move(bytes_); }

 private:
  PageBuffer(ByteVec bytes, std::uint32_t page_size) : bytes_(std::move(bytes)), page_size_(page_size) {}

  ByteVec bytes_;
  std::uint32_t page_size_;
};

}  // namespace qv
