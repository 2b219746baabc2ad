#pragma once
// The process-wide allocators, one per strategy, and the memory resources
// through which the engine's own allocations reach them.
//
// Nothing here replaces the global operator new/delete: only a program may do
// that, by linking one of the qv_alloc_global_<strategy> targets.

#include <cstddef>
#include <memory_resource>

#include "alloc/allocator.h"

namespace qv::alloc {

// A std::pmr::memory_resource over a SizeClassAllocator. A request of zero
// bytes is served as one byte (a resource must return a distinct block).
class ClassResource final : public std::pmr::memory_resource {
 public:
  explicit ClassResource(SizeClassAllocator& allocator) noexcept : allocator_(&allocator) {}
  SizeClassAllocator& allocator() const { return *allocator_; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override;
  void do_deallocate(void* block, std::size_t bytes, std::size_t align) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override;

  SizeClassAllocator* allocator_;
};

// The process-wide allocator of a strategy; never destroyed, usable during
// static initialisation and destruction.
SizeClassAllocator& process_allocator(Strategy strategy);
// Its memory resource.
std::pmr::memory_resource* memory_resource(Strategy strategy);

// The strategy the engine uses for its own allocations: Shared (safe in any
// host and on any thread), or System in sanitizer and fuzz builds, where
// pooled blocks would hide errors from the sanitizers.
Strategy default_strategy();
std::pmr::memory_resource* default_resource();

}  // namespace qv::alloc
