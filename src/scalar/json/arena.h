#pragma once
// The storage of a JSON document: its nodes and the texts they point into,
// carved from blocks that never move, all released with the arena. Reading
// a document allocates a block now and then, never once per value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace qv::json {

class Arena {
 public:
  Arena() = default;
  ~Arena();
  Arena(Arena&& other) noexcept;
  Arena& operator=(Arena&& other) noexcept;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Room for `count` objects of T, uninitialised; null for none.
  template <class T>
  T* make(std::size_t count) {
    if (count == 0) return nullptr;
    return static_cast<T*>(allocate(count * sizeof(T), alignof(T)));
  }
  // A copy of the text that lives as long as the arena.
  std::string_view copy(std::string_view text);
  // A copy of the objects (of a trivially copyable type), side by side.
  template <class T>
  std::span<T> copy_of(std::span<const T> items) {
    T* room = make<T>(items.size());
    std::copy(items.begin(), items.end(), room);
    return {room, items.size()};
  }
  // Keeps another arena's blocks alive as long as this one: what points
  // into them may be placed in this arena's document.
  void adopt(Arena&& other);

  struct Block {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t size = 0;
  };

 private:
  void* allocate(std::size_t bytes, std::size_t align) {
    const std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align;
    if (next_ != nullptr && pad + bytes <= left_) {
      void* out = next_ + pad;
      next_ += pad + bytes;
      left_ -= pad + bytes;
      return out;
    }
    return allocate_in_new_block(bytes);
  }
  void* allocate_in_new_block(std::size_t bytes);
  void release();

  std::vector<Block> blocks_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t block_size_ = 512;
};

}  // namespace qv::json
