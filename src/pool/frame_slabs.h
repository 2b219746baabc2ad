#pragma once
// FrameSlabs: the bytes of the pool's frames, carved from slabs of several
// frames each so that a frame costs exactly one page. A page-sized block of
// its own would carry the allocator's header and land in a size class twice
// its size; a slab is one large block whose pages the system backs only once
// a frame in them is first used.
//
// A slab's frames start on a 4 KiB boundary within its block, so every frame
// starts on a multiple of its own size or of 4 KiB: a page read from the file
// is copied by the system into its frame, and that copy runs at less than
// half its speed into a buffer that starts off a cache line, as one just
// past an allocator's header does.
//
// Frame f lives in slab f / frames_per_slab() at position f mod
// frames_per_slab(). A slab is made the first time one of its frames is
// asked for, and every slab lives until the pool is dropped.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace qv::pool {

class FrameSlabs {
 public:
  explicit FrameSlabs(std::uint64_t page_size);

  // The frame's page-size bytes, zeroed, making its slab on first use; the
  // pool asks once a frame, when it first holds a page. A slab's bytes are
  // written only here, so the system backs no frame before it is used.
  // NOMEM when the slab cannot be had.
  Result<MutByteSpan> take(std::uint32_t frame);
  // As take, for a caller that writes every byte of the frame before any is
  // read (a page read in whole, an image installed whole): a fresh frame is
  // not zeroed first, and a frame taken again holds what it held.
  Result<MutByteSpan> take_to_overwrite(std::uint32_t frame);
  std::uint64_t frames_per_slab() const { return frames_per_slab_; }
  // Slabs made so far, and the bytes they hold.
  std::size_t slabs_made() const { return made_; }
  std::uint64_t bytes_held() const { return made_ * frames_per_slab_ * page_size_; }

  // Slabs aim at this size; a page larger than it gets a slab of its own.
  static constexpr std::uint64_t kSlabBytes = 256 * 1024;
  // Where the frames of every slab start: a multiple of this.
  static constexpr std::size_t kSlabAlignment = 4096;

 private:
  struct Slab {
    std::unique_ptr<std::uint8_t[]> block;
    std::uint8_t* frames = nullptr;  // the first frame, in the block
  };

  std::uint64_t page_size_;
  std::uint64_t frames_per_slab_;
  std::vector<Slab> slabs_;
  std::size_t made_ = 0;
};

}  // namespace qv::pool
