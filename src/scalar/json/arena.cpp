#include "scalar/json/arena.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace qv::json {
namespace {
constexpr std::size_t kLargestBlock = std::size_t{1} << 20;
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
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    next_ = std::exchange(other.next_, nullptr);
    left_ = std::exchange(other.left_, 0);
    block_size_ = other.block_size_;
  }
  return *this;
}

void* Arena::allocate(std::size_t bytes, std::size_t align) {
  const std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align;
  if (next_ != nullptr && pad + bytes <= left_) {
    void* out = next_ + pad;
    next_ += pad + bytes;
    left_ -= pad + bytes;
    return out;
  }
  // A request larger than a quarter of a block gets a block of its own, so
  // the current block keeps its room; blocks start small and double.
  if (bytes > block_size_ / 4) {
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(bytes));
    return blocks_.back().get();
  }
  blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(block_size_));
  next_ = blocks_.back().get();
  left_ = block_size_;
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
  for (auto& block : other.blocks_) blocks_.push_back(std::move(block));
  other.blocks_.clear();
  other.next_ = nullptr;
  other.left_ = 0;
}

}  // namespace qv::json
