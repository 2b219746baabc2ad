/*
 * Holds one process-wide allocator per strategy and offers each as a std::pmr::memory_resource.
 * process_allocator() and memory_resource() pick by strategy, and the ClassResource objects
 * forward to those same allocators, so memory taken through either route shares the same lists. A
 * build flag picks the default strategy.
 */
#include "alloc/resource.h"

#include <new>
#include <utility>

namespace qv::alloc {
namespace {

// Storage whose object is built once and never destroyed, so that releases
// made during static destruction still find it.
template <class T>
union NoDestroy {
  template <class... Args>
  constexpr explicit NoDestroy(Args&&... args) : value(std::forward<Args>(args)...) {}
  // Left empty so that value's destructor never runs; for the allocators that also means the
  // trim() in theirs is not called at exit.
  ~NoDestroy() {}
  T value;
};

constinit NoDestroy<SizeClassAllocator> g_shared(Strategy::Shared);
constinit NoDestroy<SizeClassAllocator> g_per_thread(Strategy::PerThread);
constinit NoDestroy<SizeClassAllocator> g_carved(Strategy::Carved);
constinit NoDestroy<SizeClassAllocator> g_system(Strategy::System);

}  // namespace

void* ClassResource::do_allocate(std::size_t bytes, std::size_t align) {
  // Zero bytes are asked for as 1, and do_deallocate() must make the same change so that the block
  // is released with the layout it was allocated with.
  void* block = allocator_->allocate(bytes == 0 ? 1 : bytes, align);
  if (!block) throw std::bad_alloc();
  return block;
}

void ClassResource::do_deallocate(void* block, std::size_t bytes, std::size_t align) {
  allocator_->release(block, bytes == 0 ? 1 : bytes, align);
}

bool ClassResource::do_is_equal(const std::pmr::memory_resource& other) const noexcept {
  const auto* o = dynamic_cast<const ClassResource*>(&other);
  // Resources are equal when they share an allocator, even as separate objects, since either can
  // then release the other's blocks.
  return o && o->allocator_ == allocator_;
}

SizeClassAllocator& process_allocator(Strategy strategy) {
  switch (strategy) {
    case Strategy::Shared: return g_shared.value;
    case Strategy::PerThread: return g_per_thread.value;
    case Strategy::Carved: return g_carved.value;
    case Strategy::System: break;
  }
  return g_system.value;
}

std::pmr::memory_resource* memory_resource(Strategy strategy) {
  static NoDestroy<ClassResource> shared(g_shared.value);
  static NoDestroy<ClassResource> per_thread(g_per_thread.value);
  static NoDestroy<ClassResource> carved(g_carved.value);
  static NoDestroy<ClassResource> system(g_system.value);
  switch (strategy) {
    case Strategy::Shared: return &shared.value;
    case Strategy::PerThread: return &per_thread.value;
    case Strategy::Carved: return &carved.value;
    case Strategy::System: break;
  }
  return &system.value;
}

Strategy default_strategy() {
#if defined(QV_ALLOC_SYSTEM_ONLY)
  return Strategy::System;
#else
  return Strategy::Shared;
#endif
}

std::pmr::memory_resource* default_resource() { return memory_resource(default_strategy()); }

}  // namespace qv::alloc
