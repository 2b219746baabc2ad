#include "pool/frame_slabs.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "base/error.h"

namespace qv::pool {

FrameSlabs::FrameSlabs(std::uint64_t page_size)
    : page_size_(page_size),
      frames_per_slab_(std::max<std::uint64_t>(1, kSlabBytes / std::max<std::uint64_t>(page_size, 1))) {}

Result<MutByteSpan> FrameSlabs::take(std::uint32_t frame) {
  QV_TRY(MutByteSpan bytes, take_to_overwrite(frame));
  std::memset(bytes.data(), 0, bytes.size());
  return bytes;
}

Result<MutByteSpan> FrameSlabs::take_to_overwrite(std::uint32_t frame) {
  const std::uint64_t slab = frame / frames_per_slab_;
  const std::uint64_t at = (frame % frames_per_slab_) * page_size_;
  try {
    if (slab >= slabs_.size()) slabs_.resize(slab + 1);
    Slab& made = slabs_[slab];
    if (!made.block) {
      // Default-initialised: no byte is written, so none is backed yet. The
      // block is as the allocator gives it (which keeps a block freed by a
      // pool at hand for the next); the frames start at its first multiple
      // of kSlabAlignment.
      made.block = std::unique_ptr<std::uint8_t[]>(new std::uint8_t[frames_per_slab_ * page_size_ + kSlabAlignment]);
      const auto start = reinterpret_cast<std::uintptr_t>(made.block.get());
      made.frames = made.block.get() + (kSlabAlignment - start % kSlabAlignment) % kSlabAlignment;
      ++made_;
    }
  } catch (const std::bad_alloc&) {
    return fail(DbError::detailed(code::kNoMem, "a slab of " + std::to_string(frames_per_slab_) + " frames of " +
                                                    std::to_string(page_size_) + " bytes"));
  }
  return MutByteSpan(slabs_[slab].frames + at, page_size_);
}

}  // namespace qv::pool
