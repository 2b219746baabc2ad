// The replacement of the global operator new/delete for one strategy.
//
// This file is built only into the program-only targets qv_alloc_global_*,
// each with QV_ALLOC_GLOBAL_STRATEGY naming its strategy; inside the qv_alloc
// library that definition is absent and the file is empty on purpose, so the
// library never replaces the process's operators.
#if defined(QV_ALLOC_GLOBAL_STRATEGY)

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "alloc/global_new_delete.h"
#include "alloc/resource.h"

namespace qv::alloc {
namespace {

constexpr Strategy kStrategy = Strategy::QV_ALLOC_GLOBAL_STRATEGY;
constexpr std::size_t kDefaultAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

// The layout a block was allocated with, kept just before the object.
struct Prefix {
  std::uint64_t size;   // bytes asked of the allocator, prefix included
  std::uint64_t align;  // alignment asked of the allocator
};
static_assert(sizeof(Prefix) == 16 && kDefaultAlign <= 16);

void* take(std::size_t size, std::size_t align) noexcept {
  align = std::max(align, kDefaultAlign);
  if (!valid_layout(size, align)) return nullptr;  // no object is that large
  if constexpr (kStrategy == Strategy::System) {
    if (align <= kDefaultAlign) return std::malloc(size ? size : 1);
    void* block = nullptr;
    return posix_memalign(&block, align, size ? size : 1) == 0 ? block : nullptr;
  } else {
    const std::size_t front = std::max<std::size_t>(align, sizeof(Prefix));
    if (size > SIZE_MAX - front) return nullptr;
    const Prefix prefix{size + front, align};
    auto* base = static_cast<unsigned char*>(process_allocator(kStrategy).allocate(prefix.size, prefix.align));
    if (!base) return nullptr;
    unsigned char* object = base + front;
    std::memcpy(object - sizeof(Prefix), &prefix, sizeof(Prefix));
    return object;
  }
}

void give(void* object) noexcept {
  if (!object) return;
  if constexpr (kStrategy == Strategy::System) {
    std::free(object);
  } else {
    Prefix prefix;
    std::memcpy(&prefix, static_cast<unsigned char*>(object) - sizeof(Prefix), sizeof(Prefix));
    const std::size_t front = std::max<std::size_t>(prefix.align, sizeof(Prefix));
    process_allocator(kStrategy).release(static_cast<unsigned char*>(object) - front, prefix.size, prefix.align);
  }
}

// operator new: retries through the new-handler, then throws.
void* take_or_throw(std::size_t size, std::size_t align) {
  for (;;) {
    if (void* object = take(size, align)) return object;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* take_nothrow(std::size_t size, std::size_t align) noexcept {
  try {
    return take_or_throw(size, align);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

Strategy global_strategy() { return kStrategy; }

}  // namespace qv::alloc

using qv::alloc::give;
using qv::alloc::kDefaultAlign;
using qv::alloc::take_nothrow;
using qv::alloc::take_or_throw;

void* operator new(std::size_t size) { return take_or_throw(size, kDefaultAlign); }
void* operator new[](std::size_t size) { return take_or_throw(size, kDefaultAlign); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return take_nothrow(size, kDefaultAlign); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return take_nothrow(size, kDefaultAlign); }
void* operator new(std::size_t size, std::align_val_t align) {
  return take_or_throw(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return take_or_throw(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return take_nothrow(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return take_nothrow(size, static_cast<std::size_t>(align));
}

// Every delete reads the block's own layout; the size and alignment a caller
// passes are not trusted.
void operator delete(void* object) noexcept { give(object); }
void operator delete[](void* object) noexcept { give(object); }
void operator delete(void* object, std::size_t) noexcept { give(object); }
void operator delete[](void* object, std::size_t) noexcept { give(object); }
void operator delete(void* object, const std::nothrow_t&) noexcept { give(object); }
void operator delete[](void* object, const std::nothrow_t&) noexcept { give(object); }
void operator delete(void* object, std::align_val_t) noexcept { give(object); }
void operator delete[](void* object, std::align_val_t) noexcept { give(object); }
void operator delete(void* object, std::size_t, std::align_val_t) noexcept { give(object); }
void operator delete[](void* object, std::size_t, std::align_val_t) noexcept { give(object); }
void operator delete(void* object, std::align_val_t, const std::nothrow_t&) noexcept { give(object); }
void operator delete[](void* object, std::align_val_t, const std::nothrow_t&) noexcept { give(object); }

#endif  // QV_ALLOC_GLOBAL_STRATEGY
