#include "engine/fiber_stacks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/context/stack_context.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

namespace qv::engine::fiber_stacks {
namespace {

namespace context = boost::context;

std::size_t page_size() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// The bytes of a stack above its guard page.
std::size_t usable(const context::stack_context& stack) { return stack.size - page_size(); }

// A mapping of `size` bytes rounded up to whole pages, and below them the
// guard page, which no access may reach.
context::stack_context map_stack(std::size_t size) {
  const std::size_t page = page_size();
  const std::size_t whole = (size + page - 1) / page * page + page;
  void* low = ::mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (low == MAP_FAILED) throw std::bad_alloc();
  if (::mprotect(low, page, PROT_NONE) != 0) {
    ::munmap(low, whole);
    throw std::bad_alloc();
  }
  context::stack_context stack;
  stack.size = whole;
  stack.sp = static_cast<char*>(low) + whole;
  return stack;
}

void unmap_stack(const context::stack_context& stack) {
  ::munmap(static_cast<char*>(stack.sp) - stack.size, stack.size);
}

struct Kept {
  std::mutex lock;
  std::array<context::stack_context, kKept> stacks{};
  std::size_t count = 0;
  std::atomic<std::uint64_t> mapped{0};
  std::atomic<std::uint64_t> unmapped{0};
};

// Never destroyed: a fiber ended by another object's destructor at exit
// still finds it.
Kept& kept() {
  static Kept* const shared = new Kept();
  return *shared;
}

}  // namespace

context::stack_context take(std::size_t size) {
  Kept& k = kept();
  {
    const std::lock_guard<std::mutex> hold(k.lock);
    // The smallest kept stack that is large enough, so that a larger one
    // stays for the thread that needs it.
    std::size_t best = k.count;
    for (std::size_t i = 0; i < k.count; ++i) {
      if (usable(k.stacks[i]) < size) continue;
      if (best == k.count || k.stacks[i].size < k.stacks[best].size) best = i;
    }
    if (best != k.count) {
      const context::stack_context stack = k.stacks[best];
      k.stacks[best] = k.stacks[--k.count];
      return stack;
    }
  }
  const context::stack_context stack = map_stack(size);
  k.mapped.fetch_add(1, std::memory_order_relaxed);
  return stack;
}

void give_back(context::stack_context& stack) noexcept {
  Kept& k = kept();
  {
    const std::lock_guard<std::mutex> hold(k.lock);
    if (k.count < kKept) {
      k.stacks[k.count++] = stack;
      return;
    }
  }
  k.unmapped.fetch_add(1, std::memory_order_relaxed);
  unmap_stack(stack);
}

Counts counts() {
  Kept& k = kept();
  const std::lock_guard<std::mutex> hold(k.lock);
  return Counts{k.mapped.load(std::memory_order_relaxed), k.unmapped.load(std::memory_order_relaxed), k.count};
}

}  // namespace qv::engine::fiber_stacks
