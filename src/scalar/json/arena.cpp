#include "scalar/json/arena.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace qv::json {
namespace {

constexpr std::size_t kLargestBlock = std::size_t{1} << 20;

// Blocks of the arenas that ended on this thread, kept (up to a bound) for
// the next arenas: reading document after document then reuses memory the
// process already has instead of asking for fresh pages each time. Under
// the address sanitizer none are kept, so that a node used after its arena
// ended is caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSpareBytes = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t kSpareBytes = 0;
#else
constexpr std::size_t kSpareBytes = std::size_t{8} << 20;
#endif
#else
constexpr std::size_t kSpareBytes = std::size_t{8} << 20;
#endif

struct Spare {
  std::vector<Arena::Block> blocks;
  std::size_t bytes = 0;
  ~Spare();
};
thread_local Spare spare;
// Set once this thread's spare blocks are gone (an arena may end after them).
thread_local bool spare_gone = false;

Spare::~Spare() { spare_gone = true; }

// The smallest spare block of at least `size` bytes, else a new one of `size`.
Arena::Block take_block(std::size_t size) {
  if (!spare_gone) {
    auto best = spare.blocks.end();
    for (auto it = spare.blocks.begin(); it != spare.blocks.end(); ++it) {
      if (it->size >= size && (best == spare.blocks.end() || it->size < best->size)) best = it;
    }
    if (best != spare.blocks.end()) {
      Arena::Block block = std::move(*best);
      spare.blocks.erase(best);
      spare.bytes -= block.size;
      return block;
    }
  }
  return Arena::Block{std::make_unique_for_overwrite<std::byte[]>(size), size};
}

void give_back(Arena::Block block) {
  if (spare_gone || spare.bytes + block.size > kSpareBytes) return;
  spare.bytes += block.size;
  spare.blocks.push_back(std::move(block));
}

}  // namespace

Arena::~Arena() { release(); }

void Arena::release() {
  for (Block& block : blocks_) give_back(std::move(block));
  blocks_.clear();
  next_ = nullptr;
  left_ = 0;
}

Arena::Arena(Arena&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      next_(std::exchange(other.next_, nullptr)),
      left_(std::exchange(other.left_, 0)),
      block_size_(other.block_size_) {
  other.blocks_.clear();
}

Arena& Arena::operator=(Arena&& other) noexcept {
  if (this != &other) {
    release();
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    next_ = std::exchange(other.next_, nullptr);
    left_ = std::exchange(other.left_, 0);
    block_size_ = other.block_size_;
  }
  return *this;
}

void* Arena::allocate_in_new_block(std::size_t bytes) {
  // A request larger than a quarter of a block gets a block of its own, so
  // the current block keeps its room; blocks start small and double.
  if (bytes > block_size_ / 4) {
    blocks_.push_back(take_block(bytes));
    return blocks_.back().bytes.get();
  }
  blocks_.push_back(take_block(block_size_));
  next_ = blocks_.back().bytes.get();
  left_ = blocks_.back().size;
  block_size_ = std::min(block_size_ * 2, kLargestBlock);
  void* out = next_;
  next_ += bytes;
  left_ -= bytes;
  return out;
}

std::string_view Arena::copy(std::string_view text) {
  if (text.empty()) return {};
  char* out = make<char>(text.size());
  std::memcpy(out, text.data(), text.size());
  return {out, text.size()};
}

void Arena::adopt(Arena&& other) {
  for (Block& block : other.blocks_) blocks_.push_back(std::move(block));
  other.blocks_.clear();
  other.next_ = nullptr;
  other.left_ = 0;
}

}  // namespace qv::json
